/*
 * Checks the arithmetic that a filter needs from its state elements: adding a tangent increment
 * (⊞), taking the difference of two elements (⊟) and the Jacobian of that difference. Small
 * helpers wrap the pointer-based methods in vectors of length E::D, so one typed test can run the
 * same identities on vectors, rotations, directions, features and arrays of them. Separate tests
 * cover the singular cases, the seed counter, the parameter keys, the printed text and elements
 * without a tangent space.
 */
#include <cmath>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filter/Elements.h"
#include "filter/PropertyHandler.h"
#include "filter/RobocentricFeatureElement.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

template <typename E>
using Tangent = Eigen::Matrix<double, E::D, 1>;

// The seed is a reference that randomize moves on, so successive calls give different elements
// while the whole sequence stays repeatable.
template <typename E>
E randomElement(int& seed) {
  E e;
  e.randomize(seed);
  return e;
}

// Returns a ⊟ b, the increment that leads from b to a; swapping the arguments changes its sign or
// its base point.
template <typename E>
Tangent<E> difference(const E& a, const E& b) {
  Tangent<E> d;
  a.differenceTo(b, d.data());
  return d;
}

// The result starts as a copy of a, so whatever applyIncrement does not write keeps a's value.
template <typename E>
E plus(const E& a, const Tangent<E>& delta) {
  E out = a;
  a.applyIncrement(delta.data(), out);
  return out;
}

template <typename E>
class ElementIdentities : public ::testing::Test {};

using ElementTypes =
    ::testing::Types<kf::VectorElement<3>, kf::VectorElement<2>, kf::QuaternionElement, kf::NormalVectorElement,
                     ruzer::RobocentricFeatureElement, kf::ArrayElement<kf::QuaternionElement, 2>,
                     kf::ArrayElement<ruzer::RobocentricFeatureElement, 3>>;
TYPED_TEST_SUITE(ElementIdentities, ElementTypes);

TYPED_TEST(ElementIdentities, BoxPlusMinusAndJacobian) {
  using E = TypeParam;
  std::mt19937 rng(11);
  // Keeps increments within the range where they can be recovered. Three components of 0.8 have
  // norm 1.39, below π; a rotation by more than π would come back as the shorter turn the other
  // way.
  std::uniform_real_distribution<double> u(-0.8, 0.8);
  int seed = 100;
  for (int k = 0; k < 20; ++k) {
    const E a = randomElement<E>(seed);
    const E b = randomElement<E>(seed);
    Tangent<E> delta;
    for (int i = 0; i < E::D; ++i) delta(i) = u(rng);

    // (a ⊞ δ) ⊟ a = δ
    EXPECT_LT((difference(plus(a, delta), a) - delta).norm(), 1e-9);
    // b ⊞ (a ⊟ b) = a
    EXPECT_LT(difference(plus(b, difference(a, b)), a).norm(), 1e-9);
    // In place: out may be the element itself.
    E inPlace = a;
    // An implementation that writes part of its output before it has read all of its input would
    // fail here, because both are the same object.
    inPlace.applyIncrement(delta.data(), inPlace);
    EXPECT_LT(difference(inPlace, plus(a, delta)).norm(), 1e-12);

    // Jacobian against central differences at a point near b, so that the
    // difference is not small.
    const E c = plus(b, Tangent<E>(0.5 * delta));
    // Filled with 7 so that an entry the method leaves unwritten, such as a zero outside a
    // diagonal block of an array, shows up as an error.
    Eigen::MatrixXd analytic = Eigen::MatrixXd::Constant(E::D, E::D, 7.0);
    c.differenceJacobian(b, analytic);
    ASSERT_EQ(analytic.rows(), E::D);
    Eigen::MatrixXd numeric(E::D, E::D);
    const double h = 1e-6;
    for (int i = 0; i < E::D; ++i) {
      const Tangent<E> e = Tangent<E>::Unit(i) * h;
      // The point c is moved both ways while b stays fixed, so both differences lie in the tangent
      // space at b and can be subtracted as plain vectors.
      numeric.col(i) = (difference(plus(c, e), b) - difference(plus(c, Tangent<E>(-e)), b)) / (2 * h);
    }
    EXPECT_LT((numeric - analytic).norm(), 1e-7) << "numeric\n" << numeric << "\nanalytic\n" << analytic;

    // Against an equal element the Jacobian is the identity.
    a.differenceJacobian(a, analytic);
    EXPECT_LT((analytic - Eigen::MatrixXd::Identity(E::D, E::D)).norm(), 1e-12);
    // Compared exactly: equal elements may leave no rounding residue in the difference.
    EXPECT_EQ(difference(a, a), Tangent<E>::Zero());
  }
}

