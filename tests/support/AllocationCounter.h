#pragma once
// Counts the heap allocations of the calling thread between two marks, for
// tests that code runs without allocating. A test executable gets the count by
// linking the kx_allocation_counter object library, which replaces the global
// operator new and the malloc family for that executable (Eigen's allocations
// included). Sanitizer builds intercept malloc themselves: there the counter
// is not available and tests skip.
//
//     if (!kxtest::AllocationCounter::available()) GTEST_SKIP() << ...;
//     kxtest::AllocationCounter counter;
//     codeUnderTest();
//     EXPECT_EQ(counter.count(), 0);
namespace kxtest {

class AllocationCounter {
public:
    // Marks the start.
    AllocationCounter();
    // Allocations (malloc family and operator new) made by this thread since
    // the mark.
    long count() const;
    // False where the replacement is compiled out (sanitizer builds).
    static bool available();

private:
    long start_;
};

} // namespace kxtest
