// The shared-memory image block as another process on the machine sees it,
// and what a reader that holds the block's semaphore costs the thread that
// hands the images over.
#include "net/SharedMemoryInterface.h"
#include "records/NamedSemaphore.h"
#include "platform/SharedMemory.h"
#include "support/ForkedChild.h"
#include "support/PrivateSharedMemory.h"
#include "support/Sanitized.h"
#include "support/SharedImageNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <csignal>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using HandOver = SharedMemoryInterface::HandOver;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed = 0)
{
    std::vector<std::uint8_t> pixels(size);
    for (std::size_t i = 0; i < size; ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8) + seed);
    return pixels;
}

// A camera frame whose pixels follow its tick.
ImageData frame(std::uint32_t tick, std::size_t size = 640 * 480, std::uint8_t formatCode = 10)
{
    ImageData image;
    image.tick = tick;
    image.formatCode = formatCode;
    image.pixels = pattern(size, tick);
    return image;
}

std::uint32_t readTick(const std::uint8_t* view)
{
    return view[1] | (view[2] << 8) | (view[3] << 16) | (static_cast<std::uint32_t>(view[4]) << 24);
}

// The block as a reader process sees it: read under the semaphore.
class BlockReader {
public:
    explicit BlockReader(const std::string& mapping)
        : semaphore(SharedMemoryInterface::semaphoreName(mapping), 1, 9999)
    {
        block.open(mapping, SharedMemoryInterface::blockSize);
    }

    // True once the block holds the image of the expected one's tick, when
    // that image is whole: the expected format code and pixels.
    bool shows(const ImageData& expected, std::chrono::milliseconds bound = 10s)
    {
        const auto deadline = Clock::now() + bound * kxtest::slowdown;
        do {
            if (block.isOpen() && semaphore.waitFor(100)) {
                const std::uint8_t* view = block.data();
                const bool written = view[0] == 1 && readTick(view) == expected.tick;
                const bool whole = written && view[5] == expected.formatCode &&
                                   std::memcmp(view + SharedMemoryInterface::headSize, expected.pixels.data(),
                                               expected.pixels.size()) == 0;
                semaphore.release();
                if (written)
                    return whole;
            }
            std::this_thread::sleep_for(1ms);
        } while (Clock::now() < deadline);
        return false;
    }

    platform::SharedMemory block;
    NamedSemaphore semaphore;
};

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

bool hear(int fd)
{
    char c = 0;
    return ::read(fd, &c, 1) == 1;
}

// A reader process, forked before the interface under test starts its writer
// thread.
using Child = kxtest::ForkedChild;

// A process that takes the block's semaphore and ends still holding it.
// Forked while the writer runs, it only waits on the semaphore the caller
// opened.
void dieHoldingTheSemaphore(NamedSemaphore& semaphore)
{
    ASSERT_EQ(inChild([&](int) { return semaphore.wait() ? 0 : 10; }), 0);
}

