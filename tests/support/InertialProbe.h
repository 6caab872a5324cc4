#pragma once
// Reaches the inertial sub-model for tests: builds a FusionCoreModel of its own
// with the inertial enable byte set (nothing in the product sets it), feeds one
// IMU sample per model step, and reads and writes the sub-model's states as
// Eigen values: the laid-out 9 x 9 blocks of the covariances, the variances,
// the detectors and the error estimate. Error-state order: attitude 0-2,
// position 3-5, velocity 6-8; navigation frame z down.
#include "model/FusionCoreModel.h"
#include "model/inertial/InertialSubmodel.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>

namespace kxtest {

using Matrix9 = Eigen::Matrix<double, 9, 9>;
using Vector9 = Eigen::Matrix<double, 9, 1>;

inline constexpr double kInsGravity = 9.81;

// Body-to-navigation rotation of roll, pitch and yaw (rad), z-y-x order.
inline Eigen::Matrix3d attitudeFromEuler(double roll, double pitch, double yaw)
{
    return (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

inline double rollOf(const Eigen::Matrix3d& C)
{
    return std::atan2(C(2, 1), C(2, 2));
}

inline double pitchOf(const Eigen::Matrix3d& C)
{
    return -std::asin(C(2, 0));
}

// Increments of one period of a body at rest with attitude C (body to
// navigation) and a constant gyro bias (rad/s).
struct StillIncrements {
    Eigen::Vector3d deltaAngle;
    Eigen::Vector3d deltaVelocity;
};

inline StillIncrements stillIncrements(const Eigen::Matrix3d& C, const Eigen::Vector3d& gyroBias, double dt)
{
    return {gyroBias * dt, C.transpose() * Eigen::Vector3d(0.0, 0.0, -kInsGravity) * dt};
}

class InertialProbe {
public:
    explicit InertialProbe(double profile, bool enabled = true)
    {
        model.inputs().enables.enableInertial = enabled ? 1 : 0;
        model.inputs().profile = profile;
        model.initialize();
    }

    void setEnabled(bool enabled) { model.inputs().enables.enableInertial = enabled ? 1 : 0; }

    void setMagnetometer(const Eigen::Vector3d& field, std::uint8_t valid)
    {
        for (int i = 0; i < 3; ++i)
            model.inputs().auxiliaryTriple[i] = field[i];
        model.inputs().auxiliaryFlag = valid;
    }

    void step(double dt, const Eigen::Vector3d& deltaAngle, const Eigen::Vector3d& deltaVelocity)
    {
        ModelInputs& in = model.inputs();
        in.dt = dt;
        for (int i = 0; i < 3; ++i) {
            in.deltaAngle[i] = deltaAngle[i];
            in.deltaVelocity[i] = deltaVelocity[i];
        }
        model.step();
    }

    void step(double dt, const StillIncrements& increments)
    {
        step(dt, increments.deltaAngle, increments.deltaVelocity);
    }

    InertialSubmodel& sub() { return model.inertialSubmodel(); }
    const InertialOutputs& outputs() const { return model.outputs().inertial; }

    Matrix9 covariance() { return block(sub().insCovariance); }
    Matrix9 initialCovariance() { return block(sub().insInitialCovariance); }
    Matrix9 transition() { return block(sub().insTransition); }
    Matrix9 processNoise() { return block(sub().insProcessNoise); }
    Vector9 variances() { return Eigen::Map<const Vector9>(sub().insVariances); }
    Vector9 errorEstimate() { return Eigen::Map<const Vector9>(sub().insErrorState); }
    void setErrorEstimate(const Vector9& x)
    {
        for (int i = 0; i < 9; ++i)
            sub().insErrorState[i] = x[i];
    }

    Eigen::Matrix3d attitude() { return Eigen::Map<const Eigen::Matrix3d>(sub().insAttitude); }
    Eigen::Vector3d velocity() { return Eigen::Map<const Eigen::Vector3d>(sub().insVelocity); }
    Eigen::Vector3d position() { return Eigen::Map<const Eigen::Vector3d>(sub().insPosition); }
    Eigen::Vector3d gyroBias() { return Eigen::Map<const Eigen::Vector3d>(sub().calibration.insGyroBias); }
    Eigen::Vector3d magReference() { return Eigen::Map<const Eigen::Vector3d>(sub().calibration.insMagReference); }
    Eigen::Vector3d compDeltaAngle() { return Eigen::Map<const Eigen::Vector3d>(sub().insCompDeltaAngle); }
    Eigen::Vector3d compDeltaVelocity() { return Eigen::Map<const Eigen::Vector3d>(sub().insCompDeltaVelocity); }

    // The attitude output (written row by row), as a matrix.
    Eigen::Matrix3d outputAttitude() const
    {
        Eigen::Matrix3d C;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                C(r, c) = outputs().insOutAttitude[3 * r + c];
        return C;
    }

    FusionCoreModel model;

private:
    static Matrix9 block(const double* storage)
    {
        return Eigen::Map<const Eigen::Matrix<double, insStateSize, insStateSize>>(storage).topLeftCorner<9, 9>();
    }
};

} // namespace kxtest
