// The driver on the estimator's 147-dimensional layout with stand-in models:
// parameter keys land on the right rows, and a parameter file reaches the
// prediction, the updates and their outlier thresholds.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "filter/EstimatorFilterState.h"
#include "filter/FilterBase.h"
#include "filter/OutlierDetection.h"
#include "filter/Update.h"

namespace {

using FilterState = ruzer::FilterState<40, 4, 8, 1, 1>;
using State = FilterState::State;
// The error-state size, used for every Jacobian below. Position starts at row 0, velocity at 3 and
// attitude at 12, and the 40 features take three rows each from 21 to 140.
constexpr int D = State::D;

// Moves the position by dt times the velocity and writes nothing else, so the remaining elements
// of out stay as the caller passed them in. The identity rows of the Jacobian fit only if those
// elements came in equal to prev.
struct StillPrediction : kf::Prediction<FilterState> {
    StillPrediction() { disablePreAndPostProcessingWarning = true; }
    void evalPrediction(State& out, const State& prev, const Noise&, double dt, bool) override
    {
        out.pos() = prev.pos() + dt * prev.vel();
    }
    void jacobianPreviousState(Eigen::MatrixXd& F, const State&, double dt, bool) override
    {
        F.setIdentity(D, D);
        // Rows 0 to 2 are position and columns 3 to 5 velocity, so a 1 ms step puts 0.001 on this
        // block's diagonal.
        F.block<3, 3>(0, 3) = dt * Eigen::Matrix3d::Identity();
    }
    // setIdentity sizes G and returns it, so the scaling reaches the whole matrix and each noise
    // row drives its own state row.
    void jacobianNoise(Eigen::MatrixXd& G, const State&, double dt, bool) override { G.setIdentity(D, D) *= dt; }
};

// The innovation is the state's x and y position alone; the measurement never enters. m is the
// number of innovation rows covered by the single outlier entry, and it must be at least 2 for the
// two-element head and the 2 by 2 block to fit.
template <typename Innovation, typename Meas, typename Noise, int m>
struct PositionUpdate
    : kf::Update<Innovation, FilterState, Meas, Noise, kf::OutlierDetection<kf::ODEntry<0, m, 1>>> {
    // The base class depends on the template parameters, so the member is found only through this.
    PositionUpdate() { this->disablePreAndPostProcessingWarning = true; }
    void evalInnovation(Innovation& y, const State& x, const Noise&) override
    {
        Eigen::Matrix<double, m, 1> e = Eigen::Matrix<double, m, 1>::Zero();
        e.template head<2>() = x.pos().template head<2>();
        // Values go through a raw pointer because the type of element 0 varies with Innovation.
        // Its dimension must not exceed m, the length of e.
        double* out = &y.template get<0>().value(0);
        for (int i = 0; i < Innovation::template elementDim<0>(); ++i)
            out[i] = e(i);
    }
    void jacobianState(Eigen::MatrixXd& H, const State&) override
    {
        H.setZero(m, D);
        H.template block<2, 2>(0, 0).setIdentity();
    }
    void jacobianNoise(Eigen::MatrixXd& Hn, const State&) override { Hn.setIdentity(m, m); }
};

// Fills the measurement parameter of the image update; no test here queues a measurement of this
// type.
class ImgMeas : public kf::State<kf::VectorElement<2>> {};
using ImgUpdate = PositionUpdate<ruzer::ImgInnovation, ImgMeas, ruzer::ImgUpdateNoise, 2>;

// The 6-row pose type: the innovation's first element is a 3-vector.
struct PoseUpdate : kf::Update<ruzer::PoseInnovation, FilterState, ruzer::PoseUpdateMeas, ruzer::PoseUpdateNoise,
                               kf::OutlierDetection<kf::ODEntry<0, 6, 1>>> {
    PoseUpdate() { disablePreAndPostProcessingWarning = true; }
    void evalInnovation(ruzer::PoseInnovation& y, const State& x, const ruzer::PoseUpdateNoise&) override
    {
        // Predicted minus measured, which is why the position block of the state Jacobian is plus
        // identity.
        y.get<0>().value = x.pos() - meas.get<0>().value;
    }
    void jacobianState(Eigen::MatrixXd& H, const State&) override
    {
        H.setZero(6, D);
        H.block<3, 3>(0, 0).setIdentity();
        // Innovation rows 3 to 5 map to the attitude columns 12 to 14, the same rows that the att
        // covariance keys address.
        H.block<3, 3>(3, 12).setIdentity();
    }
    void jacobianNoise(Eigen::MatrixXd& Hn, const State&) override { Hn.setIdentity(6, 6); }
};

using EstimatorLikeFilter = kf::FilterBase<StillPrediction, ImgUpdate, PoseUpdate, PoseUpdate, PoseUpdate>;

// Turns the handler's address-to-key register round so that tests can look up an address by key. A
// key registered twice would keep just one address, so the size counts distinct keys. The pointers
// lead into h and last only as long as it does.
template <typename Handler>
std::map<std::string, const double*> doubleKeys(const Handler& h)
{
    std::map<std::string, const double*> keys;
    for (const auto& [address, key] : h.doubleRegister.entries)
        keys[key] = address;
    return keys;
}

// Comparing addresses instead of values shows that a number read for a key is stored in exactly
// the row the models use.
TEST(EstimatorLayoutDriver, ParameterKeysAddressTheirRows)
{
    testing::internal::CaptureStdout();
    auto filter = std::make_unique<EstimatorLikeFilter>();
    testing::internal::GetCapturedStdout();
    // An assertion that ends the test, since the literal row numbers below hold for this size
    // only.
    ASSERT_EQ(D, 147);
    const auto keys = doubleKeys(*filter);
    EXPECT_EQ(keys.at("Init.Covariance.pos_0"), &filter->init_.covariance(0, 0));
    EXPECT_EQ(keys.at("Init.Covariance.att_2"), &filter->init_.covariance(14, 14));
    EXPECT_EQ(keys.at("Init.Covariance.fea_0"), &filter->init_.covariance(21, 21));
    // Feature rows start at 21, so fea_119 is row 21 + 119 = 140.
    EXPECT_EQ(keys.at("Init.Covariance.fea_119"), &filter->init_.covariance(140, 140));
    EXPECT_EQ(keys.at("Init.Covariance.poa_2"), &filter->init_.covariance(146, 146));
    EXPECT_EQ(keys.count("Init.Covariance.auxiliary_0"), 0u);
    // State keys name stored values, not error rows: the attitude has a w component although it
    // takes three covariance rows. Features count from 0, so 39 is the last of 40.
    EXPECT_EQ(keys.count("Init.State.fea_39_d"), 1u);
    EXPECT_EQ(keys.count("Init.State.att_w"), 1u);

    const auto noiseKeys = doubleKeys(filter->prediction());
    // One noise key for each of the 147 state rows.
    EXPECT_EQ(noiseKeys.size(), 147u);
    EXPECT_EQ(noiseKeys.at("PredictionNoise.fea_119"), &filter->prediction().prenoiP(140, 140));
    EXPECT_EQ(noiseKeys.at("PredictionNoise.poa_2"), &filter->prediction().prenoiP(146, 146));

    const auto imgKeys = doubleKeys(filter->update<0>());
    EXPECT_EQ(imgKeys.at("UpdateNoise.nor_1"), &filter->update<0>().updnoiP(1, 1));
    EXPECT_EQ(imgKeys.count("UpdateNoise.nor_2"), 0u);
    EXPECT_EQ(imgKeys.at("MahalanobisTh0"), &filter->update<0>().outlierDetection.mahalanobisThreshold(0));
    const auto poseKeys = doubleKeys(filter->update<3>());
    // Rows 3 to 5 of the pose noise belong to the attitude, so its last component is row 5.
    EXPECT_EQ(poseKeys.at("UpdateNoise.att_2"), &filter->update<3>().updnoiP(5, 5));
    EXPECT_EQ(filter->update<0>().outlierDetection.mahalanobisThreshold(0), 5.8858356);
    EXPECT_EQ(filter->update<3>().outlierDetection.mahalanobisThreshold(0), 12.6511204);
    for (const char* name : {"Prediction", "Update0", "Update1", "Update2", "Update3"})
        EXPECT_EQ(filter->subHandlers.count(name), 1u) << name;
}

TEST(EstimatorLayoutDriver, ParameterFileReachesModelsAndThresholds)
{
    // The process id keeps test processes running at the same time from sharing a file.
    const std::string path = std::string(KX_BINARY_DIR) + "/filter_driver_" + std::to_string(::getpid()) + ".info";
    {
        // The inner scope closes the stream, so the whole text is on disk before it is read.
        std::ofstream f(path);
        f << "Init\n{\n Covariance\n {\n  poa_2 2.5\n }\n}\n"
             "Prediction\n{\n PredictionNoise\n {\n  fea_119 0.25\n }\n}\n"
             "Update1\n{\n MahalanobisTh0 3.5\n UpdateNoise\n {\n  att_2 0.125\n }\n}\n";
    }
    testing::internal::CaptureStdout();
    auto filter = std::make_unique<EstimatorLikeFilter>();
    filter->readParameterFile(path);
    // The reset copies init_ into safe_, so it has to follow the reading for the 2.5 to show up
    // there.
    filter->resetFilter(1.0);
    testing::internal::GetCapturedStdout();
    std::remove(path.c_str());
    EXPECT_EQ(filter->init_.covariance(146, 146), 2.5);
    EXPECT_EQ(filter->safe_.covariance(146, 146), 2.5);
    EXPECT_EQ(filter->prediction().prenoiP(140, 140), 0.25);
    EXPECT_EQ(filter->update<1>().outlierDetection.mahalanobisThreshold(0), 3.5);
    EXPECT_EQ(filter->update<1>().updnoiP(5, 5), 0.125);
    // Update2 has the same type as Update1 but no section in the file, so it keeps its default:
    // keys are scoped to one update, not to the type.
    EXPECT_EQ(filter->update<2>().outlierDetection.mahalanobisThreshold(0), 12.6511204);
}

TEST(EstimatorLayoutDriver, MergedSafeUpdateWithPoseMeasurement)
{
    testing::internal::CaptureStdout();
    auto filter = std::make_unique<EstimatorLikeFilter>();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(filter->safe_.mergedPrediction);
    for (int i = 1; i <= 20; ++i) {
        ruzer::PredictionMeas m;
        m.get<0>().value = Eigen::Vector3d(0.0, 0.0, 9.81);
        m.get<1>().value.setZero();
        filter->addPredictionMeasurement(m, i * 0.001);
        filter->predictFrontTo(i * 0.001);
    }
    ruzer::PoseUpdateMeas pose;
    pose.get<0>().value = Eigen::Vector3d(0.1, 0.2, 0.3);
    filter->addUpdateMeasurement<1>(pose, 0.015);
    filter->runSafeUpdate(0.015);
    EXPECT_EQ(filter->safe_.time, 0.015);
    // The 15 samples up to 0.015 count as one merged prediction, not as 15 regular ones.
    EXPECT_EQ(filter->MerPre, 1u);
    EXPECT_EQ(filter->RegUpd, 1u);
    EXPECT_GT(filter->safe_.state.pos()(0), 0.0);
    EXPECT_LT(filter->safe_.covariance(0, 0), 1.0);
    EXPECT_EQ(filter->front_.time, 0.02);  // the update carried on to the newest sample
}

}  // namespace
