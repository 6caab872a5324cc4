#pragma once

#include <Eigen/Dense>

#include "filter/CoordinateTransform.h"

namespace kf {

// Working values of a back-projection, left behind for inspection: the input
// difference d = x0 ⊟ X, the last increment dx from x0, the increment of the
// iteration before, and the output residual r = z ⊟ y. The transform's own J,
// S and output members hold the Jacobian, J·P·Jᵀ + Σ and y of the last
// evaluation.
struct BackprojectionWorkspace {
    Eigen::VectorXd inputDifference;
    Eigen::VectorXd increment;
    Eigen::VectorXd previousIncrement;
    Eigen::VectorXd outputResidual;
};

// Inverts a coordinate transform in the least-squares sense: moves X, by
// Gauss-Newton iterations in iterated-Kalman form, to the state whose output
// best matches the target z (covariance Σ) while staying close to the start
// (covariance P). Converged when the increment changes by less than the
// tolerance between iterations. Returns true when it converged and the final
// cost is strictly below the starting cost; a cost that is not a number
// (singular P or Σ) gives false. After at least one iteration X holds the
// last iterate, whatever the result.
template <typename Input, typename Output>
bool backproject(CoordinateTransform<Input, Output>& transform, Input& X, const Eigen::MatrixXd& P, const Output& z,
                 const Eigen::MatrixXd& outputCovariance, double tolerance, int maxIterations,
                 BackprojectionWorkspace& work)
{
    constexpr int D = Input::D;
    constexpr int k = Output::D;
    work.inputDifference.setZero(D);
    work.increment.setZero(D);
    work.previousIncrement.setZero(D);
    work.outputResidual.setZero(k);
    const Input x0 = X;
    if (maxIterations <= 0)
        return false;

    auto evaluate = [&] {
        x0.differenceTo(X, work.inputDifference);
        transform.evalTransform(transform.output, X);
        z.differenceTo(transform.output, work.outputResidual);
    };
    auto cost = [&] {
        const Eigen::VectorXd& r = work.outputResidual;
        const Eigen::VectorXd& d = work.inputDifference;
        return r.dot(outputCovariance.partialPivLu().inverse() * r) + d.dot(P.partialPivLu().inverse() * d);
    };

    double startCost = 0.0;
    for (int i = 0;; ++i) {
        transform.jacobianTransform(transform.J, X);
        evaluate();
        if (i == 0)
            startCost = cost();
        const Eigen::MatrixXd& J = transform.J;
        transform.S = J * P * J.transpose() + outputCovariance;
        const Eigen::MatrixXd gain = P * J.transpose() * transform.S.partialPivLu().inverse();
        work.increment = gain * (work.outputResidual - J * work.inputDifference);
        x0.applyIncrement(work.increment, X);
        if (tolerance > (work.previousIncrement - work.increment).norm()) {
            evaluate();
            return startCost > cost();
        }
        work.previousIncrement = work.increment;
        if (i + 1 >= maxIterations)
            return false;
    }
}

template <typename Input, typename Output>
bool backproject(CoordinateTransform<Input, Output>& transform, Input& X, const Eigen::MatrixXd& P, const Output& z,
                 const Eigen::MatrixXd& outputCovariance, double tolerance, int maxIterations)
{
    BackprojectionWorkspace work;
    return backproject(transform, X, P, z, outputCovariance, tolerance, maxIterations, work);
}

}  // namespace kf
