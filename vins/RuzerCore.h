#pragma once

// The estimator core: drives the estimator's filter for the wrapper. It turns
// IMU samples, images and pose, GPS position and GPS yaw measurements into the
// filter's prediction and update measurements, runs the image step that
// advances the filter, re-initialises it (at the start, after a reset, after a
// divergence, from a fiducial pose or a GPS correction) and publishes one
// output record per IMU sample.
//
// Threads: the IMU thread (processImu, publishImuState, fillOutput), the
// visual-inertial image thread (processImage, the measurement entries,
// findStateByCounter, copyTrackingImage, most re-initialisations) and the
// thread that changes the tracking mode (set-up, reset). Reset protocol:
// every operation adds a weight to processingCounter for its duration and
// backs out at once while `resetting` is set; a re-initialisation sets
// `resetting` and waits until the counter is 0. The IMU thread only tries the
// history and ring-buffer locks, so it can wait only on the filter's
// prediction-timeline and front-state mutexes. Lock order where two are held:
// historyMutex before bufferMutex.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "vins/RuzerFilter.h"
#include "vins/outputs/VinsState.h"

struct SensorCalibration;

namespace ruzer {

// Bit values of the initialisation modes.
enum FilterInitMode : int { initAccelerometers = 1, initGroundTruthPose = 2, initGpsCorrection = 8 };

// A fiducial pose or a pose derived from the GPS track alignment.
struct PoseMeasurementRecord {
  double time = 0.0;  // s, caller time (the camera time shift not yet removed)
  kf::Quaternion attitude = kf::Quaternion::Identity();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Matrix<double, 6, 6> covariance = Eigen::Matrix<double, 6, 6>::Identity();  // position rows first
};

struct XyzMeasurementRecord {
  double time = 0.0;  // s, caller time
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Identity();
};

struct YawMeasurementRecord {
  double time = 0.0;  // s, caller time
  kf::Quaternion attitude = kf::Quaternion::Identity();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  double yawVariance = 1.0;  // rad²
};

class RuzerCore {
 public:
  explicit RuzerCore(std::shared_ptr<RuzerFilter> filter);
  virtual ~RuzerCore();
  RuzerCore(const RuzerCore&) = delete;
  RuzerCore& operator=(const RuzerCore&) = delete;

  // Called on the IMU thread after the front state was predicted to t, and on
  // the image thread after a safe update advanced to t. Empty here.
  virtual void onImuPredicted(double /*t*/) {}
  virtual void onImageUpdated(double /*t*/) {}
  // Called by a re-initialisation once the operations in flight are done,
  // with the number of 1 ms polls it waited for them. Empty here.
  virtual void onResetWaited(int /*polls*/) {}

  // Reads the parameter file, then takes the camera intrinsics, lens model,
  // extrinsics, time shift and output transform from the calibration (they
  // win over the file) and prints them; then finishSetup. Repeated set-ups
  // give the same result.
  void setup(const std::string& parameterPath, const SensorCalibration& calibration, bool masterMode,
             bool subsample);
  // Front and safe states from the initial one; with subsample, the
  // intrinsics halved for half-size images.
  void finishSetup(bool masterMode, bool subsample);

  // Runs fn with every other operation held off: waits for a running
  // re-initialisation to end, then for the operations in flight. For the
  // set-up, which the tracking threads may not be quiet for.
  void runExclusive(const std::function<void()>& fn);

  // The re-initialisation protocol; returns at once when one runs already.
  void reinitialize();

  // IMU input: written by the wrapper for every sample, also while resetting.
  void setImuInput(double time, const Eigen::Vector3d& acceleration, const Eigen::Vector3d& angularRate,
                   std::int32_t counter);
  // Only the time (the wrapper's reset sets -1.0).
  void setImuTime(double time);
  double imuTime() const;
  // Time and counter of the newest IMU input, read together.
  std::pair<double, std::int32_t> imuTimeAndCounter() const;

  void processImu();
  void publishImuState();

  // Deep copy of an 8-bit one-channel image into the camera's slot; time is
  // the caller's, the camera time shift is removed here. Dropped while
  // resetting.
  void setImage(int camera, const cv::Mat& image, double time, std::int32_t frameCounter);
  void processImage(int camera);

  // False (out untouched) while resetting, and while front_ is not the state
  // of a sample: before the first initialisation, and after one at a time
  // between samples (a fiducial pose's) until the next sample.
  bool fillOutput(VinsState& out);
  // The buffered state whose counter is nearest (the newer of two at equal
  // distance), the counter taken as a tick near the states' (its low 32
  // bits); false while resetting or when the buffer is empty.
  bool findStateByCounter(std::int64_t counter, VinsState& out);

  enum class TrackingImageCopy { copied, unavailable, tooLarge };
  // rows × columns × 3 bytes (RGB, row by row) into buffer when they fit in
  // capacity; counters[camera] := the frame counter of the image shown.
  TrackingImageCopy copyTrackingImage(std::uint8_t* buffer, std::size_t capacity, std::uint32_t* counters,
                                      int camera);
  // A cleared rows × columns three-channel tracking image.
  void allocateTrackingImage(int camera, int rows, int columns);

