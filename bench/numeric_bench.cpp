// Cost per call of the models' numeric kernel: the decompositions one pose
// solve per camera frame runs, the inverses and rotation conversions of its
// refinement, and the small helpers the fusion core calls at every 1 kHz IMU
// sample.
#include <benchmark/benchmark.h>

#include "model/numeric/Numeric.h"

#include <cmath>
#include <random>
#include <vector>

namespace {

// Standard normal values from a fixed seed, so each run of a benchmark works on the same matrix
// and times stay comparable between runs.
std::vector<double> randomValues(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist;
    std::vector<double> v(n);
    for (double& x : v) {
        x = dist(rng);
    }
    return v;
}

// The routine is a template argument, so one body serves the three sizes with a direct call. The
// input is const and stays the same for each iteration.
template <int N, void (*Svd)(const double*, double*, double*, double*)>
void BM_SquareSvd(benchmark::State& state)
{
    const std::vector<double> a = randomValues(N * N, 1);
    double u[N * N];
    double s[N];
    double v[N * N];
    for (auto _ : state) {
        Svd(a.data(), u, s, v);
        benchmark::DoNotOptimize(s);
        // Makes the compiler assume memory is read here, so that writes to the results are not
        // dropped as unused.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SquareSvd<3, numeric::svd3x3>)->Name("svd3x3");
BENCHMARK(BM_SquareSvd<9, numeric::svd9x9>)->Name("svd9x9");
BENCHMARK(BM_SquareSvd<12, numeric::svd12x12>)->Name("svd12x12");

void BM_SvdNx9(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const std::vector<double> a = randomValues(rows * 9, 2);
    // The left factor is square in the number of rows, 14,400 doubles for 120 rows; it is
    // allocated ahead of the loop to keep the heap out of the timing.
    std::vector<double> u(rows * rows);
    double s[9];
    double v[81];
    for (auto _ : state) {
        numeric::svdNx9(a.data(), rows, u.data(), s, v);
        benchmark::DoNotOptimize(v);
        benchmark::ClobberMemory();
    }
}
// With 8 rows there are fewer rows than columns, so the rank is at most 8 and at least one of the
// nine singular values is zero. 120 rows show how the cost grows.
BENCHMARK(BM_SvdNx9)->Name("svdNx9")->Arg(8)->Arg(120);

void BM_MatrixNorm3x3(benchmark::State& state)
{
    const std::vector<double> a = randomValues(9, 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(numeric::matrixNorm3x3(a.data()));
    }
}
BENCHMARK(BM_MatrixNorm3x3)->Name("matrixNorm3x3");

template <int N, void (*Invert)(const double*, double*)>
void BM_Invert(benchmark::State& state)
{
    std::vector<double> a = randomValues(N * N, 4);
    // Adding N to the diagonal moves the random matrix well away from singular in practice. The
    // index i + N * i is the diagonal in row and column order alike; for N = 6 and i = 2 it is 14.
    for (int i = 0; i < N; ++i) {
        a[i + N * i] += N;
    }
    double y[N * N];
    for (auto _ : state) {
        Invert(a.data(), y);
        benchmark::DoNotOptimize(y);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Invert<6, numeric::invert6x6>)->Name("invert6x6");
BENCHMARK(BM_Invert<8, numeric::invert8x8>)->Name("invert8x8");

void BM_RotationMatrixToVector(benchmark::State& state)
{
    const double r0[3] = {0.4, -1.1, 0.7};
    double rotation[9];
    // Building the input from a vector makes it a true rotation. The angle is the vector's length,
    // about 1.36 rad, clear of the special cases at 0 and pi.
    numeric::rotationVectorToMatrix(r0, rotation);
    double R[9];
    double r[3];
    for (auto _ : state) {
        // A fresh copy each time, so nothing a call might write into R reaches the next one.
        // Copying nine doubles is part of the measured time.
        std::copy(rotation, rotation + 9, R);
        numeric::rotationMatrixToVector(R, r);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RotationMatrixToVector)->Name("rotationMatrixToVector");

void BM_RodriguesWithJacobian(benchmark::State& state)
{
    double r[3] = {0.4, -1.1, 0.7};
    double R[9];
    // 27 values: the derivatives of the nine matrix entries by the three vector components.
    double J[27];
    for (auto _ : state) {
        // Hides the constant input from the compiler, which could otherwise compute the result
        // ahead of the loop.
        benchmark::DoNotOptimize(r);
        numeric::rodriguesWithJacobian(r, R, J);
        benchmark::DoNotOptimize(J);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RodriguesWithJacobian)->Name("rodriguesWithJacobian");

void BM_Cholesky3x3(benchmark::State& state)
{
    // Symmetric and positive definite, as the factorisation requires: the leading minors are 4, 11
    // and 21.29.
    const double spd[9] = {4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 2.0};
    double a[9];
    for (auto _ : state) {
        // The factor replaces the matrix in a, so it has to be restored before each call.
        std::copy(spd, spd + 9, a);
        benchmark::DoNotOptimize(a);
        numeric::choleskyFactor(a, 3);
        benchmark::DoNotOptimize(a);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Cholesky3x3)->Name("choleskyFactor3x3");

void BM_RobustAtan2(benchmark::State& state)
{
    // A point in the second quadrant, at about 2.78 rad, where the sign of x matters and a plain
    // atan(y / x) would be off by pi.
    double y = 0.3;
    double x = -0.8;
    for (auto _ : state) {
        benchmark::DoNotOptimize(y);
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(numeric::robustAtan2(y, x));
    }
}
BENCHMARK(BM_RobustAtan2)->Name("robustAtan2");

void BM_RobustPow(benchmark::State& state)
{
    // A positive base with a fractional exponent, an ordinary case with a result of about 3.39.
    double a = 1.7;
    double b = 2.3;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(numeric::robustPow(a, b));
    }
}
BENCHMARK(BM_RobustPow)->Name("robustPow");

} // namespace

BENCHMARK_MAIN();
