// The estimator camera against OpenCV's projections (radial-tangential and
// fisheye) and the closed-form pinhole, the inverse on a pixel grid, and the
// bearing element's setDirection.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "filter/Camera.h"
#include "filter/Rotation.h"

namespace {

using ruzer::Camera;

// The four k coefficients come before p1 and p2, so a radial-tangential caller passes a k4 of 0 to
// reach the tangential terms. The focal lengths differ (458.7 and 457.3), as do the centre
// coordinates, so swapped axes show up in the results.
Camera makeCamera(int type, double k1 = 0, double k2 = 0, double k3 = 0, double k4 = 0, double p1 = 0,
                  double p2 = 0) {
  Camera camera;
  camera.type = type;
  camera.K << 458.7, 0.0, 321.4, 0.0, 457.3, 243.9, 0.0, 0.0, 1.0;
  camera.k1 = k1;
  camera.k2 = k2;
  camera.k3 = k3;
  camera.k4 = k4;
  camera.p1 = p1;
  camera.p2 = p2;
  return camera;
}

struct CameraCase {
  std::string name;
  Camera camera;
};

// RadtanZero and Pinhole describe the same projection through different type values, so both
// distortion paths are held to the same geometry.
std::vector<CameraCase> cameras() {
  return {{"RadtanRealistic", makeCamera(Camera::Radtan, -0.283, 0.074, 0.012, 0.0, 1.9e-4, 1.8e-5)},
          {"RadtanZero", makeCamera(Camera::Radtan)},
          {"Equidist", makeCamera(Camera::Equidist, -0.013, 0.021, -0.006, 0.0011)},
          {"Pinhole", makeCamera(Camera::Pinhole)}};
}

// Directions on the axis, 30 and 60 degrees off it, about 89 degrees off it, and 6.7e-9 away from
// it, where formulas that divide by the radius are delicate. The fourth has length 0.998, so the
// projection is also tried on input that is not normalized.
std::vector<Eigen::Vector3d> bearings() {
  const double s30 = std::sin(M_PI / 6), c30 = std::cos(M_PI / 6);
  const double s60 = std::sin(M_PI / 3), c60 = std::cos(M_PI / 3);
  return {Eigen::Vector3d(0, 0, 1),
          Eigen::Vector3d(s30 * 0.6, s30 * 0.8, c30),
          Eigen::Vector3d(-s60 * 0.28, s60 * 0.96, c60),
          Eigen::Vector3d(0.9, -0.43, 0.02),
          Eigen::Vector3d(3e-9, -6e-9, 1.0)};
}

// Copying by row and column index keeps the result independent of the storage order of either
// library.
cv::Mat intrinsics(const Camera& camera) {
  cv::Mat K(3, 3, CV_64F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) K.at<double>(r, c) = camera.K(r, c);
  return K;
}

// Pixel and d pixel / d bearing from OpenCV: object point 0 seen with
// translation v is the point v in the camera frame.
void referenceProjection(const Camera& camera, const Eigen::Vector3d& v, Eigen::Vector2d& pixel,
                         Eigen::Matrix<double, 2, 3>& J) {
  const std::vector<cv::Point3d> object{cv::Point3d(0, 0, 0)};
  const cv::Mat rvec = cv::Mat::zeros(3, 1, CV_64F);
  const cv::Mat tvec = (cv::Mat_<double>(3, 1) << v.x(), v.y(), v.z());
  std::vector<cv::Point2d> image;
  cv::Mat jacobian;
  // cv::projectPoints puts the three rotation columns first in its Jacobian, so translation starts
  // at column 3.
  int tCol = 3;
  if (camera.type == Camera::Equidist) {
    const cv::Mat D = (cv::Mat_<double>(4, 1) << camera.k1, camera.k2, camera.k3, camera.k4);
    cv::fisheye::projectPoints(object, image, rvec, tvec, intrinsics(camera), D, 0.0, jacobian);
    tCol = 11;  // focal 2, principal point 2, distortion 4, rotation 3, translation 3, skew 1
  } else {
    // OpenCV expects the tangential pair between k2 and k3, unlike the argument order of
    // makeCamera.
    const cv::Mat D = (cv::Mat_<double>(5, 1) << camera.k1, camera.k2, camera.p1, camera.p2, camera.k3);
    cv::projectPoints(object, rvec, tvec, intrinsics(camera), D, image, jacobian);
  }
  pixel = Eigen::Vector2d(image[0].x, image[0].y);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) J(r, c) = jacobian.at<double>(r, tCol + c);
}

