// The tracking image's marks, each against the same mark drawn directly with
// OpenCV at the position, size and angle it must have.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "filter/Camera.h"
#include "vins/EstimatorTypes.h"
#include "vins/TrackingImageDrawing.h"

namespace {

using ruzer::FeatureCoordinates;
namespace colour = ruzer::colour;

// The 640 by 480 size matters: the indicator around (595, 60) and the texts at rows 430 and 460
// are expected at fixed pixels of an image this large.
cv::Mat black() { return cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)); }

// Counts differing channel values: reshape(1) lays the channels side by side because countNonZero
// takes a single channel. A blue pixel against a black one counts 1, a white one 3, so only a
// result of zero reads directly as "the images are equal". It also serves single-channel images.
int differingPixels(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  return cv::countNonZero(difference.reshape(1));
}

ruzer::Camera pinhole() {
  ruzer::Camera camera;
  camera.type = ruzer::Camera::Pinhole;
  camera.K << 500.0, 0.0, 320.0, 0.0, 500.0, 240.0, 0.0, 0.0, 1.0;
  return camera;
}

// The feature keeps only a pointer to the camera, so the camera must outlive it. Each test
// therefore holds its camera in a local variable instead of passing a temporary.
FeatureCoordinates featureAt(const ruzer::Camera& camera, float x, float y) {
  FeatureCoordinates c(Eigen::Vector2f(x, y));
  c.camera = &camera;
  return c;
}

// Closes the outline: the modulo joins the last corner back to the first, so for four corners k =
// 3 draws from corner 3 to corner 0.
void polyline(cv::Mat& image, const std::vector<cv::Point>& corners, const cv::Scalar& colour) {
  for (std::size_t k = 0; k < corners.size(); ++k)
    cv::line(image, corners[k], corners[(k + 1) % corners.size()], colour, 1, cv::LINE_8);
}

// OpenCV takes the position as the lower left corner of the text, so a label at a feature's pixel
// extends up and to the right of it.
void text(cv::Mat& image, const std::string& s, cv::Point at, double scale, const cv::Scalar& colour) {
  cv::putText(image, s, at, cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1, cv::LINE_8);
}

TEST(TrackingImage, PatchBorderFollowsTheWarp) {
  const ruzer::Camera camera = pinhole();
  struct Case {
    const char* what;
    Eigen::Matrix2f warp;
    std::vector<cv::Point> corners;  // (h, h), (h, -h), (-h, -h), (-h, h) with h = 9.6
  };
  Eigen::Matrix2f shear;
  shear << 1.0f, 0.5f, 0.0f, 1.0f;
  const Case cases[] = {
      {"identity", Eigen::Matrix2f::Identity(), {{380, 225}, {380, 205}, {360, 205}, {360, 225}}},
      // x + 0.5·y: 370 ± 14.4 and 370 ± 4.8.
      {"shear", shear, {{384, 225}, {375, 205}, {356, 205}, {365, 225}}},
  };
  for (const Case& k : cases) {
    FeatureCoordinates c = featureAt(camera, 370.0f, 215.0f);
    // The identity case leaves the warp as the constructor set it, so it also checks that a newly
    // made feature is drawn as an upright square.
    if (k.warp != Eigen::Matrix2f::Identity()) c.set_warp_c(k.warp);
    cv::Mat image = black(), expected = black();
    ruzer::drawPatchBorder(image, c, 2.4f, colour::blue);
    polyline(expected, k.corners, colour::blue);
    EXPECT_EQ(differingPixels(image, expected), 0) << k.what;
  }

  // Nothing for a feature behind the camera or without a pixel warp.
  FeatureCoordinates behind;
  behind.camera = &camera;
  kf::NormalVectorElement away;
  away.setDirection(Eigen::Vector3d(0.1, 0.0, -1.0));
  behind.setBearing(away, false);
  FeatureCoordinates noWarp = featureAt(camera, 370.0f, 215.0f);
  // Both warp flags are cleared, so the feature still has a valid pixel but no warp in either form
  // to shape the border with.
  noWarp.valid_warp_c = false;
  noWarp.valid_warp_nor = false;
  // Output from these two refused drawings is swallowed and not checked; only the untouched image
  // counts here.
  testing::internal::CaptureStdout();
  for (const FeatureCoordinates* c : {&behind, &noWarp}) {
    cv::Mat image = black();
    ruzer::drawPatchBorder(image, *c, 2.4f, colour::red);
    EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
  }
  // The capture has to end here: GoogleTest allows one stdout capture at a time, and a later test
  // in this program starts its own.
  testing::internal::GetCapturedStdout();
}