TEST(NormalVectorElement, OppositeAndAlongTangent) {
  kf::NormalVectorElement a;
  int seed = 3;
  a.randomize(seed);
  kf::NormalVectorElement opposite;
  // A half-turn reaches the opposite direction, where every tangent direction leads to the same
  // point. The difference has to settle on one, and the test fixes it as (π, 0).
  const Eigen::Vector2d turn(kPi, 0.0);
  a.applyIncrement(turn.data(), opposite);
  EXPECT_LT((opposite.direction() + a.direction()).norm(), 1e-12);
  EXPECT_LT((difference(opposite, a) - Eigen::Vector2d(kPi, 0)).norm(), 1e-12);
  // a plus (x, 0) minus a gives (x, 0) over the open half-turn.
  for (double x : {1e-9, 0.3, 2.0, 3.1}) {
    // Runs from 1e-9, where small-angle handling matters, to 3.1, just short of π, where the
    // rotation axis becomes poorly determined.
    const Eigen::Vector2d d(x, 0.0);
    EXPECT_LT((difference(plus(a, d), a) - d).norm(), 1e-10) << x;
  }
  const kf::NormalVectorElement same = plus(a, Eigen::Vector2d::Zero().eval());
  // A zero increment has to return the same coefficients bit for bit, not merely the same
  // direction.
  EXPECT_EQ(same.q.coeffs(), a.q.coeffs());
  // b ⊞ (a ⊟ b) also restores an opposite direction.
  EXPECT_LT((plus(opposite, difference(a, opposite)).direction() - a.direction()).norm(), 1e-12);
}

TEST(QuaternionElement, SignOfQuaternionDoesNotMatter) {
  kf::QuaternionElement a;
  int seed = 5;
  a.randomize(seed);
  kf::QuaternionElement negated = a;
  // q and -q are the same rotation. A logarithm that ignored the sign would report a full turn of
  // 2π here instead of zero.
  negated.value.coeffs() = -a.value.coeffs();
  EXPECT_LT(difference(a, negated).norm(), 1e-15);
  EXPECT_LT(difference(negated, a).norm(), 1e-15);
}

TEST(Elements, RandomizeAdvancesTheCounter) {
  int seed = 7;
  kf::VectorElement<3> v;
  v.randomize(seed);
  EXPECT_EQ(seed, 8);
  seed = 7;
  ruzer::RobocentricFeatureElement f;
  f.randomize(seed);
  // A feature draws twice, once for its bearing and once for its distance, so the counter moves by
  // two.
  EXPECT_EQ(seed, 9);
  seed = 7;
  auto features = std::make_unique<kf::ArrayElement<ruzer::RobocentricFeatureElement, 40>>();
  features->randomize(seed);
  // 40 features at two draws each: 7 + 80 = 87.
  EXPECT_EQ(seed, 87);
  // Same counter, same values.
  kf::VectorElement<3> w;
  seed = 7;
  w.randomize(seed);
  EXPECT_EQ(v.value, w.value);
}

// Checks the text keys under which elements expose their coefficients. The register maps the
// address of each double to its key, so the lookups go through the members themselves, and the
// elements have to stay in place after registering.
TEST(Elements, ParameterKeys) {
  kf::PropertyHandler handler;
  kf::VectorElement<3> pos;
  pos.name = "pos";
  pos.registerCoefficients(handler, "Init.State.");
  kf::QuaternionElement att;
  att.name = "att";
  att.registerCoefficients(handler, "Init.State.");
  kf::ArrayElement<kf::VectorElement<3>, 1> vep;
  vep.name = "vep";
  vep.registerCoefficients(handler, "Init.State.");
  kf::ArrayElement<kf::QuaternionElement, 1> vea;
  vea.name = "vea";
  vea.registerCoefficients(handler, "Init.State.");
  auto fea = std::make_unique<kf::ArrayElement<ruzer::RobocentricFeatureElement, 40>>();
  fea->name = "fea";
  fea->registerCoefficients(handler, "Init.State.");
  kf::NormalVectorElement nor;
  nor.name = "nor";
  nor.registerCoefficients(handler, "X.");

  const auto& entries = handler.doubleRegister.entries;
  // at() throws for an address that was not registered, so a missing coefficient fails the test
  // instead of yielding an empty key.
  auto keyOf = [&](double* address) { return entries.at(address); };
  EXPECT_EQ(keyOf(&pos.value(0)), "Init.State.pos_0");
  EXPECT_EQ(keyOf(&pos.value(2)), "Init.State.pos_2");
  EXPECT_EQ(keyOf(&att.value.w()), "Init.State.att_w");
  EXPECT_EQ(keyOf(&att.value.x()), "Init.State.att_x");
  EXPECT_EQ(keyOf(&att.value.z()), "Init.State.att_z");
  EXPECT_EQ(keyOf(&vep.array[0].value(1)), "Init.State.vep_0_1");
  EXPECT_EQ(keyOf(&vea.array[0].value.w()), "Init.State.vea_0_w");
  // A feature's key holds the array index and the coefficient, without the names of the nested
  // members; the distance takes the suffix d beside w, x, y and z.
  EXPECT_EQ(keyOf(&fea->array[0].coordinates.nor.q.w()), "Init.State.fea_0_w");
  EXPECT_EQ(keyOf(&fea->array[12].coordinates.nor.q.y()), "Init.State.fea_12_y");
  EXPECT_EQ(keyOf(&fea->array[12].distance.p), "Init.State.fea_12_d");
  EXPECT_EQ(keyOf(&fea->array[39].distance.p), "Init.State.fea_39_d");
  EXPECT_EQ(keyOf(&nor.q.x()), "X.nor_x");
  // The total of 218 also catches surplus entries: each of the 40 features adds four quaternion
  // coefficients and one distance.
  EXPECT_EQ(entries.size(), 3u + 4u + 3u + 4u + 40u * 5u + 4u);
}