void expectNear(double actual, double expected, double relative, const std::string& what) {
  EXPECT_NEAR(actual, expected, relative * std::max(1.0, std::abs(expected))) << what;
}

TEST(Camera, ProjectionAndJacobianMatchReference) {
  for (const auto& [name, camera] : cameras()) {
    for (const Eigen::Vector3d& v : bearings()) {
      const std::string what = name + " v=(" + std::to_string(v.x()) + "," + std::to_string(v.y()) + "," +
                               std::to_string(v.z()) + ")";
      Eigen::Vector2f pixel;
      Eigen::Matrix<double, 2, 3> J;
      ASSERT_TRUE(camera.bearingToPixel(v, pixel, J)) << what;
      Eigen::Vector2d expected;
      Eigen::Matrix<double, 2, 3> expectedJ;
      if (camera.type == Camera::Pinhole) {
        // Perspective division written out, with its derivative below. The z column grows with
        // 1/z²: for the bearing with z = 0.02 its first entry is -458.7 · 0.9 / 0.0004, about
        // -1.03e6, which is why the comparison has to be relative.
        expected = Eigen::Vector2d(camera.fx() * v.x() / v.z() + camera.cx(), camera.fy() * v.y() / v.z() + camera.cy());
        expectedJ << camera.fx() / v.z(), 0, -camera.fx() * v.x() / (v.z() * v.z()), 0, camera.fy() / v.z(),
            -camera.fy() * v.y() / (v.z() * v.z());
      } else {
        referenceProjection(camera, v, expected, expectedJ);
      }
      for (int r = 0; r < 2; ++r) {
        // The pixel is a float.
        expectNear(pixel(r), expected(r), 1e-6, what + " pixel");
        for (int c = 0; c < 3; ++c) expectNear(J(r, c), expectedJ(r, c), 1e-6, what + " J");
      }

      // The element form: the same pixel, and its 2x2 Jacobian is the
      // derivative through the element's own increment.
      kf::NormalVectorElement n;
      n.setDirection(v);
      Eigen::Vector2f elementPixel, plainPixel;
      Eigen::Matrix2d J2;
      ASSERT_TRUE(camera.bearingToPixel(n, elementPixel, J2)) << what;
      ASSERT_TRUE(camera.bearingToPixel(n, plainPixel)) << what;
      EXPECT_EQ(elementPixel, plainPixel) << what;
      if (v.z() < 0.1) continue;  // far off axis: the float pixel is too coarse for differences
      // The step is large because the pixel is a float. Near 500 its spacing is about 3e-5, which
      // over 2h = 2e-4 gives an error near 0.15 against derivatives of several hundred. A step of
      // 1e-6 would raise that error to about 15.
      const double h = 1e-4;
      for (int k = 0; k < 2; ++k) {
        double delta[2] = {0, 0};
        kf::NormalVectorElement plus, minus;
        delta[k] = h;
        n.applyIncrement(delta, plus);
        delta[k] = -h;
        n.applyIncrement(delta, minus);
        Eigen::Vector2f cPlus, cMinus;
        ASSERT_TRUE(camera.bearingToPixel(plus, cPlus));
        ASSERT_TRUE(camera.bearingToPixel(minus, cMinus));
        const Eigen::Vector2d numeric = (cPlus - cMinus).cast<double>() / (2 * h);
        // Scaled by the norm of the whole Jacobian, since a single entry may be zero and would
        // leave no room for float rounding.
        for (int r = 0; r < 2; ++r) EXPECT_NEAR(J2(r, k), numeric(r), 2e-3 * J2.norm()) << what;
      }
    }
  }
}

