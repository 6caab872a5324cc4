// Re-initialisation protocol, the three initialisation modes, the divergence
// test and the output values of the image step.
#include <cmath>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>

#include "filter/Rotation.h"
#include "platform/Clock.h"
#include "vins/FeatureSlots.h"
#include "vins/RuzerCore.h"

namespace ruzer {

namespace {

bool finite(const Eigen::Vector3d& v) { return v.allFinite(); }

// The attitude that turns the unit z axis into the direction of the measured
// acceleration; the identity for a (nearly) zero acceleration.
kf::Quaternion accelerometerAlignment(const Eigen::Vector3d& acceleration) {
  if (!(acceleration.norm() > 1e-6)) return kf::Quaternion::Identity();
  return kf::quaternionFromTwoVectors(Eigen::Vector3d::UnitZ(), acceleration);
}

// Written in one piece: other threads print too (congestion, progress), and
// a line split by theirs would no longer read as this one, whose time the
// user and tools take from it.
void printInitialized(const char* how, double t) {
  std::ostringstream line;
  line.precision(12);
  line << "Filter: Initialized with " << how << " at t = " << t << '\n';
  std::cout << line.str() << std::flush;
}

}  // namespace

void RuzerCore::reinitialize() {
  bool expected = false;
  if (!resetting.compare_exchange_strong(expected, true)) return;
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{resetting};

  int waits = 0;
  while (processingCounter.load() != 0) {
    platform::sleepMs(1);
    if (++waits > 50) {
      std::cout << "\nreset deadlock on waiting for other processing stop " << processingCounter.load() << std::endl;
    }
  }
  onResetWaited(waits);

  const auto [t, counter] = imuTimeAndCounter();
  if (!(t > 0.0)) return;

  initialised = false;
  absoluteInitialised = false;
  diverged = false;
  filter->poseUpdate().inertialAlignmentDone = false;
  {
    std::lock_guard lock(filter->frontMutex);
    alignmentRotation.setIdentity();
    alignmentTranslation.setZero();
  }

  const int mode = initMode.load();
  initializeFilter(mode, t, counter);
  initialised = true;
  clearOutputs();

  std::lock_guard lock(callbackMutex);
  for (const auto& [key, list] : resetCallbacks) {
    if ((mode & key) != mode) continue;
    for (const Registration& registration : list) registration.callback();
  }
}

void RuzerCore::initializeFilter(int mode, double t, std::int32_t counter) {
  auto& init = filter->init_.state;
  kf::Quaternion frontAttitude;
  Eigen::Vector3d frontVelocity;
  {
    std::lock_guard lock(filter->frontMutex);
    frontAttitude = filter->front_.state.att();
    frontVelocity = filter->front_.state.vel();
  }
  const kf::Quaternion acc = accelerometerAlignment(imuMeasurement.get<PredictionMeas::_acc>().value);
  const Eigen::Vector3d eulerAcc = kf::eulerAnglesXyz(acc);
  const Eigen::Vector3d eulerFront = kf::eulerAnglesXyz(frontAttitude);

  if (mode == initGroundTruthPose) {
    init.pos() = poseMeasurement.position();
    init.att() = poseMeasurement.attitude().conjugate();
    printInitialized("ground truth pose", initTime);
    initMode = initAccelerometers;
    const double tPose = initTime;
    initTime = 0.0;
    absoluteInitialised = true;
    finishInitialization(tPose, std::nullopt);
    return;
  }
  if (mode == initGpsCorrection) {
    // A track long enough to align is only ever walked or driven, so the
    // restart comes in motion: one accelerometer sample then reads the
    // walker's own acceleration as tilt, and a zero velocity is off by the
    // whole speed. The running filter's tilt and body-frame velocity are
    // untouched by turning the world about the vertical, so they carry over.
    double yaw = eulerFront.z() + gpsCorrectionYaw;
    if (!std::isfinite(yaw)) yaw = eulerAcc.z();
    if (std::isfinite(eulerFront.x()) && std::isfinite(eulerFront.y()) && std::isfinite(yaw))
      init.att() = kf::quaternionFromEulerXyz(eulerFront.x(), eulerFront.y(), yaw);
    else if (std::isfinite(eulerAcc.x()) && std::isfinite(eulerAcc.y()) && std::isfinite(yaw))
      init.att() = kf::quaternionFromEulerXyz(eulerAcc.x(), eulerAcc.y(), yaw);
    else
      init.att() = kf::quaternionFromEulerXyz(eulerFront.x(), eulerFront.y(), eulerFront.z());
    init.pos() = gpsCorrectionPosition;
    const Eigen::Vector3d configuredVelocity = init.vel();
    if (finite(frontVelocity)) init.vel() = frontVelocity;
    printInitialized("gps correction", t);
    initMode = initAccelerometers;
    initTime = 0.0;
    absoluteInitialised = true;
    finishInitialization(t, counter);
    // Later restarts begin from the configured velocity again.
    init.vel() = configuredVelocity;
    return;
  }
  // Accelerometers; the position stays the last good-frame one.
  init.att() = acc;
  if (std::isfinite(eulerAcc.x()) && std::isfinite(eulerAcc.y()) && std::isfinite(eulerFront.z()))
    init.att() = kf::quaternionFromEulerXyz(eulerAcc.x(), eulerAcc.y(), eulerFront.z());
  printInitialized("accelerometers", t);
  initTime = 0.0;
  finishInitialization(t, counter);
}

void RuzerCore::finishInitialization(double t, std::optional<std::int32_t> counter) {
  filter->resetFilter(t);
  {
    std::lock_guard lock(filter->frontMutex);
    filter->frontFromInit(counter);
  }
  auto& safe = filter->safe_;
  safe.assign(filter->front_);
  clearFeatureSlots(safe);
  safe.trackedFeatureCount = 0;
  safe.accumulatedUncertainty = 0.0;
  safe.lastTrackedTime = t;
  filter->validFeatureCount = 0;
  filter->accumulatedUncertainty = 0.0;
  filter->darkTime = 0.0;
}

void RuzerCore::clearOutputs() {
  std::scoped_lock lock(historyMutex, bufferMutex);
  outputHistory.clear();
  stateBuffer.clear();
  publishedCount = 0;
  bufferedCount = 0;
}

bool RuzerCore::checkDivergence() {
  const auto& safe = filter->safe_;
  const auto& state = safe.state;
  bool instability = false;
  const auto corrupted = [&](bool bad, const char* name) {
    if (!bad) return;
    std::cout << "-- Filter: Corrupted " << name << " detected " << std::endl;
    instability = true;
  };
  corrupted(!finite(state.pos()), "WrWM");
  corrupted(!finite(state.vel()), "MvM");
  corrupted(!finite(state.acb()), "acb");
  corrupted(!finite(state.gyb()), "gyb");
  corrupted(!state.att().coeffs().allFinite(), "qWM");

  const auto& P = safe.covariance;
  bool excessiveCovariance = false;
  for (int i = 0; i < 3; ++i) excessiveCovariance |= P(i, i) > filter->resetPosCovTh;
  for (int i = 3; i < 6; ++i) excessiveCovariance |= P(i, i) > filter->resetVelCovTh;
  const double uncertainty = filter->accumulatedUncertainty;
  const double dark = filter->darkTime;
  const bool divergedNow = instability || excessiveCovariance || uncertainty > filter->resetUncertaintyTh ||
                           dark > filter->resetDarkTimeTh;
  if (!divergedNow) {
    diverged = false;
    return false;
  }
  initialised = false;
  diverged = true;
  absoluteInitialised = false;
  std::cout << "\n-- Filter: Divergence detected at " << imuTime()
            << "\n\tnumerical instability : " << (instability ? "true" : "false")
            << "\n\texcessive velocity covariance : " << (excessiveCovariance ? "true" : "false")
            << "\n\texcessive accumulated uncertainty : " << uncertainty
            << "\n\texcessive accumulated dark time : " << dark << std::endl;
  return true;
}

void RuzerCore::publishBookkeeping() {
  const auto& safe = filter->safe_;
  int valid = 0;
  for (int i = 0; i < static_cast<int>(kMaxFeatures); ++i) valid += featureSlotValid(safe, i) ? 1 : 0;
  filter->validFeatureCount = valid;
  filter->accumulatedUncertainty = safe.accumulatedUncertainty;
  filter->darkTime = safe.time - safe.lastTrackedTime;
  if (filter->goodFrameUncertainty > safe.predictedSigmaSum &&
      safe.predictedInFrameCount >= filter->goodFrameFeatureCount && finite(safe.state.pos()))
    filter->init_.state.pos() = safe.state.pos();
}

}  // namespace ruzer
