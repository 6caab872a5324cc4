#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "filter/BlockSparseProduct.h"
#include "filter/FilterState.h"
#include "filter/ModelBase.h"
#include "filter/PropertyHandler.h"

namespace kf {

namespace detail {

// Registers the diagonal of `covariance` element by element: prefix + element
// name + "_" + index within the element, one key per tangent dimension, at the
// element's own rows.
template <typename StateT>
void registerDiagonalPerElement(const StateT& layout, Eigen::MatrixXd& covariance, PropertyHandler& handler,
                                const std::string& prefix)
{
    [&]<int... i>(std::integer_sequence<int, i...>) {
        (
            [&] {
                constexpr int dim = StateT::template elementDim<i>();
                if constexpr (dim > 0)
                    registerDiagonalEntries(prefix + layout.template get<i>().name, covariance, handler,
                                            StateT::template elementStart<i>(), dim);
            }(),
            ...);
    }(std::make_integer_sequence<int, StateT::elementCount>{});
}

}  // namespace detail

// Base of a process model: advances a filter state over a time step with a
// prediction measurement and propagates its covariance. Owned by the filter
// driver, which uses each of its prediction objects on one thread only (the
// configured one for the safe state, a second one for the front state), so
// calls on one object never overlap; the prediction itself takes no lock.
// Also a parameter handler, so the diagonal of the noise covariance Q comes
// from the parameter file.
template <typename FilterStateT>
class Prediction : public ModelBase, public PropertyHandler {
public:
    using FilterState = FilterStateT;
    using State = typename FilterState::State;
    using Meas = typename FilterState::PredictionMeas;
    using Noise = typename FilterState::PredictionNoise;
    using MeasurementMap = std::map<double, Meas>;
    static constexpr int D = State::D;
    static constexpr int noiseDim = Noise::D;

    Prediction() : prenoiP(Eigen::MatrixXd::Identity(noiseDim, noiseDim) * 0.0001)
    {
        Noise layout;
        layout.setIdentity();
        detail::registerDiagonalPerElement(layout, prenoiP, *this, "PredictionNoise.");
    }
    ~Prediction() override = default;

    // Takes every setting of `from` (an object of the same type) but Q, which
    // only the covariance step reads: a second object then steps estimates
    // exactly as `from` does. A model with settings of its own extends it.
    virtual void copyModelSettings(const Prediction& from)
    {
        disablePreAndPostProcessingWarning = from.disablePreAndPostProcessingWarning;
    }

    // The model. Output and previous state are distinct objects; the output
    // holds the previous values on entry. dt in seconds.
    virtual void evalPrediction(State& output, const State& previous, const Noise& noise, double dt,
                                bool stateOnly) = 0;
    virtual void evalPredictionNoiseFree(State& output, const State& previous, double dt, bool stateOnly)
    {
        evalPrediction(output, previous, zeroNoise_, dt, stateOnly);
    }
    // F (D x D) and G (D x noise dimension) at the state before the step.
    virtual void jacobianPreviousState(Eigen::MatrixXd& F, const State& previous, double dt, bool stateOnly) = 0;
    virtual void jacobianNoise(Eigen::MatrixXd& G, const State& previous, double dt, bool stateOnly) = 0;
    // Completes the stand-in measurement for an interval no measurement covers.
    virtual void fillSubstituteMeasurement(FilterState& /*fs*/, Meas& /*meas*/, double /*dt*/) {}
    virtual void preProcessing(FilterState& /*fs*/, const Meas& /*meas*/, double /*dt*/)
    {
        if (!disablePreAndPostProcessingWarning)
            std::cout << "Warning: prediction preProcessing is not implemented!" << std::endl;
    }
    virtual void postProcessing(FilterState& /*fs*/, const Meas& /*meas*/, double /*dt*/)
    {
        if (!disablePreAndPostProcessingWarning)
            std::cout << "Warning: prediction postProcessing is not implemented!" << std::endl;
    }

