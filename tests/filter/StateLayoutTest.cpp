/*
 * Checks the row layout and the arithmetic of the estimator's state, then the filter state that
 * holds it and the covariance helpers. The tests work on one instantiation with 40 features, whose
 * error vector has 147 rows. Fixed row numbers are compared with the layout first, and later tests
 * use the same numbers to push increments in with applyIncrement and read them back with
 * differenceTo. The last part runs a small linear transform through the covariance propagation,
 * where the expected matrix can be computed directly. Each test builds its own objects, so the
 * tests can run in any order.
 */
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "filter/CoordinateTransform.h"
#include "filter/EstimatorFilterState.h"
#include "filter/EstimatorState.h"
#include "filter/EstimatorStates.h"

namespace {

using EstimatorState = ruzer::State<40, 4, 8, 1, 1>;
using Vector = Eigen::VectorXd;

// Hands ownership to the caller, so a test can change or copy its state without touching
// another's. Tests that need two distinct states pass different seeds.
std::unique_ptr<EstimatorState> randomState(int seed) {
  auto s = std::make_unique<EstimatorState>();
  s->randomize(seed);
  return s;
}

TEST(EstimatorStateLayout, DimensionNamesAndRowRanges) {
  // Seven elements of 3 rows, 40 features of 3 rows and two more elements of 3 rows: 21 + 120 + 6
  // = 147.
  EXPECT_EQ(EstimatorState::D, 147);
  EXPECT_EQ(EstimatorState::elementCount, 11);
  struct Row {
    const char* name;
    int start, dim;
  };
  // Each start is the previous start plus the previous dim, for example 21 + 120 = 141 for "pop".
  // The auxiliary has no rows, so its start equals D, one past the last valid row.
  const Row rows[] = {{"pos", 0, 3},   {"vel", 3, 3},   {"acb", 6, 3},    {"gyb", 9, 3},
                      {"att", 12, 3},  {"vep", 15, 3},  {"vea", 18, 3},   {"fea", 21, 120},
                      {"pop", 141, 3}, {"poa", 144, 3}, {"auxiliary", 147, 0}};
  // The element index is a template argument, which a run-time loop cannot supply. The calls are
  // therefore written out into arrays that the loop below can index.
  const int starts[] = {EstimatorState::elementStart<0>(), EstimatorState::elementStart<1>(),
                        EstimatorState::elementStart<2>(), EstimatorState::elementStart<3>(),
                        EstimatorState::elementStart<4>(), EstimatorState::elementStart<5>(),
                        EstimatorState::elementStart<6>(), EstimatorState::elementStart<7>(),
                        EstimatorState::elementStart<8>(), EstimatorState::elementStart<9>(),
                        EstimatorState::elementStart<10>()};
  const int dims[] = {EstimatorState::elementDim<0>(), EstimatorState::elementDim<1>(),
                      EstimatorState::elementDim<2>(), EstimatorState::elementDim<3>(),
                      EstimatorState::elementDim<4>(), EstimatorState::elementDim<5>(),
                      EstimatorState::elementDim<6>(), EstimatorState::elementDim<7>(),
                      EstimatorState::elementDim<8>(), EstimatorState::elementDim<9>(),
                      EstimatorState::elementDim<10>()};
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(starts[i], rows[i].start) << rows[i].name;
    EXPECT_EQ(dims[i], rows[i].dim) << rows[i].name;
    EXPECT_STREQ(EstimatorState::elementNames[i], rows[i].name);
  }
  auto s = std::make_unique<EstimatorState>();
  EXPECT_EQ(s->get<EstimatorState::_pos>().name, "pos");
  EXPECT_EQ(s->get<EstimatorState::_fea>().name, "fea");
  EXPECT_EQ(s->get<EstimatorState::_poa>().name, "poa");
  EXPECT_EQ(s->get<EstimatorState::_aux>().name, "auxiliary");
  EXPECT_EQ(s->fea(5).name, "");
}

