// The shared-memory image block as another process on the machine sees it.
#include "net/SharedMemoryInterface.h"
#include "records/NamedSemaphore.h"
#include "platform/SharedMemory.h"
#include "support/SharedImageNames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using Result = SharedMemoryInterface::WriteResult;

std::vector<std::uint8_t> pattern(std::size_t size)
{
    std::vector<std::uint8_t> pixels(size);
    for (std::size_t i = 0; i < size; ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    return pixels;
}

std::uint32_t readTick(const std::uint8_t* view)
{
    return view[1] | (view[2] << 8) | (view[3] << 16) | (static_cast<std::uint32_t>(view[4]) << 24);
}

// Runs body in a child process and returns its exit code (the child never
// returns into the test framework).
template <typename Body>
int inChild(Body body, int* pipeToParent = nullptr)
{
    int fds[2] = {-1, -1};
    if (pipeToParent != nullptr && ::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (pipeToParent != nullptr)
            ::close(fds[0]);
        ::_exit(body(fds[1]));
    }
    if (pipeToParent != nullptr) {
        ::close(fds[1]);
        *pipeToParent = fds[0];
        return pid;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int waitChild(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool waitSignal(int fd)
{
    char c = 0;
    const bool ok = ::read(fd, &c, 1) == 1;
    ::close(fd);
    return ok;
}

class SharedMemoryInterfaceTest : public ::testing::Test {
protected:
    kxtest::SharedImageNames names;
};

TEST_F(SharedMemoryInterfaceTest, SecondProcessReadsTickFormatAndPixels)
{
    SharedMemoryInterface shm(names.mappingName());
    ASSERT_TRUE(shm.open());
    const auto pixels = pattern(640 * 480);
    ASSERT_EQ(shm.writeImage(100, 10, pixels.data(), pixels.size()), Result::Written);

    const std::string mapping = names.mappingName();
    const std::string semaphoreName = names.semaphoreName();
    const int code = inChild([&](int) {
        platform::SharedMemory block;
        NamedSemaphore semaphore(semaphoreName, 1, 9999);
        if (!block.open(mapping, SharedMemoryInterface::blockSize) || !semaphore.wait())
            return 10;
        const std::uint8_t* view = block.data();
        int result = 0;
        if (view[0] != 1)
            result = 11;
        else if (view[1] != 100 || view[2] != 0 || view[3] != 0 || view[4] != 0)
            result = 12;
        else if (view[5] != 10)
            result = 13;
        else if (std::memcmp(view + 6, pixels.data(), pixels.size()) != 0)
            result = 14;
        else if (view[6 + pixels.size()] != 0)
            result = 15;
        semaphore.release();
        return result;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(SharedMemoryInterfaceTest, OpeningClearsTheBlockAndCreatesOwnerGroupOnlyObjects)
{
    SharedMemoryInterface first(names.mappingName());
    ASSERT_TRUE(first.open());
    platform::SharedMemory reader;
    ASSERT_TRUE(reader.open(names.mappingName(), SharedMemoryInterface::blockSize));
    EXPECT_EQ(reader.data()[0], 0);

    const auto pixels = pattern(1280 * 1024);
    ASSERT_EQ(first.writeImage(0xA1B2C3D4u, 30, pixels.data(), pixels.size()), Result::Written);
    EXPECT_EQ(reader.data()[0], 1);
    EXPECT_EQ(readTick(reader.data()), 0xA1B2C3D4u);

    SharedMemoryInterface second(names.mappingName());
    ASSERT_TRUE(second.open());
    const std::vector<std::uint8_t> zeros(SharedMemoryInterface::blockSize, 0);
    EXPECT_EQ(std::memcmp(reader.data(), zeros.data(), zeros.size()), 0);

    namespace fs = std::filesystem;
    const fs::path shmDir = "/dev/shm";
    if (fs::exists(shmDir / names.mappingName())) {
        const auto wanted = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write;
        EXPECT_EQ(fs::status(shmDir / names.mappingName()).permissions() & fs::perms::all, wanted);
        EXPECT_EQ(fs::status(shmDir / ("sem." + names.semaphoreName())).permissions() & fs::perms::all, wanted);
    }
}

TEST_F(SharedMemoryInterfaceTest, WriterWaitsForAHolderToRelease)
{
    SharedMemoryInterface shm(names.mappingName(), 30000);
    ASSERT_TRUE(shm.open());
    const std::string mapping = names.mappingName();
    const std::string semaphoreName = names.semaphoreName();
    int fromChild = -1;
    const pid_t child = inChild(
        [&](int toParent) {
            platform::SharedMemory block;
            NamedSemaphore semaphore(semaphoreName, 1, 9999);
            if (!block.open(mapping, SharedMemoryInterface::blockSize) || !semaphore.wait())
                return 10;
            (void)!::write(toParent, "h", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Marks the block while holding it; the writer must come after this.
            block.data()[1] = 0x55;
            semaphore.release();
            return 0;
        },
        &fromChild);
    ASSERT_TRUE(waitSignal(fromChild));

    const auto pixels = pattern(640 * 480);
    EXPECT_EQ(shm.writeImage(7, 10, pixels.data(), pixels.size()), Result::Written);
    EXPECT_EQ(waitChild(child), 0);
    platform::SharedMemory reader;
    ASSERT_TRUE(reader.open(names.mappingName(), SharedMemoryInterface::blockSize));
    EXPECT_EQ(readTick(reader.data()), 7u);
}

TEST_F(SharedMemoryInterfaceTest, DeadHolderCostsOneBoundedWaitThenImagesAreDropped)
{
    SharedMemoryInterface shm(names.mappingName());
    ASSERT_TRUE(shm.open());
    const std::string semaphoreName = names.semaphoreName();
    EXPECT_EQ(inChild([&](int) {
                  NamedSemaphore semaphore(semaphoreName, 1, 9999);
                  return semaphore.wait() ? 0 : 10;  // ends still holding it
              }),
              0);

    const auto pixels = pattern(640 * 480);
    EXPECT_EQ(shm.writeImage(1, 10, pixels.data(), pixels.size()), Result::Busy);
    EXPECT_EQ(shm.writeImage(2, 10, pixels.data(), pixels.size()), Result::Busy);
    EXPECT_EQ(shm.busyDropsInRow(), 2u);

    // Once the semaphore is free again writing resumes.
    NamedSemaphore rescue(semaphoreName, 1, 9999);
    ASSERT_TRUE(rescue.release());
    EXPECT_EQ(shm.writeImage(3, 10, pixels.data(), pixels.size()), Result::Written);
    EXPECT_EQ(shm.busyDropsInRow(), 0u);
}

TEST_F(SharedMemoryInterfaceTest, RefusesWhatDoesNotFitOrIsNotThere)
{
    SharedMemoryInterface closed(names.mappingName());
    const std::uint8_t one = 1;
    EXPECT_EQ(closed.writeImage(1, 10, &one, 1), Result::NotOpen);

    SharedMemoryInterface shm(names.mappingName());
    ASSERT_TRUE(shm.open());
    EXPECT_EQ(shm.writeImage(1, 10, nullptr, 0), Result::Empty);
    auto pixels = pattern(SharedMemoryInterface::maxImageBytes + 1);
    EXPECT_EQ(shm.writeImage(1, 10, pixels.data(), pixels.size()), Result::TooLarge);
    pixels.pop_back();
    EXPECT_EQ(shm.writeImage(1, 51, pixels.data(), pixels.size()), Result::Written);

    platform::SharedMemory reader;
    ASSERT_TRUE(reader.open(names.mappingName(), SharedMemoryInterface::blockSize));
    EXPECT_EQ(reader.data()[SharedMemoryInterface::blockSize - 1], pixels.back());
}

} // namespace
