// VideoDevice and its capture pipeline on the camera stand-in, reached
// through the process-wide camera factory as the tracker reaches the camera.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "devices/VideoDevice.h"
#include "devices/VideoGraph.h"
#include "support/Sanitized.h"
#include "support/SimCamera.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using kxtools::SimExtensionCall;

// Matches the path component of the camera that the fixture installs. The failure cases use 9-8
// for a key without a camera.
constexpr const char* key = "9-9";

// Polls about every millisecond. The condition is tested before the deadline, so one that already
// holds succeeds without a sleep. It may have side effects: the reopening tests pass open itself,
// which is then retried until it succeeds.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s * kxtest::slowdown)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Records each frame's byte count, its first four bytes and the buffer it
// came in; can hold a frame inside the callback until released.
struct FrameRecorder {
    // Runs with the mutex held, except while it waits in changed.wait, which lets go of it. A test
    // can therefore look at the recorder while a frame is being held.
    static void onFrame(void* user, const std::uint8_t* bytes, std::size_t count)
    {
        auto& self = *static_cast<FrameRecorder*>(user);
        std::unique_lock<std::mutex> lock(self.mutex);
        self.counts.push_back(count);
        // Puts the four bytes together low byte first, so 4, 3, 2, 1 gives 0x01020304. The top
        // byte is widened before its shift to keep it out of the sign bit of an int.
        self.ticks.push_back(static_cast<std::uint32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16)) |
                             (static_cast<std::uint32_t>(bytes[3]) << 24));
        // 2048 bytes reach into the second row of a 1280-byte-wide image, where the frame test
        // looks for the exposure. The minimum keeps the copy inside a shorter frame.
        self.lastFrame.assign(bytes, bytes + std::min<std::size_t>(count, 2048));
        self.buffers.push_back(bytes);
        self.inside = true;
        self.changed.notify_all();
        // Returns at once unless holdFrames is set. The condition is tested again on each wake-up,
        // so a stray one does not let the frame go.
        self.changed.wait(lock, [&] { return !self.holdFrames; });
        self.inside = false;
    }

    // Takes the mutex because a callback may be adding to the vectors at the same time.
    std::size_t frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return counts.size();
    }

    // Clears the flag under the mutex, so the change cannot slip in between the callback's test
    // and its wait. Later frames pass as well, since the flag stays clear.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        holdFrames = false;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> counts;
    std::vector<std::uint32_t> ticks;
    std::vector<const std::uint8_t*> buffers;
    Bytes lastFrame;
    bool holdFrames = false;
    bool inside = false;
};

class VideoDeviceTest : public ::testing::Test {
protected:
    // Keeps the camera away only briefly after a reset, so that tests which reopen it do not wait
    // long.
    VideoDeviceTest() { camera.sim.setResetAbsence(50ms); }

    // Empties the log after opening, so that calls[0] in a test is the first request made by the
    // test and not one made by open.
    void openCamera()
    {
        ASSERT_TRUE(device.open(key, &FrameRecorder::onFrame, &recorder)) << device.lastError();
        camera.sim.clearExtensionLog();
    }

    // Reopens after a reset once the camera is back on the bus.
    bool reopenAfterReset()
    {
        // An open device refuses a second open, so it has to be closed before the retries can
        // succeed.
        device.close();
        return waitUntil([&] { return device.open(key, &FrameRecorder::onFrame, &recorder); });
    }

    std::vector<SimExtensionCall> log() { return camera.sim.extensionLog(); }

    // The order matters for the end of a test: members go in reverse, so the device goes first,
    // while the recorder its callback writes to and the camera still exist.
    kxtest::InstalledSimCamera camera;
    FrameRecorder recorder;
    VideoDevice device;
};

// A request that the camera refused does not match, whatever its control.
bool isCall(const SimExtensionCall& c, bool set, std::uint8_t control)
{
    return c.set == set && c.control == control && c.succeeded;
}