// The half axes are twice the sigmas, rounded half up and kept at 1 or more: 3.3 gives 6.6 and so
// 7, 2.25 gives 4.5 and so 5, and 0.2 gives 0.4, which is raised to 1. Rounding halves to even
// would turn 4.5 into 4, so that case tells the two rules apart. The angle is passed in radians
// and drawn in degrees, 0.5 becoming 28.6479.
TEST(TrackingImage, EllipsesPointsAndTextsAtTheRoundedPixel) {
  const ruzer::Camera camera = pinhole();
  struct Case {
    const char* what;
    float x, y;
    double sigma1, sigma2, angle;
    cv::Point centre;  // halves to even
    cv::Size axes;     // half up, at least 1
    double degrees;
  };
  const Case cases[] = {
      {"tiny", 200.0f, 100.0f, 0.2, 0.2, 0.0, {200, 100}, {1, 1}, 0.0},
      {"turned", 300.0f, 300.0f, 3.3, 0.2, 0.5, {300, 300}, {7, 1}, 28.6479},
      {"half axes round up", 320.0f, 240.0f, 2.25, 1.25, 0.0, {320, 240}, {5, 3}, 0.0},
      {"halves to even", 100.5f, 40.4f, 1.0, 1.0, 0.0, {100, 40}, {2, 2}, 0.0},
      {"halves to even, odd", 101.5f, 40.6f, 1.0, 1.0, 0.0, {102, 41}, {2, 2}, 0.0},
  };
  for (const Case& k : cases) {
    FeatureCoordinates c = featureAt(camera, k.x, k.y);
    c.sigma1 = k.sigma1;
    c.sigma2 = k.sigma2;
    c.angle = k.angle;
    cv::Mat image = black(), expected = black();
    ruzer::drawPrediction(image, c, 7);
    // Dot, outline and number overlap around the centre, so the expected image draws them in the
    // order that leaves the green number on top.
    cv::ellipse(expected, k.centre, cv::Size(2, 2), 0, 0, 360, colour::red, cv::FILLED, cv::LINE_8);
    cv::ellipse(expected, k.centre, k.axes, k.degrees, 0, 360, colour::red, 1, cv::LINE_8);
    text(expected, "7", k.centre, 0.4, colour::green);
    EXPECT_EQ(differingPixels(image, expected), 0) << k.what;
  }
}

// The outcome picks the border colour and the label. Values are printed with six decimals, so
// 0.0312 reads "0.031200"; a tracked feature gets no label and one outside the frame a label
// without a number. The border is the same unwarped square as in the patch border test.
TEST(TrackingImage, UpdateOutcomesAndNewFeatures) {
  const ruzer::Camera camera = pinhole();
  const std::vector<cv::Point> border = {{380, 225}, {380, 205}, {360, 205}, {360, 225}};
  struct Case {
    ruzer::FeatureOutcome outcome;
    double value;
    cv::Scalar colour;
    std::string label;  // empty: none
  };
  const Case cases[] = {
      {ruzer::FeatureOutcome::tracked, 0.0, colour::blue, ""},
      {ruzer::FeatureOutcome::outlier, 12.5, colour::red, "MD: 12.500000"},
      {ruzer::FeatureOutcome::notInFrame, 0.0, colour::red, "NIF"},
      {ruzer::FeatureOutcome::patchError, 0.0312, colour::red, "PE: 0.031200"},
  };
  for (const Case& k : cases) {
    const FeatureCoordinates c = featureAt(camera, 370.0f, 215.0f);
    cv::Mat image = black(), expected = black();
    ruzer::drawUpdateOutcome(image, c, k.outcome, k.value);
    polyline(expected, border, k.colour);
    if (!k.label.empty()) text(expected, k.label, {370, 215}, 0.4, colour::red);
    EXPECT_EQ(differingPixels(image, expected), 0) << k.label;
  }

  const FeatureCoordinates c = featureAt(camera, 50.0f, 60.0f);
  cv::Mat image = black(), expected = black();
  // A new feature gets a filled dot and its number, both blue, and no uncertainty ellipse, unlike
  // a prediction.
  ruzer::drawNewFeature(image, c, 39);
  cv::ellipse(expected, {50, 60}, cv::Size(2, 2), 0, 0, 360, colour::blue, cv::FILLED, cv::LINE_8);
  text(expected, "39", {50, 60}, 0.4, colour::blue);
  EXPECT_EQ(differingPixels(image, expected), 0);
}

