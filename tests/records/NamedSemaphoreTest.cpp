/*
 * Checks a counting semaphore with an upper limit in its two forms: unnamed, shared by threads,
 * and named, shared through separate handles and across processes. A bad initial count makes the
 * unnamed form throw, while the named form stays closed and reports through lastError. The first
 * handle to a name fixes the count and later ones join it. Named tests take their names from a
 * fixture that unlinks them afterwards, since a named semaphore outlives the process that made it.
 */
#include "records/NamedSemaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Names unique per process and test, so parallel test runs never share one;
// every name handed out is removed again at teardown.
class NamedSemaphoreTest : public ::testing::Test {
protected:
    std::string uniqueName()
    {
        // Static because each test gets a new fixture object; a member would start again at 1 and
        // repeat a name within the process.
        static int counter = 0;
        names.push_back("kxtest_sem_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        return names.back();
    }
    void TearDown() override
    {
        for (const auto& name : names)
            NamedSemaphore::unlink(name);
    }
    std::vector<std::string> names;
};

} // namespace

TEST(UnnamedSemaphore, CountsUpToItsMaximum)
{
    NamedSemaphore semaphore(0, 3);
    EXPECT_TRUE(semaphore.isOpen());
    EXPECT_FALSE(semaphore.isNamed());
    EXPECT_EQ(semaphore.fullName(), "");
    EXPECT_FALSE(semaphore.tryWait());
    EXPECT_TRUE(semaphore.release());
    EXPECT_TRUE(semaphore.release());
    EXPECT_TRUE(semaphore.release());
    EXPECT_FALSE(semaphore.release());  // at the maximum
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(semaphore.tryWait());
    EXPECT_FALSE(semaphore.tryWait());  // drained
}

TEST(UnnamedSemaphore, InitialCountAndRefusedCreation)
{
    NamedSemaphore semaphore(2, 999999);
    EXPECT_TRUE(semaphore.tryWait());
    EXPECT_TRUE(semaphore.tryWait());
    EXPECT_FALSE(semaphore.tryWait());
    EXPECT_THROW(NamedSemaphore(5, 4), std::runtime_error);
    EXPECT_THROW(NamedSemaphore(0, 0), std::runtime_error);
}

TEST(UnnamedSemaphore, WaitEndsOnReleaseFromAnotherThread)
{
    NamedSemaphore semaphore(0, 10);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EXPECT_TRUE(semaphore.wait());
        woke = true;
    });
    // This may run before the waiter reaches wait; the count keeps the release, so the wait
    // returns either way.
    semaphore.release();
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(semaphore.waitFor(20));  // empty again: gives up
    semaphore.release();
    EXPECT_TRUE(semaphore.waitFor(10000));
}

namespace {
// An empty handler is needed: by default SIGUSR1 would end the process, and an ignored signal
// would not interrupt the wait.
void ignoreSignal(int) {}
} // namespace