// A command is a set of control 2 that carries exactly one byte.
bool isCommand(const SimExtensionCall& c, std::uint8_t command)
{
    return isCall(c, true, 2) && c.data == Bytes{command};
}

// The same size and seed give the same bytes on every run, as the output of mt19937 is fixed by
// the standard. Each test takes its own seed, so data left by another pattern would not compare
// equal.
Bytes pattern(std::size_t n, unsigned seed)
{
    Bytes b(n);
    std::mt19937 random(seed);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(random());
    return b;
}

TEST_F(VideoDeviceTest, WriteOf70BytesSendsThreeBlocksEachFollowedByAStatusRead)
{
    openCamera();
    const Bytes data = pattern(70, 1);
    ASSERT_TRUE(device.writeMemory(data.data(), data.size(), MemoryArea::firmware)) << device.lastError();

    const auto calls = log();
    // 70 bytes split into 32 + 32 + 6. Two commands and three pairs of data and status make 8
    // requests.
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_TRUE(isCommand(calls[0], 4));
    EXPECT_TRUE(isCommand(calls[1], 6));
    for (int block = 0; block < 3; ++block) {
        // Block 0 is at calls[2] with its status at calls[3], and block 2 is at calls[6] and
        // calls[7].
        const auto& window = calls[2 + 2 * block];
        ASSERT_TRUE(isCall(window, true, 5));
        ASSERT_EQ(window.data.size(), 32u);
        // The last block carries 70 - 64 = 6 bytes. It is still sent at the full 32, with the
        // other 26 zero.
        const std::size_t n = block < 2 ? 32 : 6;
        EXPECT_TRUE(std::equal(window.data.begin(), window.data.begin() + n, data.begin() + 32 * block));
        EXPECT_TRUE(std::all_of(window.data.begin() + n, window.data.end(), [](auto b) { return b == 0; }));
        EXPECT_TRUE(isCall(calls[3 + 2 * block], false, 1));
    }
    const Bytes stored = camera.sim.firmware();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin()));
}

TEST_F(VideoDeviceTest, EveryReadStartsAgainAtTheBeginningOfTheArea)
{
    openCamera();
    // The tracker's file read: the 4-byte header, then header and file.
    std::uint8_t header[4] = {};
    // A first read of only the header tells how long the file is, since the length is not known
    // beforehand.
    ASSERT_TRUE(device.readMemory(header, 4, MemoryArea::nvram));
    EXPECT_EQ(header[0], 0xCD);
    EXPECT_EQ(header[1], 0xAB);
    const std::size_t n = header[2] | (header[3] << 8);
    const Bytes file = kxtest::InstalledSimCamera::sensorCalBytes();
    ASSERT_EQ(n, file.size());
    // The second read has to ask for n + 4 bytes, because it gets the header again before the
    // file.
    Bytes whole(n + 4);
    ASSERT_TRUE(device.readMemory(whole.data(), whole.size(), MemoryArea::nvram));
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 4, header));
    EXPECT_EQ(Bytes(whole.begin() + 4, whole.end()), file);

    const auto calls = log();
    // Four bytes fit in one block, so the first read takes four requests: two commands, the data
    // and the status. The second read then begins at calls[4] with the same two commands, which is
    // what sends it back to the start.
    ASSERT_GE(calls.size(), 6u);
    EXPECT_TRUE(isCommand(calls[0], 3));
    EXPECT_TRUE(isCommand(calls[1], 6));
    EXPECT_TRUE(isCall(calls[2], false, 5));
    EXPECT_TRUE(isCall(calls[3], false, 1));
    EXPECT_TRUE(isCommand(calls[4], 3));
    EXPECT_TRUE(isCommand(calls[5], 6));
}