// A camera looking along the IMU's x axis with its y axis down, at attitude
// identity; then turned about its own x axis so that the optical axis points
// `down` radians below the horizon.
kf::Quaternion cameraLookingDown(double down) {
  Eigen::Matrix3d level;  // rows: the camera axes in IMU coordinates
  // At level the image x axis is the IMU's -y, the image y axis its -z, and the optical axis its
  // +x.
  level << 0, -1, 0, 0, 0, -1, 1, 0, 0;
  // The turn is applied on the camera side, after the level mapping. The optical axis in IMU
  // coordinates then becomes (cos down, 0, -sin down), so 0.3 gives about (0.955, 0, -0.296),
  // which is below the horizon when z points up.
  const Eigen::Matrix3d C = Eigen::AngleAxisd(down, Eigen::Vector3d::UnitX()).toRotationMatrix() * level;
  return kf::Quaternion(C.transpose());  // kf::rotationMatrix of it is C
}

// Segment angles run clockwise on the screen from the right, as image y points down, so 0 to 180
// is the lower half. Looking 0.3 rad down widens it by 16 degrees on both sides, which lifts its
// straight edge from row 60 to about row 52. At 70 degrees the disc is completely full or empty,
// and a NaN attitude must draw no segment.
TEST(TrackingImage, AttitudeIndicatorFillsTheSegmentBelowTheHorizon) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double deg = CV_PI / 180.0;
  struct Case {
    const char* what;
    kf::Quaternion att, qCM;
    int from, to;  // degrees of the filled segment; from == to: none
  };
  const kf::Quaternion identity = kf::Quaternion::Identity();
  const Case cases[] = {
      {"level", identity, cameraLookingDown(0.0), 0, 180},
      {"0.3 rad down", identity, cameraLookingDown(0.3), -16, 196},
      {"70 degrees down", identity, cameraLookingDown(70 * deg), -90, 270},
      {"70 degrees up", identity, cameraLookingDown(-70 * deg), 0, 0},
      {"diverged", kf::Quaternion(nan, nan, nan, nan), cameraLookingDown(0.0), 0, 0},
  };
  // The other marks of the overlay, drawn over the segment.
  cv::Mat marks = black();
  // Looking 70 degrees up leaves the segment empty, so this image holds the fixed marks alone. It
  // uses the same count of 0 as the cases, because the count is part of the drawn text.
  ruzer::drawTrackingOverlay(marks, 0, identity, cameraLookingDown(-70 * deg));
  for (const Case& k : cases) {
    cv::Mat image = black();
    ruzer::drawTrackingOverlay(image, 0, k.att, k.qCM);
    cv::Mat expected = black();
    if (k.from != k.to) {
      std::vector<cv::Point> segment;
      cv::ellipse2Poly(cv::Point(595, 60), cv::Size(30, 30), 0, k.from, k.to, 1, segment);
      cv::fillConvexPoly(expected, segment, colour::blue, cv::LINE_8);
    }
    // Where no other mark lies, the image is the segment alone.
    cv::Mat free;
    // The mask is 255 where the marks image is black. It splits every case into pixels that show
    // the segment and pixels that must show a mark unchanged, whether or not the segment lies
    // beneath.
    cv::inRange(marks, cv::Scalar::all(0), cv::Scalar::all(0), free);
    cv::Mat imageFree = black(), expectedFree = black();
    image.copyTo(imageFree, free);
    expected.copyTo(expectedFree, free);
    EXPECT_EQ(differingPixels(imageFree, expectedFree), 0) << k.what;
    // Elsewhere the marks.
    cv::Mat imageMarks = black();
    image.copyTo(imageMarks, ~free);
    EXPECT_EQ(differingPixels(imageMarks, marks), 0) << k.what;
  }
  // Level: the lower half is filled, the upper is not.
  cv::Mat level = black();
  ruzer::drawTrackingOverlay(level, 0, identity, cameraLookingDown(0.0));
  // Mat::at takes the row first, so this is x = 580, y = 80: 25 pixels from the centre, inside the
  // filled radius of 30 and short of the ticks, which start at 27. The second probe is its mirror
  // image above the horizon.
  EXPECT_EQ(level.at<cv::Vec3b>(80, 580), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(level.at<cv::Vec3b>(40, 580), cv::Vec3b(0, 0, 0));
}

