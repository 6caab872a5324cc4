/*
 * Feeds sensor data to the filter and decides when it predicts, updates or starts anew. IMU
 * samples go into the prediction timeline; poses, positions, yaws and images go into update
 * timelines, and the image step runs the safe update and publishes its result. Calls that touch
 * the filter's measurements hold a weight in a shared counter, which an exclusive section waits to
 * see at zero while its flag turns new ones away. Setup fills the initial state first and then
 * copies it to the front and safe states.
 */
#include "vins/RuzerCore.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <utility>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include "calibration/Calibration.h"
#include "platform/Clock.h"

namespace ruzer {

namespace {
// Eigen matrices are column-major by default, so the values are placed one by one: values[5]
// becomes m(1, 2).
Eigen::Matrix3d rowMajor(const std::array<double, 9>& values) {
  Eigen::Matrix3d m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = values[3 * r + c];
  return m;
}
}  // namespace

// Counts itself first and looks at the flag second, while runExclusive sets the flag first and
// reads the counter second. With these sequentially consistent atomics at least one side sees the
// other; swapping either order would let an input run beside the exclusive function.
RuzerCore::Weight::Weight(RuzerCore& core, int weight) : core_(core), weight_(weight) {
  core_.processingCounter.fetch_add(weight_);
  held_ = true;
  if (core_.resetting.load()) release();
}

void RuzerCore::Weight::release() {
  // Makes a second call harmless, so the weight is subtracted once even after an early release.
  if (!held_) return;
  held_ = false;
  core_.processingCounter.fetch_sub(weight_);
}

RuzerCore::RuzerCore(std::shared_ptr<RuzerFilter> filterIn)
    : filter(std::move(filterIn)), outputHistory(100), stateBuffer(100, VinsState()) {
  outputTransform.setZero();
  outputTransform.leftCols<3>().setIdentity();
  steadySeconds = [] { return static_cast<double>(platform::steadyNanoseconds()) * 1e-9; };
}

RuzerCore::~RuzerCore() = default;

void RuzerCore::setup(const std::string& parameterPath, const SensorCalibration& calibration, bool master,
                      bool subsample) {
  // Read before the calibration is applied, so where both set a camera value the calibration wins.
  filter->readParameters(parameterPath);

  Camera& camera = filter->camera.cameras[0];
  camera.K.setIdentity();
  camera.K(0, 0) = calibration.fc[0];
  camera.K(1, 1) = calibration.fc[1];
  camera.K(0, 2) = calibration.cc[0];
  camera.K(1, 2) = calibration.cc[1];
  // Model 1 has four radial terms in sequence. The other model follows OpenCV's order k1, k2, p1,
  // p2, k3, so its third radial term is at index 4.
  if (calibration.model == 1) {
    camera.type = Camera::Equidist;
    camera.k1 = calibration.kc[0];
    camera.k2 = calibration.kc[1];
    camera.k3 = calibration.kc[2];
    camera.k4 = calibration.kc[3];
  } else {
    camera.type = Camera::Radtan;
    camera.k1 = calibration.kc[0];
    camera.k2 = calibration.kc[1];
    camera.p1 = calibration.kc[2];
    camera.p2 = calibration.kc[3];
    camera.k3 = calibration.kc[4];
  }
  outputTransform.leftCols<3>() = rowMajor(calibration.descriptor_Rib);
  outputTransform.col(3) = Eigen::Vector3d(calibration.descriptor_trans_ib[0], calibration.descriptor_trans_ib[1],
                                           calibration.descriptor_trans_ib[2]);
  camera.printCalibration();

  auto& state = filter->init_.state;
  const Eigen::Vector3d MrMC(calibration.tic[0], calibration.tic[1], calibration.tic[2]);
  state.aux().MrMC[0] = MrMC;
  // When the extrinsics are estimated they are also part of the filter state, which must start
  // from the same calibrated value.
  if (state.aux().doVECalibration) state.vep(0) = MrMC;
  // Ric turns IMU coordinates into camera coordinates: C(qCM) = Ric, and C(q)
  // is the transpose of the rotation Eigen builds from q.
  const Eigen::Matrix3d Ric = rowMajor(calibration.Ric);
  kf::Quaternion qCM(Eigen::Matrix3d(Ric.transpose()));
  // A matrix given with rounded entries yields a quaternion slightly off unit length.
  qCM.normalize();
  state.aux().qCM[0] = qCM;
  if (state.aux().doVECalibration) state.vea(0) = qCM;
  std::cout << "Ric\n" << Ric << std::endl;
  filter->timeshiftCamToImu = calibration.timeshiftCamToIMU;
  std::cout << "timeshiftCamToImu " << filter->timeshiftCamToImu << std::endl;
  std::cout << "MrMC " << MrMC.transpose() << std::endl;
  std::cout << "qCM " << qCM.w() << " " << qCM.x() << " " << qCM.y() << " " << qCM.z() << std::endl;
  // Detection candidates made now, not in the first image step (some 2 500
  // corners in a textured 640 x 480 image; more grow the list as before).
  const int imagePixels = subsample ? (calibration.width / 2) * (calibration.height / 2)
                                    : calibration.width * calibration.height;
  // One candidate per 100 pixels: 640 x 480 gives 3072, above the figure named above; subsampled
  // to 320 x 240 it gives 768.
  filter->imgUpdate().featureManagement.candidates.prepare(imagePixels / 100);
  // Comes last because it copies init_ into the states the filter runs on; later changes to init_
  // would not reach them.
  finishSetup(master, subsample);
}

void RuzerCore::finishSetup(bool master, bool subsample) {
  {
    std::lock_guard lock(filter->frontMutex);
    filter->frontFromInit();
  }
  filter->safe_.assign(filter->init_);
  masterMode = master;
  filter->frontFollowsSamples = master;
  if (subsample) {
    Camera& camera = filter->camera.cameras[0];
    // At half the image size, focal lengths and principal point halve (fx 400 becomes 200). The
    // distortion coefficients stay, as they act on normalised coordinates.
    camera.K(0, 0) *= 0.5;
    camera.K(1, 1) *= 0.5;
    camera.K(0, 2) *= 0.5;
    camera.K(1, 2) *= 0.5;
    std::cout << "subsampling applied on camera internal calibration" << std::endl;
  }
  // The boolean format stays set on standard output.
  std::cout << "VINS master mode: " << std::boolalpha << masterMode << std::endl;
}

// Runs fn with no weight held anywhere. A thread that calls this while holding a Weight waits for
// itself forever, and so does an fn that calls runExclusive again.
void RuzerCore::runExclusive(const std::function<void()>& fn) {
  bool expected = false;
  while (!resetting.compare_exchange_strong(expected, true)) {
    // A failed exchange writes the flag's current value, true, into expected; without this the
    // next try would succeed on a flag that is still set.
    expected = false;
    platform::sleepMs(1);
  }
  // Clears the flag on every way out, also when fn throws. It is created only after the exchange
  // succeeded, so it cannot clear another caller's flag.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{resetting};
  while (processingCounter.load() != 0) platform::sleepMs(1);
  fn();
}

// ---- inputs ------------------------------------------------------------------

void RuzerCore::setImuInput(double time, const Eigen::Vector3d& acceleration, const Eigen::Vector3d& angularRate,
                            std::int32_t counter) {
  std::lock_guard lock(imuInputMutex);
  imuInput.time = time;
  imuInput.acceleration = acceleration;
  imuInput.angularRate = angularRate;
  imuInput.counter = counter;
}

void RuzerCore::setImuTime(double time) {
  std::lock_guard lock(imuInputMutex);
  imuInput.time = time;
}

double RuzerCore::imuTime() const {
  std::lock_guard lock(imuInputMutex);
  return imuInput.time;
}

// Both values are read under one lock, so they belong together; separate calls could straddle a
// new sample.
std::pair<double, std::int32_t> RuzerCore::imuTimeAndCounter() const {
  std::lock_guard lock(imuInputMutex);
  return {imuInput.time, imuInput.counter};
}

void RuzerCore::processImu() {
  Weight weight(*this, weightImu);
  if (!weight) return;
  ImuInput input;
  {
    std::lock_guard lock(imuInputMutex);
    // Copied so that the prediction below does not hold up setImuInput.
    input = imuInput;
  }
  imuMeasurement.get<PredictionMeas::_acc>().value = input.acceleration;
  imuMeasurement.get<PredictionMeas::_gyr>().value = input.angularRate;
  // Tested after the copy, so imuMeasurement follows the newest sample even before the filter is
  // initialised.
  if (!initialised.load()) return;
  // In master mode each sample also moves the front state and is reported at once; otherwise it is
  // only queued.
  if (masterMode) {
    filter->addPredictionMeasurementAndPredictFront(imuMeasurement, input.time, input.counter);
    onImuPredicted(input.time);
  } else {
    filter->addPredictionMeasurement(imuMeasurement, input.time, input.counter);
  }
}

void RuzerCore::setImage(int camera, const cv::Mat& image, double time, std::int32_t frameCounter) {
  Weight weight(*this, weightImage);
  if (!weight) return;
  ImageSlot& slot = imageSlot[camera];
  // A deep copy, so the caller may reuse its image buffer afterwards.
  image.copyTo(slot.image);
  // Moves the camera time to the IMU clock: time 10.000 with a shift of 0.005 is stored as 9.995.
  slot.time = time - filter->timeshiftCamToImu;
  slot.frameCounter = frameCounter;
}

template <std::size_t i, typename Meas>
void RuzerCore::addUpdateMeasurement(const Meas& meas, double t) {
  filter->addUpdateMeasurement<i>(meas, t);
}

void RuzerCore::processImage(int camera) {
  Weight weight(*this, weightImage);
  if (!weight) return;
  if (!initialised.load()) {
    // Given back before the reset, which would otherwise find this thread's own weight in the
    // counter. The image itself is not processed in this call.
    weight.release();
    reinitialize();
    return;
  }
  const ImageSlot& slot = imageSlot[camera];
  if (slot.image.empty()) return;
  if (checkDivergence()) {
    weight.release();
    reinitialize();
    return;
  }
  // Images of several cameras belong together only if their times are exactly equal. A new time
  // drops the pyramids gathered so far, and the update waits until each camera has delivered.
  if (slot.time != imageMeasurement.imageTime) {
    imageMeasurement.imageTime = slot.time;
    imageMeasurement.isValidPyr.fill(false);
  }
  imageMeasurement.pyr[camera].computeFromImage(slot.image);
  imageMeasurement.isValidPyr[camera] = true;
  const bool allValid = std::all_of(imageMeasurement.isValidPyr.begin(), imageMeasurement.isValidPyr.end(),
                                    [](bool valid) { return valid; });
  if (allValid) {
    // The newest sample is taken before the image goes in: an image not
    // newer than it then finds the front at or past its time and marks it
    // invalidated, whichever thread runs first; a newer one waits.
    bool haveImu = false;
    double tImu = 0.0;
    {
      std::lock_guard lock(filter->predictionTimelineMutex);
      if (!filter->predictionTimeline().empty()) {
        haveImu = true;
        tImu = filter->predictionTimeline().newestTime();
      }
    }
    addUpdateMeasurement<RuzerFilter::imgUpdateIndex>(imageMeasurement, slot.time);
    if (haveImu) {
      // The newest image not newer than the newest IMU sample; a newer one
      // waits in the timeline for a later image step.
      const auto& images = filter->updateTimeline<RuzerFilter::imgUpdateIndex>().measurements();
      // upper_bound finds the first image later than tImu, and the one before it is wanted. With
      // images at 1.00, 1.05 and 1.10 and tImu = 1.07 that is 1.05; begin() means that all are
      // later.
      auto it = images.upper_bound(tImu);
      if (it != images.begin()) {
        const double tImg = std::prev(it)->first;
        // The safe update need not advance the state, so the times before and after decide whether
        // there is anything to publish.
        const double before = filter->safe_.time;
        filter->runSafeUpdate(tImg);
        if (filter->safe_.time > before) {
          snapshotPose(tImg);
          publishUpdate(tImg, camera);
        }
      }
    }
  }
  publishBookkeeping();
}

void RuzerCore::addPoseMeasurement(const PoseMeasurementRecord& meas) {
  Weight weight(*this, weightPose);
  if (!weight) return;
  const double t = meas.time - filter->timeshiftCamToImu;
  poseMeasurement.position() = meas.position;
  poseMeasurement.attitude() = meas.attitude;
  poseMeasurement.covariance = meas.covariance;
  // Set beside the measurement's own covariance, so the pose update finds a noise value whichever
  // way useOdometryCov selects it.
  filter->poseUpdate().defaultUpdateNoise = meas.covariance;
  // The first absolute pose is not queued; its time and the mode are kept for the initialisation.
  if (!absoluteInitialised.load()) {
    weight.release();
    initMode = initGroundTruthPose;
    initTime = t;
    reinitialize();
    return;
  }
  addUpdateMeasurement<RuzerFilter::poseUpdateIndex>(poseMeasurement, t);
}

void RuzerCore::addXyzMeasurement(const XyzMeasurementRecord& meas) {
  Weight weight(*this, weightXyz);
  if (!weight) return;
  const double t = meas.time - filter->timeshiftCamToImu;
  xyzMeasurement.position() = meas.position;
  xyzMeasurement.attitude().normalize();
  // Only the position and its 3 x 3 block are replaced; the other covariance entries keep their
  // values.
  xyzMeasurement.covariance.topLeftCorner<3, 3>() = meas.covariance;
  filter->xyzUpdate().defaultUpdateNoise.topLeftCorner<3, 3>() = meas.covariance;
  addUpdateMeasurement<RuzerFilter::xyzUpdateIndex>(xyzMeasurement, t);
}

void RuzerCore::addYawMeasurement(const YawMeasurementRecord& meas) {
  Weight weight(*this, weightYaw);
  if (!weight) return;
  const double t = meas.time - filter->timeshiftCamToImu;
  yawMeasurement.position() = meas.position;
  yawMeasurement.attitude() = meas.attitude;
  // Entry 5 is the third attitude component, att_2 in the noise keys; the remaining entries are
  // left as they were.
  yawMeasurement.covariance(5, 5) = meas.yawVariance;
  filter->yawUpdate().defaultUpdateNoise(5, 5) = meas.yawVariance;
  addUpdateMeasurement<RuzerFilter::yawUpdateIndex>(yawMeasurement, t);
}

// Returns false, with nothing stored, while an exclusive section is pending or running. Otherwise
// the target is stored before the restart is requested.
bool RuzerCore::startGpsCorrection(const Eigen::Vector3d& position, double yaw) {
  Weight weight(*this, weightGpsCorrection);
  if (!weight) return false;
  initMode = initGpsCorrection;
  gpsCorrectionPosition = position;
  gpsCorrectionYaw = yaw;
  weight.release();
  reinitialize();
  return true;
}

void RuzerCore::snapshotPose(double /*t*/) {
  const FiducialPoseUpdate& pose = filter->poseUpdate();
  std::lock_guard lock(filter->frontMutex);
  // The rotation is inverted but the translation is taken as it is. Both are written under
  // frontMutex so that a reader holding it gets a matching pair.
  alignmentRotation = pose.qWI.conjugate();
  alignmentTranslation = pose.IrIW;
}

void RuzerCore::publishUpdate(double t, int camera) {
  const cv::Mat& drawing = filter->safe_.frameImage;
  if (!drawing.empty()) {
    std::lock_guard lock(imageMutex[camera]);
    cv::cvtColor(drawing, trackingImage[camera].image, cv::COLOR_BGR2RGB);
    // Written under the same lock as the picture, so the number belongs to it.
    trackingImage[camera].frameCounter = imageSlot[camera].frameCounter;
  }
  // Called without a drawing too, and after the image lock is released, so a callback can take
  // that lock.
  onImageUpdated(t);
}

// ---- reset callbacks -----------------------------------------------------------

int RuzerCore::addResetCallback(int key, std::function<void()> callback) {
  // A key can hold several callbacks; the returned id, not the key, is what removes one.
  std::lock_guard lock(callbackMutex);
  const int id = nextRegistration++;
  resetCallbacks[key].push_back({id, std::move(callback)});
  return id;
}

void RuzerCore::removeResetCallback(int registration) {
  std::lock_guard lock(callbackMutex);
  for (auto it = resetCallbacks.begin(); it != resetCallbacks.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const Registration& r) { return r.id == registration; });
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns; keys with
    // no callbacks left disappear.
    it = list.empty() ? resetCallbacks.erase(it) : std::next(it);
  }
}

void RuzerCore::setSteadyClock(std::function<double()> clock) {
  std::lock_guard lock(statusMutex);
  steadySeconds = std::move(clock);
  // Two clocks need not share an origin, so the status timing starts again with the new one.
  statusClockStarted = false;
}

std::shared_ptr<RuzerCore> processEstimator() {
  // A local static is built once, on the first call, even if several threads arrive together; each
  // caller gets the same instance.
  static const std::shared_ptr<RuzerCore> core = [] {
    auto filter = std::make_shared<RuzerFilter>();
    return std::make_shared<RuzerCore>(filter);
  }();
  return core;
}

}  // namespace ruzer
