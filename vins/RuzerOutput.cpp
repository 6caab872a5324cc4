// The output record of every IMU sample, its history and ring buffer, and
// the tracking image handed out.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "filter/Rotation.h"
#include "vins/FeatureSlots.h"
#include "vins/RuzerCore.h"

namespace ruzer {

namespace {

// R(q) of the estimator's notation: Eigen's (active) rotation matrix.
Eigen::Matrix3d R(const kf::Quaternion& q) { return q.toRotationMatrix(); }

}  // namespace

bool RuzerCore::fillOutput(VinsState& out) {
  Weight weight(*this, weightOutput);
  if (!weight) return false;
  const std::uint32_t featureCount = static_cast<std::uint32_t>(filter->validFeatureCount.load());

  const Eigen::Matrix3d D = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
  // (x, y, z) -> (-y, -x, -z): camera axes to the output's.
  Eigen::Matrix3d C;
  C << 0, -1, 0, -1, 0, 0, 0, 0, -1;

  Eigen::Matrix3d A;
  Eigen::Vector3d P, u, omega;
  double sigma[9];
  {
    std::lock_guard lock(filter->frontMutex);
    // Before the first initialisation, and after a restart until the first
    // sample, front_ is not the state of any sample.
    if (!filter->frontHoldsSample()) return false;
    out.featureCount = featureCount;
    const auto& front = filter->front_;
    const auto& state = front.state;
    const Eigen::Matrix3d alignment = R(alignmentRotation);
    P = alignment.transpose() * state.pos() + alignmentTranslation;
    A = R(state.att() * alignmentRotation).transpose();
    u = A * state.vel();
    A = D * A;
    P = D * P;
    u = D * u;
    const int used = std::clamp(filter->maxFeatUsed, 0, static_cast<int>(kMaxFeatures));
    int k = 0;
    for (int i = 0; i < used; ++i) {
      if (!featureSlotValid(front, i)) continue;
      const RobocentricFeatureElement& feature = state.fea(i);
      const Eigen::Vector3d point =
          A * C * feature.coordinates.get_nor().direction() * feature.distance.getDistance() + P;
      for (int j = 0; j < 3; ++j) out.features[k][j] = static_cast<float>(point(j));
      ++k;
    }
    const int rows[9] = {12, 13, 14, 0, 1, 2, 3, 4, 5};
    for (int i = 0; i < 9; ++i) sigma[i] = std::sqrt(front.covariance(rows[i], rows[i]));
    omega = state.aux().estimatedRate;
    out.counter = static_cast<std::uint32_t>(kf::frontImuCounter.load());
    out.hostTime = 0;
  }
  const Eigen::Matrix3d B = outputTransform.leftCols<3>();
  const Eigen::Vector3d b = outputTransform.col(3);
  const Eigen::Matrix3d attitude = A * B;
  const Eigen::Vector3d position = P + b;
  const Eigen::Vector3d rate = B.transpose() * omega;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out.attitude[3 * r + c] = static_cast<float>(attitude(r, c));
    out.position[r] = static_cast<float>(position(r));
    out.velocity[r] = static_cast<float>(u(r));
    out.rate[r] = static_cast<float>(rate(r));
    out.attitudeStd[r] = static_cast<float>(sigma[r]);
    out.positionStd[r] = static_cast<float>(sigma[3 + r]);
    out.velocityStd[r] = static_cast<float>(sigma[6 + r]);
  }

  std::lock_guard lock(statusMutex);
  const double now = steadySeconds();
  if (!statusClockStarted) {
    statusClockStarted = true;
    divergenceTime = now;
  }
  std::uint8_t status = 1;
  if (diverged.load()) {
    divergenceTime = now;
    status = 3;
  } else {
    if (absoluteInitialised.load()) {
      // Square roots of the standard deviations, as the status has always
      // been judged.
      const float spread = std::sqrt(out.positionStd[0]) + std::sqrt(out.positionStd[1]) +
                           std::sqrt(out.positionStd[2]);
      status = spread < 100.0f ? 2 : 1;
    }
    if (previousStatus == 3 && now - divergenceTime < 0.5) status = 3;
  }
  previousStatus = status;
  out.status = status;
  return true;
}

void RuzerCore::publishImuState() {
  if (resetting.load()) return;
  std::unique_lock history(historyMutex, std::try_to_lock);
  if (!history.owns_lock()) return;
  VinsState state;
  // A record the core did not fill (an empty one, at the origin) must not
  // become an odometry sample of the GPS alignment.
  if (!fillOutput(state)) return;
  outputHistory.push_back(state);
  ++publishedCount;

  std::unique_lock buffer(bufferMutex, std::try_to_lock);
  if (!buffer.owns_lock()) return;
  // Append what the buffer lacks of the history's newest records.
  const std::uint64_t oldestHeld = publishedCount - outputHistory.size();
  for (std::uint64_t n = std::max(bufferedCount, oldestHeld); n < publishedCount; ++n)
    stateBuffer.push_back(outputHistory[static_cast<std::size_t>(n - oldestHeld)]);
  bufferedCount = publishedCount;
}

bool RuzerCore::findStateByCounter(std::int64_t counter, VinsState& out) {
  if (resetting.load()) return false;
  std::lock_guard lock(bufferMutex);
  if (stateBuffer.empty()) return false;
  // States hold 32-bit ticks, the caller a count that goes on across their
  // wrap: the distance is the ticks' difference as a signed 32-bit number.
  const auto distance = [counter](const VinsState& s) {
    return std::llabs(static_cast<std::int32_t>(s.counter - static_cast<std::uint32_t>(counter)));
  };
  std::size_t best = stateBuffer.size() - 1;
  long long bestDistance = distance(stateBuffer[best]);
  while (best > 0) {
    const long long d = distance(stateBuffer[best - 1]);
    if (d >= bestDistance) break;
    --best;
    bestDistance = d;
  }
  out = stateBuffer[best];
  return true;
}

RuzerCore::TrackingImageCopy RuzerCore::copyTrackingImage(std::uint8_t* buffer, std::size_t capacity,
                                                          std::uint32_t* counters, int camera) {
  Weight weight(*this, weightTrackingImage);
  if (!weight) return TrackingImageCopy::unavailable;
  std::unique_lock lock(imageMutex[camera], std::try_to_lock);
  if (!lock.owns_lock()) return TrackingImageCopy::unavailable;
  const cv::Mat& image = trackingImage[camera].image;
  if (image.empty()) return TrackingImageCopy::unavailable;
  const std::size_t rowBytes = static_cast<std::size_t>(image.cols) * 3;
  if (rowBytes * static_cast<std::size_t>(image.rows) > capacity) return TrackingImageCopy::tooLarge;
  for (int r = 0; r < image.rows; ++r) std::memcpy(buffer + rowBytes * r, image.ptr(r), rowBytes);
  counters[camera] = static_cast<std::uint32_t>(trackingImage[camera].frameCounter);
  return TrackingImageCopy::copied;
}

void RuzerCore::allocateTrackingImage(int camera, int rows, int columns) {
  std::lock_guard lock(imageMutex[camera]);
  trackingImage[camera].image.create(rows, columns, CV_8UC3);
  trackingImage[camera].image.setTo(cv::Scalar::all(0));
}

}  // namespace ruzer
