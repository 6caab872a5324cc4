// The numeric kernel never allocates: every operation, the largest
// decompositions and the non-finite paths included.
#include "model/numeric/Numeric.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

// The pointer itself is volatile, so each store to it is an observable effect, and the compiler
// may not drop an allocation whose address lands here.
void* volatile sink;

TEST(NumericAllocation, CounterSeesThisThreadsAllocations)
{
    if (!kxtest::AllocationCounter::available()) {
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    }
    kxtest::AllocationCounter counter;
    auto owned = std::make_unique<int>(3);
    sink = owned.get();
    void* raw = std::malloc(24);
    sink = raw;
    std::free(raw);
    std::vector<double> v(100);
    sink = v.data();
    // One each for make_unique, malloc and the vector's buffer. The free in between does not lower
    // the count.
    EXPECT_EQ(counter.count(), 3);
}

TEST(NumericAllocation, NoOperationAllocates)
{
    if (!kxtest::AllocationCounter::available()) {
        GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    }
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    // Inputs and outputs prepared before the mark.
    std::vector<double> a(numeric::kSvdNx9MaxRows * 9);
    for (double& x : a) {
        x = dist(rng);
    }
    std::vector<double> u(numeric::kSvdNx9MaxRows * numeric::kSvdNx9MaxRows);
    std::vector<double> s(12);
    std::vector<double> v(144);
    // Large enough for the widest write below: invert8x8 and matrixProduct8 fill 64 values, the
    // strided product 20 * 3 = 60, and the twelve-value rotation reaches index 30.
    std::vector<double> out(200);
    // Sized for the 12 x 12 call; the 8 x 9 call needs only the first 72 values.
    std::vector<double> nanMatrix(144, std::nan(""));
    double r[3] = {0.3, -0.2, 0.9};
    double R[9];
    double J[27];
    double piv[3];

    kxtest::AllocationCounter counter;
    // Volatile, so the scalar results count as used and the calls that compute them cannot be
    // discarded.
    volatile double keep = 0.0;
    keep = keep + numeric::scaledNorm(9, a.data(), 2) + numeric::scaledNormStrided(5, a.data(), 1) +
           numeric::norm3(a.data()) + numeric::norm6(a.data()) + numeric::norm9(a.data()) +
           numeric::dotProduct(9, a.data(), 1, a.data(), 10);
    numeric::addScaledVector(9, 0.5, 1, out.data(), 10);
    numeric::addScaledVector2(9, 0.5, a.data(), 1, out.data(), 1);
    numeric::scaleVector(9, 2.0, out.data(), 1);
    numeric::scaleVector9(2.0, out.data(), 1);
    numeric::scaleVector12(2.0, out.data(), 1);
    numeric::swapVectors(9, out.data(), 1, 20);
    numeric::sumPoints3(a.data(), 40, out.data());
    numeric::applyPlaneRotation(9, out.data(), 1, 20, 0.6, 0.8);
    numeric::applyPlaneRotation9(out.data(), 1, 20, 0.6, 0.8);
    numeric::applyPlaneRotation12(out.data(), 1, 20, 0.6, 0.8);
    numeric::matrixProduct8(8, a.data(), a.data() + 64, out.data());
    numeric::matrixProduct6(6, a.data(), a.data() + 36, out.data());
    // The left factor takes 20 * 9 = 180 values from the start of a; the 9 x 3 right factor starts
    // past them and ends at a[326].
    numeric::matrixProductStrided(20, a.data(), 20, a.data() + 300, out.data(), 20);
    // Copies into existing storage, so it adds nothing to the count. The random block need not be
    // positive definite, because the factor's values are not checked here.
    std::copy(a.begin(), a.begin() + 36, out.begin());
    numeric::choleskyFactor(out.data(), 6);
    numeric::luDecompose3x3(out.data(), piv);
    keep = keep + numeric::determinant3x3(a.data());
    numeric::invert6x6(a.data(), out.data());
    numeric::invert8x8(a.data(), out.data());
    numeric::svdNx9(a.data(), numeric::kSvdNx9MaxRows, u.data(), s.data(), v.data());
    numeric::svdNx9(a.data(), 8, u.data(), s.data(), v.data());
    numeric::svdNx9(nanMatrix.data(), 8, u.data(), s.data(), v.data());
    numeric::svd3x3(a.data(), u.data(), s.data(), v.data());
    numeric::svd9x9(a.data(), u.data(), s.data(), v.data());
    numeric::svd12x12(a.data(), u.data(), s.data(), v.data());
    numeric::svd12x12(nanMatrix.data(), u.data(), s.data(), v.data());
    keep = keep + numeric::matrixNorm3x3(a.data());
    // These three calls are chained: r gives R twice, then the last call writes a vector back over
    // r.
    numeric::rodriguesWithJacobian(r, R, J);
    numeric::rotationVectorToMatrix(r, R);
    numeric::rotationMatrixToVector(R, r);
    keep = keep + numeric::robustAtan2(1.0, 2.0) + numeric::robustAtan2f(1.0f, 2.0f) + numeric::robustPow(2.0, 0.3);
    // The count is read once after the last kernel call, so a failure says that something
    // allocated but not which call did.
    EXPECT_EQ(counter.count(), 0);
    EXPECT_TRUE(std::isfinite(keep));
}

} // namespace