TEST(EstimatorStateLayout, IncrementRowsReachTheNamedValues) {
  auto s = randomState(1);
  // Each row range moves exactly its own element: pos row 1, vel row 4, ...
  auto moved = [&](int row) {
    // The increment is zero except in one row, and the result goes into a separate object. The
    // base state stays unchanged, so every expectation below compares against the same values.
    Vector inc = Vector::Zero(147);
    inc(row) = 0.25;
    auto out = std::make_unique<EstimatorState>(*s);
    s->applyIncrement(inc, *out);
    return out;
  };
  // Vector elements simply add, so the exact component can be predicted: row 4 is vel's start 3
  // plus component 1.
  EXPECT_DOUBLE_EQ(moved(1)->pos()(1), s->pos()(1) + 0.25);
  EXPECT_DOUBLE_EQ(moved(4)->vel()(1), s->vel()(1) + 0.25);
  EXPECT_DOUBLE_EQ(moved(8)->acb()(2), s->acb()(2) + 0.25);
  EXPECT_DOUBLE_EQ(moved(9)->gyb()(0), s->gyb()(0) + 0.25);
  // A rotation takes 3 increment rows but stores 4 coefficients, so no single coefficient moves by
  // 0.25. The check asks just for a change.
  EXPECT_NE(moved(13)->att().coeffs(), s->att().coeffs());
  EXPECT_DOUBLE_EQ(moved(17)->vep(0)(2), s->vep(0)(2) + 0.25);
  EXPECT_NE(moved(18)->vea(0).coeffs(), s->vea(0).coeffs());
  // Feature 39: bearing rows 138-139, depth row 140; "pop" starts at 141.
  EXPECT_DOUBLE_EQ(moved(140)->fea(39).distance.p, s->fea(39).distance.p + 0.25);
  // Feature i starts at row 21 + 3·i, so feature 39 starts at 21 + 117 = 138.
  EXPECT_NE(moved(138)->fea(39).coordinates.nor.q.coeffs(), s->fea(39).coordinates.nor.q.coeffs());
  EXPECT_EQ(moved(138)->fea(39).distance.p, s->fea(39).distance.p);
  // The depth is the third row of a feature: 21 + 3·0 + 2 = 23 for feature 0.
  EXPECT_DOUBLE_EQ(moved(23)->fea(0).distance.p, s->fea(0).distance.p + 0.25);
  EXPECT_DOUBLE_EQ(moved(141)->pop(0)(0), s->pop(0)(0) + 0.25);
  EXPECT_NE(moved(146)->poa(0).coeffs(), s->poa(0).coeffs());
  // The way back: row 100 is the second bearing row of feature 26 (21 + 78 + 1). Once that row is
  // cleared, the norm of the rest shows whether the increment leaked into other rows.
  Vector diff(147);
  moved(100)->differenceTo(*s, diff);
  EXPECT_NEAR(diff(100), 0.25, 1e-12);
  diff(100) = 0.0;
  EXPECT_LT(diff.norm(), 1e-12);
}

