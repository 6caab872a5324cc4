#include "platform/Process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int ownNice()
{
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

// A thread's priority is set relative to the main thread, on the calling
// thread only; lowering needs no privilege.
TEST(PlatformPriority, ThreadPriorityIsRelativeToTheProcess)
{
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    int below = 0, normal = 0;
    bool okBelow = false, okNormal = false;
    std::thread worker([&] {
        okBelow = platform::setCurrentThreadPriority(platform::ThreadPriority::BelowNormal);
        below = ownNice();
        // Back up to normal is a raise: allowed only with privilege.
        okNormal = platform::setCurrentThreadPriority(platform::ThreadPriority::Normal);
        normal = ownNice();
    });
    worker.join();
    ASSERT_TRUE(okBelow);
    EXPECT_EQ(below, base + 2);
    if (okNormal)
        EXPECT_EQ(normal, base);
    else
        EXPECT_EQ(normal, base + 2);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())), base);
}

// A background thread: below normal and batch-scheduled, itself only; it
// needs no privilege.
TEST(PlatformPriority, BackgroundThreadIsBatchScheduledBelowNormal)
{
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    const int policyBefore = sched_getscheduler(0);
    bool made = false;
    int policy = -1, nice = 0;
    std::thread worker([&] {
        made = platform::makeCurrentThreadBackground();
        policy = sched_getscheduler(0);
        nice = ownNice();
    });
    worker.join();
    ASSERT_TRUE(made);
    EXPECT_EQ(policy, SCHED_BATCH);
    EXPECT_EQ(nice, base + 2);
    EXPECT_EQ(sched_getscheduler(0), policyBefore);
    EXPECT_EQ(ownNice(), base);
}

// The count follows the affinity mask (as taskset sets it), not the machine.
TEST(PlatformCpus, UsableCountFollowsTheAffinityMask)
{
    const int all = platform::usableCpuCount();
    EXPECT_GE(all, 1);
    EXPECT_LE(all, static_cast<int>(std::thread::hardware_concurrency()));
    int pinned = 0;
    std::thread worker([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        int first = 0;
        while (!CPU_ISSET(first, &set))
            ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        pinned = platform::usableCpuCount();
    });
    worker.join();
    EXPECT_EQ(pinned, 1);
    EXPECT_EQ(platform::usableCpuCount(), all);
}

} // namespace