TEST(Elements, Printing) {
  kf::VectorElement<3> v;
  v.value << 1.5, -20.25, 3;
  testing::internal::CaptureStdout();
  v.printValue();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "   1.5\n-20.25\n     3\n");

  kf::QuaternionElement q;
  q.value = kf::Quaternion(0.5, 0.5, -0.5, 0.5);  // Eigen's constructor takes w first
  testing::internal::CaptureStdout();
  q.printValue();
  // The output is w first as well; with x first, -0.5 would be printed in second place.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0.5 0.5 -0.5 0.5\n");

  ruzer::RobocentricFeatureElement f;
  f.resetToIdentity();
  f.distance.p = 2.5;
  testing::internal::CaptureStdout();
  f.printValue();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bearing vector: 0\n0\n1 ,depth-parameter: 2.5\n");
}

TEST(RobocentricFeatureElement, IdentityAndInvalidBearingMessage) {
  ruzer::RobocentricFeatureElement f;
  testing::internal::CaptureStdout();
  // A new element has no valid bearing yet, so reading it prints the error; after resetToIdentity
  // the flag is set.
  f.coordinates.get_nor();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "    \033[31mERROR: No valid coordinate data! nor\033[0m\n");
  f.resetToIdentity();
  EXPECT_TRUE(f.coordinates.valid_nor);
  EXPECT_TRUE(f.coordinates.warpIsIdentity);
  EXPECT_EQ(f.distance.p, 1.0);
  EXPECT_EQ(f.coordinates.nor.direction(), Eigen::Vector3d(0, 0, 1));
  // Box-plus into another element carries the distance type along.
  f.distance.type = ruzer::FeatureDistance::InverseDepth;
  ruzer::RobocentricFeatureElement g;
  const Eigen::Vector3d inc(0.1, -0.2, 0.5);
  // The first two components turn the bearing and the third is added to the distance parameter,
  // 1.0 + 0.5 = 1.5. g starts without a valid bearing, so the flag checked below has to be set by
  // this call.
  f.applyIncrement(inc.data(), g);
  EXPECT_EQ(g.distance.type, ruzer::FeatureDistance::InverseDepth);
  EXPECT_DOUBLE_EQ(g.distance.p, 1.5);
  EXPECT_TRUE(g.coordinates.valid_nor);
}

// Minimal auxiliary element: it travels with a state but has dimension 0, so it takes no part in
// increments or differences.
struct AuxiliaryProbe : kf::AuxiliaryBase<AuxiliaryProbe> {
  double data = 0.0;
};

TEST(AuxiliaryElement, BoxPlusCopiesAndDifferenceLeavesOutputAlone) {
  AuxiliaryProbe a, b;
  a.name = "aux";
  a.data = 4.0;
  // With dimension 0 there is no increment to read, so a null pointer is allowed, and the call
  // amounts to a copy that includes the name.
  a.applyIncrement(nullptr, b);
  EXPECT_EQ(b.name, "aux");
  EXPECT_EQ(b.data, 4.0);
  double untouched = 9.0;
  a.differenceTo(b, &untouched);
  EXPECT_EQ(untouched, 9.0);
  int seed = 3;
  a.randomize(seed);
  // Nothing is drawn, so the counter stays put and the random values of elements that follow do
  // not shift.
  EXPECT_EQ(seed, 3);
  EXPECT_EQ(AuxiliaryProbe::D, 0);
}

}  // namespace
