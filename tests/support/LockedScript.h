#pragma once
// The base of a test double's script: the mutex the doubles hold while they
// record into it from the threads of the code under test, and copies of
// what they recorded, taken under it, for the checks.
#include <mutex>

struct LockedScript {
    mutable std::mutex mutex;

protected:
    template <typename T>
    T copy(const T& recorded) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
};