// What opening the interface said, once the whole block was written.
std::string openAndFill(const std::string& mapping)
{
    SharedMemoryInterface shm(mapping);
    if (!shm.open())
        return shm.lastError();
    if (shm.handOver(frame(1, SharedMemoryInterface::maxImageBytes)).outcome != HandOver::Queued)
        return "not handed over";
    return BlockReader(mapping).shows(frame(1, SharedMemoryInterface::maxImageBytes)) ? "written" : "not written";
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
    const std::string mapping = names.mappingName();
    const std::string semaphoreName = names.semaphoreName();
    Child reader([&](int, int fromParent) {
        if (!hear(fromParent))
            return 9;
        platform::SharedMemory block;
        NamedSemaphore semaphore(semaphoreName, 1, 9999);
        if (!block.open(mapping, SharedMemoryInterface::blockSize) || !semaphore.wait())
            return 10;
        const std::uint8_t* view = block.data();
        const auto pixels = frame(100).pixels;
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
    SharedMemoryInterface shm(names.mappingName());
    ASSERT_TRUE(shm.open());
    EXPECT_EQ(shm.handOver(frame(100)).outcome, HandOver::Queued);
    ASSERT_TRUE(BlockReader(names.mappingName()).shows(frame(100)));
    reader.tell();
    EXPECT_EQ(reader.exitCode(), 0);
}

TEST_F(SharedMemoryInterfaceTest, OpeningClearsTheBlockAndCreatesOwnerGroupOnlyObjects)
{
    SharedMemoryInterface first(names.mappingName());
    ASSERT_TRUE(first.open());
    platform::SharedMemory reader;
    ASSERT_TRUE(reader.open(names.mappingName(), SharedMemoryInterface::blockSize));
    EXPECT_EQ(reader.data()[0], 0);

    ASSERT_EQ(first.handOver(frame(0xA1B2C3D4u, 1280 * 1024, 30)).outcome, HandOver::Queued);
    ASSERT_TRUE(BlockReader(names.mappingName()).shows(frame(0xA1B2C3D4u, 1280 * 1024, 30)));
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

// A reader that holds the semaphore, however long: each hand-over returns at
// once, and only the newest image waits for the block, each newer one
// dropping the one before (a run of drops, counted from 1). Once the reader
// lets go, the newest is written, head and pixels together, after the
// reader's last touch of the block.
TEST_F(SharedMemoryInterfaceTest, AHeldBlockTakesTheNewestImageOnceLetGo)
{
    const std::string mapping = names.mappingName();
    const std::string semaphoreName = names.semaphoreName();
    Child holder([&](int toParent, int fromParent) {
        platform::SharedMemory block;
        NamedSemaphore semaphore(semaphoreName, 1, 9999);
        if (!hear(fromParent) || !block.open(mapping, SharedMemoryInterface::blockSize) || !semaphore.wait())
            return 10;
        tell(toParent, "h");
        // Held until the parent has handed its images over.
        if (!hear(fromParent))
            return 11;
        block.data()[1] = 0x55;
        semaphore.release();
        return 0;
    });
    SharedMemoryInterface shm(names.mappingName());
    ASSERT_TRUE(shm.open());
    holder.tell();
    ASSERT_TRUE(holder.heard());

    std::vector<ImageData> images;
    for (std::uint32_t tick = 7; tick <= 10; ++tick)
        images.push_back(frame(tick));
    std::vector<SharedMemoryInterface::HandOverResult> results;
    for (ImageData& image : images) {
        results.push_back(shm.handOver(std::move(image)));
        std::this_thread::sleep_for(20ms);  // the writer would have had time to write it
    }
    holder.tell();
    EXPECT_EQ(holder.exitCode(), 0);

    EXPECT_EQ(results[0].outcome, HandOver::Queued);
    for (std::uint32_t i = 1; i < results.size(); ++i) {
        EXPECT_EQ(results[i].outcome, HandOver::QueuedOlderDropped) << i;
        EXPECT_EQ(results[i].busyDropsInRow, i) << i;
    }
    BlockReader reader(names.mappingName());
    EXPECT_TRUE(reader.shows(frame(10)));

    // Written again: the next drop starts a new run.
    EXPECT_EQ(shm.handOver(frame(11)).outcome, HandOver::Queued);
    EXPECT_TRUE(reader.shows(frame(11)));
}

// A reader that died holding the semaphore, which holds it longer than any
// wait: the thread that hands the images over is never held up by it (each
// hand-over returns well within what an IMU queue holds); every image is
// dropped for a newer one until the semaphore is posted, as a user does for
// a dead reader; then the newest is written. Closing ends the writer's wait
// on such a holder at once.
TEST_F(SharedMemoryInterfaceTest, ADeadHolderCostsImagesNeverTheHandingThread)
{
    SharedMemoryInterface shm(names.mappingName());
    ASSERT_TRUE(shm.open());
    NamedSemaphore semaphore(names.semaphoreName(), 1, 9999);
    dieHoldingTheSemaphore(semaphore);

    std::chrono::nanoseconds longest{0};
    for (std::uint32_t tick = 1; tick <= 20; ++tick) {
        ImageData image = frame(tick);
        const auto before = Clock::now();
        const auto result = shm.handOver(std::move(image));
        longest = std::max(longest, Clock::now() - before);
        EXPECT_EQ(result.outcome, tick == 1 ? HandOver::Queued : HandOver::QueuedOlderDropped) << tick;
        EXPECT_EQ(result.busyDropsInRow, tick - 1) << tick;
        std::this_thread::sleep_for(5ms);
    }
    // 10 samples at 1 kHz; the writer's own wait slices are shorter, so a
    // hand-over that waited on the semaphore at all would exceed it.
    EXPECT_LT(longest, 10ms * kxtest::slowdown);

    ASSERT_TRUE(semaphore.release());
    BlockReader reader(names.mappingName());
    EXPECT_TRUE(reader.shows(frame(20)));

    dieHoldingTheSemaphore(semaphore);
    EXPECT_EQ(shm.handOver(frame(21)).outcome, HandOver::Queued);
    const auto closing = Clock::now();
    shm.close();
    EXPECT_LT(Clock::now() - closing, 1s * kxtest::slowdown);
    EXPECT_FALSE(shm.isOpen());
    ASSERT_TRUE(semaphore.release());
}

// A reader that takes the block every few milliseconds and copies it, holding
// the semaphore about a millisecond each time, loses no image at a camera's
// frame rate, and every image it copies is whole: its head belongs to its
// pixels.
TEST_F(SharedMemoryInterfaceTest, AReaderThatCopiesAndLetsGoLosesNoImage)
{
    const std::string mapping = names.mappingName();
    const std::string semaphoreName = names.semaphoreName();
    constexpr std::uint32_t images = 40;
    // Exit codes: 0 every image seen whole, 12 one seen cut, 13 not all seen.
    Child reader([&](int toParent, int fromParent) {
        platform::SharedMemory block;
        NamedSemaphore semaphore(semaphoreName, 1, 9999);
        if (!hear(fromParent) || !block.open(mapping, SharedMemoryInterface::blockSize))
            return 10;
        std::vector<std::uint8_t> copy(SharedMemoryInterface::headSize + 640 * 480);
        tell(toParent, "r");
        std::uint32_t last = 0;
        int broken = 0;
        for (const auto deadline = Clock::now() + 60s * kxtest::slowdown; last < images && Clock::now() < deadline;) {
            if (!semaphore.wait())
                return 11;
            std::memcpy(copy.data(), block.data(), copy.size());
            std::this_thread::sleep_for(1ms);
            semaphore.release();
            const std::uint32_t tick = readTick(copy.data());
            if (copy[0] == 1 && tick != last) {
                const auto pixels = frame(tick).pixels;
                broken += std::memcmp(copy.data() + SharedMemoryInterface::headSize, pixels.data(), pixels.size()) != 0;
                last = tick;
            }
            std::this_thread::sleep_for(4ms);
        }
        return broken != 0 ? 12 : last < images ? 13 : 0;
    });
    SharedMemoryInterface shm(names.mappingName());
    ASSERT_TRUE(shm.open());
    reader.tell();
    ASSERT_TRUE(reader.heard());

    std::uint32_t dropped = 0;
    auto next = Clock::now();
    for (std::uint32_t tick = 1; tick <= images; ++tick) {
        next += 50ms;  // 20 frames a second
        std::this_thread::sleep_until(next);
        dropped += shm.handOver(frame(tick)).outcome != HandOver::Queued;
    }
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(reader.exitCode(), 0);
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
    EXPECT_EQ(closed.handOver(frame(1, 1)).outcome, HandOver::NotOpen);

    SharedMemoryInterface shm(names.mappingName());
    ASSERT_TRUE(shm.open());
    EXPECT_EQ(shm.handOver(ImageData{}).outcome, HandOver::Empty);
    EXPECT_EQ(shm.handOver(frame(1, SharedMemoryInterface::maxImageBytes + 1)).outcome, HandOver::TooLarge);
    EXPECT_EQ(shm.handOver(frame(2, SharedMemoryInterface::maxImageBytes)).outcome, HandOver::Queued);
    EXPECT_TRUE(BlockReader(names.mappingName()).shows(frame(2, SharedMemoryInterface::maxImageBytes)));
}

} // namespace
