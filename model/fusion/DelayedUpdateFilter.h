#pragma once
// An error-state Kalman filter of N states with a delayed 3-component
// measurement: it keeps only the error covariance and hands out a correction
// per step (zero without an update). At a frame marker it latches its
// predicted covariance and the marker's tick; when the detections of that
// image arrive (same tick) the gain is computed from the latched covariance
// and carried to the present by the product of the per-step factors
// (I - K H) F since the latch. Matrices column by column (element (r, c) of
// an n-row matrix at r + n c). A plain aggregate: the owning sub-model starts
// as zero bytes and initialises it.
#include "model/numeric/Numeric.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace fusionfilter {

// c (n x m) := a (n x k) b (k x m); c may not alias a or b.
template <int n, int k, int m>
inline void multiply(const double* a, const double* b, double* c)
{
    for (int col = 0; col < m; ++col)
        for (int row = 0; row < n; ++row) {
            double sum = 0.0;
            for (int i = 0; i < k; ++i)
                sum += a[row + n * i] * b[i + k * col];
            c[row + n * col] = sum;
        }
}

// c (n x m) := a (n x k) b^T, b being m x k.
template <int n, int k, int m>
inline void multiplyTransposed(const double* a, const double* b, double* c)
{
    for (int col = 0; col < m; ++col)
        for (int row = 0; row < n; ++row) {
            double sum = 0.0;
            for (int i = 0; i < k; ++i)
                sum += a[row + n * i] * b[col + m * i];
            c[row + n * col] = sum;
        }
}

// X := S^-1 of a symmetric 3 x 3 through its Cholesky factor S = L L^T:
// L Y = I by forward and L^T X = Y by back substitution. A factorisation that
// stops at a non-positive pivot leaves its matrix as it is and the
// substitutions use what is there.
inline void invertByCholesky3(const double* s, double* x)
{
    double l[9];
    for (int i = 0; i < 9; ++i)
        l[i] = s[i];
    numeric::choleskyFactor(l, 3);
    for (int col = 0; col < 3; ++col) {
        double y[3];
        for (int i = 0; i < 3; ++i) {
            double sum = i == col ? 1.0 : 0.0;
            for (int j = 0; j < i; ++j)
                sum -= l[i + 3 * j] * y[j];
            y[i] = sum / l[i + 3 * i];
        }
        for (int i = 2; i >= 0; --i) {
            double sum = y[i];
            for (int j = i + 1; j < 3; ++j)
                sum -= l[j + 3 * i] * x[j + 3 * col];
            x[i + 3 * col] = sum / l[i + 3 * i];
        }
    }
}

// out := p with each diagonal element raised to at least sigma[i]^2 (fmax:
// a NaN element takes the floor); the other elements unchanged.
template <int N>
inline void applyVarianceFloor(const double* p, const double* sigma, double* out)
{
    for (int i = 0; i < N * N; ++i)
        out[i] = p[i];
    for (int i = 0; i < N; ++i)
        out[i + N * i] = std::fmax(out[i + N * i], sigma[i] * sigma[i]);
}

template <int N>
struct DelayedUpdateFilter {
    static constexpr int states = N;
    static constexpr int measurements = 3;

    double covariance[N * N];            // after the last step
    double latchedCovariance[N * N];     // predicted covariance at the last latch
    double latchedTick;                  // tick of the last latch, -1 for a latch in state 0
    double accumulatedTransition[N * N]; // carry factors since the last latch
    double carryFactor[N * N];           // (I - K H) F of the previous step
    double gain[N * 3];                  // K of the step
    double correction[N];                // K nu of the step
    std::uint8_t updateActive;           // an update was applied in the previous step

    void initialize(double initialVariance)
    {
        setDiagonal(covariance, initialVariance);
        for (double& v : latchedCovariance)
            v = -1.0;
        latchedTick = -1.0;
        clear(accumulatedTransition);
        clear(carryFactor);
        clear(gain);
        clear(correction);
        updateActive = 0;
    }

    // Pm := 0.5 (T + T^T), T = gain F P F^T + Q.
    static void predict(const double* f, const double* p, const double* q, double predictionGain, double symmetry,
                        double* pm)
    {
        double fp[N * N], t[N * N];
        multiply<N, N, N>(f, p, fp);
        multiplyTransposed<N, N, N>(fp, f, t);
        for (int col = 0; col < N; ++col)
            for (int row = 0; row < N; ++row)
                t[row + N * col] = predictionGain * t[row + N * col] + q[row + N * col];
        for (int col = 0; col < N; ++col)
            for (int row = 0; row < N; ++row)
                pm[row + N * col] = symmetry * (t[row + N * col] + t[col + N * row]);
    }

