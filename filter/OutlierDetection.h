#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "filter/PropertyHandler.h"

namespace kf {

// Default gate on the squared Mahalanobis distance of a block of dimension d
// (roughly the 0.95 chi-square quantile), evaluated in this exact order so
// that the thresholds are bit-identical wherever they are computed.
constexpr double defaultMahalanobisThreshold(int d)
{
    return -0.0376136 * d * d + 1.99223 * d + 2.05183;
}

// One entry of an outlier-detection chain: the innovation rows S .. S+D-1.
// Operations that take an index address the chain: 0 is this entry, i > 0
// is passed on to the rest of the chain as i - 1.
template <int S, int D>
class OutlierDetectionBase {
public:
    static constexpr int start = S;
    static constexpr int dimension = D;

    virtual ~OutlierDetectionBase() = default;

    virtual void registerThresholds(PropertyHandler& handler, const std::string& name, int index) = 0;
    virtual void resetOutlierFlags() = 0;
    virtual bool isOutlier(unsigned index) const = 0;
    virtual void setEnabled(unsigned index, bool enabled) = 0;
    virtual void setEnabledAll(bool enabled) = 0;
    virtual std::int32_t& outlierCount(unsigned index) = 0;
    virtual double& mahalanobisThreshold(unsigned index) = 0;
    virtual double lastMahalanobisDistance(unsigned index) const = 0;

protected:
    bool outlier_ = false;                                // last test: above the threshold while enabled
    bool enabled_ = false;                                // detection switched on for this block
    double mahalanobisTh_ = defaultMahalanobisThreshold(D);  // gate on the squared distance
    double lastMahalanobisDistance_ = 0.0;
    std::int32_t outlierCount_ = 0;                       // consecutive tests above the threshold
};

// End of every chain: tests nothing; indexed access reaching it is an error.
class OutlierDetectionDefault : public OutlierDetectionBase<0, 0> {
public:
    void registerThresholds(PropertyHandler&, const std::string&, int) override {}
    void resetOutlierFlags() override {}
    bool isOutlier(unsigned) const override { outOfRange(); }
    void setEnabled(unsigned, bool) override { outOfRange(); }
    void setEnabledAll(bool) override {}
    std::int32_t& outlierCount(unsigned) override { outOfRange(); }
    double& mahalanobisThreshold(unsigned) override { outOfRange(); }
    double lastMahalanobisDistance(unsigned) const override { outOfRange(); }

    template <typename Vec, typename Mat>
    void computeMahalanobisDistance(const Vec&, const Mat&)
    {
    }
    void gate(Eigen::MatrixXd&, Eigen::MatrixXd&) {}

private:
    [[noreturn]] static void outOfRange() { throw std::runtime_error("Outlier index out of range."); }
};

template <int S, int D, typename Rest>
class OutlierDetectionConcat : public OutlierDetectionBase<S, D> {
    using Base = OutlierDetectionBase<S, D>;

public:
    void registerThresholds(PropertyHandler& handler, const std::string& name, int index) override
    {
        handler.doubleRegister.registerVariable(name + std::to_string(index), &this->mahalanobisTh_);
        rest_.registerThresholds(handler, name, index + 1);
    }
    void resetOutlierFlags() override
    {
        this->outlier_ = false;
        this->outlierCount_ = 0;
        rest_.resetOutlierFlags();
    }
    bool isOutlier(unsigned index) const override { return index == 0 ? this->outlier_ : rest_.isOutlier(index - 1); }
    void setEnabled(unsigned index, bool enabled) override
    {
        if (index == 0)
            this->enabled_ = enabled;
        else
            rest_.setEnabled(index - 1, enabled);
    }
    void setEnabledAll(bool enabled) override
    {
        this->enabled_ = enabled;
        rest_.setEnabledAll(enabled);
    }
    std::int32_t& outlierCount(unsigned index) override
    {
        return index == 0 ? this->outlierCount_ : rest_.outlierCount(index - 1);
    }
    double& mahalanobisThreshold(unsigned index) override
    {
        return index == 0 ? this->mahalanobisTh_ : rest_.mahalanobisThreshold(index - 1);
    }
    double lastMahalanobisDistance(unsigned index) const override
    {
        return index == 0 ? this->lastMahalanobisDistance_ : rest_.lastMahalanobisDistance(index - 1);
    }

    // Squared Mahalanobis distance of each block; Py is left untouched.
    // A distance that is not a number (singular or non-finite block) is
    // treated as an outlier: such an innovation must never reach the gain.
    template <typename Vec, typename Mat>
    void computeMahalanobisDistance(const Vec& innovation, const Mat& Py)
    {
        const Eigen::Matrix<double, D, 1> yb = innovation.template segment<D>(S);
        const Eigen::Matrix<double, D, D> Pyb = Py.template block<D, D>(S, S);
        const double d = yb.dot(Pyb.partialPivLu().solve(yb));
        this->lastMahalanobisDistance_ = d;
        this->outlier_ = !(d <= this->mahalanobisTh_);
        this->outlierCount_ = this->outlier_ ? this->outlierCount_ + 1 : 0;
        rest_.computeMahalanobisDistance(innovation, Py);
    }

    // Takes a gated block out of the update: its part of Py becomes the
    // identity and its rows of H zero, so the gain for it is zero.
    void gate(Eigen::MatrixXd& Py, Eigen::MatrixXd& H)
    {
        this->outlier_ = this->outlier_ && this->enabled_;
        if (this->outlier_) {
            Py.middleRows(S, D).setZero();
            Py.middleCols(S, D).setZero();
            Py.block(S, S, D, D).setIdentity();
            H.middleRows(S, D).setZero();
        }
        rest_.gate(Py, H);
    }

protected:
    Rest rest_;
};

// Descriptor of one chain entry: start row, dimension and a flag that is 1
// in every instance.
template <int S, int D, int Flag = 1>
struct ODEntry {
    static constexpr int start = S;
    static constexpr int dimension = D;
};

template <typename... Entries>
struct OutlierDetectionChain;

template <>
struct OutlierDetectionChain<> {
    using type = OutlierDetectionDefault;
};

template <typename First, typename... Rest>
struct OutlierDetectionChain<First, Rest...> {
    using type = OutlierDetectionConcat<First::start, First::dimension, typename OutlierDetectionChain<Rest...>::type>;
};

// Mahalanobis gate of the innovation blocks of one update model. Used only
// by the thread that runs the filter's updates; takes no lock.
template <typename First, typename... Rest>
class OutlierDetection : public OutlierDetectionChain<First, Rest...>::type {
public:
    // Distance of every block, then gating of the blocks that are enabled.
    template <typename Vec>
    void testInnovation(const Vec& innovation, Eigen::MatrixXd& Py, Eigen::MatrixXd& H)
    {
        this->computeMahalanobisDistance(innovation, Py);
        this->gate(Py, H);
    }
};

}  // namespace kf