TEST(EstimatorStateLayout, AuxiliaryDefaultsAndKeys) {
  auto s = std::make_unique<EstimatorState>();
  const auto& aux = s->aux();
  EXPECT_TRUE(aux.doVECalibration);
  EXPECT_EQ(aux.activeFeature, 0);
  EXPECT_EQ(aux.activeCameraCounter, 0);
  EXPECT_EQ(aux.rateCovariance, Eigen::Matrix3d::Identity());
  for (const auto& m : aux.directMatrix) EXPECT_EQ(m, Eigen::Matrix2d::Identity());
  for (const auto& b : aux.bearingMeasurement) EXPECT_EQ(b.q.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(aux.qCM[0].coeffs(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(aux.poseUpdateAttitude.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(aux.MrMC[0], Eigen::Vector3d::Zero());

  kf::PropertyHandler handler;
  s->registerCoefficients(handler, "Init.State.");
  // Entries are keyed by the address of the coefficient, so the lookups below must use this very
  // state object; the same field of a copy has another address.
  const auto& e = handler.doubleRegister.entries;
  // Counts stored coefficients, not error rows, so it comes to 230 and not 147. Each rotation
  // counts 4, and each feature counts 5: four for its bearing and one for its distance. The
  // auxiliary adds none.
  EXPECT_EQ(e.size(), 4u * 3u + 4u + 3u + 4u + 40u * 5u + 3u + 4u);
  EXPECT_EQ(e.at(&s->gyb()(2)), "Init.State.gyb_2");
  EXPECT_EQ(e.at(&s->att().w()), "Init.State.att_w");
  EXPECT_EQ(e.at(&s->vep(0)(0)), "Init.State.vep_0_0");
  EXPECT_EQ(e.at(&s->vea(0).z()), "Init.State.vea_0_z");
  EXPECT_EQ(e.at(&s->fea(39).distance.p), "Init.State.fea_39_d");
  EXPECT_EQ(e.at(&s->pop(0)(2)), "Init.State.pop_0_2");
  EXPECT_EQ(e.at(&s->poa(0).x()), "Init.State.poa_0_x");
}

TEST(StateOperations, DifferenceJacobianAndIncrementRoundTrip) {
  auto a = randomState(10);
  auto b = randomState(20);
  Vector diff(147);
  a->differenceTo(*a, diff);
  EXPECT_EQ(diff, Vector::Zero(147));

  // Block diagonal whatever the output held before.
  Eigen::MatrixXd J = Eigen::MatrixXd::Constant(147, 147, 7.0);
  // The fill of 7 would remain in any block that the call failed to write. Between equal states
  // the Jacobian is the identity.
  a->differenceJacobian(*a, J);
  EXPECT_LT((J - Eigen::MatrixXd::Identity(147, 147)).norm(), 1e-12);
  a->differenceJacobian(*b, J);
  // The pos rows must not depend on any later column: 3 + 144 reaches the end at 147.
  EXPECT_EQ(J.block(0, 3, 3, 144), Eigen::MatrixXd::Zero(3, 144));
  // Rows of feature 0 against columns of feature 1: features do not couple either.
  EXPECT_EQ(J.block(21, 24, 3, 3), Eigen::MatrixXd::Zero(3, 3));
  // The attitude block starts at row 12. Rotations do not subtract linearly, so between different
  // attitudes it departs from the identity.
  EXPECT_NE(J.block(12, 12, 3, 3), Eigen::MatrixXd::Identity(3, 3));

  // (a ⊞ δ) ⊟ a = δ and b ⊞ (a ⊟ b) = a over the whole state.
  std::mt19937 rng(3);
  // The bound keeps a three-row rotation increment below 0.5·√3 ≈ 0.87 rad, well under π. Beyond π
  // the difference would return the shorter way round instead of the increment applied.
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  Vector delta(147);
  for (int i = 0; i < 147; ++i) delta(i) = u(rng);
  auto c = std::make_unique<EstimatorState>(*a);
  a->applyIncrement(delta, *c);
  c->differenceTo(*a, diff);
  EXPECT_LT((diff - delta).norm(), 1e-9);
  b->differenceTo(*a, diff);  // b ⊟ a
  a->applyIncrement(diff, *c);
  // Compared through the difference rather than by coefficients, because q and -q are the same
  // rotation.
  c->differenceTo(*b, diff);
  EXPECT_LT(diff.norm(), 1e-9);
}

TEST(StateOperations, ZeroIncrementCopyAndAssignment) {
  auto a = randomState(5);
  // Values unlike the defaults, so that a result which kept its own auxiliary would be noticed.
  a->aux().activeFeature = 17;
  a->aux().bearingMeasurement[3].q = kf::Quaternion(0, 1, 0, 0);
  auto out = std::make_unique<EstimatorState>();
  a->applyIncrement(Vector::Zero(147), *out);
  Vector diff(147);
  out->differenceTo(*a, diff);
  EXPECT_EQ(diff, Vector::Zero(147));
  // The auxiliary has no increment rows, so applyIncrement has to carry it over separately.
  EXPECT_EQ(out->aux().activeFeature, 17);
  EXPECT_EQ(out->aux().bearingMeasurement[3].q.coeffs(), a->aux().bearingMeasurement[3].q.coeffs());
  a->applyIncrement(Vector::Zero(147), *a);  // in place
  EXPECT_EQ(a->aux().activeFeature, 17);

  // States differing only in their auxiliary have no difference.
  out->aux().activeFeature = 3;
  out->aux().measuredRate << 1, 2, 3;
  out->differenceTo(*a, diff);
  EXPECT_EQ(diff, Vector::Zero(147));

  // Copies carry values, not the state's own element names; assignment restores them.
  auto copy = std::make_unique<EstimatorState>(*a);
  EXPECT_EQ(copy->get<EstimatorState::_pos>().name, "");
  EXPECT_EQ(copy->get<EstimatorState::_aux>().name, "");
  EXPECT_EQ(copy->pos(), a->pos());
  EXPECT_EQ(copy->aux().activeFeature, 17);
  *copy = *a;
  EXPECT_EQ(copy->get<EstimatorState::_pos>().name, "pos");
  EXPECT_EQ(copy->get<EstimatorState::_aux>().name, "auxiliary");
  // Assigning a state to itself must leave both its names and its auxiliary intact.
  EstimatorState& self = *a;
  *a = self;
  EXPECT_EQ(a->get<EstimatorState::_fea>().name, "fea");
  EXPECT_EQ(a->aux().activeFeature, 17);
}

TEST(StateOperations, DefaultAndNamedStates) {
  kf::State<kf::TH_multiple_elements<kf::VectorElement<3>, 2>> plain;
  // Elements that no derived class names get "def_" and their index.
  EXPECT_EQ(plain.get<0>().name, "def_0");
  EXPECT_EQ(plain.get<1>().name, "def_1");
  ruzer::PredictionMeas meas;
  EXPECT_EQ(meas.get<0>().name, "acc");
  EXPECT_EQ(meas.get<1>().name, "gyr");
  auto noise = std::make_unique<ruzer::PredictionNoise>();
  EXPECT_EQ(ruzer::PredictionNoise::D, 147);
  EXPECT_EQ(noise->get<7>().name, "fea");
  // The noise shares the state's row layout: element 9 starts at 144, as "poa" does.
  EXPECT_EQ(ruzer::PredictionNoise::elementStart<9>(), 144);
  EXPECT_EQ(ruzer::StandardOutput::D, 12);
  EXPECT_EQ(ruzer::StandardOutput::elementStart<3>(), 9);
  EXPECT_EQ(ruzer::PoseInnovation::D, 6);
  ruzer::PoseUpdateMeas poseMeas;
  EXPECT_EQ(poseMeas.get<1>().name, "def_1");
  ruzer::FeatureOutput featureOutput;
  EXPECT_EQ(featureOutput.get<0>().name, "fea");
  EXPECT_EQ(ruzer::ImgInnovation::D, 2);
}

TEST(FilterState, ConstructionAndAssignment) {
  using Base = kf::FilterState<EstimatorState, ruzer::PredictionMeas, ruzer::PredictionNoise, 0>;
  auto plain = std::make_unique<Base>();
  EXPECT_FALSE(plain->mergedPrediction);
  EXPECT_EQ(plain->updateMode, 1);
  EXPECT_EQ(plain->time, 0.0);
  EXPECT_EQ(plain->covariance, Eigen::MatrixXd::Identity(147, 147));
  EXPECT_EQ(plain->predictionJacobian, Eigen::MatrixXd::Identity(147, 147));
  EXPECT_EQ(plain->noiseJacobian, Eigen::MatrixXd::Zero(147, 147));
  Vector offset = Vector::Zero(147);
  // The offset does not start at zero: its first row is 1.
  offset(0) = 1.0;
  EXPECT_EQ(plain->linearizationOffset, offset);
  EXPECT_EQ(plain->state.att().coeffs(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(plain->state.fea(7).distance.p, 1.0);
  EXPECT_TRUE(plain->state.fea(7).coordinates.valid_nor);

  auto source = std::make_unique<ruzer::FilterState<40, 4, 8, 1, 1>>();
  auto target = std::make_unique<ruzer::FilterState<40, 4, 8, 1, 1>>();
  EXPECT_TRUE(source->mergedPrediction);
  EXPECT_EQ(source->patchImageBorder, 1);
  EXPECT_EQ(source->patchImageCellSize, 66);
  EXPECT_TRUE(source->doPoseVisualization);
  EXPECT_EQ(source->featureOutput.get<0>().name, "fea");

  // Fields are given distinctive values before the assignment, so a field that is not copied fails
  // its check below.
  source->updateMode = 0;
  source->time = 12.5;
  source->state.pos() << 1, 2, 3;
  source->covariance(4, 5) = 0.5;
  source->imageCount = 9;
  source->frameImage = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  target->assign(*source);
  EXPECT_EQ(target->updateMode, 0);
  EXPECT_EQ(target->time, 12.5);
  EXPECT_EQ(target->state.pos(), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(target->state.get<EstimatorState::_pos>().name, "pos");
  EXPECT_EQ(target->covariance(4, 5), 0.5);
  EXPECT_EQ(target->imageCount, 9);
  // Copying a cv::Mat copies the header and shares the pixel buffer. Drawing into one filter
  // state's image therefore changes the other's; a separate image needs clone().
  EXPECT_EQ(target->frameImage.data, source->frameImage.data);  // shared pixels
}

TEST(FilterState, SymmetrizeCovariance) {
  Eigen::MatrixXd P = Eigen::MatrixXd::Identity(2, 2);
  P(0, 1) = 1.0;
  P(1, 0) = 3.0;
  kf::symmetrizeCovariance(P);
  // Both off-diagonal entries become their mean, (1 + 3) / 2 = 2.
  EXPECT_EQ(P(0, 1), 2.0);
  EXPECT_EQ(P(1, 0), 2.0);
  Eigen::MatrixXd R = Eigen::MatrixXd::Random(147, 147);
  // Floating-point addition is commutative, so this sum is symmetric to the last bit and averaging
  // must return it unchanged.
  Eigen::MatrixXd S = R + R.transpose();
  const Eigen::MatrixXd before = S;
  kf::symmetrizeCovariance(S);
  EXPECT_EQ(S, before);
  kf::symmetrizeCovariance(R);
  EXPECT_TRUE((R.array() == R.transpose().array()).all());
}

// Linear transform from a 2-vector state to a 3-vector state.
class LinearTransform : public kf::CoordinateTransform<ruzer::PixelOutput, ruzer::YprOutput> {
 public:
  void evalTransform(ruzer::YprOutput& out, const ruzer::PixelOutput& in) override {
    out.get<0>().value = A * in.get<0>().value;
  }
  // The map is linear, so its Jacobian is A at any input.
  void jacobianTransform(Eigen::MatrixXd& jacobian, const ruzer::PixelOutput&) override { jacobian = A; }
  Eigen::Matrix<double, 3, 2> A = (Eigen::Matrix<double, 3, 2>() << 1, 2, -1, 0.5, 3, 4).finished();
};

class AdjustedTransform : public LinearTransform {
 public:
  void adjustOutputCovariance(Eigen::MatrixXd& cov, const ruzer::PixelOutput&) override {
    // Changes one entry, so the test can tell the adjustment from the propagation itself.
    cov(2, 2) += 10.0;
  }
};

TEST(CoordinateTransform, CovariancePropagation) {
  ruzer::PixelOutput in;
  in.get<0>().value << 0.3, -0.7;
  Eigen::MatrixXd P(2, 2);
  P << 2.0, 0.3, 0.3, 1.0;
  // Wrong size and stale content on purpose: the call must resize the output and overwrite it.
  Eigen::MatrixXd out = Eigen::MatrixXd::Constant(7, 1, 5.0);
  LinearTransform t;
  EXPECT_EQ(t.J.rows(), 3);
  EXPECT_EQ(t.J.cols(), 2);
  t.transformCovariance(in, P, out);
  // The propagation J·P·Jᵀ with J = A, for example 7.2 at (0, 0) and 41.2 at (2, 2). The
  // comparison is exact, so a different order of multiplication could fail it by rounding.
  const Eigen::MatrixXd expected = t.A * P * t.A.transpose();
  EXPECT_EQ(out, expected);
  AdjustedTransform adjusted;
  adjusted.transformCovariance(in, P, out);
  // The adjustment comes on top of the propagated value, 41.2 + 10 = 51.2, while (0, 0) stays at
  // 7.2 although the output is reused.
  EXPECT_EQ(out(2, 2), expected(2, 2) + 10.0);
  EXPECT_EQ(out(0, 0), expected(0, 0));
}

}  // namespace
