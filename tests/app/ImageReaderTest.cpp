// kxHub tracking a live `kxsim kavelo` in mode 2, its camera images going to
// the shared-memory block, while another process reads the block: one that
// holds the block's semaphore for 90 ms at a time, as a viewer that draws the
// image before it lets go, and one killed while it holds it. A reader costs
// images, never an IMU sample: the Meta ticks run on without a gap and the
// fusion core stays in state 3; the dead holder is said, and images come
// again once its semaphore is posted.
#include "app/KxsimKavelo.h"
#include "app/StreamStart.h"
#include "net/SharedMemoryInterface.h"
#include "platform/SharedMemory.h"
#include "records/NamedSemaphore.h"
#include "support/ForkedChild.h"
#include "support/PacketDecoder.h"
#include "support/Sanitized.h"
#include "support/TcpCommandClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string busyLine = "[S1] Shared memory busy - image dropped";

// A reader process of the block that takes the semaphore, says so, and holds
// it for holdFor or until it is killed. The parent has threads: the body
// calls nothing that takes a lock of theirs.
kxtest::ForkedChild holder(NamedSemaphore& semaphore, std::optional<std::chrono::milliseconds> holdFor)
{
    return kxtest::ForkedChild([&semaphore, holdFor](int toParent, int) {
        if (!semaphore.wait())
            return 10;
        if (!kxtest::ForkedChild::say(toParent))
            return 11;
        if (!holdFor) {
            for (;;)
                ::pause();
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*holdFor).count();
        timespec hold{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        while (::nanosleep(&hold, &hold) != 0) {
        }
        return semaphore.release() ? 0 : 12;
    });
}

class ImageReader : public kxtest::KxsimKavelo {
protected:
    ImageReader() : KxsimKavelo("kx-image-reader") {}

    void SetUp() override
    {
        KxsimKavelo::SetUp();
        if (HasFatalFailure())
            return;
        settings["General.Master.logData"] = "0";
        settings["Communication.Master.imgTx"] = "1";
        settings["VINS.Master.outImgType"] = "0";
        settings["Communication.Master.udpCore"] = "\"" + core.address() + "\"";
        writeSettings();
    }

    // The tick of the camera image in the block, read as a reader does:
    // under the semaphore, let go at once.
    std::optional<std::uint32_t> imageTick()
    {
        if (!semaphore.waitFor(1000))
            return std::nullopt;
        const std::uint8_t* head = block.data();
        std::optional<std::uint32_t> tick;
        if (head[0] == 1 && head[5] == 10)
            tick = head[1] | (head[2] << 8) | (head[3] << 16) | (static_cast<std::uint32_t>(head[4]) << 24);
        semaphore.release();
        return tick;
    }

    // A camera image newer than `than` reaches the block within the bound;
    // its tick.
    std::optional<std::uint32_t> newerImage(std::optional<std::uint32_t> than)
    {
        const auto deadline = Clock::now() + 20s * kxtest::slowdown;
        while (Clock::now() < deadline) {
            const auto tick = imageTick();
            if (tick && (!than || *tick > *than))
                return tick;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // Every line the program said before this call has reached the test:
    // the line it says on a command-port read of an address it does not
    // serve comes after them.
    bool consoleCaughtUp(kxtest::RunningProcess& hub, std::uint32_t address)
    {
        kxtest::TcpCommandClient tcp(tcpPort);
        return tcp.readConfig(address).size() == 3 &&
               hub.waitForLine("[S1] [TCP] Ignored config address " + std::to_string(address) + " for read",
                               20s * kxtest::slowdown);
    }

    kxtest::UdpReceiver core;
    NamedSemaphore semaphore{SharedMemoryInterface::semaphoreName(SharedMemoryInterface::defaultMappingName), 1,
                             9999};
    platform::SharedMemory block;
};

TEST_F(ImageReader, HoldingTheBlockCostsImagesNeverSamples)
{
    ASSERT_TRUE(semaphore.isOpen()) << semaphore.lastError();
    kxtest::RunningProcess hub(kxtest::programPath(), {}, work.path(), hubOptions());
    ASSERT_TRUE(kxtest::awaitStreaming(hub, 0, 60s * kxtest::slowdown, [&] { return replug(); })) << hub.output();
    ASSERT_TRUE(block.open(SharedMemoryInterface::defaultMappingName, SharedMemoryInterface::blockSize))
        << block.lastError();

    // The fusion core tracks the scene's fiducials (a ThreadSanitizer build's
    // image processing cannot keep the camera's pace: there it only runs),
    // and camera images reach the block.
    bool tracking = false;
    for (const auto deadline = Clock::now() + 120s * kxtest::slowdown; !tracking && Clock::now() < deadline;) {
        const auto packet = core.next(1s);
        tracking = packet && (kxtest::slowThreads || kxtest::decodeCore(kxtest::ByteReader(packet->bytes)).trackingState == 3);
    }
    ASSERT_TRUE(tracking) << hub.output();
    std::optional<std::uint32_t> lastImage = newerImage(std::nullopt);
    ASSERT_TRUE(lastImage) << hub.output();
    ASSERT_TRUE(meta.drain(30s * kxtest::slowdown));
    ASSERT_TRUE(core.drain(30s * kxtest::slowdown));

    // Readers that hold the semaphore 90 ms, one after the other; images come
    // between them.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("hold " + std::to_string(i));
        auto reader = holder(semaphore, 90ms);
        ASSERT_TRUE(reader.heard());
        EXPECT_EQ(reader.exitCode(), 0);
        lastImage = newerImage(lastImage);
        ASSERT_TRUE(lastImage) << hub.output();
    }

    // A reader killed while it holds the semaphore: the drop is said, and
    // the images come again once the semaphore is posted, as the README
    // tells a user to do.
    {
        ASSERT_TRUE(consoleCaughtUp(hub, 1000)) << hub.output();
        const std::size_t saidBefore = hub.countLines(busyLine);
        auto reader = holder(semaphore, std::nullopt);
        ASSERT_TRUE(reader.heard());
        std::this_thread::sleep_for(300ms);
        reader.kill();
        EXPECT_EQ(reader.exitCode(), -1);
        EXPECT_TRUE(hub.waitForLine(busyLine, 20s * kxtest::slowdown, saidBefore + 1)) << hub.output();
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(semaphore.release());
        lastImage = newerImage(lastImage);
        EXPECT_TRUE(lastImage) << hub.output();
    }

    // Every sample of the stretch was sent, and the core tracked throughout.
    const auto metas = meta.drain(30s * kxtest::slowdown);
    const auto cores = core.drain(30s * kxtest::slowdown);
    ASSERT_TRUE(metas && cores);
    ASSERT_GT(metas->size(), 200u);
    std::uint32_t previous = 0;
    std::size_t lost = 0;
    for (std::size_t i = 0; i < metas->size(); ++i) {
        const std::uint32_t tick = kxtest::decodeMeta(kxtest::ByteReader((*metas)[i].bytes)).tick;
        if (i > 0) {
            ASSERT_GT(tick, previous);
            lost += tick - previous - 1;
        }
        previous = tick;
    }
    EXPECT_EQ(lost, 0u) << hub.output();
    ASSERT_GT(cores->size(), 200u);
    std::size_t untracked = 0;
    for (const auto& d : *cores)
        untracked += kxtest::decodeCore(kxtest::ByteReader(d.bytes)).trackingState != 3;
    if (!kxtest::slowThreads) {
        EXPECT_EQ(untracked, 0u) << hub.output();
    }

    hub.signal(SIGINT);
    const kxtest::ProcessResult r = hub.wait(30s * kxtest::slowdown);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

} // namespace
