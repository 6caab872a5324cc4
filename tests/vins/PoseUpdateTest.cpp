// The pose update: its Jacobian against central differences of its
// innovation for both reference-frame classes, the start alignment with its
// gravity test and the one key that sets two switches, the choice of noise,
// and an update without feedback that changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <Eigen/Geometry>

#include "filter/Rotation.h"
#include "vins/PoseUpdate.h"

namespace {

using ruzer::EstimatorFilterState;
using ruzer::EstimatorState;
using ruzer::ExtraPoseUpdate;
using ruzer::FiducialPoseUpdate;

// Four independent normal draws, normalised, give a rotation spread evenly over all orientations;
// uniform draws would favour some directions.
kf::Quaternion randomRotation(std::mt19937& rng)
{
    std::normal_distribution<double> n(0.0, 1.0);
    return kf::Quaternion(n(rng), n(rng), n(rng), n(rng)).normalized();
}

// Each component lies in [-scale, scale), so the vector's norm can reach about 1.73 times scale.
Eigen::Vector3d randomVector(std::mt19937& rng, double scale)
{
    std::uniform_real_distribution<double> u(-scale, scale);
    // Braces evaluate their elements left to right, so x, y and z take the draws in that order.
    return {u(rng), u(rng), u(rng)};
}

// A state away from every identity, with the measurement of the pose it
// predicts (innovation at identity, where the attitude blocks are exact).
template <typename Update>
EstimatorState poseScene(Update& update, std::mt19937& rng)
{
    // Only the four parts written below leave their defaults; the rest of the state stays as
    // constructed.
    EstimatorState state;
    state.pos() = randomVector(rng, 3.0);
    state.att() = randomRotation(rng);
    state.pop(0) = randomVector(rng, 2.0);
    state.poa(0) = randomRotation(rng);
    update.MrMV = randomVector(rng, 0.5);
    update.qVM = randomRotation(rng);
    update.IrIW = randomVector(rng, 2.0);
    update.qWI = randomRotation(rng);
    // The update itself says which reference frame it uses, its own or the state's extra pose, so
    // one scene serves both classes. Both candidates must already be filled in at this point.
    const Eigen::Vector3d IrIW = update.referencePosition(state);
    const kf::Quaternion qWI = update.referenceAttitude(state);
    // The attitude's transpose turns the lever arm MrMV into the frame of pos(), then the
    // reference pose carries the sum into the measurement's frame.
    update.meas.position() =
        IrIW + qWI.toRotationMatrix() * (state.pos() + state.att().toRotationMatrix().transpose() * update.MrMV);
    update.meas.attitude() = qWI * state.att().conjugate() * update.qVM;
    return state;
}

// Reads the measurement stored in update.meas, so the caller must set that first. The result is
// zero where measurement and prediction agree; the position part comes first.
template <typename Update>
Eigen::VectorXd innovation(Update& update, const EstimatorState& state)
{
    ruzer::PoseInnovation y, identity;
    identity.setIdentity();
    update.evalInnovationNoiseFree(y, state);
    Eigen::VectorXd e(6);
    y.differenceTo(identity, e);
    return e;
}

// Runs the four combinations of the two switches, each with a fresh update. The generator runs on
// between them, so each combination gets another scene, while the fixed seed keeps the whole
// sequence repeatable.
template <typename Update>
void checkJacobian(const char* name)
{
    std::mt19937 rng(7);
    for (const bool position : {false, true})
        for (const bool attitude : {false, true}) {
            Update update;
            // With the flag at its default the columns before 141 stay empty, and there would be
            // nothing to compare in them.
            update.noFeedbackToRuzer = false;
            update.enablePosition = position;
            update.enableAttitude = attitude;
            const EstimatorState state = poseScene(update, rng);
            Eigen::MatrixXd H;
            update.jacobianState(H, state);
            ASSERT_EQ(H.rows(), 6);
            ASSERT_EQ(H.cols(), EstimatorState::D);
            // Columns that are not perturbed below stay zero here, so the comparison also demands
            // that the analytic Jacobian is zero in them.
            Eigen::MatrixXd numeric = Eigen::MatrixXd::Zero(6, EstimatorState::D);
            // The truncation error of a central difference goes with the square of h, about 1e-12,
            // and rounding adds roughly 1e-10 for values of order one. Both stay well under the
            // limit of 1e-6.
            const double h = 1e-6;
            // First columns of the three-wide blocks that are perturbed: 0 to 14 together, then
            // 141 to 146 for the extra pose.
            for (const int first : {0, 3, 6, 9, 12, 141, 144}) {
                for (int j = first; j < first + 3; ++j) {
                    Eigen::VectorXd d = Eigen::VectorXd::Zero(EstimatorState::D);
                    EstimatorState plus, minus;
                    d(j) = h;
                    // The increment goes through the state's own operation, because an attitude
                    // has three error coordinates but four components. The base state stays
                    // untouched, so each column starts from the same point.
                    state.applyIncrement(d, plus);
                    d(j) = -h;
                    state.applyIncrement(d, minus);
                    // The measurement stays the one predicted by the unperturbed state, so both
                    // innovations lie within a small step of identity.
                    numeric.col(j) = (innovation(update, plus) - innovation(update, minus)) / (2 * h);
                }
            }
            EXPECT_LT((H - numeric).cwiseAbs().maxCoeff(), 1e-6)
                << name << " position " << position << " attitude " << attitude << "\nH\n"
                << H.middleCols(0, 15) << "\nnumeric\n" << numeric.middleCols(0, 15);
            // The class decides whether the extra pose has columns at all.
            const bool extra = Update::extraPose;
            // A tolerance of 0.0 asks for exact zeros. With the extra pose and only position
            // enabled, the right side is false, so some entry must be filled; for the fixed frame
            // it is true in all four combinations.
            EXPECT_EQ(H.middleCols(141, 6).isZero(0.0), !extra || (!position && !attitude)) << name;
        }
}

TEST(PoseUpdate, JacobianMatchesCentralDifferences)
{
    checkJacobian<FiducialPoseUpdate>("fixed frame");
    checkJacobian<ExtraPoseUpdate>("extra pose");
}

TEST(PoseUpdate, WithoutFeedbackTheImuColumnsStayEmpty)
{
    std::mt19937 rng(3);
    ExtraPoseUpdate extra;
    FiducialPoseUpdate fixed;
    const EstimatorState a = poseScene(extra, rng);
    const EstimatorState b = poseScene(fixed, rng);
    Eigen::MatrixXd H;
    extra.jacobianState(H, a);
    // Both updates run with default flags here. The extra pose still gets its columns, while the
    // fixed frame has no other state to act on and its whole Jacobian is empty.
    EXPECT_TRUE(H.leftCols(141).isZero(0.0));
    EXPECT_FALSE(H.rightCols(6).isZero(0.0));
    fixed.jacobianState(H, b);
    EXPECT_TRUE(H.isZero(0.0));
    Eigen::MatrixXd Hn;
    fixed.jacobianNoise(Hn, b);
    EXPECT_EQ(Hn, Eigen::MatrixXd::Identity(6, 6));
}

// A filter state holding the given state, with a dense covariance.
std::unique_ptr<EstimatorFilterState> filterState(const EstimatorState& state)
{
    auto fs = std::make_unique<EstimatorFilterState>();
    fs->state = state;
    // Eigen's Random draws from the C library's generator, not from the test's seeded one. The
    // product A * A^T has no negative eigenvalues, and the added 0.01 on the diagonal makes the
    // covariance positive definite.
    Eigen::MatrixXd A = Eigen::MatrixXd::Random(EstimatorState::D, EstimatorState::D) * 0.1;
    fs->covariance = A * A.transpose() + Eigen::MatrixXd::Identity(EstimatorState::D, EstimatorState::D) * 0.01;
    return fs;
}

// A tilt of qWI of exactly `tiltMrad` about x, against a measurement whose
// attitude carries it.
kf::Quaternion tiltedMeasurementAttitude(const EstimatorState& state, double tiltMrad)
{
    // Multiplied by the state's attitude from the right, this leaves just the tilt: 20 mrad
    // becomes a turn of 0.02 rad about x. It holds only while qVM is identity, as it does not
    // enter here.
    return kf::Quaternion(Eigen::AngleAxisd(tiltMrad / 1000.0, Eigen::Vector3d::UnitX())) * state.att().conjugate();
}

TEST(PoseUpdate, AlignmentMakesTheSameMeasurementAgreeAndTheGravityTestGates)
{
    std::mt19937 rng(11);
    FiducialPoseUpdate update;
    update.noFeedbackToRuzer = false;
    EstimatorState state = poseScene(update, rng);
    // Must follow poseScene, which sets a random qVM; that rotation would otherwise add to the
    // tilt.
    update.qVM.setIdentity();
    auto fs = filterState(state);
    ruzer::PoseUpdateMeas meas;
    meas.position() = Eigen::Vector3d(4, -2, 1);
    meas.attitude() = tiltedMeasurementAttitude(state, 20.0);
    // The tilt as the update computes it from qWI = q_m ⊗ qWM.
    const kf::Quaternion qWI = meas.attitude() * state.att();
    // The bracket is the cosine of the angle between the two z axes, so yaw has no influence. For
    // 0.02 rad about x, qWI.x() is sin(0.01), the cosine about 0.9998, and the result 20 mrad.
    const double tilt = 1000.0 * std::acos(1.0 - 2.0 * (qWI.x() * qWI.x() + qWI.y() * qWI.y()));
    ASSERT_NEAR(tilt, 20.0, 1e-6);

    // Just above the threshold: rejected and tried again with the next one.
    for (const double threshold : {std::nextafter(tilt, 0.0), tilt}) {
        // The first threshold is the largest double below the tilt, the second the tilt itself, so
        // equality must pass. The rejection has to come first, since an accepted alignment is not
        // repeated. The formula above must match the update's to the last bit.
        const bool accepted = threshold == tilt;
        update.gravityDiffTh = threshold;
        testing::internal::CaptureStdout();
        bool finished = !accepted;
        update.preProcessing(*fs, meas, finished);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(finished, !accepted);
        EXPECT_EQ(update.inertialAlignmentDone, accepted);
        std::ostringstream expected;
        expected << "Filter: PRA - gravity diff : " << tilt << " (mrad)  " << (accepted ? "accepted" : "rejected")
                 << "\n";
        EXPECT_EQ(printed, expected.str());
    }
    // The measurement that aligned agrees with the state in position and attitude.
    update.meas = meas;
    EXPECT_LT(innovation(update, fs->state).norm(), 1e-9);

    // Once aligned, a measurement aligns nothing again.
    const kf::Quaternion aligned = update.qWI;
    ruzer::PoseUpdateMeas other;
    other.attitude() = randomRotation(rng);
    testing::internal::CaptureStdout();
    // Starts as true so that the check below shows the call itself cleared it.
    bool finished = true;
    update.preProcessing(*fs, other, finished);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(finished);
    EXPECT_TRUE(update.qWI.isApprox(aligned, 0.0));
}

// "doInertialAlignmentAtStart" absent, true and false; a threshold of 0 is no test.
TEST(PoseUpdate, OneKeySetsTheAlignmentAndTheGravityTest)
{
    struct Case {
        const char* file;
        double threshold;
        const char* printed;
        bool aligned;
    };
    // Without the key, alignment runs with the gravity test. Writing true keeps the alignment but
    // drops the test, hence the lock-in message in spite of a threshold of 1.0; writing false
    // drops the alignment.
    const Case cases[] = {
        {"", 1.0, "Filter: PRA - gravity diff : ", true},
        {"doInertialAlignmentAtStart true\n", 1.0, "Filter: GPS - lock in \n", true},
        {"doInertialAlignmentAtStart false\n", 1.0, "", false},
        {"gravityDiffTh 0\n", 0.0, "Filter: GPS - lock in \n", true},
    };
    for (const Case& c : cases) {
        std::mt19937 rng(5);
        ExtraPoseUpdate update;
        update.gravityDiffTh = c.threshold;
        boost::property_tree::ptree tree;
        std::istringstream text(c.file);
        boost::property_tree::read_info(text, tree);
        update.readFromTree(tree);
        // Comes after reading the tree, which also handles keys for MrMV and qVM, so the scene's
        // random values are the ones in force.
        EstimatorState state = poseScene(update, rng);
        const Eigen::Vector3d IrIW = update.IrIW;
        // The reference attitude that follows from this is identity, so the gravity difference is
        // about zero and passes the threshold of 1.0.
        update.meas.attitude() = state.att().conjugate() * update.qVM;  // no tilt
        auto fs = filterState(state);
        testing::internal::CaptureStdout();
        bool finished = true;
        update.preProcessing(*fs, update.meas, finished);
        const std::string printed = testing::internal::GetCapturedStdout();
        // Only the beginning is compared, because the gravity line goes on with the measured
        // value.
        EXPECT_EQ(printed.substr(0, std::string(c.printed).size()), c.printed) << c.file << printed;
        EXPECT_EQ(update.inertialAlignmentDone, c.aligned) << c.file;
        EXPECT_FALSE(finished) << c.file;
        if (c.aligned) {
            // The extra pose takes the reference frame; the position innovation is zero.
            EXPECT_EQ(fs->state.pop(0), update.IrIW) << c.file;
            EXPECT_TRUE(fs->state.poa(0).isApprox(update.qWI, 0.0)) << c.file;
            EXPECT_LT(innovation(update, fs->state).head<3>().norm(), 1e-9) << c.file;
        } else {
            EXPECT_EQ(update.IrIW, IrIW) << c.file;
        }
    }
}

TEST(PoseUpdate, NoiseFromTheDefaultOrTheMeasurementWithoutCrossBlocks)
{
    std::mt19937 rng(2);
    // Diagonal 1.5 and 0.5 elsewhere, against 2.25 and 0.25 for the other matrix: no entry agrees,
    // so taking the wrong source shows everywhere.
    Eigen::Matrix<double, 6, 6> own = Eigen::Matrix<double, 6, 6>::Constant(0.5) +
                                      Eigen::Matrix<double, 6, 6>::Identity();
    const Eigen::Matrix<double, 6, 6> latest = Eigen::Matrix<double, 6, 6>::Constant(0.25) +
                                               Eigen::Matrix<double, 6, 6>::Identity() * 2.0;
    struct Case {
        bool odometry, position, attitude;
    };
    for (const Case c : {Case{false, true, true}, Case{true, true, true}, Case{false, true, false},
                         Case{true, false, true}}) {
        ExtraPoseUpdate update;
        update.doInertialAlignmentAtStart = false;
        update.useOdometryCov = c.odometry;
        update.enablePosition = c.position;
        update.enableAttitude = c.attitude;
        update.defaultUpdateNoise = latest;  // as written by the newest measurement's arrival
        const EstimatorState state = poseScene(update, rng);
        auto fs = filterState(state);
        ruzer::PoseUpdateMeas meas;
        meas.covariance = own;
        bool finished = true;
        update.preProcessing(*fs, meas, finished);
        Eigen::MatrixXd expected = c.odometry ? Eigen::MatrixXd(own) : Eigen::MatrixXd(latest);
        // With just one of the two parts enabled, the blocks coupling position and attitude must
        // be cleared. For position only from the default, 2.25 and 0.25 stay inside the diagonal
        // blocks and the coupling 0.25 becomes 0.
        if (c.position != c.attitude) {
            expected.block<3, 3>(0, 3).setZero();
            expected.block<3, 3>(3, 0).setZero();
        }
        EXPECT_EQ(update.updnoiP, expected) << c.odometry << c.position << c.attitude;
    }
}

TEST(PoseUpdate, FiducialUpdateWithoutFeedbackChangesNothing)
{
    std::mt19937 rng(9);
    FiducialPoseUpdate update;
    const EstimatorState state = poseScene(update, rng);
    auto fs = filterState(state);
    const Eigen::MatrixXd P = fs->covariance;
    ruzer::PoseUpdateMeas meas;
    meas.position() = Eigen::Vector3d(10, 20, 30);
    // A random attitude can be tilted by any amount, yet alignment is expected below, so the test
    // relies on default settings that do not reject it.
    meas.attitude() = randomRotation(rng);
    testing::internal::CaptureStdout();
    update.performUpdate(*fs, meas);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(update.inertialAlignmentDone);
    EXPECT_EQ(fs->state.pos(), state.pos());
    EXPECT_TRUE(fs->state.att().isApprox(state.att(), 1e-15));
    EXPECT_LT((fs->covariance - P).cwiseAbs().maxCoeff(), 1e-15);

    // With feedback the same measurement, once misaligned, moves the state.
    update.noFeedbackToRuzer = false;
    // The frame was aligned by the first call and stays fixed, so this half metre shows up as
    // innovation instead of being absorbed by a new alignment.
    meas.position() += Eigen::Vector3d(0.5, 0, 0);
    update.performUpdate(*fs, meas);
    // Asks only that the state moves; how far depends on the gain, and so on the random
    // covariance.
    EXPECT_GT((fs->state.pos() - state.pos()).norm(), 1e-3);
}

// The filter's three instances: keys in their sections, the defaults it changes.
TEST(PoseUpdate, FilterInstancesAndTheirKeys)
{
    ExtraPoseUpdate update;
    boost::property_tree::ptree tree;
    std::istringstream text("MrMV_y 0.5\nqVM_w 0\nqVM_z 1\nenablePosition false\nnoFeedbackToRuzer false\n"
                            "useOdometryCov true\ngravityDiffTh 3\ntimeOffset 0.1\n"
                            "UpdateNoise\n{\n pos_1 7\n att_2 9\n}\nmaxNumIteration 2\nupdateVecNormTermination 1\n");
    boost::property_tree::read_info(text, tree);
    update.readFromTree(tree);
    EXPECT_EQ(update.MrMV, Eigen::Vector3d(0, 0.5, 0));
    // The arguments run w, x, y, z: a half turn about z. The x and y keys are left out and stay
    // zero.
    EXPECT_TRUE(update.qVM.isApprox(kf::Quaternion(0, 0, 0, 1), 0.0));
    EXPECT_FALSE(update.enablePosition);
    EXPECT_FALSE(update.noFeedbackToRuzer);
    EXPECT_TRUE(update.useOdometryCov);
    EXPECT_EQ(update.gravityDiffTh, 3.0);
    EXPECT_EQ(update.timeOffset, 0.1);
    EXPECT_EQ(update.defaultUpdateNoise(1, 1), 7.0);
    // Attitude follows position in the noise matrix, so att_2 lands on diagonal entry 3 + 2 = 5.
    EXPECT_EQ(update.defaultUpdateNoise(5, 5), 9.0);
    EXPECT_EQ(update.updnoiP(1, 1), 0.0001);  // the base's noise keys are gone
    // The text asks for 2 iterations and a termination of 1; both keys must be ignored and the
    // defaults remain.
    EXPECT_EQ(update.maxNumIteration, 10);     // so are the iteration settings
    EXPECT_EQ(update.updateVecNormTermination, 1e-6);
}

} // namespace
