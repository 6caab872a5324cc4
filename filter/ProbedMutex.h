#pragma once

#include <atomic>
#include <mutex>

namespace kf {

// A std::mutex that tells an attached observer when a thread starts to wait
// for it, gets it and lets it go. The room benchmark attaches one to tell the
// IMU thread's waits behind the image thread from stalls of the machine;
// nothing else does, and detached a lock costs one relaxed load more.
// Attach and detach only while no thread uses the mutex.
class ProbedMutex {
public:
    class Observer {
    public:
        virtual void locking(const ProbedMutex& mutex) = 0;
        virtual void locked(const ProbedMutex& mutex) = 0;
        virtual void unlocking(const ProbedMutex& mutex) = 0;

    protected:
        ~Observer() = default;
    };

    void observe(Observer* observer) { observer_.store(observer, std::memory_order_relaxed); }

    void lock()
    {
        Observer* const observer = observer_.load(std::memory_order_relaxed);
        if (observer)
            observer->locking(*this);
        mutex_.lock();
        if (observer)
            observer->locked(*this);
    }
    // A try never waits: only one that takes the mutex is told, as a wait
    // of no length. (std::scoped_lock tries the second of two mutexes and
    // lets the first go when that fails.)
    bool try_lock()
    {
        if (!mutex_.try_lock())
            return false;
        if (Observer* const observer = observer_.load(std::memory_order_relaxed)) {
            observer->locking(*this);
            observer->locked(*this);
        }
        return true;
    }
    void unlock()
    {
        if (Observer* const observer = observer_.load(std::memory_order_relaxed))
            observer->unlocking(*this);
        mutex_.unlock();
    }

private:
    std::mutex mutex_;
    std::atomic<Observer*> observer_{nullptr};
};

}  // namespace kf
