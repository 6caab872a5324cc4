#include "filter/ProbedMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kf::ProbedMutex;

// What an observer is told, by thread, in order; a test can wait for an event.
class Recorder final : public ProbedMutex::Observer {
public:
    struct Event {
        std::thread::id thread;
        const ProbedMutex* mutex;
        char what;  // 'w' locking (waits), 'l' locked, 'u' unlocking
    };

    void locking(const ProbedMutex& m) override { add(m, 'w'); }
    void locked(const ProbedMutex& m) override { add(m, 'l'); }
    void unlocking(const ProbedMutex& m) override { add(m, 'u'); }

    // The events of one thread on one mutex, as a string ("wlu...").
    std::string of(std::thread::id thread, const ProbedMutex& m) const
    {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const Event& e : events_)
            if (e.thread == thread && e.mutex == &m)
                text += e.what;
        return text;
    }
    bool waitFor(std::thread::id thread, const ProbedMutex& m, char what)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const Event& e : events_)
                if (e.thread == thread && e.mutex == &m && e.what == what)
                    return true;
            return false;
        });
    }
    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    void add(const ProbedMutex& m, char what)
    {
        std::lock_guard lock(mutex_);
        events_.push_back({std::this_thread::get_id(), &m, what});
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Every wait is answered by its "locked" and every hold ends in "unlocking":
// whole "wlu" cycles only.
bool wholeCycles(const std::string& events)
{
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i] != "wlu"[i % 3])
            return false;
    return events.size() % 3 == 0;
}

// A thread that holds a mutex until told to let it go.
class Holder {
public:
    explicit Holder(ProbedMutex& m)
        : thread_([this, &m] {
              std::unique_lock lock(m);
              std::unique_lock state(stateMutex_);
              holding_ = true;
              changed_.notify_all();
              changed_.wait(state, [&] { return release_; });
          })
    {
        std::unique_lock state(stateMutex_);
        changed_.wait(state, [&] { return holding_; });
    }
    ~Holder() { letGo(); }
    void letGo()
    {
        {
            std::lock_guard state(stateMutex_);
            release_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    std::mutex stateMutex_;
    std::condition_variable changed_;
    bool holding_ = false, release_ = false;
    std::thread thread_;  // last: starts after the rest is made
};

TEST(ProbedMutex, LocksAndTriesAreReportedInWholeCycles)
{
    ProbedMutex m;
    Recorder recorder;
    m.observe(&recorder);
    m.lock();
    m.unlock();
    ASSERT_TRUE(m.try_lock());
    m.unlock();
    EXPECT_EQ(recorder.of(std::this_thread::get_id(), m), "wluwlu");

    // Held by another thread: a failed try reports nothing of this thread.
    {
        Holder holder(m);
        EXPECT_FALSE(m.try_lock());
        EXPECT_EQ(recorder.of(std::this_thread::get_id(), m), "wluwlu");
    }

    m.observe(nullptr);
    const std::size_t before = recorder.size();
    m.lock();
    m.unlock();
    EXPECT_EQ(recorder.size(), before);
}

// std::scoped_lock over two mutexes takes the first, tries the second and,
// with the second held elsewhere, lets the first go and waits for the
// second: the observer must see whole cycles on both, as the waits and holds
// of an attached benchmark are paired from them.
TEST(ProbedMutex, TwoTakenTogetherAgainstAHolderStayInWholeCycles)
{
    ProbedMutex first, second;
    Recorder recorder;
    first.observe(&recorder);
    second.observe(&recorder);
    Holder holder(second);
    std::thread taker([&] { std::scoped_lock both(first, second); });
    const std::thread::id id = taker.get_id();
    // Released once the taker waits for it.
    EXPECT_TRUE(recorder.waitFor(id, second, 'w'));
    holder.letGo();
    taker.join();
    for (const auto& [m, name] : {std::pair{&first, "first"}, std::pair{&second, "second"}}) {
        const std::string events = recorder.of(id, *m);
        EXPECT_TRUE(wholeCycles(events)) << name << ": " << events;
    }
    // The try did fail: the first was taken, let go and taken again.
    EXPECT_EQ(recorder.of(id, first), "wluwlu");
    EXPECT_EQ(recorder.of(id, second), "wlu");
}

}  // namespace
