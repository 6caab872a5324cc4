// Cost of the filter framework's steps on the estimator's 147-dimensional
// state layout, with stand-in models (the estimator's own models are not part
// of the framework): one prediction step with covariance propagation (the
// safe state, per IMU sample when not merged), the estimate-only step of the
// front state (IMU thread, every 1 ms sample), one merged prediction over 10
// samples (the safe state between two updates), and one 2-row update with its
// outlier gate (per feature of an image, every 50 ms), plain and iterated.
#include <benchmark/benchmark.h>

#include <map>

#include "filter/EstimatorFilterState.h"
#include "filter/OutlierDetection.h"
#include "filter/Prediction.h"
#include "filter/Update.h"

namespace {

using FilterState = ruzer::FilterState<40, 4, 8, 1, 1>;
using State = FilterState::State;
constexpr int D = State::D;

// Inertial stand-in: position, velocity and attitude driven by the
// measurement; F and G dense D x D as the framework treats them.
class BenchPrediction : public kf::Prediction<FilterState> {
public:
    BenchPrediction() { disablePreAndPostProcessingWarning = true; }
    void evalPrediction(State& out, const State& prev, const Noise& noise, double dt, bool) override
    {
        const Eigen::Vector3d acc = meas.get<0>().value - prev.acb();
        const Eigen::Vector3d gyr = meas.get<1>().value - prev.gyb();
        out.pos() = prev.pos() + dt * prev.vel() + dt * noise.get<0>().value;
        out.vel() = prev.vel() + dt * acc + dt * noise.get<1>().value;
        const Eigen::Vector3d rot = dt * (gyr + noise.get<4>().value);
        prev.get<State::_att>().applyIncrement(rot.data(), out.get<State::_att>());
    }
    void jacobianPreviousState(Eigen::MatrixXd& F, const State&, double dt, bool) override
    {
        F.setIdentity(D, D);
        F.block<3, 3>(0, 3) = dt * Eigen::Matrix3d::Identity();
        F.block<3, 3>(3, 6) = -dt * Eigen::Matrix3d::Identity();
        F.block<3, 3>(12, 9) = -dt * Eigen::Matrix3d::Identity();
    }
    void jacobianNoise(Eigen::MatrixXd& G, const State&, double dt, bool) override { G.setIdentity(D, D) *= dt; }
};

class ImgInnovation : public kf::State<kf::VectorElement<2>> {};
class ImgMeas : public kf::State<kf::VectorElement<2>> {};
class ImgNoise : public kf::State<kf::VectorElement<2>> {};
using ImgOutlierDetection = kf::OutlierDetection<kf::ODEntry<0, 2, 1>>;

// A 2-row innovation on the first feature's bearing and depth rows, with a
// position lever, so that H touches several blocks of the state.
class BenchUpdate : public kf::Update<ImgInnovation, FilterState, ImgMeas, ImgNoise, ImgOutlierDetection> {
public:
    BenchUpdate()
    {
        disablePreAndPostProcessingWarning = true;
        outlierDetection.setEnabledAll(true);
        outlierDetection.mahalanobisThreshold(0) = 1e9;
        updnoiP = Eigen::MatrixXd::Identity(2, 2) * 0.01;
    }
    void evalInnovation(ImgInnovation& y, const State& x, const ImgNoise& n) override
    {
        y.get<0>().value = x.pos().head<2>() + 0.1 * x.vel().head<2>() + n.get<0>().value - meas.get<0>().value;
    }
    void jacobianState(Eigen::MatrixXd& H, const State&) override
    {
        H.setZero(2, D);
        H.block<2, 2>(0, 0).setIdentity();
        H.block<2, 2>(0, 3) = 0.1 * Eigen::Matrix2d::Identity();
        H.block<2, 3>(0, 21).setConstant(0.05);
    }
    void jacobianNoise(Eigen::MatrixXd& Hn, const State&) override { Hn.setIdentity(2, 2); }
    void preProcessing(FilterState&, const ImgMeas&, bool& finished) override { finished = false; }
    void postProcessing(FilterState&, const ImgMeas&, ImgOutlierDetection&, bool& finished) override
    {
        finished = true;
    }
};

Eigen::MatrixXd priorCovariance()
{
    Eigen::MatrixXd A = Eigen::MatrixXd::Random(D, D) * 0.05;
    return A * A.transpose() + Eigen::MatrixXd::Identity(D, D) * 0.1;
}

ruzer::PredictionMeas imuSample(int i)
{
    ruzer::PredictionMeas m;
    m.get<0>().value = Eigen::Vector3d(0.1 * i, 0.0, 9.81);
    m.get<1>().value = Eigen::Vector3d(0.0, 0.01, 0.02 * i);
    return m;
}

void BM_PredictionStepWithCovariance(benchmark::State& st)
{
    BenchPrediction pred;
    FilterState fs;
    fs.covariance = priorCovariance();
    const auto m = imuSample(1);
    for (auto _ : st) {
        pred.performPrediction(fs, m, 0.001, false);
        benchmark::DoNotOptimize(fs.covariance.data());
    }
}
BENCHMARK(BM_PredictionStepWithCovariance)->Unit(benchmark::kMicrosecond);

void BM_FrontPredictionStateOnly(benchmark::State& st)
{
    BenchPrediction pred;
    FilterState fs;
    const auto m = imuSample(1);
    for (auto _ : st) {
        pred.performPrediction(fs, m, 0.001, true);
        benchmark::DoNotOptimize(fs.state.pos().data());
    }
}
BENCHMARK(BM_FrontPredictionStateOnly)->Unit(benchmark::kMicrosecond);

void BM_MergedPrediction10Samples(benchmark::State& st)
{
    BenchPrediction pred;
    FilterState fs;
    fs.covariance = priorCovariance();
    std::map<double, ruzer::PredictionMeas> samples;
    for (int i = 1; i <= 10; ++i)
        samples[i * 0.001] = imuSample(i);
    for (auto _ : st) {
        fs.time = 0.0;
        pred.predictMerged(fs, 0.010, samples, false);
        benchmark::DoNotOptimize(fs.covariance.data());
    }
}
BENCHMARK(BM_MergedPrediction10Samples)->Unit(benchmark::kMicrosecond);

// updateMode 0: plain step; 1: iterated step (10 iterations with the defaults).
void BM_Update2RowWithGate(benchmark::State& st)
{
    BenchUpdate upd;
    FilterState fs;
    fs.updateMode = static_cast<int>(st.range(0));
    const Eigen::MatrixXd P = priorCovariance();
    ImgMeas z;
    z.get<0>().value = Eigen::Vector2d(0.3, -0.2);
    for (auto _ : st) {
        st.PauseTiming();
        fs.covariance = P;
        fs.state.setIdentity();
        st.ResumeTiming();
        upd.performUpdate(fs, z);
        benchmark::DoNotOptimize(fs.covariance.data());
    }
    st.counters["skipped"] = upd.skippedUpdateCount;
}
BENCHMARK(BM_Update2RowWithGate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