TEST(TrackingImage, OverlayMarksAndTexts) {
  // The fixed marks with the count, against marks drawn here.
  cv::Mat overlay = black();
  // A camera looking straight up has no segment to fill, which leaves only the fixed marks to
  // compare.
  ruzer::drawTrackingOverlay(overlay, 0, kf::Quaternion::Identity(), cameraLookingDown(-CV_PI / 2.0));
  cv::Mat expected = black();
  text(expected, "Num Feat:0", {550, 15}, 0.4, colour::blue);
  cv::circle(expected, {595, 60}, 32, colour::darkGrey, 1, cv::LINE_8);
  cv::line(expected, {620, 60}, {602, 60}, colour::darkGrey, 1, cv::LINE_8);
  cv::line(expected, {570, 60}, {588, 60}, colour::darkGrey, 1, cv::LINE_8);
  cv::ellipse(expected, {595, 60}, cv::Size(7, 7), 0, 0, 180, colour::darkGrey, 1, cv::LINE_8);
  // The ladder and the scale in single precision, taken to the nearest
  // integer with halves to even: sin 30° is 0.5 in floats, so the ladder's
  // rows ±15.5 go to 76 and 44, while cos 60° comes out just below 0.5.
  const float degree = static_cast<float>(CV_PI) / 180.0f;
  // Row i lies at 60 + 31·sin(15°·i): i = -5 gives 60 - 29.94, so 30, and i = 3 gives 60 + 21.92,
  // so 82. The rows crowd together towards the top and bottom.
  const int ladderRows[] = {30, 33, 38, 44, 52, 60, 68, 76, 82, 87, 90};
  for (int i = -5; i <= 5; ++i) {
    const int y = ladderRows[i + 5];
    // Even steps, the multiples of 30 degrees, get the wide bar of 7 pixels and odd ones 3 pixels.
    // Comparing the remainder with 0 also works for negative i, where the remainder of an odd
    // number is -1.
    const int half = i % 2 == 0 ? 3 : 1;
    cv::line(expected, {595 - half, y}, {595 + half, y}, colour::lightGrey, 1, cv::LINE_8);
  }
  // The ticks start at radius 31, just inside the ring of radius 32, and run inwards to 27 at
  // multiples of 30 degrees and to 29 in between.
  for (int i = 0; i < 24; ++i) {
    const float theta = 15.0f * static_cast<float>(i) * degree, r = i % 2 == 0 ? 27.0f : 29.0f;
    const auto at = [theta](float radius) {
      return cv::Point(cvRound(595.0f + radius * std::cos(theta)), cvRound(60.0f + radius * std::sin(theta)));
    };
    cv::line(expected, at(31.0f), at(r), colour::lightGrey, 1, cv::LINE_8);
  }
  EXPECT_EQ(differingPixels(overlay, expected), 0);

  cv::Mat image = black();
  expected = black();
  ruzer::drawPositionText(image, Eigen::Vector3d(1.0, -2.5, 0.1234));
  text(expected, "Position (meters): 1.000, -2.500, 0.123", {5, 460}, 0.5, colour::blue);
  EXPECT_EQ(differingPixels(image, expected), 0);

  for (const bool filterBased : {false, true}) {
    image = black();
    expected = black();
    // Both numbers are passed either way, but the raw inertial text shows only the second; the
    // first appears only in the filter based form.
    ruzer::drawZeroVelocityText(image, filterBased, 1.5, 3.25);
    text(expected, filterBased ? "Filter Based ZUPT 1.500000/3.250000" : "Raw Inertial ZUPT 3.250000", {5, 430},
         0.5, colour::blue);
    EXPECT_EQ(differingPixels(image, expected), 0) << filterBased;
  }
}