TEST(UnnamedSemaphore, InterruptedWaitResumes)
{
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no automatic restart: the wait itself must resume
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    NamedSemaphore semaphore(0, 10);
    std::atomic<bool> returned{false};
    std::atomic<bool> result{false};
    std::thread waiter([&] {
        result = semaphore.wait();
        returned = true;
    });
    const pthread_t handle = waiter.native_handle();
    // Twenty signals spread over some 40 ms, so that some can arrive while the thread is already
    // blocked in wait.
    for (int i = 0; i < 20; ++i) {
        pthread_kill(handle, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(returned);
    semaphore.release();
    waiter.join();
    EXPECT_TRUE(result);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(NamedSemaphoreName, MapsToAValidSystemName)
{
    EXPECT_EQ(NamedSemaphore::systemName("kxHubImageSem"), "/kxHubImageSem");
    EXPECT_EQ(NamedSemaphore::systemName("a/b c\\d"), "/a_b_c_d");
    EXPECT_EQ(NamedSemaphore::systemName(""), "/_");
    EXPECT_EQ(NamedSemaphore::systemName(".."), "/_..");
    // The 300 characters are cut to 200, and the leading slash makes 201.
    EXPECT_EQ(NamedSemaphore::systemName(std::string(300, 'x')).size(), 201u);
}

TEST_F(NamedSemaphoreTest, SameNameSharesOneCountAndTheFirstInitialCount)
{
    const std::string name = uniqueName();
    NamedSemaphore first(name, 1, 9999);
    ASSERT_TRUE(first.isOpen());
    EXPECT_TRUE(first.isNamed());
    EXPECT_EQ(first.fullName(), "Global\\" + name);

    NamedSemaphore second(name, 5, 9999);  // opens the existing one: count stays 1
    ASSERT_TRUE(second.isOpen());
    // The shared count runs from 1 to 0 here, is refused to first, goes back to 1 by its release
    // and to 0 again. Had the 5 been applied, first would have got one too.
    EXPECT_TRUE(second.tryWait());
    EXPECT_FALSE(first.tryWait());
    EXPECT_TRUE(first.release());
    EXPECT_TRUE(second.tryWait());
    EXPECT_FALSE(second.tryWait());

    struct stat st {};
    // On Linux, glibc keeps a named semaphore as a file in /dev/shm with a "sem." prefix. Owner
    // and group must both be able to write it; a umask of 022 applied to 0660 would leave 0640.
    ASSERT_EQ(::stat(("/dev/shm/sem." + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(NamedSemaphoreTest, MaximumAppliesAcrossHandles)
{
    const std::string name = uniqueName();
    NamedSemaphore first(name, 1, 2);
    NamedSemaphore second(name, 0, 2);
    // One handle raises the count from 1 to 2, so the other is refused although it has released
    // nothing itself.
    EXPECT_TRUE(first.release());
    EXPECT_FALSE(second.release());
    EXPECT_TRUE(second.tryWait());
    EXPECT_TRUE(second.tryWait());
    EXPECT_FALSE(first.tryWait());
}

TEST_F(NamedSemaphoreTest, RefusedNamedSemaphoreHasNoHandle)
{
    const std::string name = uniqueName();
    NamedSemaphore semaphore(name, 3, 2);  // initial above maximum
    EXPECT_FALSE(semaphore.isOpen());
    EXPECT_FALSE(semaphore.lastError().empty());
    EXPECT_FALSE(semaphore.release());
    EXPECT_FALSE(semaphore.tryWait());
    // Without a handle the wait must fail at once; blocking here would hang the test.
    EXPECT_FALSE(semaphore.wait());
    EXPECT_FALSE(semaphore.waitFor(1));
}

TEST_F(NamedSemaphoreTest, SharedByTwoProcesses)
{
    const std::string ping = uniqueName();
    const std::string pong = uniqueName();
    // Both are created before the fork, so the child opens existing semaphores and neither side
    // can miss a release.
    NamedSemaphore toChild(ping, 0, 9999);
    NamedSemaphore toParent(pong, 0, 9999);
    ASSERT_TRUE(toChild.isOpen());
    ASSERT_TRUE(toParent.isOpen());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Child: its own handles by name; answers each ping with a pong.
        int code = 0;
        {
            // The inner block closes these handles, because _exit runs no destructors. _exit also
            // keeps the child out of TearDown, which would unlink names the parent still uses.
            NamedSemaphore in(ping, 0, 9999);
            NamedSemaphore out(pong, 0, 9999);
            for (int i = 0; i < 3 && code == 0; ++i) {
                if (!in.waitFor(20000) || !out.release())
                    code = 1;
            }
        }
        ::_exit(code);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(toChild.release());
        ASSERT_TRUE(toParent.waitFor(20000)) << "round " << i;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Three pings got three pongs; a surplus one would show here.
    EXPECT_FALSE(toParent.tryWait());
}
