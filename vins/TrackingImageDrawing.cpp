/*
 * Draws feature marks, an attitude indicator and status text straight into the pixels of a BGR
 * image. startTrackingImage has to run first for each image, because it replaces the last picture
 * and its marks with a fresh grey copy; the other functions then paint over it, later marks
 * covering earlier ones. Nothing is kept between calls, so the image itself is the only state they
 * share. Text and indicator sit at fixed pixel positions that don't scale with the image, so a
 * smaller image cuts them off.
 */
#include "vins/TrackingImageDrawing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace ruzer {

namespace {

// In pixels. The overlay repeats these numbers as literals (595, 60, and 588 or 602 for 7 to
// either side), so moving the indicator means changing those too.
const cv::Point kIndicatorCentre(595, 60);

void putText(cv::Mat& image, const std::string& text, cv::Point at, double scale, const cv::Scalar& colour) {
  cv::putText(image, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1, cv::LINE_8, false);
}

void line(cv::Mat& image, cv::Point from, cv::Point to, const cv::Scalar& colour) {
  cv::line(image, from, to, colour, 1, cv::LINE_8, 0);
}

cv::Point roundedPixel(const Eigen::Vector2f& c) { return cv::Point(cvRound(c.x()), cvRound(c.y())); }

// printf's "%f".
std::string fixed(double value) {
  char text[400];  // "%f" of the largest double has 316 characters
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

// The part of the indicator disc below the horizon. g is the downward
// direction in camera coordinates; the image's angles turn from x towards y.
void drawHorizonSegment(cv::Mat& image, const Eigen::Vector3d& g) {
  if (!g.allFinite()) return;  // a diverged state has no horizon to show
  // Zero when down in the world is down in the image: g = (0, 1, 0) gives 90° - 90°.
  const double roll = std::atan2(g.y(), g.x()) - CV_PI / 2.0;
  // The angle between the optical axis and down: 0 looking straight down, 90° level, 180° looking
  // up. Rounding can push g.z just past 1, where acos would return NaN, hence the clamp.
  const double tilt = std::acos(std::clamp(g.z(), -1.0, 1.0));
  // The pitch is shown up to 60° either way; beyond, asin's argument is held
  // at ±1: a full disc looking down, an empty one looking up.
  const double pitchShare = std::clamp((tilt - CV_PI / 2.0) * 180.0 / CV_PI / 60.0, -1.0, 1.0);
  // Here both ends of the arc would meet at roll + 90°, leaving nothing to fill.
  if (pitchShare >= 1.0) return;
  // asin makes the horizon move evenly with pitch: it lies 30 * pitchShare pixels from the centre.
  // Looking 30° down without roll, tilt is 60°, pitchShare -0.5 and beta -30°, so the arc runs
  // from -30° to 210° and the horizon sits 15 pixels above the centre.
  const double beta = std::asin(pitchShare);
  const int from = static_cast<int>((roll + beta) * 180.0 / CV_PI);
  const int to = static_cast<int>((roll - beta) * 180.0 / CV_PI + 180.0);
  std::vector<cv::Point> segment;
  cv::ellipse2Poly(kIndicatorCentre, cv::Size(30, 30), 0, from, to, 1, segment);
  // Filling closes the polygon with a straight edge between the arc's ends, and that edge is the
  // horizon.
  cv::fillConvexPoly(image, segment, colour::blue, cv::LINE_8, 0);
}

}  // namespace

void startTrackingImage(cv::Mat& image, const cv::Mat& grey) {
  if (grey.empty()) {
    // Otherwise the previous picture would stay and be drawn on again.
    image.release();
    return;
  }
  cv::cvtColor(grey, image, cv::COLOR_GRAY2BGR);
}

void drawPatchBorder(cv::Mat& image, const FeatureCoordinates& c, float scale, const cv::Scalar& colour) {
  if (image.empty() || !c.isInFront() || !c.prepareWarpC()) return;
  // Half the side of an 8-pixel patch after scaling: a scale of 2.4 gives 9.6.
  const float h = scale * 8.0f * 0.5f;
  const float offsets[4][2] = {{h, h}, {h, -h}, {-h, -h}, {-h, h}};
  cv::Point corners[4];
  // The corners go round the patch in order, so joining each to the next, and the last to the
  // first, gives an outline without diagonals.
  for (int k = 0; k < 4; ++k) corners[k] = roundedPixel(c.offsetCoordinates(offsets[k][0], offsets[k][1]).get_c());
  for (int k = 0; k < 4; ++k) line(image, corners[k], corners[(k + 1) % 4], colour);
}

void drawPrediction(cv::Mat& image, const FeatureCoordinates& c, int index) {
  c.drawEllipse(image, colour::red, 2.0, true);
  c.drawText(image, std::to_string(index), colour::green);
}

void drawUpdateOutcome(cv::Mat& image, const FeatureCoordinates& c, FeatureOutcome outcome, double value) {
  constexpr float scale = 2.4f;
  if (outcome == FeatureOutcome::tracked) {
    drawPatchBorder(image, c, scale, colour::blue);
    return;
  }
  drawPatchBorder(image, c, scale, colour::red);
  switch (outcome) {
    case FeatureOutcome::outlier:
      c.drawText(image, "MD: " + fixed(value), colour::red);
      break;
    case FeatureOutcome::notInFrame:
      c.drawText(image, "NIF", colour::red);
      break;
    case FeatureOutcome::patchError:
      c.drawText(image, "PE: " + fixed(value), colour::red);
      break;
    // Already returned above; listed so that the switch names each outcome and a compiler can warn
    // when a new one is not handled.
    case FeatureOutcome::tracked:
      break;
  }
}

void drawNewFeature(cv::Mat& image, const FeatureCoordinates& c, int index) {
  c.drawPoint(image, colour::blue);
  c.drawText(image, std::to_string(index), colour::blue);
}

void drawTrackingOverlay(cv::Mat& image, int predictedInFrameCount, const kf::Quaternion& att,
                         const kf::Quaternion& qCM) {
  if (image.empty()) return;
  putText(image, "Num Feat:" + std::to_string(predictedInFrameCount), cv::Point(550, 15), 0.4, colour::blue);
  cv::circle(image, kIndicatorCentre, 32, colour::darkGrey, 1, cv::LINE_8, 0);

  // World down is turned into the IMU frame by the transposed attitude, then into the camera frame
  // by qCM.
  const Eigen::Vector3d g =
      kf::rotationMatrix(qCM) * kf::rotationMatrix(att).transpose() * Eigen::Vector3d(0.0, 0.0, -1.0);
  // Filled before the symbol and scales below, which would otherwise be covered by it.
  drawHorizonSegment(image, g);

  line(image, cv::Point(620, 60), cv::Point(602, 60), colour::darkGrey);
  line(image, cv::Point(570, 60), cv::Point(588, 60), colour::darkGrey);
  // Angles grow clockwise in the image because y points down, so 0 to 180° is the lower half; its
  // ends meet the two bars at x = 588 and 602.
  cv::ellipse(image, kIndicatorCentre, cv::Size(7, 7), 0.0, 0.0, 180.0, colour::darkGrey, 1, cv::LINE_8, 0);

  const float degree = static_cast<float>(CV_PI) / 180.0f;
  for (int i = -5; i <= 5; ++i) {
    // Rungs stay fixed while the horizon moves: i = 5 gives 60 + 31 * sin(75°), so y = 90.
    const int y = cvRound(60.0f + 31.0f * std::sin(15.0f * static_cast<float>(i) * degree));
    const int half = i % 2 == 0 ? 3 : 1;
    line(image, cv::Point(595 - half, y), cv::Point(595 + half, y), colour::lightGrey);
  }
  for (int i = 0; i < 24; ++i) {
    const float theta = 15.0f * static_cast<float>(i) * degree;
    // A tick each 15°, with those at multiples of 30° reaching 4 pixels inwards instead of 2.
    const float r = i % 2 == 0 ? 27.0f : 29.0f;
    const float cosine = std::cos(theta), sine = std::sin(theta);
    line(image, cv::Point(cvRound(595.0f + 31.0f * cosine), cvRound(60.0f + 31.0f * sine)),
         cv::Point(cvRound(595.0f + r * cosine), cvRound(60.0f + r * sine)), colour::lightGrey);
  }
}

void drawPositionText(cv::Mat& image, const Eigen::Vector3d& position) {
  if (image.empty()) return;
  char text[128];
  // Very large coordinates can exceed the buffer; snprintf then cuts the text and still terminates
  // it.
  std::snprintf(text, sizeof text, "Position (meters): %.3f, %.3f, %.3f", position.x(), position.y(), position.z());
  putText(image, text, cv::Point(5, 460), 0.5, colour::blue);
}

void drawZeroVelocityText(cv::Mat& image, bool filterBased, double imageNoMotionTime, double imuNoMotionTime) {
  if (image.empty()) return;
  const std::string text = filterBased ? "Filter Based ZUPT " + fixed(imageNoMotionTime) + "/" +
                                             fixed(imuNoMotionTime)
                                       : "Raw Inertial ZUPT " + fixed(imuNoMotionTime);
  // 30 pixels above the position text, so both can be shown together.
  putText(image, text, cv::Point(5, 430), 0.5, colour::blue);
}

}  // namespace ruzer