// Holds the projection to its failure contract: it returns false and leaves pixel and Jacobian as
// they were, in the overloads for a plain vector and for a bearing element.
TEST(Camera, BearingsThatCannotBeProjectedWriteNothing) {
  const Camera camera = makeCamera(Camera::Radtan, -0.28, 0.07);
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Covers z = 0, where the division has no result, points behind the camera on and off the axis,
  // and input that is not finite. A NaN makes ordered comparisons false, so a test written as z <=
  // 0 would let it through.
  for (const Eigen::Vector3d& v : {Eigen::Vector3d(0.1, 0.2, 0.0), Eigen::Vector3d(0.1, 0.2, -1.0),
                                   Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(nan, 0.1, 1.0),
                                   Eigen::Vector3d(0.1, 0.1, nan), Eigen::Vector3d(inf, 0.0, 1.0)}) {
    // Values that no failing call should produce, so a partial write is seen as a difference.
    Eigen::Vector2f pixel(7.0f, 8.0f);
    Eigen::Matrix<double, 2, 3> J = Eigen::Matrix<double, 2, 3>::Constant(3.0);
    EXPECT_FALSE(camera.bearingToPixel(v, pixel, J)) << v.transpose();
    EXPECT_EQ(pixel, Eigen::Vector2f(7.0f, 8.0f));
    EXPECT_EQ(J, (Eigen::Matrix<double, 2, 3>::Constant(3.0)));
  }
  kf::NormalVectorElement behind;
  // The element stores a direction, so the length 1.04 of this vector plays no part; its negative
  // z is what makes the projection fail.
  behind.setDirection(Eigen::Vector3d(0.3, 0.0, -1.0));
  Eigen::Vector2f pixel(7.0f, 8.0f);
  Eigen::Matrix2d J = Eigen::Matrix2d::Constant(3.0);
  EXPECT_FALSE(camera.bearingToPixel(behind, pixel, J));
  EXPECT_FALSE(camera.bearingToPixel(behind, pixel));
  EXPECT_EQ(pixel, Eigen::Vector2f(7.0f, 8.0f));
  EXPECT_EQ(J, Eigen::Matrix2d::Constant(3.0));
}

TEST(Camera, DistortionSpecialPoints) {
  const Camera fisheye = makeCamera(Camera::Equidist, 0.3, 0.2, 0.1, 0.05);
  Eigen::Vector2d out;
  Eigen::Matrix2d J;
  // The point has radius 5e-9, so even the largest correction, 0.3 · r² = 7.5e-18, is below double
  // resolution. The exact comparisons therefore demand the input itself and a true identity,
  // without rounding from a quotient of two tiny numbers.
  fisheye.distortEquidist(Eigen::Vector2d(3e-9, -4e-9), out, J);
  EXPECT_EQ(out, Eigen::Vector2d(3e-9, -4e-9));
  EXPECT_EQ(J, Eigen::Matrix2d::Identity());

  // Radial-tangential without coefficients is the pinhole.
  const Camera zero = makeCamera(Camera::Radtan);
  const Camera pinhole = makeCamera(Camera::Pinhole);
  const Eigen::Vector2d p(0.7, -0.4);
  Eigen::Vector2d a, b;
  Eigen::Matrix2d Ja, Jb;
  zero.distort(p, a, Ja);
  pinhole.distort(p, b, Jb);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Ja, Jb);
  // The Jacobian-free form gives the same point, for each model.
  for (const auto& [name, camera] : cameras()) {
    camera.distort(p, a, Ja);
    camera.distort(p, b);
    EXPECT_EQ(a, b) << name;
  }
}

