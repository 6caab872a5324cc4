#include "vins/RuzerFilter.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "config/InfoFile.h"
#include "console/Console.h"

namespace ruzer {

namespace {

constexpr int kVepRow = 15, kVeaRow = 18, kPopRow = 141, kPoaRow = 144;

void withdrawQuaternion(kf::Register<double>& reg, kf::Quaternion& q) {
  reg.removeVariable(&q.w());
  reg.removeVariable(&q.x());
  reg.removeVariable(&q.y());
  reg.removeVariable(&q.z());
}

void withdrawVector(kf::Register<double>& reg, Eigen::Vector3d& v) {
  for (int j = 0; j < 3; ++j) reg.removeVariable(&v(j));
}

void withdrawDiagonal(kf::Register<double>& reg, Eigen::MatrixXd& P, int firstRow, int count) {
  for (int r = firstRow; r < firstRow + count; ++r) reg.removeVariable(&P(r, r));
}

// One key for the diagonal entries firstRow .. firstRow + 2.
void registerSharedDiagonal(kf::Register<double>& reg, const std::string& key, Eigen::MatrixXd& P, int firstRow) {
  for (int r = firstRow; r < firstRow + 3; ++r) reg.registerVariable(key, &P(r, r));
}

template <typename T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

RuzerFilter::RuzerFilter() {
  const std::pair<std::string, kf::PropertyHandler*> names[] = {{"ImgUpdate", &imgUpdate()},
                                                                {"PoseUpdate", &poseUpdate()},
                                                                {"XYZUpdate", &xyzUpdate()},
                                                                {"YawUpdate", &yawUpdate()}};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    subHandlers.erase("Update" + std::to_string(i));
    addSubHandler(names[i].first, names[i].second);
  }

  auto& state = init_.state;
  boolRegister.registerVariable("Common.doVECalibration", &state.aux().doVECalibration);
  intRegister.registerVariable("Common.depthType", &depthType);
  intRegister.registerVariable("Common.maxFeatUsed", &maxFeatUsed);
  boolRegister.registerVariable("Common.verbose", &verbose);
  const std::pair<const char*, double*> thresholds[] = {
      {"Reset.posCovTh", &resetPosCovTh},         {"Reset.velCovTh", &resetVelCovTh},
      {"Reset.acbCovTh", &resetAcbCovTh},         {"Reset.gybCovTh", &resetGybCovTh},
      {"Reset.attCovTh", &resetAttCovTh},         {"Reset.uncertaintyTh", &resetUncertaintyTh},
      {"Reset.darkTimeTh", &resetDarkTimeTh},     {"PoseOut.posCovTh", &poseOutPosCovTh},
      {"PoseOut.velCovTh", &poseOutVelCovTh},     {"PoseOut.acbCovTh", &poseOutAcbCovTh},
      {"PoseOut.gybCovTh", &poseOutGybCovTh},     {"PoseOut.attCovTh", &poseOutAttCovTh},
      {"SLAM.posCovTh", &slamPosCovTh},           {"SLAM.attCovTh", &slamAttCovTh},
      {"SLAM.posTol", &slamPosTol},               {"GoodFrame.uncertainty", &goodFrameUncertainty}};
  for (const auto& [key, variable] : thresholds) doubleRegister.registerVariable(key, variable);
  intRegister.registerVariable("GoodFrame.ftCount", &goodFrameFeatureCount);
  registerCameraKeys();
  boolRegister.registerVariable("PoseUpdate.doVisualization", &init_.doPoseVisualization);

  // The feature slots in use when the filter is built take their patch
  // warping and statistics ranges from the image update's section; their
  // initial values and variances come from the feature management, not from
  // per-slot keys.
  for (int i = 0; i < maxFeatUsed; ++i) {
    RobocentricFeatureElement& feature = state.fea(i);
    withdrawQuaternion(doubleRegister, feature.coordinates.nor.q);
    doubleRegister.removeVariable(&feature.distance.p);
    withdrawDiagonal(doubleRegister, init_.covariance, featureRow(i), 3);
    imgUpdate().boolRegister.registerVariable("doPatchWarping", &feature.coordinates.trackWarp);
    FeatureStatistics& statistics = *init_.fsm.features[i].statistics;
    imgUpdate().intRegister.registerVariable("statLocalQualityRange", &statistics.localQualityRange);
    imgUpdate().intRegister.registerVariable("statLocalVisibilityRange", &statistics.localVisibilityRange);
    imgUpdate().intRegister.registerVariable("statMinGlobalQualityRange", &statistics.minGlobalQualityRange);
  }
  // Features are placed into and seen through the filter's camera.
  for (EstimatorFilterState* filterState : {&init_, &safe_, &front_}) filterState->fsm.multiCamera = &camera;
  imgUpdate().multiCamera = &camera;
  imgUpdate().maxFeatUsed = maxFeatUsed;
  imgUpdate().verbose = verbose;
  double* imageThreshold = &imgUpdate().outlierDetection.mahalanobisThreshold(0);
  imgUpdate().doubleRegister.removeVariable(imageThreshold);
  imgUpdate().doubleRegister.registerVariable("MahalanobisTh", imageThreshold);

