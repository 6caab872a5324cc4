#pragma once

// The tracking image: what the image update draws, while it works through an
// image, onto a BGR copy of that image (the filter state's frameImage), which
// the core hands out as the tracking image. The image update decides when
// each mark is drawn; here are the marks. Every function leaves an image
// without pixels alone and clips marks at the image border. Called on the
// thread that runs the image update; no locks.

#include <string>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "filter/FeatureCoordinates.h"
#include "filter/Rotation.h"

namespace ruzer {

// Colours as (blue, green, red).
namespace colour {
inline const cv::Scalar red(0, 0, 255);
inline const cv::Scalar green(0, 255, 0);
inline const cv::Scalar blue(255, 0, 0);
inline const cv::Scalar magenta(255, 0, 255);
inline const cv::Scalar darkGrey(50, 50, 50);
inline const cv::Scalar lightGrey(200, 200, 200);
}  // namespace colour

// The start of an image: the grey level-0 image in all three channels.
void startTrackingImage(cv::Mat& image, const cv::Mat& grey);

// The outline of the feature's patch, scaled, following its warp: nothing
// unless the feature can lie in the image and its pixel warp is known.
void drawPatchBorder(cv::Mat& image, const FeatureCoordinates& c, float scale, const cv::Scalar& colour);

// A feature predicted in the frame: its 2-sigma ellipse with a red centre and
// its index in green.
void drawPrediction(cv::Mat& image, const FeatureCoordinates& c, int index);

// How the update of a feature ended, at its updated coordinates.
enum class FeatureOutcome {
  tracked,     // blue outline
  outlier,     // red outline, "MD: " and the Mahalanobis distance
  notInFrame,  // red outline, "NIF"
  patchError,  // red outline, "PE: " and the patch error
};
// value: the Mahalanobis distance or the patch error; unused otherwise.
void drawUpdateOutcome(cv::Mat& image, const FeatureCoordinates& c, FeatureOutcome outcome, double value = 0.0);

// A feature added in this image: a blue disc and its index in blue.
void drawNewFeature(cv::Mat& image, const FeatureCoordinates& c, int index);

// "Num Feat:" with the features predicted in the frame, and the attitude
// indicator in the top-right corner: the part of a disc below the horizon as
// the camera (rotation qCM from the IMU) sees it at attitude att, with a
// pitch ladder and a roll scale. The horizon follows the pitch up to 60°
// either way; beyond, the disc is full (looking down) or empty (looking up),
// and a non-finite attitude draws no segment.
void drawTrackingOverlay(cv::Mat& image, int predictedInFrameCount, const kf::Quaternion& att,
                         const kf::Quaternion& qCM);

// The same for a filter state (its frameImage, predictedInFrameCount, the
// attitude and camera 0's rotation from its state).
template <typename FilterStateT>
void drawTrackingOverlay(FilterStateT& fs, int /*cameraIndex*/) {
  drawTrackingOverlay(fs.frameImage, fs.predictedInFrameCount, fs.state.att(), fs.state.cameraRotation(0));
}

// "Position (meters): x, y, z" with three decimals, bottom left.
void drawPositionText(cv::Mat& image, const Eigen::Vector3d& position);

// The zero-velocity update in force: "Filter Based ZUPT <image>/<imu>" when
// the image is still too, otherwise "Raw Inertial ZUPT <imu>" (no-motion
// times in seconds).
void drawZeroVelocityText(cv::Mat& image, bool filterBased, double imageNoMotionTime, double imuNoMotionTime);

}  // namespace ruzer
