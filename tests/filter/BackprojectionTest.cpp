/*
 * Runs kf::backproject with a four-component state and a two-component measurement and checks the
 * updated state against answers worked out separately. The fixture holds the prior x0 with
 * covariance P, the measurement covariance Sigma and the state X; PositionTransform supplies the
 * predicted measurement and its Jacobian, from a fixed matrix or from a nonlinear map. Because
 * backproject updates X in place, x0 has to be put back before a second run can start from the
 * same prior. The linear map is compared with the closed-form Kalman update, the nonlinear one
 * with the condition for a minimum of the cost.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "filter/ToyFilter.h"
#include "filter/TransformBackprojection.h"

namespace {

// Position output of the toy state: y = C·x, or a nonlinear map when set.
struct PositionTransform : kf::CoordinateTransform<toy::State, toy::PosMeas> {
    Eigen::Matrix<double, 2, 4> C = (Eigen::Matrix<double, 2, 4>() << 1.0, 0.2, 0.5, 0.0, 0.0, 1.0, 0.0, 0.3).finished();
    bool nonlinear = false;
    void evalTransform(toy::PosMeas& out, const toy::State& in) override
    {
        const Eigen::Vector4d x = in.vec();
        // Both branches are turned into Eigen::Vector2d because the conditional operator needs one
        // common type, and C * x alone is an Eigen expression of another type.
        out.get<0>().value = nonlinear ? Eigen::Vector2d(std::sin(x(0)) + x(1), x(1) * x(1)) : Eigen::Vector2d(C * x);
    }
    void jacobianTransform(Eigen::MatrixXd& J, const toy::State& in) override
    {
        const Eigen::Vector4d x = in.vec();
        if (!nonlinear) {
            J = C;
            return;
        }
        // Sizes J as well as clearing it. Columns 2 and 3 stay zero because the nonlinear map
        // reads just x(0) and x(1).
        J.setZero(2, 4);
        J(0, 0) = std::cos(x(0));
        J(0, 1) = 1.0;
        J(1, 1) = 2.0 * x(1);
    }
};

struct BackprojectionFixture : testing::Test {
    BackprojectionFixture()
    {
        P.setIdentity(4, 4);
        // Correlates the first two components, so that a gain computed without P would differ. The
        // matrix stays positive definite: its leading 2x2 determinant is 1 - 0.09 = 0.91.
        P(0, 1) = P(1, 0) = 0.3;
        Sigma = Eigen::MatrixXd::Identity(2, 2) * 0.01;
        x0 << 0.5, 1.5, -0.2, 0.1;
        X.setVec(x0);
    }
    PositionTransform ct;
    Eigen::MatrixXd P, Sigma;
    Eigen::Vector4d x0;
    toy::State X;
};

TEST_F(BackprojectionFixture, LinearTransformGivesKalmanResult)
{
    const toy::PosMeas z(Eigen::Vector2d(2.0, -1.0));
    kf::BackprojectionWorkspace work;
    EXPECT_TRUE(kf::backproject(ct, X, P, z, Sigma, 1e-9, 5, work));
    const Eigen::Matrix<double, 2, 4> C = ct.C;
    const Eigen::Matrix<double, 4, 2> K = P * C.transpose() * (C * P * C.transpose() + Sigma).inverse();
    const Eigen::Vector4d expected = x0 + K * (z.get<0>().value - C * x0);
    EXPECT_LT((X.vec() - expected).norm(), 1e-12);
    EXPECT_LT((ct.S - (C * P * C.transpose() + Sigma)).norm(), 1e-12);

    // one iteration cannot see convergence: false, X at the first iterate
    X.setVec(x0);
    EXPECT_FALSE(kf::backproject(ct, X, P, z, Sigma, 1e-9, 1));
    EXPECT_LT((X.vec() - expected).norm(), 1e-12);
}

TEST_F(BackprojectionFixture, NoImprovementOrNoIterationIsFalse)
{
    toy::PosMeas z;
    ct.evalTransform(z, X);
    // z was evaluated at X itself, so the residual is zero and no step can lower the cost.
    EXPECT_FALSE(kf::backproject(ct, X, P, z, Sigma, 1e-9, 10));  // c0 = c1 = 0
    EXPECT_EQ(X.vec(), x0);
    // This measurement does leave a residual, so the unchanged X below shows that no step was
    // taken.
    const toy::PosMeas far(Eigen::Vector2d(5.0, 5.0));
    for (int maxIterations : {0, -3}) {
        EXPECT_FALSE(kf::backproject(ct, X, P, far, Sigma, 1e-9, maxIterations));
        EXPECT_EQ(X.vec(), x0);
    }
    // a cost that is not a number
    EXPECT_FALSE(kf::backproject(ct, X, P, far, Eigen::MatrixXd::Constant(2, 2, std::nan("")), 1e-9, 10));
}

TEST_F(BackprojectionFixture, NonlinearTransformConvergesToLowerCost)
{
    ct.nonlinear = true;
    const toy::PosMeas z(Eigen::Vector2d(1.0, 1.0));
    kf::BackprojectionWorkspace work;
    ASSERT_TRUE(kf::backproject(ct, X, P, z, Sigma, 1e-10, 100, work));
    // stationary point of the cost: Pinv·(X − x0) = Jᵀ·Σinv·(z − y)
    Eigen::MatrixXd J;
    // Jacobian and prediction have to be taken at the final X. With J from x0 the equality would
    // not describe the minimum of a nonlinear cost.
    ct.jacobianTransform(J, X);
    toy::PosMeas y;
    ct.evalTransform(y, X);
    const Eigen::Vector4d lhs = P.inverse() * (X.vec() - x0);
    const Eigen::Vector4d rhs = J.transpose() * Sigma.inverse() * (z.get<0>().value - y.get<0>().value);
    EXPECT_LT((lhs - rhs).norm(), 1e-6 * (1.0 + lhs.norm()));
}

}  // namespace