TEST_F(VideoDeviceTest, NvramAndWholeFirmwareAreaRoundTrip)
{
    openCamera();
    // The NVRAM is written first and compared once more after the firmware write, which shows that
    // the two areas do not overlap.
    const Bytes nvram = pattern(kxtools::SimCameraBackend::nvramSize, 2);
    ASSERT_TRUE(device.writeMemory(nvram.data(), nvram.size(), MemoryArea::nvram)) << device.lastError();
    Bytes back(nvram.size());
    ASSERT_TRUE(device.readMemory(back.data(), back.size(), MemoryArea::nvram)) << device.lastError();
    EXPECT_EQ(back, nvram);

    const Bytes image = pattern(kxtools::SimCameraBackend::firmwareSize, 3);
    ASSERT_TRUE(device.writeMemory(image.data(), image.size(), MemoryArea::firmware)) << device.lastError();
    // Zeroes the buffer so that the comparison can only pass on bytes the read has delivered.
    back.assign(image.size(), 0);
    ASSERT_TRUE(device.readMemory(back.data(), back.size(), MemoryArea::firmware)) << device.lastError();
    EXPECT_EQ(back, image);
    EXPECT_EQ(camera.sim.firmware(), image);
    EXPECT_EQ(camera.sim.nvram(), nvram);

    // A camera that corrupts one byte on the way back.
    camera.sim.setReadBackFlip(std::make_pair(1u, std::size_t{1000}));
    ASSERT_TRUE(device.readMemory(back.data(), back.size(), MemoryArea::firmware));
    // The flipped byte comes back with all its bits inverted. The cast is needed because ~ works
    // on an int and would give a negative number.
    EXPECT_EQ(back[1000], static_cast<std::uint8_t>(~image[1000]));
    // With the one byte put right, a single comparison shows that no other byte was changed.
    back[1000] = image[1000];
    EXPECT_EQ(back, image);
}

TEST_F(VideoDeviceTest, FailedStatusEndsTheTransferWithItsReason)
{
    openCamera();
    const Bytes data = pattern(70, 4);
    // The status after the second of three blocks reports a failure, so the last 6 bytes must not
    // be sent. The count below finds two requests on control 5 instead of three.
    camera.sim.setStatusFaultAfterBlock(2);
    EXPECT_FALSE(device.writeMemory(data.data(), data.size(), MemoryArea::nvram));
    EXPECT_EQ(device.lastError(), "Operation failed");
    const auto calls = log();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.control == 5; }), 2);

    // A status that cannot be read replaces the earlier reason.
    camera.sim.setStatusFaultAfterBlock(std::nullopt);
    // The status is read from control 1, the same control that carries the device information, so
    // failing that request makes the status unreadable.
    camera.sim.setFailDeviceInfoGet(true);
    Bytes back(70);
    EXPECT_FALSE(device.readMemory(back.data(), back.size(), MemoryArea::nvram));
    EXPECT_EQ(device.lastError(), "Failed to get UVC extension control");
    EXPECT_FALSE(device.checkStatus());
    EXPECT_EQ(device.lastError(), "Failed to get UVC extension control");
}

