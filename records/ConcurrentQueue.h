#pragma once
// The one queue between two threads: a deque guarded by a mutex, bounded by a
// capacity fixed at construction (0 = unbounded). No operation blocks other
// than on the mutex; a consumer that wants to wait for data waits on a
// semaphore, never on the queue. Owners carry out their full-queue rule
// (refuse, clear then push, drop the oldest) with these operations.
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

template <typename T>
class ConcurrentQueue {
public:
    explicit ConcurrentQueue(std::uint64_t capacity = 0) : capacityLimit(capacity) {}

    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    // Appends the value unless the queue is full; a refused value is left as it was.
    bool push(const T& value)
    {
        std::lock_guard<std::mutex> lock(itemsMutex);
        if (full())
            return false;
        items.push_back(value);
        return true;
    }

    bool push(T&& value)
    {
        std::lock_guard<std::mutex> lock(itemsMutex);
        if (full())
            return false;
        items.push_back(std::move(value));
        return true;
    }

    // Moves the front element into out and removes it; false when empty, out untouched.
    bool tryPop(T& out)
    {
        std::lock_guard<std::mutex> lock(itemsMutex);
        if (items.empty())
            return false;
        out = std::move(items.front());
        items.pop_front();
        return true;
    }

    bool pop(T& out) { return tryPop(out); }

    // As tryPop, when the front element passes the test; false otherwise,
    // the queue and out untouched.
    template <typename Test>
    bool tryPopIf(Test test, T& out)
    {
        std::lock_guard<std::mutex> lock(itemsMutex);
        if (items.empty() || !test(std::as_const(items.front())))
            return false;
        out = std::move(items.front());
        items.pop_front();
        return true;
    }

    // Removes the front element, if any (drop-the-oldest rule).
    bool dropFront()
    {
        std::lock_guard<std::mutex> lock(itemsMutex);
        if (items.empty())
            return false;
        items.pop_front();
        return true;
    }

    std::uint64_t size() const
    {
        std::lock_guard<std::mutex> lock(itemsMutex);
        return items.size();
    }

    // Empties the queue; how many elements it dropped, for an owner that counts its losses.
    std::uint64_t clear()
    {
        std::lock_guard<std::mutex> lock(itemsMutex);
        const std::uint64_t dropped = items.size();
        items.clear();
        return dropped;
    }

    std::uint64_t capacity() const { return capacityLimit; }

private:
    bool full() const { return capacityLimit != 0 && items.size() >= capacityLimit; }

    const std::uint64_t capacityLimit;
    mutable std::mutex itemsMutex;
    std::deque<T> items;
};