// Checks the inverse in three ways: the bearing has unit length, it projects back to its pixel,
// and it agrees with OpenCV. The round trip alone would accept a wrong root of the distortion
// polynomial that happens to land on the same pixel; the comparison of directions rules that out.
TEST(Camera, InverseOnPixelGridMatchesReference) {
  for (const auto& [name, camera] : cameras()) {
    for (int gy = 0; gy <= 6; ++gy) {
      for (int gx = 0; gx <= 8; ++gx) {
        // Steps of 80 pixels over 640 x 480 with borders and corners included, 63 pixels per
        // camera. Multiples of 80 are exact in float, so the input itself adds no rounding.
        const Eigen::Vector2f pixel(640.0f * gx / 8.0f, 480.0f * gy / 6.0f);
        const std::string what = name + " pixel " + std::to_string(pixel.x()) + "," + std::to_string(pixel.y());
        Eigen::Vector3d v;
        ASSERT_TRUE(camera.pixelToBearing(pixel, v)) << what;
        EXPECT_NEAR(v.norm(), 1.0, 1e-12) << what;

        Eigen::Vector2f back;
        Eigen::Matrix<double, 2, 3> J;
        ASSERT_TRUE(camera.bearingToPixel(v, back, J)) << what;
        // Looser than the bearing checks because the pixel passes through float and through the
        // remaining error of the inverse.
        EXPECT_NEAR(back.x(), pixel.x(), 2e-3) << what;
        EXPECT_NEAR(back.y(), pixel.y(), 2e-3) << what;

        std::vector<cv::Point2d> distorted{cv::Point2d(pixel.x(), pixel.y())}, undistorted;
        // OpenCV inverts the distortion iteratively. Up to 200 iterations and a threshold of 1e-15
        // keep the reference well inside the 1e-5 allowed below; the iteration ends at whichever
        // limit is met first.
        const cv::TermCriteria tight(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-15);
        if (camera.type == Camera::Equidist) {
          const cv::Mat D = (cv::Mat_<double>(4, 1) << camera.k1, camera.k2, camera.k3, camera.k4);
          cv::fisheye::undistortPoints(distorted, undistorted, intrinsics(camera), D, cv::noArray(), cv::noArray(),
                                       tight);
        } else {
          // For the pinhole the coefficients stay zero, which reduces the reference to subtracting
          // the centre and dividing by the focal length.
          cv::Mat D = cv::Mat::zeros(5, 1, CV_64F);
          if (camera.type != Camera::Pinhole)
            D = (cv::Mat_<double>(5, 1) << camera.k1, camera.k2, camera.p1, camera.p2, camera.k3);
          cv::undistortPoints(distorted, undistorted, intrinsics(camera), D, cv::noArray(), cv::noArray(), tight);
        }
        // With no new camera matrix given, undistortPoints returns coordinates on the plane z = 1,
        // so a 1 is appended before normalizing.
        const Eigen::Vector3d expected =
            Eigen::Vector3d(undistorted[0].x, undistorted[0].y, 1.0).normalized();
        EXPECT_LT((v - expected).norm(), 1e-5) << what;
        if (camera.type == Camera::Pinhole) {
          const Eigen::Vector3d closed((pixel.x() - camera.cx()) / camera.fx(), (pixel.y() - camera.cy()) / camera.fy(),
                                       1.0);
          // The pinhole inverse has a closed form, so it is held to double rounding instead of to
          // the accuracy of an iteration.
          EXPECT_LT((v - closed.normalized()).norm(), 1e-15) << what;
        }
      }
    }
  }
}

TEST(Camera, InverseFailsPastTheFoldOfStrongDistortion) {
  // θd = θ·(1 - 0.5 θ²) peaks at 0.544 (θ = 0.816) and θ stays below π/2, so
  // no bearing maps to radius 0.7. (A radial polynomial of odd degree always
  // has a far root, so the fisheye shows the fold.)
  const Camera camera = makeCamera(Camera::Equidist, -0.5);
  // Recognizable starting values for both output forms. The quaternion is a valid rotation other
  // than the identity, so a reset on failure would be noticed too.
  Eigen::Vector3d v(5, 6, 7);
  kf::NormalVectorElement n;
  n.q = kf::Quaternion(0.5, 0.5, 0.5, 0.5);
  // The row is cy, so the whole distorted radius lies along x: 321.4 + 0.7 · 458.7 = 642.49 is
  // radius 0.7, beyond the peak of 0.544.
  const float x = static_cast<float>(camera.cx() + 0.7 * camera.fx());
  EXPECT_FALSE(camera.pixelToBearing(Eigen::Vector2f(x, static_cast<float>(camera.cy())), v));
  EXPECT_FALSE(camera.pixelToBearing(Eigen::Vector2f(x, static_cast<float>(camera.cy())), n));
  EXPECT_FALSE(camera.pixelToBearing(Eigen::Vector2f(std::nanf(""), 3.0f), v));
  EXPECT_EQ(v, Eigen::Vector3d(5, 6, 7));
  EXPECT_EQ(n.q.coeffs(), kf::Quaternion(0.5, 0.5, 0.5, 0.5).coeffs());
  // Inside the fold the same camera inverts.
  const float inside = static_cast<float>(camera.cx() + 0.5 * camera.fx());
  // Radius 0.5 lies below the peak, and θ·(1 - 0.5 θ²) = 0.5 has the root θ = 0.618 before the
  // fold. θ = 1 solves it as well but lies past the fold, so a solver must start on the near side
  // to get the right one. This line checks just that a bearing is found.
  EXPECT_TRUE(camera.pixelToBearing(Eigen::Vector2f(inside, static_cast<float>(camera.cy())), n));
}