// What the filter state carries for the overlay.
struct FakeFilterState {
  // The overlay function accepts this stand-alone struct, so it relies on these member names
  // rather than on the real filter state type. It draws into frameImage in place.
  cv::Mat frameImage = black();
  int predictedInFrameCount = 12;
  ruzer::EstimatorState state;
};

TEST(TrackingImage, FilterStateOverlayUsesItsCountAttitudeAndCamera) {
  FakeFilterState fs;
  fs.state.setIdentity();
  // With the extrinsic calibration off, the camera attitude is expected from the auxiliary state's
  // qCM, set on the next line. The 0.3 rad tilt gives a segment different from the level one, so
  // using another attitude would show.
  fs.state.aux().doVECalibration = false;
  fs.state.aux().qCM[0] = cameraLookingDown(0.3);
  ruzer::drawTrackingOverlay(fs, 0);
  cv::Mat expected = black();
  ruzer::drawTrackingOverlay(expected, 12, kf::Quaternion::Identity(), cameraLookingDown(0.3));
  EXPECT_EQ(differingPixels(fs.frameImage, expected), 0);
}

TEST(TrackingImage, StartAndImagesWithoutPixels) {
  cv::Mat grey(480, 640, CV_8UC1);
  // The upper bound of randu is exclusive, so this fills the whole 8-bit range, 0 to 255. Each
  // colour channel must then repeat the grey value exactly.
  cv::randu(grey, 0, 256);
  cv::Mat image;
  ruzer::startTrackingImage(image, grey);
  ASSERT_EQ(image.type(), CV_8UC3);
  std::vector<cv::Mat> channels;
  cv::split(image, channels);
  for (const cv::Mat& channel : channels) EXPECT_EQ(differingPixels(channel, grey), 0);

  // Nothing happens to an image without pixels, and nothing is printed.
  const ruzer::Camera camera = pinhole();
  FeatureCoordinates unconvertible;  // no pixel, no bearing: would print if converted
  cv::Mat none;
  // Each call must return before it converts the feature or touches the image; the empty captured
  // output shows that no conversion was tried.
  testing::internal::CaptureStdout();
  unconvertible.drawPoint(none, colour::blue);
  unconvertible.drawEllipse(none, colour::red, 2.0, true);
  unconvertible.drawText(none, "7", colour::green);
  ruzer::drawUpdateOutcome(none, featureAt(camera, 370.0f, 215.0f), ruzer::FeatureOutcome::outlier, 3.0);
  ruzer::drawTrackingOverlay(none, 3, kf::Quaternion::Identity(), kf::Quaternion::Identity());
  ruzer::drawPositionText(none, Eigen::Vector3d::Zero());
  ruzer::drawZeroVelocityText(none, true, 1.0, 2.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(none.empty());
  // The image still holds the previous frame here. An empty input must clear it, so that later
  // drawing calls do nothing instead of marking an old picture.
  ruzer::startTrackingImage(image, cv::Mat());
  EXPECT_TRUE(image.empty());
}

}  // namespace