    // Merges every measurement of the interval (fs.time, tTarget] into one
    // covariance step; the estimate is stepped measurement by measurement.
    // A measurement stamped t drives the interval that ends at t. Ends at
    // tTarget when a measurement at or after it exists, otherwise at the
    // newest measurement. Always returns 0.
    //
    // The one step stands in for a step per measurement: its Jacobians are
    // taken with the mean measurement at the stepped state nearest the
    // interval's middle and extended by their second-order term, so that it
    // agrees with the per-measurement steps to second order in the interval.
    // Taken at the start state alone, the covariance lagged the estimate
    // enough to shrink the estimator's scale by a per cent or two at walking
    // speed with 50 ms between images.
    virtual int predictMerged(FilterState& fs, double tTarget, const MeasurementMap& measMap, bool stateOnly)
    {
        if (measMap.empty())
            return 0;
        const auto first = measMap.upper_bound(fs.time);
        if (first == measMap.end())
            return 0;
        auto last = measMap.lower_bound(tTarget);
        if (last == measMap.end())
            last = std::prev(measMap.end());
        if (last->first < first->first)  // tTarget at or before the first measurement's time
            last = first;
        const auto afterLast = std::next(last);
        const double tEnd = std::min(last->first, tTarget);
        const double dT = tEnd - fs.time;
        if (!(dT > 0.0))
            return 0;

        // Time-weighted mean: m0 covers (fs.time, t0], each later mi (t(i-1), ti].
        const Meas& m0 = first->second;
        diffSum_.setZero();
        double tPrev = std::min(first->first, tTarget);
        for (auto it = std::next(first); it != afterLast; ++it) {
            const double ti = std::min(it->first, tTarget);
            it->second.differenceTo(m0, measDiff_);
            diffSum_ += (ti - tPrev) * measDiff_;
            tPrev = ti;
        }
        Meas mean = m0;
        m0.applyIncrement(diffSum_ / dT, mean);

        preProcessing(fs, mean, dT);
        // The end state is never nearer the middle than the one before the
        // last step (which also settles rounding there).
        const double tMiddle = fs.time + 0.5 * dT;
        bool linearised = stateOnly;
        for (auto it = first; it != afterLast; ++it) {
            const double ti = std::min(it->first, tTarget);
            if (!linearised && (tMiddle - fs.time <= ti - tMiddle || std::next(it) == afterLast)) {
                meas = mean;
                jacobianPreviousState(fs.predictionJacobian, fs.state, dT, false);
                jacobianNoise(fs.noiseJacobian, fs.state, dT, false);
                linearised = true;
            }
            meas = it->second;
            stepEstimate(fs.state, ti - fs.time, stateOnly);
            fs.time = ti;
        }
        if (!stateOnly) {
            extendToSecondOrder(fs.predictionJacobian, fs.noiseJacobian);
            propagateCovariance(fs);
        }
        fs.time = tEnd;
        postProcessing(fs, mean, dT);
        return 0;
    }

    // One step over dt with one measurement. Always returns 0.
    int performPrediction(FilterState& fs, const Meas& measurement, double dt, bool stateOnly)
    {
        preProcessing(fs, measurement, dt);
        meas = measurement;
        if (stateOnly) {
            stepEstimate(fs.state, dt, true);
        } else {
            jacobianPreviousState(fs.predictionJacobian, fs.state, dt, false);
            jacobianNoise(fs.noiseJacobian, fs.state, dt, false);
            stepEstimate(fs.state, dt, false);
            propagateCovariance(fs);
        }
        fs.time += dt;
        postProcessing(fs, measurement, dt);
        return 0;
    }

    // One step with a substitute measurement, for an interval that no
    // measurement covers. Always returns 0.
    int predictWithoutMeasurement(FilterState& fs, double dt, bool stateOnly)
    {
        Meas substitute;
        substitute.setIdentity();
        fillSubstituteMeasurement(fs, substitute, dt);
        return performPrediction(fs, substitute, dt, stateOnly);
    }

    Meas meas;                                         // the measurement the model functions read
    Eigen::MatrixXd prenoiP;                           // Q, noise dimension square
    bool disablePreAndPostProcessingWarning = false;  // silences the default hooks' warnings

protected:
    // P := F·P·Fᵀ + G·Q·Gᵀ with Q = prenoiP. A model whose Jacobians are
    // mostly zero blocks overrides this with a product that skips them.
    virtual void propagateCovarianceProduct(Eigen::MatrixXd& P, const Eigen::MatrixXd& F, const Eigen::MatrixXd& G)
    {
        P = F * P * F.transpose() + G * prenoiP * G.transpose();
    }
    // A merged step's F and G extended to second order (BlockSparseProduct.h);
    // dense here, block-sparse where a model overrides it.
    virtual void extendToSecondOrder(Eigen::MatrixXd& F, Eigen::MatrixXd& G) { kf::extendToSecondOrder(F, G); }

private:
    void stepEstimate(State& state, double dt, bool stateOnly)
    {
        previous_ = state;
        evalPredictionNoiseFree(state, previous_, dt, stateOnly);
    }

    // P := F P F^T + G Q G^T, elements normalised, P symmetrised.
    void propagateCovariance(FilterState& fs)
    {
        propagateCovarianceProduct(fs.covariance, fs.predictionJacobian, fs.noiseJacobian);
        fs.state.normalize();
        symmetrizeCovariance(fs.covariance);
    }

    static Noise makeZeroNoise()
    {
        Noise n;
        n.setIdentity();
        return n;
    }

    Noise zeroNoise_ = makeZeroNoise();
    State previous_;
    Eigen::VectorXd measDiff_ = Eigen::VectorXd::Zero(Meas::D);
    Eigen::VectorXd diffSum_ = Eigen::VectorXd::Zero(Meas::D);
};

}  // namespace kf
