#pragma once
// Accuracy of an estimator run against a generated recording's ground truth.
//
// Estimates are the estimator's output records (VinsState, or the same fields
// read from the Nft stream), matched to the truth by counter = tick. Frames:
// the output is D times the estimator's internal world frame, D = diag(1, -1,
// -1), and its velocity is minus the velocity (the estimator keeps the IMU
// velocity with the opposite sign); the truth is the generator's world (x
// east, y north, z up) with the body (IMU) to world attitude. The evaluation
// takes the estimate back to the internal frame (z up, like the truth) and
// negates the velocity before comparing.
//
// Alignment:
// - startPose: the internal frame's yaw and origin are arbitrary before any
//   absolute anchoring, so the yaw and position of the state at alignTick (or
//   the first matched state after it) are aligned to the truth, and every
//   later state is compared through that one alignment;
// - none: the estimate is compared as it stands (after a fiducial anchoring
//   or a GPS correction the output is D times the truth).
//
// Metrics, over the matched states from the alignment state to lastTick:
// drift = end position error / true path length; the largest yaw error; the
// largest roll/pitch error (angle between the estimated and the true gravity
// direction in the body frame); the estimate's scale, that of the Umeyama
// similarity from the true to the estimated positions; the velocity RMSE; and, per image, the
// features tracked after it (the share of images with at least
// minTrackedFeatures, from featureSkipS after the first image).
#include "vins/outputs/VinsState.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kxtools {

// One output record as the estimator or the Nft stream gives it.
struct EstimatedState {
    std::uint32_t counter = 0;
    Eigen::Matrix3d attitude = Eigen::Matrix3d::Identity(); // output attitude (body to D world)
    Eigen::Vector3d position = Eigen::Vector3d::Zero();     // output, metres
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();     // output, m/s (minus the velocity)
    std::uint8_t status = 0;
};

EstimatedState estimatedState(const VinsState& state);

// One ground-truth sample ("groundtruth.csv" row, or Simulation::truth).
struct TruthState {
    std::uint32_t tick = 0;
    double timeS = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();     // world, metres
    Eigen::Quaterniond attitude = Eigen::Quaterniond::Identity(); // body to world
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();     // world, m/s
};

// Reads "groundtruth.csv" (header line, then time_s, tick, position,
// attitude w x y z, velocity, ...); throws std::runtime_error naming the file
// and line of a row it cannot read.
std::vector<TruthState> readGroundTruth(const std::string& path);

// Features the estimator tracked after one image (trackedFeatureCount).
struct ImageTracking {
    std::uint32_t tick = 0;   // of the image's marker sample
    int trackedFeatures = 0;
};

enum class Alignment { startPose, none };

struct EvaluationOptions {
    Alignment alignment = Alignment::startPose;
    // First state evaluated (and aligned with startPose): the first matched
    // state at or after this tick; without one, the first image's tick, or
    // the first matched state when there are no images.
    std::optional<std::uint32_t> alignTick;
    std::optional<std::uint32_t> lastTick;  // last tick evaluated; none: all
    int minTrackedFeatures = 10;
    double featureSkipS = 1.0;              // images counted from this long after the first
};

// Error of one evaluated state: the estimate (aligned, internal frame) minus
// the truth.
struct StateError {
    std::uint32_t tick = 0;
    double timeS = 0.0;                   // truth time
    double pathM = 0.0;                   // true path length since the alignment state
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // world axes, metres
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero(); // world axes, m/s
    double yawRad = 0.0;                  // absolute
    double tiltRad = 0.0;                 // roll/pitch: angle between gravity directions
    std::uint8_t status = 0;
};

struct TrajectoryMetrics {
    std::size_t states = 0;               // estimates given
    std::size_t matched = 0;              // with a truth sample of their counter
    std::size_t evaluated = 0;            // matched, from the alignment state to lastTick
    std::size_t nonFinite = 0;            // evaluated states with a NaN or infinite field
    std::map<int, std::size_t> statusCounts; // over all matched states
    std::uint32_t alignTick = 0;
    double pathLengthM = 0.0;
    double endPositionErrorM = 0.0;
    double drift = 0.0;                   // end position error / path length
    double maxPositionErrorM = 0.0;
    double maxHorizontalErrorM = 0.0;
    double rmsPositionErrorM = 0.0;
    double maxYawErrorDeg = 0.0;
    double maxTiltErrorDeg = 0.0;
    double scale = 1.0;                   // of the estimate: Umeyama similarity, truth to estimate
    double velocityRmseMps = 0.0;
    int minTrackedFeatures = 0;           // as in the options
    std::size_t images = 0;               // counted images (after featureSkipS)
    std::size_t imagesWithEnoughFeatures = 0;
    double enoughFeaturesShare = 0.0;     // of the counted images; 0 without any
    double meanTrackedFeatures = 0.0;
    std::vector<StateError> errors;       // per evaluated state, in order
};

// Throws std::invalid_argument when no state matches the truth at or after
// the alignment tick. A non-finite estimate makes every maximum it enters
// infinite, so that no limit passes over it.
TrajectoryMetrics evaluateTrajectory(const std::vector<EstimatedState>& estimates,
                                     const std::vector<TruthState>& truth,
                                     const std::vector<ImageTracking>& images = {},
                                     const EvaluationOptions& options = {});

// One table: a title line, then one metric per line.
std::string formatMetrics(const std::string& title, const TrajectoryMetrics& metrics);
void printMetrics(const std::string& title, const TrajectoryMetrics& metrics, std::FILE* out = stdout);

} // namespace kxtools
