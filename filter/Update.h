#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "filter/FilterState.h"
#include "filter/ModelBase.h"
#include "filter/Prediction.h"
#include "filter/PropertyHandler.h"

namespace kf {

// Base of a measurement model: the model supplies the innovation and its
// Jacobians; performUpdate runs pre-processing, one (iterated) extended Kalman
// step, post-processing and normalisation, as often as the model asks.
// Runs on the thread that runs the driver's safe update, on the safe filter
// state only; takes no lock. Also a parameter handler for R, the iteration
// settings and (through the driver) the outlier thresholds.
template <typename InnovationT, typename FilterStateT, typename MeasT, typename NoiseT, typename OutlierDetectionT>
class Update : public ModelBase, public PropertyHandler {
public:
    using Innovation = InnovationT;
    using FilterState = FilterStateT;
    using State = typename FilterState::State;
    using Meas = MeasT;
    using Noise = NoiseT;
    using OutlierDetection = OutlierDetectionT;
    static constexpr int D = State::D;
    static constexpr int innDim = Innovation::D;
    static constexpr int noiseDim = Noise::D;

    Update()
        : updnoiP(Eigen::MatrixXd::Identity(noiseDim, noiseDim) * 0.0001),
          H(innDim, D),
          Hn(innDim, noiseDim),
          gainJacobian(innDim, D),
          innVector(innDim),
          Py(innDim, innDim),
          Pyinv(innDim, innDim),
          K(D, innDim),
          difVecLinInv(D),
          updateVec(D),
          linState_(),
          iterState_()
    {
        yIdentity_.setIdentity();
        zeroNoise_.setIdentity();
        Noise layout;
        layout.setIdentity();
        detail::registerDiagonalPerElement(layout, updnoiP, *this, "UpdateNoise.");
        doubleRegister.registerVariable("updateVecNormTermination", &updateVecNormTermination);
        intRegister.registerVariable("maxNumIteration", &maxNumIteration);
        outlierDetection.setEnabledAll(false);
    }
    ~Update() override = default;

    virtual void evalInnovation(Innovation& y, const State& state, const Noise& noise) = 0;
    virtual void evalInnovationNoiseFree(Innovation& y, const State& state) { evalInnovation(y, state, zeroNoise_); }
    virtual void jacobianState(Eigen::MatrixXd& H, const State& state) = 0;
    virtual void jacobianNoise(Eigen::MatrixXd& Hn, const State& state) = 0;
    // Decides whether a step runs in this pass (finished false: it runs).
    virtual void preProcessing(FilterState& /*fs*/, const Meas& /*meas*/, bool& finished)
    {
        finished = false;
        if (!disablePreAndPostProcessingWarning)
            std::cout << "Warning: update preProcessing is not implemented!" << std::endl;
    }
    // Decides whether another pass follows (finished false: it does).
    virtual void postProcessing(FilterState& /*fs*/, const Meas& /*meas*/, OutlierDetection& /*od*/, bool& finished)
    {
        finished = true;
        if (!disablePreAndPostProcessingWarning)
            std::cout << "Warning: update postProcessing is not implemented!" << std::endl;
    }

    // Always returns 0.
    int performUpdate(FilterState& fs, const Meas& measurement)
    {
        bool finished = true;
        do {
            preProcessing(fs, measurement, finished);
            if (!finished) {
                if (fs.updateMode == 1)
                    iteratedEkfUpdate(fs, measurement);
                else
                    ekfUpdate(fs, measurement);
            }
            postProcessing(fs, measurement, outlierDetection, finished);
            fs.state.normalize();
            symmetrizeCovariance(fs.covariance);
        } while (!finished);
        return 0;
    }

    // One extended Kalman step in error-state form; linearises at
    // state ⊞ linearizationOffset while useSpecialLinearizationPoint is set.
    // A step whose innovation covariance is not positive definite or that
    // meets a value that is not finite leaves state and covariance unchanged
    // and is counted in skippedUpdateCount. Always returns 0.
    int ekfUpdate(FilterState& fs, const Meas& measurement)
    {
        meas = measurement;
        const State* linPoint = &fs.state;
        if (useSpecialLinearizationPoint) {
            fs.state.applyIncrement(fs.linearizationOffset, linState_);
            linPoint = &linState_;
        }
        jacobianState(H, *linPoint);
        gainJacobian = H;
        jacobianNoise(Hn, *linPoint);
        evalInnovationNoiseFree(y_, *linPoint);
        Py = gainJacobian * fs.covariance * gainJacobian.transpose() + Hn * updnoiP * Hn.transpose();
        y_.differenceTo(yIdentity_, innVector);
        outlierDetection.testInnovation(innVector, Py, gainJacobian);
        if (!computeGain(fs.covariance, gainJacobian))
            return skip();
        if (useSpecialLinearizationPoint) {
            fs.state.differenceTo(linState_, difVecLinInv);
            updateVec = -K * (innVector + H * difVecLinInv);
        } else {
            updateVec = -K * innVector;
        }
        if (!updateVec.allFinite())
            return skip();
        fs.covariance -= K * Py * K.transpose();
        fs.state.applyIncrement(updateVec, fs.state);
        return 0;
    }