  void addPoseMeasurement(const PoseMeasurementRecord& meas);
  void addXyzMeasurement(const XyzMeasurementRecord& meas);
  void addYawMeasurement(const YawMeasurementRecord& meas);
  // The GPS step's start of a GPS-correction initialisation: unless resetting,
  // initMode := 8 with the correction, then reinitialize. False when resetting.
  bool startGpsCorrection(const Eigen::Vector3d& position, double yaw);

  // Divergence test on the safe state before an image update; true when it
  // diverged (initialised then cleared).
  bool checkDivergence();
  void snapshotPose(double t);
  void publishUpdate(double t, int camera);

  // Reset callbacks: called after each re-initialisation whose mode m has
  // (m & key) == m, keys in ascending order, each key's in the order added.
  // addResetCallback returns the registration to remove.
  int addResetCallback(int key, std::function<void()> callback);
  void removeResetCallback(int registration);

  // Steady clock in seconds, for the hold of the divergence status.
  void setSteadyClock(std::function<double()> clock);

  bool masterMode = true;  // predict the front state at every IMU sample
  // Fixed transform of the outputs: rotation (row-major descriptor_Rib) and
  // translation (descriptor_trans_ib).
  Eigen::Matrix<double, 3, 4> outputTransform;
  std::shared_ptr<RuzerFilter> filter;

  std::atomic<int> processingCounter{0};
  std::atomic<bool> resetting{false};
  std::atomic<bool> initialised{false};
  std::atomic<bool> absoluteInitialised{false};
  std::atomic<bool> diverged{false};
  std::atomic<int> initMode{initAccelerometers};
  double initTime = 0.0;  // s, of the ground-truth-pose initialisation

  // Processing weights.
  static constexpr int weightImu = 1, weightPose = 4, weightImage = 16, weightOutput = 32, weightXyz = 64,
                       weightTrackingImage = 64, weightGpsCorrection = 128, weightYaw = 256;

 protected:
  // Holds a weight in processingCounter: adds it, then backs out at once when
  // resetting is set (active() false). Released on every exit, or earlier.
  class Weight {
   public:
    Weight(RuzerCore& core, int weight);
    ~Weight() { release(); }
    Weight(const Weight&) = delete;
    Weight& operator=(const Weight&) = delete;
    explicit operator bool() const { return held_; }
    void release();

   private:
    RuzerCore& core_;
    int weight_;
    bool held_ = false;
  };

  std::mutex historyMutex;  // guards the output history
  std::mutex bufferMutex;   // guards the ring buffer of the newest states

 private:
  struct ImuInput {
    double time = 0.0;  // s
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
    Eigen::Vector3d angularRate = Eigen::Vector3d::Zero();
    std::int32_t counter = 0;
  };
  struct ImageSlot {
    double time = 0.0;  // s, camera time shift removed
    cv::Mat image;      // 8-bit, one channel
    std::int32_t frameCounter = 0;
  };
  struct TrackingImage {
    cv::Mat image;  // 8-bit, three channels, RGB
    std::int32_t frameCounter = 0;
  };
  struct Registration {
    int id;
    std::function<void()> callback;
  };

  void initializeFilter(int mode, double imuTime, std::int32_t imuCounter);
  // counter: of the sample at t, when the restart stands at a sample's time.
  void finishInitialization(double t, std::optional<std::int32_t> counter);
  void publishBookkeeping();
  template <std::size_t i, typename Meas>
  void addUpdateMeasurement(const Meas& meas, double t);
  void clearOutputs();

  std::array<std::mutex, kCameras> imageMutex;
  std::array<ImageSlot, kCameras> imageSlot;            // image thread
  std::array<TrackingImage, kCameras> trackingImage;    // guarded by imageMutex

  mutable std::mutex imuInputMutex;
  ImuInput imuInput;
  PredictionMeas imuMeasurement;   // written by processImu and read by the initialisations
  ImgUpdateMeas imageMeasurement;  // image thread

  PoseUpdateMeas poseMeasurement, xyzMeasurement, yawMeasurement;  // image thread
  Eigen::Vector3d gpsCorrectionPosition = Eigen::Vector3d::Zero();
  double gpsCorrectionYaw = 0.0;

  // Start alignment applied to every output; guarded by the filter's front mutex.
  kf::Quaternion alignmentRotation = kf::Quaternion::Identity();
  Eigen::Vector3d alignmentTranslation = Eigen::Vector3d::Zero();

  // The newest published states: the history keeps its newest 100 records,
  // numbered from 0 since the last re-initialisation; the ring buffer holds
  // the newest it has caught up with.
  boost::circular_buffer<VinsState> outputHistory;  // guarded by historyMutex
  std::uint64_t publishedCount = 0;                  // guarded by historyMutex
  boost::circular_buffer<VinsState> stateBuffer;     // guarded by bufferMutex
  std::uint64_t bufferedCount = 0;  // publications the buffer holds up to; both mutexes

  std::mutex callbackMutex;  // held while the callbacks run
  std::map<int, std::vector<Registration>> resetCallbacks;
  int nextRegistration = 1;

  // Status of the outputs across calls.
  std::mutex statusMutex;
  std::uint8_t previousStatus = 1;
  double divergenceTime = 0.0;
  bool statusClockStarted = false;
  std::function<double()> steadySeconds;
};

// The estimator core of the process with its filter, built on first use.
std::shared_ptr<RuzerCore> processEstimator();

}  // namespace ruzer