    // The latch stores Pm and the tick; the accumulated transition restarts
    // at a latch and otherwise takes the previous step's carry factor on
    // the left.
    void latchAndAccumulate(bool latch, double tick, const double* pm)
    {
        if (latch) {
            for (int i = 0; i < N * N; ++i)
                latchedCovariance[i] = pm[i];
            latchedTick = tick;
            setDiagonal(accumulatedTransition, 1.0);
        } else {
            double product[N * N];
            multiply<N, N, N>(carryFactor, accumulatedTransition, product);
            for (int i = 0; i < N * N; ++i)
                accumulatedTransition[i] = product[i];
        }
    }

    // The update with the latched covariance carried to the present: gain,
    // correction and Pu := Pm - C B K^T - K B^T C^T + K S K^T. Rows of K whose
    // mask element is exactly 0 are set to maskedGain.
    void update(const double* h, const double* r, const double* innovation, const double* mask, double maskedGain,
                const double* pm, double* pu)
    {
        const double* c = accumulatedTransition;
        double b[N * 3], s[9], sInverse[9], latchedGain[N * 3];
        multiplyTransposed<N, N, 3>(latchedCovariance, h, b);
        multiply<3, N, 3>(h, b, s);
        for (int i = 0; i < 9; ++i)
            s[i] += r[i];
        invertByCholesky3(s, sInverse);
        multiply<N, 3, 3>(b, sInverse, latchedGain);
        multiply<N, N, 3>(c, latchedGain, gain);
        for (int i = 0; i < N; ++i)
            if (mask[i] == 0.0)
                for (int j = 0; j < 3; ++j)
                    gain[i + N * j] = maskedGain;

        double cb[N * 3], cbkt[N * N], ks[N * 3], ksk[N * N];
        multiply<N, N, 3>(c, b, cb);
        multiplyTransposed<N, 3, N>(cb, gain, cbkt);
        multiply<N, 3, 3>(gain, s, ks);
        multiplyTransposed<N, 3, N>(ks, gain, ksk);
        for (int col = 0; col < N; ++col)
            for (int row = 0; row < N; ++row)
                pu[row + N * col] = pm[row + N * col] - cbkt[row + N * col] - cbkt[col + N * row] + ksk[row + N * col];
        for (int i = 0; i < N; ++i)
            correction[i] = gain[i] * innovation[0] + gain[i + N] * innovation[1] + gain[i + 2 * N] * innovation[2];
        updateActive = 1;
    }

    // Gain and correction to 0 once after an update.
    void clearUpdate()
    {
        clear(gain);
        clear(correction);
        updateActive = 0;
    }

    // carryFactor := (I - K H) F with the step's gain, H and F.
    void carry(const double* h, const double* f)
    {
        double kh[N * N];
        multiply<N, 3, N>(gain, h, kh);
        for (int col = 0; col < N; ++col)
            for (int row = 0; row < N; ++row)
                kh[row + N * col] = (row == col ? 1.0 : 0.0) - kh[row + N * col];
        multiply<N, N, N>(kh, f, carryFactor);
    }

    // The end of a step: covariance := Pn, or the restart diagonal while
    // restarting or when Pn is not finite. Returns whether Pn is finite.
    bool finish(const double* pn, bool restarting, const double* restartDiagonal)
    {
        bool finite = true;
        for (int i = 0; i < N * N; ++i)
            finite = finite && std::isfinite(pn[i]);
        if (restarting || !finite) {
            for (int i = 0; i < N * N; ++i)
                covariance[i] = 0.0;
            for (int i = 0; i < N; ++i)
                covariance[i + N * i] = restartDiagonal[i];
        } else {
            for (int i = 0; i < N * N; ++i)
                covariance[i] = pn[i];
        }
        return finite;
    }

    void resetAccumulation()
    {
        clear(accumulatedTransition);
    }
    void resetCarry()
    {
        clear(carryFactor);
    }

    static bool finite(const double* m)
    {
        for (int i = 0; i < N * N; ++i)
            if (!std::isfinite(m[i]))
                return false;
        return true;
    }

private:
    template <std::size_t size>
    static void clear(double (&m)[size])
    {
        for (double& v : m)
            v = 0.0;
    }
    static void setDiagonal(double* m, double value)
    {
        for (int i = 0; i < N * N; ++i)
            m[i] = i % (N + 1) == 0 ? value : 0.0;
    }
};

} // namespace fusionfilter