TEST_F(VideoDeviceTest, ControlBlockWritesTouchOnlyTheirBytes)
{
    openCamera();
    // Starts from the block the camera holds now. Each comparison covers all 32 bytes, so a setter
    // that disturbs a byte it does not own is noticed.
    auto expected = camera.sim.control(7);
    // Searches from the end, because the log grows through the whole test and also holds the reads
    // of the same control.
    const auto lastControlBlockWrite = [&] {
        const auto calls = log();
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (isCall(*it, true, 7))
                return it->data;
        }
        return Bytes{};
    };
    const auto asBytes = [](const std::array<std::uint8_t, 32>& a) { return Bytes(a.begin(), a.end()); };

    // The time goes into bytes 3 and 4 in units of 100 µs: 33333 / 100 = 333, or 0x014D, stored as
    // 0x4D and 0x01. The last argument is also stored low byte first, in bytes 6 and 7.
    ASSERT_TRUE(device.setAutoExposure(true, 150, 33333, 0x1234)) << device.lastError();
    expected[1] = 1;
    expected[2] = 0;
    expected[3] = 333 & 0xFF;
    expected[4] = 333 >> 8;
    expected[6] = 0x34;
    expected[7] = 0x12;
    EXPECT_EQ(lastControlBlockWrite(), asBytes(expected));
    EXPECT_TRUE(camera.sim.autoExposureOn());
    const auto calls = log();
    // One read and one write: the setter fetches the block, changes its own bytes and sends the
    // whole block back.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(isCall(calls[0], false, 7));

    // 7,000,000 µs is 70,000 hundreds: more than 16 bits hold.
    ASSERT_TRUE(device.setAutoExposure(false, 150, 7000000, 0x1234));
    // The value is held at 65535 and does not wrap, which would have left 70,000 - 65,536 = 4,464.
    // Byte 1 stays 1 although auto exposure is now off, so the switch itself is checked through
    // autoExposureOn.
    expected[3] = 0xFF;
    expected[4] = 0xFF;
    EXPECT_EQ(lastControlBlockWrite(), asBytes(expected));
    EXPECT_FALSE(camera.sim.autoExposureOn());

    // 0x1FF is more than the single byte 5 can hold and is expected there as 0xFF.
    ASSERT_TRUE(device.setUartLatency(0x1FF));
    expected[5] = 0xFF;
    EXPECT_EQ(lastControlBlockWrite(), asBytes(expected));
    ASSERT_TRUE(device.setIlluminator(true));
    expected[8] = 1;
    EXPECT_EQ(lastControlBlockWrite(), asBytes(expected));
    ASSERT_TRUE(device.setIlluminator(false));
    expected[8] = 0;
    EXPECT_EQ(lastControlBlockWrite(), asBytes(expected));

    // The manual exposure does not go through the control block. It is sent as four bytes of its
    // own, low byte first, in microseconds.
    ASSERT_TRUE(device.setExposure(0x01020304));
    EXPECT_EQ(log().back().data, (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(camera.sim.manualExposureUs(), 0x01020304u);
}

TEST_F(VideoDeviceTest, ImageFormatTakesEffectAfterResetAndReopen)
{
    openCamera();
    // The index goes into byte 0 and the second value into byte 2, with the remaining bytes zero.
    ASSERT_TRUE(device.setFormatIndex(2, 0x5A));
    Bytes written(32, 0);
    written[0] = 2;
    written[2] = 0x5A;
    EXPECT_EQ(log().back().data, written);
    std::uint8_t index = 0;
    std::uint8_t second = 0;
    // The stored index can be read back at once, without a reset. The image format is only asked
    // for after the reset and the reopening below.
    ASSERT_TRUE(device.getFormatIndex(index, second));
    EXPECT_EQ(index, 2);
    EXPECT_EQ(second, 0x5A);

    struct Expected {
        std::uint8_t index;
        std::uint32_t type, height, width;
    };
    for (const Expected e : {Expected{0, 2, 480, 640}, Expected{1, 1, 960, 1280}, Expected{2, 1, 480, 640}}) {
        ASSERT_TRUE(device.setFormatIndex(e.index, 0));
        ASSERT_TRUE(device.reset());
        ASSERT_TRUE(reopenAfterReset()) << device.lastError();
        // None of the expected values is 9, so a field that getImageFormat left alone would show.
        std::uint32_t type = 9, height = 9, width = 9;
        ASSERT_TRUE(device.getImageFormat(type, height, width)) << device.lastError();
        EXPECT_EQ(type, e.type) << int(e.index);
        EXPECT_EQ(height, e.height) << int(e.index);
        EXPECT_EQ(width, e.width) << int(e.index);
    }
}

TEST_F(VideoDeviceTest, DeviceInformationFields)
{
    // Fields of several bytes are stored low byte first. The bytes not set here stay zero, and
    // byte 9 is filled to show that it does not leak into the two-character suffix before it.
    std::array<std::uint8_t, 32> info{};
    info[0] = 4;
    info[1] = 12;
    info[2] = 3;
    info[3] = 2;
    info[4] = 0x56;  // 0x123456
    info[5] = 0x34;
    info[6] = 0x12;
    info[7] = 'X';
    info[8] = 'Y';
    info[9] = 0xEE;  // not part of any field
    info[12] = 0x00;
    info[13] = 0x20;  // 8192 bytes
    info[14] = 0x16;
    info[15] = 0x01;  // 278 x 100 ns
    camera.sim.setControl(1, info);
    openCamera();
    VideoDeviceInfo d;
    ASSERT_TRUE(device.getDeviceInfo(d));
    EXPECT_EQ(d.firmwareMajor, 4u);
    EXPECT_EQ(d.firmwareMinor, 12u);
    EXPECT_EQ(d.usbVersion, 3u);
    EXPECT_EQ(d.imagerCode, 2u);
    EXPECT_EQ(d.imuSerial, 0x123456u);
    EXPECT_EQ(d.serialSuffix, 'X' | ('Y' << 8));
    EXPECT_EQ(d.nvramSize, 8192u);
    // 0x0116 is 278 units of 100 ns, so the line length is expected in seconds, 27.8 µs.
    EXPECT_DOUBLE_EQ(d.lineLength, 278 * 1e-7);
}

TEST_F(VideoDeviceTest, ClosedDeviceRefusesEveryOperation)
{
    struct Case {
        const char* name;
        std::function<bool(VideoDevice&)> call;
        const char* text;  // what lastError says afterwards
    };
    std::uint8_t buffer[64] = {};
    std::uint8_t byte = 0;
    std::uint32_t u = 0;
    VideoDeviceInfo info;
    // The last three operations fail without leaving a text, unlike the others. Where a call has
    // several outputs they may share one variable, as only the result and the text are compared.
    const Case cases[] = {
        {"start", [](VideoDevice& d) { return d.start(); }, "Not initialized"},
        {"stop", [](VideoDevice& d) { return d.stop(); }, "Not initialized"},
        {"getDeviceInfo", [&](VideoDevice& d) { return d.getDeviceInfo(info); }, "Not initialized"},
        {"checkStatus", [](VideoDevice& d) { return d.checkStatus(); }, "Not initialized"},
        {"getFormatIndex", [&](VideoDevice& d) { return d.getFormatIndex(byte, byte); }, "Not initialized"},
        {"setFormatIndex", [](VideoDevice& d) { return d.setFormatIndex(1, 0); }, "Not initialized"},
        {"getImageFormat", [&](VideoDevice& d) { return d.getImageFormat(u, u, u); }, "Not initialized"},
        {"setAutoExposure", [](VideoDevice& d) { return d.setAutoExposure(true, 1, 2, 3); }, "Not initialized"},
        {"setExposure", [](VideoDevice& d) { return d.setExposure(100); }, "Not initialized"},
        {"setUartLatency", [](VideoDevice& d) { return d.setUartLatency(10); }, "Not initialized"},
        {"setIlluminator", [](VideoDevice& d) { return d.setIlluminator(true); }, "Not initialized"},
        {"setFrameInterval", [](VideoDevice& d) { return d.setFrameInterval(33333); }, "Not initialized"},
        {"reset", [](VideoDevice& d) { return d.reset(); }, ""},
        {"readMemory", [&](VideoDevice& d) { return d.readMemory(buffer, 64, MemoryArea::nvram); }, ""},
        {"writeMemory", [&](VideoDevice& d) { return d.writeMemory(buffer, 64, MemoryArea::nvram); }, ""},
    };
    for (const auto& c : cases) {
        // A new device for each row, so that the text can only come from the call under test.
        VideoDevice fresh;
        EXPECT_FALSE(c.call(fresh)) << c.name;
        EXPECT_EQ(fresh.lastError(), c.text) << c.name;
    }
    // The refusals happen before the camera is reached, so it has logged no request.
    EXPECT_TRUE(camera.sim.extensionLog().empty());
}

TEST_F(VideoDeviceTest, OpenTwiceKeepsTheFirstOpening)
{
    openCamera();
    ASSERT_TRUE(device.setExposure(1));  // leaves no text; the second open must add none
    // Passes no callback on purpose. Had this call replaced the first opening, the frame triggered
    // below would not reach the recorder.
    EXPECT_FALSE(device.open(key, nullptr, nullptr));
    EXPECT_EQ(device.lastError(), "");
    EXPECT_TRUE(device.isOpen());
    ASSERT_TRUE(device.start());
    camera.sim.triggerFrame(7);
    ASSERT_TRUE(waitUntil([&] { return recorder.frames() == 1; }));  // the first callback still serves
    EXPECT_EQ(recorder.ticks[0], 7u);
}

// Each row is a different stage at which open can give up, from the missing backend to the gain
// range.
TEST(VideoDeviceOpen, FailureTexts)
{
    struct Case {
        const char* name;
        std::function<void(kxtools::SimCameraBackend&)> arrange;
        const char* key;
        const char* text;
    };
    const Case cases[] = {
        {"no backend", [](auto&) { setVideoBackendFactory([] { return nullptr; }); }, "9-9",
         "Failed to build graph"},
        {"no matching camera", [](auto&) {}, "9-8", "Failed to initialize video"},
        {"empty key", [](auto&) {}, "", "Failed to initialize video"},
        {"no exposure range", [](auto& sim) { sim.setFailExposureRange(true); }, "9-9",
         "Error getting exposure attributes"},
        {"no gain range", [](auto& sim) { sim.setFailGainRange(true); }, "9-9", "Error getting gain attributes"},
    };
    for (const auto& c : cases) {
        kxtest::InstalledSimCamera camera;
        // Must come after the camera is installed, since one row puts its own factory in place,
        // and before open, which has to meet the arranged failure.
        c.arrange(camera.sim);
        VideoDevice d;
        EXPECT_FALSE(d.open(c.key, nullptr, nullptr)) << c.name;
        EXPECT_EQ(d.lastError(), c.text) << c.name;
        // Also holds for the rows that fail at the exposure or gain range, after the camera itself
        // was found.
        EXPECT_FALSE(d.isOpen()) << c.name;
    }
}

TEST_F(VideoDeviceTest, KeyMustBeAWholeLowerCaseComponentOfThePath)
{
    struct Case {
        const char* path;
        const char* key;
        bool matches;
    };
    // The key is compared with the parts between slashes. 9-9:1.0 is such a part, while 9-9 inside
    // 9-91 and 9-9:1 inside 9-9:1.0 are only beginnings of one. An empty key matches nothing, not
    // even the empty part of a double slash.
    const Case cases[] = {
        {"/sys/devices/usb1/abc/abc:1.0", "AbC", true},   // the key is lower-cased
        {"/sys/devices/usb1/AbC/AbC:1.0", "abc", false},  // the path is not
        {"/sys/devices/usb9/9-9/9-9:1.0", "9-9", true},
        {"/sys/devices/usb9/9-91/9-91:1.0", "9-9", false},
        {"/sys/devices/usb9/9-9/9-9:1.0", "9-9:1", false},
        {"/sys/devices/usb9/9-9/9-9:1.0", "9-9:1.0", true},
        {"/sys/devices/usb9/9-9/9-9:1.0", "", false},
        {"//sys//devices", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VideoGraph::pathMatchesKey(c.path, c.key), c.matches) << c.path << " / " << c.key;

    // Through the listing: the first listed path that matches is opened.
    kxtest::InstalledSimCamera listed({"/sys/devices/usb9/9-91/9-91:1.0", "/sys/devices/usb9/9-9/9-9:1.0",
                                       "/sys/devices/usb1/abc/abc:1.0"});
    // The first listed path contains 9-91 and has to be passed over for the second. The key ABC
    // then finds the lower-case path.
    VideoDevice d;
    ASSERT_TRUE(d.open("9-9", nullptr, nullptr));
    EXPECT_EQ(listed.sim.openedPath(), "/sys/devices/usb9/9-9/9-9:1.0");
    d.close();
    ASSERT_TRUE(d.open("ABC", nullptr, nullptr));
    EXPECT_EQ(listed.sim.openedPath(), "/sys/devices/usb1/abc/abc:1.0");
}

TEST_F(VideoDeviceTest, FramesArriveUncopiedWithTheirByteCount)
{
    openCamera();
    // Index 1 selects the 1280 x 960 image, and the reset and the reopening have to follow before
    // frames come in that size.
    ASSERT_TRUE(device.setFormatIndex(1, 0));
    ASSERT_TRUE(device.reset());
    ASSERT_TRUE(reopenAfterReset());
    ASSERT_TRUE(device.setExposure(10000));  // 400 lines of 25 µs
    ASSERT_TRUE(device.start()) << device.lastError();

    camera.sim.triggerFrame(0x01020304);
    // Waits for the first frame before frames are made shorter, so that the change applies to the
    // second one alone.
    ASSERT_TRUE(waitUntil([&] { return recorder.frames() == 1; }));
    camera.sim.setShortFrames(1000);
    camera.sim.triggerFrame(5);
    ASSERT_TRUE(waitUntil([&] { return recorder.frames() == 2; }));

    // The vectors are read directly from here on, so the test takes the lock that frames() would
    // otherwise take.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.counts, (std::vector<std::size_t>{1280 * 960, 1280 * 960 - 1000}));
    EXPECT_EQ(recorder.ticks, (std::vector<std::uint32_t>{0x01020304, 5}));
    // The exposure in lines sits in the second raw row.
    EXPECT_EQ(recorder.lastFrame[1280 + 98], 400 >> 8);
    // 400 is 0x0190, so column 98 of the row holds 1 and column 100 holds 0x90.
    EXPECT_EQ(recorder.lastFrame[1280 + 100], 400 & 0xFF);
    // Compares addresses and not contents: the callback was given the camera's own buffer.
    EXPECT_EQ(recorder.buffers[1], camera.sim.currentFrameBuffer());
}

// Stop and close wait for a callback that is running, and no callback
// follows them.
TEST_F(VideoDeviceTest, StopAndCloseWaitForARunningCallback)
{
    // Each round has its own recorder and device on the shared camera. The recorder is declared
    // first, so it outlives the device that calls into it.
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "close" : "stop");
        FrameRecorder held;
        VideoDevice d;
        ASSERT_TRUE(d.open(key, &FrameRecorder::onFrame, &held));
        ASSERT_TRUE(d.start());
        // Set before the camera runs freely, so that the very first frame is held.
        held.holdFrames = true;
        camera.sim.setFreeRunning(true);
        // The lock can be taken although the callback is still running, because its wait has
        // released the mutex.
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(held.mutex);
            return held.inside;
        }));
        // Written by the stopper thread and read by the test while both run, hence atomic.
        std::atomic<bool> returned{false};
        std::thread stopper([&] {
            if (closing)
                d.close();
            else
                d.stop();
            returned = true;
        });
        // The call has reached the camera, whose stop waits for the frame
        // in the callback.
        ASSERT_TRUE(waitUntil([&] { return camera.sim.stopWaitingForDelivery(); }));
        // The frame is still held here, so a call that had already returned would not have waited
        // for it.
        EXPECT_FALSE(returned);
        held.release();
        // After the join the call has ended, and the recorder can be read without the lock.
        stopper.join();
        EXPECT_FALSE(held.inside);
        // Nothing streams any more, so no frame can follow.
        EXPECT_FALSE(camera.sim.streaming());
        EXPECT_FALSE(camera.sim.stopWaitingForDelivery());
        const std::size_t frames = held.frames();
        const std::uint64_t lost = camera.sim.triggersLost();
        // With nothing streaming, a triggered frame is counted as lost. The count going up by
        // exactly one shows this at once, without a wait for a frame that must not come.
        camera.sim.triggerFrame(7);
        EXPECT_EQ(camera.sim.triggersLost(), lost + 1);
        EXPECT_EQ(held.frames(), frames);
        // Otherwise the next round could receive a frame between its start and the moment it sets
        // holdFrames.
        camera.sim.setFreeRunning(false);
    }
}

