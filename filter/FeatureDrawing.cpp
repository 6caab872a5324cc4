// The drawing operations of FeatureCoordinates, apart from the conversions so
// that only this file needs the image-processing library.
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "filter/FeatureCoordinates.h"

namespace ruzer {

namespace {
// Halves to even, as cvRound does.
cv::Point roundedPixel(const Eigen::Vector2f& c) { return cv::Point(cvRound(c.x()), cvRound(c.y())); }
}  // namespace

void FeatureCoordinates::drawPoint(cv::Mat& image, const cv::Scalar& colour) const {
  if (image.empty()) return;
  const cv::Point p = roundedPixel(get_c());
  cv::ellipse(image, p, cv::Size(2, 2), 0.0, 0.0, 360.0, colour, cv::FILLED, cv::LINE_8, 0);
}

void FeatureCoordinates::drawEllipse(cv::Mat& image, const cv::Scalar& colour, double scale,
                                     bool withCentre) const {
  if (image.empty()) return;
  if (withCentre) drawPoint(image, colour);
  const cv::Point p = roundedPixel(get_c());
  // Half up, and never below one pixel so that a tight ellipse still shows.
  const auto semiAxis = [scale](double sigma) {
    return std::max(1, static_cast<int>(std::floor(scale * sigma + 0.5)));
  };
  const double degrees = angle * 180.0 / CV_PI;
  cv::ellipse(image, p, cv::Size(semiAxis(sigma1), semiAxis(sigma2)), degrees, 0.0, 360.0, colour, 1, cv::LINE_8,
              0);
}

void FeatureCoordinates::drawText(cv::Mat& image, const std::string& text, const cv::Scalar& colour) const {
  if (image.empty()) return;
  const cv::Point p = roundedPixel(get_c());
  cv::putText(image, text, p, cv::FONT_HERSHEY_SIMPLEX, 0.4, colour, 1, cv::LINE_8, false);
}

}  // namespace ruzer