TEST(Camera, PrintCalibrationTexts) {
  // k4 is set although the radial-tangential text leaves it out. The same camera is then printed
  // as a fisheye, where k4 has to appear and p1 and p2 have to vanish.
  Camera camera = makeCamera(Camera::Radtan, -0.283, 0.074, 0.012, 0.5, 1.9e-4, 1.8e-5);
  std::ostringstream matrix;
  // Eigen formats the matrix for the expected text too, so its column padding need not be spelled
  // out here.
  matrix << camera.K;
  const std::string header = "Projection Matrix:\n" + matrix.str() + "\n";
  // Each capture ends when its text is fetched, so it has to be started again before every print.
  testing::internal::CaptureStdout();
  camera.printCalibration();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            header + "Lens distortion parameters (Radtan) to: k1(-0.283), k2(0.074), k3(0.012), p1(0.00019), "
                     "p2(1.8e-05)\n");
  camera.type = Camera::Equidist;
  testing::internal::CaptureStdout();
  camera.printCalibration();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            header + "Lens distortion parameters (Equidist) to: k1(-0.283), k2(0.074), k3(0.012), k4(0.5)\n");
  // A type value outside the two distortion models above is expected to print the Pinhole text
  // without coefficients.
  camera.type = 5;
  testing::internal::CaptureStdout();
  camera.printCalibration();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), header + "Pinhole\n");
}

TEST(NormalVectorElement, SetDirection) {
  kf::NormalVectorElement n;
  // Starts from an arbitrary rotation, so the identity checked below has to come from setDirection
  // and not from the initial value.
  n.q = kf::Quaternion(0.1, 0.2, 0.3, 0.9).normalized();
  n.setDirection(Eigen::Vector3d(0, 0, 2.5));
  EXPECT_EQ(n.q.coeffs(), kf::Quaternion::Identity().coeffs());

  // Opposite to the reference axis the cross product vanishes and gives no rotation axis. The
  // expected choice is a half-turn about x, with x = 1 and w = 0.
  n.setDirection(Eigen::Vector3d(0, 0, -1));
  EXPECT_NEAR(n.q.x(), 1.0, 1e-15);
  EXPECT_NEAR(n.q.w(), 0.0, 1e-15);
  EXPECT_EQ(n.q.y(), 0.0);
  EXPECT_EQ(n.q.z(), 0.0);

  n.q = kf::Quaternion(0.1, 0.2, 0.3, 0.9).normalized();
  // The length is 7.1e-7, too short to give a reliable direction; the element falls back to the
  // identity instead of normalizing the vector.
  n.setDirection(Eigen::Vector3d(4e-7, -3e-7, 5e-7));  // |v| < 1e-6
  EXPECT_EQ(n.q.coeffs(), kf::Quaternion::Identity().coeffs());

  // Within 1e-6 of the axis on both sides.
  for (const Eigen::Vector3d& v : {Eigen::Vector3d(3e-7, -2e-7, 1.0), Eigen::Vector3d(3e-7, -2e-7, -1.0)}) {
    n.setDirection(v);
    EXPECT_NEAR(n.q.norm(), 1.0, 1e-15);
    // The sideways part is 3.6e-7, so the tolerance still admits a result that snaps to the axis.
    // The unit norm above is required either way.
    EXPECT_LT((n.direction() - v.normalized()).norm(), 1e-6) << v.transpose();
  }

  std::mt19937 generator(7);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 200; ++i) {
    const Eigen::Vector3d v(normal(generator), normal(generator), normal(generator));
    // The factor 3 shows that length does not matter: the result is compared with the normalized
    // v.
    n.setDirection(3.0 * v);
    EXPECT_LT((n.direction() - v.normalized()).norm(), 1e-12) << v.transpose();
    // Fixes the convention that q turns the z axis into the stored direction, so direction() and
    // rotationMatrix() have to agree.
    EXPECT_LT((kf::rotationMatrix(n.q) * Eigen::Vector3d::UnitZ() - v.normalized()).norm(), 1e-12);
  }
}

}  // namespace