    // Iterated extended Kalman step: relinearises at the current iterate and
    // recomputes gain and correction from the prior state each time, for at
    // most maxNumIteration iterations (none when it is not positive) or until
    // the norm of the correction falls below updateVecNormTermination. A step
    // whose loop does not run changes nothing. Failures as in ekfUpdate.
    // Always returns 0.
    int iteratedEkfUpdate(FilterState& fs, const Meas& measurement)
    {
        meas = measurement;
        iterState_ = fs.state;
        lastUpdateVecNorm = updateVecNormTermination;
        if (maxNumIteration <= 0 || std::isnan(lastUpdateVecNorm))
            return 0;
        int iteration = 0;
        do {
            jacobianState(H, iterState_);
            jacobianNoise(Hn, iterState_);
            evalInnovationNoiseFree(y_, iterState_);
            Py = H * fs.covariance * H.transpose() + Hn * updnoiP * Hn.transpose();
            y_.differenceTo(yIdentity_, innVector);
            outlierDetection.testInnovation(innVector, Py, H);
            if (!computeGain(fs.covariance, H))
                return skip();
            iterState_.differenceTo(fs.state, fs.linearizationOffset);
            updateVec = -K * (innVector - H * fs.linearizationOffset);
            if (!updateVec.allFinite())
                return skip();
            fs.state.applyIncrement(updateVec, iterState_);
            lastUpdateVecNorm = updateVec.norm();
            ++iteration;
        } while (iteration < maxNumIteration && lastUpdateVecNorm >= updateVecNormTermination);
        fs.state = iterState_;
        fs.covariance -= K * Py * K.transpose();
        return 0;
    }

    Meas meas;                       // the measurement under processing
    Eigen::MatrixXd updnoiP;         // R, noise dimension square
    OutlierDetection outlierDetection;
    double updateVecNormTermination = 1e-6;
    int maxNumIteration = 10;
    bool disablePreAndPostProcessingWarning = false;
    bool useSpecialLinearizationPoint = false;

    // Working members of the last step, readable by post-processing.
    Eigen::MatrixXd H;             // innovation Jacobian w.r.t. the state, innDim x D
    Eigen::MatrixXd Hn;            // innovation Jacobian w.r.t. the noise, innDim x noiseDim
    Eigen::MatrixXd gainJacobian;  // H as gated by the outlier test
    Eigen::VectorXd innVector;     // e = y ⊟ identity innovation
    Eigen::MatrixXd Py;            // innovation covariance
    Eigen::MatrixXd Pyinv;
    Eigen::MatrixXd K;             // gain, D x innDim
    Eigen::VectorXd difVecLinInv;  // state ⊟ linearisation state
    Eigen::VectorXd updateVec;     // correction applied by box-plus
    double lastUpdateVecNorm = 0.0;
    // Steps skipped because Py was not positive definite or a value was not finite.
    std::uint32_t skippedUpdateCount = 0;

protected:
    Innovation y_;

private:
    // Py^-1 by Cholesky, K := P·Hg^T·Py^-1; false when Py is not positive
    // definite or a value is not finite.
    bool computeGain(const Eigen::MatrixXd& P, const Eigen::MatrixXd& Hg)
    {
        if (!Py.allFinite())
            return false;
        llt_.compute(Py);
        if (llt_.info() != Eigen::Success)
            return false;
        Pyinv.setIdentity();
        llt_.solveInPlace(Pyinv);
        K = P * Hg.transpose() * Pyinv;
        return K.allFinite();
    }

    int skip()
    {
        ++skippedUpdateCount;
        return 0;
    }

    Innovation yIdentity_;
    Noise zeroNoise_;
    State linState_;
    State iterState_;
    Eigen::LLT<Eigen::MatrixXd> llt_;
};

}  // namespace kf
