#pragma once

// A small linear-Gaussian filter on the framework: a 2-D constant-velocity
// model driven by an acceleration measurement, and a linear position update
// z = C·x + v. Small enough to check every step against closed forms.

#include <Eigen/Dense>

#include <cmath>
#include <functional>
#include <vector>

#include "filter/FilterBase.h"
#include "filter/FilterState.h"
#include "filter/OutlierDetection.h"
#include "filter/Prediction.h"
#include "filter/State.h"
#include "filter/Update.h"

namespace toy {

// "pos" rows 0-1 (m), "vel" rows 2-3 (m/s).
class State : public kf::State<kf::VectorElement<2>, kf::VectorElement<2>> {
public:
    State()
    {
        get<0>().name = "pos";
        get<1>().name = "vel";
    }
    Eigen::Vector4d vec() const
    {
        Eigen::Vector4d v;
        v << get<0>().value, get<1>().value;
        return v;
    }
    void setVec(const Eigen::Vector4d& v)
    {
        get<0>().value = v.head<2>();
        get<1>().value = v.tail<2>();
    }
};

// "acc", m/s².
class Meas : public kf::State<kf::VectorElement<2>> {
public:
    Meas() { get<0>().name = "acc"; }
    explicit Meas(const Eigen::Vector2d& acc) : Meas() { get<0>().value = acc; }
};

class Noise : public kf::State<kf::VectorElement<2>, kf::VectorElement<2>> {
public:
    Noise()
    {
        get<0>().name = "pos";
        get<1>().name = "vel";
    }
};

using FilterState = kf::FilterState<State, Meas, Noise>;

inline Eigen::Matrix4d transition(double dt)
{
    Eigen::Matrix4d F = Eigen::Matrix4d::Identity();
    F.topRightCorner<2, 2>() = dt * Eigen::Matrix2d::Identity();
    return F;
}

// pos' = pos + vel·dt + ½·acc·dt² + dt·n_pos, vel' = vel + acc·dt + dt·n_vel.
class Prediction : public kf::Prediction<FilterState> {
public:
    Prediction() { disablePreAndPostProcessingWarning = true; }

    void evalPrediction(State& out, const State& prev, const Noise& n, double dt, bool) override
    {
        const Eigen::Vector2d acc = meas.get<0>().value;
        out.get<0>().value = prev.get<0>().value + dt * prev.get<1>().value + 0.5 * dt * dt * acc + dt * n.get<0>().value;
        out.get<1>().value = prev.get<1>().value + dt * acc + dt * n.get<1>().value;
        steps.push_back({dt, acc});
    }
    void jacobianPreviousState(Eigen::MatrixXd& F, const State&, double dt, bool) override
    {
        F = transition(dt);
        jacobianAfterSteps.push_back(steps.size());
    }
    void jacobianNoise(Eigen::MatrixXd& G, const State&, double dt, bool) override
    {
        G = (whiteNoise ? std::sqrt(dt) : dt) * Eigen::MatrixXd::Identity(4, 4);
    }
    void fillSubstituteMeasurement(FilterState&, Meas& m, double) override { m.get<0>().value = substituteAcc; }
    void copyModelSettings(const kf::Prediction<FilterState>& from) override
    {
        kf::Prediction<FilterState>::copyModelSettings(from);
        substituteAcc = static_cast<const Prediction&>(from).substituteAcc;
        whiteNoise = static_cast<const Prediction&>(from).whiteNoise;
    }
    void preProcessing(FilterState& fs, const Meas& m, double dt) override
    {
        pre.push_back({dt, m.get<0>().value});
        if (duringPreProcessing)
            duringPreProcessing(fs);
    }

    struct Step {
        double dt;
        Eigen::Vector2d acc;
    };
    std::vector<Step> steps;  // every evaluation of the model
    std::vector<Step> pre;    // every preProcessing call (mean measurement, interval)
    std::vector<std::size_t> jacobianAfterSteps;  // model evaluations before each F
    Eigen::Vector2d substituteAcc = Eigen::Vector2d::Zero();
    // Q as the density of white noise (G = √dt·I, the estimator's kind),
    // else as a variance per step (G = dt·I).
    bool whiteNoise = false;
    std::function<void(const FilterState&)> duringPreProcessing;  // lets a test act mid-prediction
};

// Position measurement, metres.
class PosMeas : public kf::State<kf::VectorElement<2>> {
public:
    PosMeas() { get<0>().name = "pos"; }
    explicit PosMeas(const Eigen::Vector2d& z) : PosMeas() { get<0>().value = z; }
};
class PosInnovation : public kf::State<kf::VectorElement<2>> {
public:
    PosInnovation() { get<0>().name = "pos"; }
};
class PosNoise : public kf::State<kf::VectorElement<2>> {
public:
    PosNoise() { get<0>().name = "pos"; }
};

using PosOutlierDetection = kf::OutlierDetection<kf::ODEntry<0, 2, 1>>;
using UpdateBase = kf::Update<PosInnovation, FilterState, PosMeas, PosNoise, PosOutlierDetection>;

// e = h(x) + v - z; h linear (C·x) unless a nonlinear h is installed.
class PosUpdate : public UpdateBase {
public:
    PosUpdate()
    {
        disablePreAndPostProcessingWarning = true;
        C.setZero();
        C.leftCols<2>().setIdentity();
    }

    void evalInnovation(PosInnovation& y, const State& x, const PosNoise& n) override
    {
        y.get<0>().value = h(x.vec()) + n.get<0>().value - meas.get<0>().value;
    }
    void jacobianState(Eigen::MatrixXd& Hout, const State& x) override { Hout = jac(x.vec()); }
    void jacobianNoise(Eigen::MatrixXd& HnOut, const State&) override { HnOut = Eigen::MatrixXd::Identity(2, 2); }
    void preProcessing(FilterState&, const PosMeas&, bool& finished) override
    {
        finished = false;
        if (log)
            log->push_back(id);
    }

    Eigen::Vector2d h(const Eigen::Vector4d& x) const { return nonlinear ? nonlinear(x) : Eigen::Vector2d(C * x); }
    Eigen::Matrix<double, 2, 4> jac(const Eigen::Vector4d& x) const { return nonlinearJacobian ? nonlinearJacobian(x) : C; }

    Eigen::Matrix<double, 2, 4> C;
    std::function<Eigen::Vector2d(const Eigen::Vector4d&)> nonlinear;
    std::function<Eigen::Matrix<double, 2, 4>(const Eigen::Vector4d&)> nonlinearJacobian;
    std::vector<int>* log = nullptr;  // records the order in which updates run
    int id = 0;
};

class Filter : public kf::FilterBase<Prediction, PosUpdate, PosUpdate> {
public:
    Filter()
    {
        update<0>().id = 0;
        update<1>().id = 1;
    }
};

}  // namespace toy
