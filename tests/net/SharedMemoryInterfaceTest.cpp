// The shared-memory image block as another process on the machine sees it.
#include "net/SharedMemoryInterface.h"
#include "records/NamedSemaphore.h"
#include "platform/SharedMemory.h"
#include "support/PrivateSharedMemory.h"
#include "support/SharedImageNames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Runs body in a child and returns what it wrote to its pipe, with its
// exit code (-1 when a signal, a SIGBUS say, killed it).
template <typename Body>
std::pair<int, std::string> childSays(Body body)
{
    int fromChild = -1;
    const pid_t child = inChild(body, &fromChild);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fromChild, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fromChild);
    return {waitChild(child), text};
}

void tell(int fd, const std::string& text)
{
    (void)!::write(fd, text.data(), text.size());
}

// What opening the interface said, once the whole block was written.
std::string openAndFill(const std::string& mapping)
{
    SharedMemoryInterface shm(mapping);
    if (!shm.open())
        return shm.lastError();
    const auto pixels = pattern(SharedMemoryInterface::maxImageBytes);
    return shm.writeImage(1, 10, pixels.data(), pixels.size()) == Result::Written ? "written" : "not written";
}

off_t objectSize(const std::string& mapping)
{
    const int fd = ::shm_open(("/" + mapping).c_str(), O_RDONLY, 0);
    if (fd < 0)
        return -1;
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    return st.st_size;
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

// A block that cannot have its room fails its open with the call and the
// system's reason, and leaves no block of its making behind for the next
// user to fault on; it never faults on a later write. Here a file-size
// limit below the block (SIGXFSZ ignored, as the program has it).
TEST_F(SharedMemoryInterfaceTest, ABlockPastAFileSizeLimitFailsItsOpenWithTheReason)
{
    const std::string mapping = names.mappingName();
    const auto [code, said] = childSays([&](int toParent) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 1 << 20;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 10;
        tell(toParent, openAndFill(mapping));
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(said, "posix_fallocate: File too large");
    EXPECT_EQ(objectSize(mapping), -1);
    // Without the limit the same block opens and takes a whole image.
    EXPECT_EQ(openAndFill(mapping), "written");
}

// The same on a /dev/shm with less room than the block (a small machine, a
// container), for a new block and for one another program made smaller.
// Needs the privilege to mount a /dev/shm of its own; skipped without it.
TEST_F(SharedMemoryInterfaceTest, ABlockWithoutRoomOnDevShmFailsItsOpenWithTheReason)
{
    const auto [privileged, ignored] = childSays([](int) { return kxtest::mountPrivateSharedMemory("size=256k") ? 0 : 1; });
    if (privileged != 0)
        GTEST_SKIP() << "this test may not mount a /dev/shm of its own (needs CAP_SYS_ADMIN): not run";

    const std::string mapping = names.mappingName();
    const auto [code, said] = childSays([&](int toParent) {
        if (!kxtest::mountPrivateSharedMemory("size=256k"))
            return 10;
        tell(toParent, openAndFill(mapping) + "\n");
        // Made smaller by someone else: 4 KiB, sized only.
        const int fd = ::shm_open(("/" + mapping).c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::ftruncate(fd, 4096) != 0)
            return 11;
        ::close(fd);
        tell(toParent, openAndFill(mapping) + "\n" + std::to_string(objectSize(mapping)));
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(said, "posix_fallocate: No space left on device\n"
                    "posix_fallocate: No space left on device\n"
                    "4096");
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