TEST_F(VideoDeviceTest, AfterAResetCallsFailUntilCloseAndReopenWorksOnceBack)
{
    // Longer than the fixture's 50 ms, so that the calls up to the refused open are made while the
    // camera is still away.
    camera.sim.setResetAbsence(300ms);
    openCamera();
    ASSERT_TRUE(device.start());
    camera.sim.setFreeRunning(true);
    ASSERT_TRUE(waitUntil([&] { return recorder.frames() > 0; }));
    ASSERT_TRUE(device.reset());

    // Taken after the reset, as frames may have kept coming until then.
    const std::size_t frames = recorder.frames();
    VideoDeviceInfo info;
    EXPECT_FALSE(device.getDeviceInfo(info));
    EXPECT_EQ(device.lastError(), "Failed to get UVC extension control");
    // Stopping fails as well, since the stream ended with the reset. The device still has to be
    // closed before it can be opened again.
    EXPECT_FALSE(device.stop());
    EXPECT_EQ(device.lastError(), "Error stopping graph");
    EXPECT_FALSE(device.start());
    // Nothing streams since the reset, so no frame can come.
    EXPECT_FALSE(camera.sim.streaming());
    EXPECT_EQ(recorder.frames(), frames);

    device.close();  // the camera is gone: nothing left to fail
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(device.lastError(), "");
    // This open fails and leaves the device closed, so the retries below can call open directly
    // without closing in between.
    EXPECT_FALSE(device.open(key, nullptr, nullptr));
    EXPECT_EQ(device.lastError(), "Failed to initialize video");
    ASSERT_TRUE(waitUntil([&] { return device.open(key, &FrameRecorder::onFrame, &recorder); }));
    ASSERT_TRUE(device.getDeviceInfo(info));
    ASSERT_TRUE(device.start());
    // No trigger is needed: the camera was left running freely, so frames come again once the
    // device has started.
    ASSERT_TRUE(waitUntil([&] { return recorder.frames() > frames; }));
    camera.sim.setFreeRunning(false);
}

