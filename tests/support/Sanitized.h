#pragma once
// True in sanitizer builds, where the long tracking runs are shortened and
// the timing bounds widened.
namespace kxtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// ThreadSanitizer slows the image processing too much for a live camera's
// pace (the address sanitizer keeps it).
#if defined(__SANITIZE_THREAD__)
inline constexpr bool slowThreads = true;
#else
inline constexpr bool slowThreads = false;
#endif

// How many times longer than in the plain build a run of the program may
// take here: deadlines of waits on a slow but correct program stretch by it,
// as CTest's time-outs do. The build gives it (KX_SLOWDOWN, CMakeLists.txt).
#ifndef KX_SLOWDOWN
#error "KX_SLOWDOWN is given by kx_test and kx_bench (cmake/KxLibrary.cmake)"
#endif
inline constexpr int slowdown = KX_SLOWDOWN;
static_assert((slowdown > 1) == sanitized, "KX_SLOWDOWN does not match the sanitizer this compiles with");

} // namespace kxtest
