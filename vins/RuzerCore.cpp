#include "vins/RuzerCore.h"

#include <iostream>
#include <mutex>
#include <utility>

#include <Eigen/Geometry>

#include "calibration/Calibration.h"

namespace ruzer {

namespace {
Eigen::Matrix3d rowMajor(const std::array<double, 9>& values) {
  Eigen::Matrix3d m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = values[3 * r + c];
  return m;
}
}  // namespace

RuzerCore::RuzerCore(std::shared_ptr<RuzerFilter> filterIn) : filter(std::move(filterIn)) {
  outputTransform.setZero();
  outputTransform.leftCols<3>().setIdentity();
}

void RuzerCore::setup(const std::string& parameterPath, const SensorCalibration& calibration, bool master,
                      bool subsample) {
  filter->readParameters(parameterPath);

  Camera& camera = filter->camera.cameras[0];
  camera.K.setIdentity();
  camera.K(0, 0) = calibration.fc[0];
  camera.K(1, 1) = calibration.fc[1];
  camera.K(0, 2) = calibration.cc[0];
  camera.K(1, 2) = calibration.cc[1];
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
  if (state.aux().doVECalibration) state.vep(0) = MrMC;
  // Ric turns IMU coordinates into camera coordinates: C(qCM) = Ric, and C(q)
  // is the transpose of the rotation Eigen builds from q.
  const Eigen::Matrix3d Ric = rowMajor(calibration.Ric);
  kf::Quaternion qCM(Eigen::Matrix3d(Ric.transpose()));
  qCM.normalize();
  state.aux().qCM[0] = qCM;
  if (state.aux().doVECalibration) state.vea(0) = qCM;
  std::cout << "Ric\n" << Ric << std::endl;
  filter->timeshiftCamToImu = calibration.timeshiftCamToIMU;
  std::cout << "timeshiftCamToImu " << filter->timeshiftCamToImu << std::endl;
  std::cout << "MrMC " << MrMC.transpose() << std::endl;
  std::cout << "qCM " << qCM.w() << " " << qCM.x() << " " << qCM.y() << " " << qCM.z() << std::endl;
  finishSetup(master, subsample);
}

void RuzerCore::finishSetup(bool master, bool subsample) {
  {
    std::lock_guard lock(filter->frontMutex);
    filter->front_.assign(filter->init_);
  }
  filter->safe_.assign(filter->init_);
  masterMode = master;
  if (subsample) {
    Camera& camera = filter->camera.cameras[0];
    camera.K(0, 0) *= 0.5;
    camera.K(1, 1) *= 0.5;
    camera.K(0, 2) *= 0.5;
    camera.K(1, 2) *= 0.5;
    std::cout << "subsampling applied on camera internal calibration" << std::endl;
  }
  // The boolean format stays set on standard output.
  std::cout << "VINS master mode: " << std::boolalpha << masterMode << std::endl;
}

}  // namespace ruzer