// The camera streams to one opener at a time; one that streamed before a
// reset holds nothing afterwards, even before it closes.
TEST_F(VideoDeviceTest, OneStreamAtATimeAndNoneHeldAcrossAReset)
{
    openCamera();
    ASSERT_TRUE(device.start());
    VideoDevice second;
    // Opening is allowed while the first device streams. Only the start is refused.
    ASSERT_TRUE(second.open(key, &FrameRecorder::onFrame, &recorder));
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.lastError(), "Error starting graph");
    // The second device does the reset, which also ends the stream of the first. That one stays
    // open to the end, yet the second can start after reopening.
    ASSERT_TRUE(second.reset());
    second.close();
    ASSERT_TRUE(waitUntil([&] { return second.open(key, &FrameRecorder::onFrame, &recorder); }));
    ASSERT_TRUE(second.start()) << second.lastError();
    camera.sim.triggerFrame(42);
    ASSERT_TRUE(waitUntil([&] { return recorder.frames() == 1; }));
    EXPECT_EQ(recorder.ticks[0], 42u);
}

TEST_F(VideoDeviceTest, FrameIntervalReachesTheCamera)
{
    openCamera();
    ASSERT_TRUE(device.setFrameInterval(50000));
    EXPECT_EQ(camera.sim.frameIntervalUs(), 50000u);
    // An interval of 0 is refused, and the text names the stream format because the interval is
    // set as part of it.
    EXPECT_FALSE(device.setFrameInterval(0));
    EXPECT_EQ(device.lastError(), "Failed to set stream format");
}

} // namespace
