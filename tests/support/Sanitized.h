#pragma once
// True in sanitizer builds, where the long tracking runs are shortened and
// the timing bounds widened.
namespace kxtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

} // namespace kxtest