  withdrawVector(doubleRegister, state.pop(0));
  withdrawQuaternion(doubleRegister, state.poa(0));
  withdrawDiagonal(doubleRegister, init_.covariance, kPopRow, 6);
  registerPoseKeys(xyzUpdate());
  registerPoseKeys(yawUpdate());

  // The GPS position measures no attitude; neither GPS update has a gravity test.
  xyzUpdate().enableAttitude = false;
  xyzUpdate().gravityDiffTh = -1.0;
  yawUpdate().gravityDiffTh = -1.0;

  imgUpdate().outlierDetection.setEnabledAll(true);
  poseUpdate().outlierDetection.setEnabledAll(false);
}

void RuzerFilter::registerCameraKeys() {
  auto& state = init_.state;
  withdrawVector(doubleRegister, state.vep(0));
  withdrawQuaternion(doubleRegister, state.vea(0));
  withdrawDiagonal(doubleRegister, init_.covariance, kVepRow, 6);
  stringRegister.registerVariable("Camera0.CalibrationFile", &calibrationFile);
  doubleRegister.registerVariable("Camera0.TimeshiftCamToImu", &timeshiftCamToImu);
  // The element and the fixed copy: the key sets the extrinsics whichever
  // of the two "Common.doVECalibration" selects.
  doubleRegister.registerVector3("Camera0.MrMC", state.vep(0));
  doubleRegister.registerVector3("Camera0.MrMC", state.aux().MrMC[0]);
  doubleRegister.registerQuaternion("Camera0.qCM", state.vea(0));
  doubleRegister.registerQuaternion("Camera0.qCM", state.aux().qCM[0]);
  registerSharedDiagonal(doubleRegister, "Init.Covariance.vep", init_.covariance, kVepRow);
  registerSharedDiagonal(doubleRegister, "Init.Covariance.vea", init_.covariance, kVeaRow);
}

// The GPS position and yaw updates share the extra pose's initial value,
// variances and prediction noise: whichever section is read later wins.
void RuzerFilter::registerPoseKeys(ExtraPoseUpdate& update) {
  auto& reg = update.doubleRegister;
  reg.registerVector3("IrIW", init_.state.pop(0));
  reg.registerQuaternion("qWI", init_.state.poa(0));
  registerSharedDiagonal(reg, "init_cov_IrIW", init_.covariance, kPopRow);
  registerSharedDiagonal(reg, "init_cov_qWI", init_.covariance, kPoaRow);
  registerSharedDiagonal(reg, "pre_cov_IrIW", prediction().prenoiP, kPopRow);
  registerSharedDiagonal(reg, "pre_cov_qWI", prediction().prenoiP, kPoaRow);
}

void RuzerFilter::readParameters(const std::string& path) {
  parameterPath_ = path;
  readParameterFile(path);
  boost::property_tree::ptree tree;
  bool readable = true;
  bool refused = false;
  try {
    tree = infofile::readTree(path);
  } catch (const infofile::EncodingError& e) {
    // The registry's own report is muted during the set-up: say it here.
    printMessage(std::string("Filter: ") + e.what());
    readable = false;
    refused = true;
  } catch (const boost::property_tree::info_parser::info_parser_error& e) {
    readable = false;
    // A syntax error (it has a line) in a file that may well give every
    // key: said as the mark of UTF-16 is. A file that cannot be opened lacks them.
    if (e.line() > 0) {
      printMessage(std::string("Filter: ") + e.what());
      refused = true;
    }
  } catch (const boost::property_tree::ptree_error&) {
    readable = false;
  }
  const std::pair<const char*, std::string> needed[] = {{"Reset.posCovTh", text(resetPosCovTh)},
                                                        {"Reset.velCovTh", text(resetVelCovTh)},
                                                        {"Reset.uncertaintyTh", text(resetUncertaintyTh)},
                                                        {"Reset.darkTimeTh", text(resetDarkTimeTh)},
                                                        {"ImgUpdate.uncertaintyTh", text(imgUpdate().uncertaintyTh)},
                                                        {"ImgUpdate.darkTh", text(imgUpdate().darkTh)}};
  for (const auto& [key, value] : needed) {
    // A refused file may well give the key: it was not read.
    if (refused)
      printMessage("Filter: " + path + " not read, using " + value + " for " + key);
    else if (!readable || !tree.get_child_optional(boost::property_tree::ptree::path_type(key, '.')))
      printMessage("Filter: " + path + " lacks " + key + ", using " + value);
  }
}

void RuzerFilter::applyLoadedParameters() {
  // The prediction and the updates loop over slots 0 .. maxFeatUsed - 1.
  const int clamped = std::clamp(maxFeatUsed, 0, static_cast<int>(kMaxFeatures));
  if (clamped != maxFeatUsed) {
    printMessage("Filter: " + parameterPath_ + " sets Common.maxFeatUsed to " + std::to_string(maxFeatUsed) +
                 ", using " + std::to_string(clamped));
    maxFeatUsed = clamped;
  }
  prediction().maxFeatUsed = maxFeatUsed;
  imgUpdate().maxFeatUsed = maxFeatUsed;
  imgUpdate().verbose = verbose;
  for (int i = 0; i < maxFeatUsed; ++i) init_.state.fea(i).distance.setType(depthType);
}

}  // namespace ruzer
