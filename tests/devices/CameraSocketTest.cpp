// The camera over a local socket: the stand-in served by CameraSocketServer
// and reached through platform::SocketVideoBackend, directly and through the
// camera factory with KX_CAMERA_SIM, as a program started by a simulator
// reaches it.
#include "devices/VideoBackendFactory.h"
#include "devices/VideoDevice.h"
#include "platform/SocketVideoBackend.h"
#include "support/TempWorkDir.h"
#include "tools/CameraSocketServer.h"
#include "tools/SimCameraBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kxtools::SimCameraBackend;

struct Frames final : platform::FrameSink {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::uint32_t, std::size_t>> seen;  // tick, byte count

    void onFrame(const std::uint8_t* bytes, std::size_t count) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24),
                          count);
        arrived.notify_all();
    }
    bool waitFor(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, 10s, [&] { return seen.size() >= n; });
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
};

struct Served {
    kxtest::TempWorkDir dir{"kx-camsock"};
    SimCameraBackend camera;
    std::unique_ptr<kxtools::CameraSocketServer> server =
        std::make_unique<kxtools::CameraSocketServer>(camera, (dir.path() / "camera.sock").string());
};

TEST(CameraSocket, BackendForwardsEveryOperation)
{
    Served s;
    platform::SocketVideoBackend backend(s.server->path());
    const auto devices = backend.listDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].path, SimCameraBackend::defaultPath);
    EXPECT_EQ(backend.open("/no/such/camera"), platform::OpenResult::failed);
    ASSERT_EQ(backend.open(devices[0].path), platform::OpenResult::opened);

    platform::ControlRange range;
    ASSERT_TRUE(backend.exposureRange(range));
    EXPECT_EQ(range.maximum, 10000);
    s.camera.setFailGainRange(true);
    EXPECT_FALSE(backend.gainRange(range));
    std::uint16_t height = 0;
    std::uint16_t width = 0;
    ASSERT_TRUE(backend.frameSize(height, width));
    EXPECT_EQ(height, 480);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(backend.setFrameInterval(33333), platform::IntervalResult::set);
    EXPECT_EQ(s.camera.frameIntervalUs(), 33333u);
    EXPECT_TRUE(backend.setAutoExposureMode(true));
    EXPECT_TRUE(s.camera.autoExposureOn());

    std::array<std::uint8_t, 32> block{};
    ASSERT_TRUE(backend.getExtension(7, block.data(), 32));
    EXPECT_EQ(block, s.camera.control(7));
    block[8] = 0;
    ASSERT_TRUE(backend.setExtension(7, block.data(), 32));
    EXPECT_EQ(s.camera.control(7)[8], 0);
    EXPECT_FALSE(backend.getExtension(99, block.data(), 32));

    Frames frames;
    ASSERT_EQ(backend.start(frames), platform::StartResult::started);
    s.camera.triggerFrame(0x01020304);
    s.camera.triggerFrame(7);
    ASSERT_TRUE(frames.waitFor(2));
    EXPECT_EQ(frames.seen[0], std::make_pair(std::uint32_t{0x01020304}, std::size_t{320 * 480 * 2}));
    EXPECT_EQ(frames.seen[1].first, 7u);
    ASSERT_TRUE(backend.stop());
    EXPECT_FALSE(s.camera.streaming());
    s.camera.triggerFrame(8);  // lost: not streaming
    // Streaming again, the next frame is the next one triggered.
    ASSERT_EQ(backend.start(frames), platform::StartResult::started);
    s.camera.triggerFrame(9);
    ASSERT_TRUE(frames.waitFor(3));
    EXPECT_EQ(frames.seen[2].first, 9u);
    ASSERT_TRUE(backend.stop());
    backend.close();
}

// The served camera is one client's at a time, as a locked video node:
// another client's open is answered busy, with nothing changed on the
// camera, until the holder closes it or the camera's reset ends the hold.
TEST(CameraSocket, OneClientHoldsTheCameraAtATime)
{
    Served s;
    s.camera.setResetAbsence(0ms);
    platform::SocketVideoBackend first(s.server->path());
    platform::SocketVideoBackend second(s.server->path());
    ASSERT_EQ(first.open(SimCameraBackend::defaultPath), platform::OpenResult::opened);
    EXPECT_EQ(second.open(SimCameraBackend::defaultPath), platform::OpenResult::busy);
    EXPECT_EQ(s.camera.refusedOpens(), 1u);
    // A refused client may not write either.
    EXPECT_NE(second.setFrameInterval(50000), platform::IntervalResult::set);
    EXPECT_EQ(s.camera.frameIntervalUs(), 33333u);
    {
        ::setenv(cameraSimulatorVariable, s.server->path().c_str(), 1);
        setVideoBackendFactory({});
        VideoDevice device;
        EXPECT_FALSE(device.open("9-9", nullptr, nullptr));
        EXPECT_TRUE(device.busy());
        EXPECT_EQ(device.lastError(), "Failed to initialize video...Device or resource busy");
        ::unsetenv(cameraSimulatorVariable);
    }

    first.close();
    ASSERT_EQ(second.open(SimCameraBackend::defaultPath), platform::OpenResult::opened);
    EXPECT_EQ(first.open(SimCameraBackend::defaultPath), platform::OpenResult::busy);
    const std::uint8_t reset = 2;
    ASSERT_TRUE(second.setExtension(2, &reset, 1));
    // Back on the bus, the camera is free: the holder's device is gone.
    EXPECT_EQ(first.open(SimCameraBackend::defaultPath), platform::OpenResult::opened);
    EXPECT_EQ(s.camera.refusedOpens(), 3u);
}

TEST(CameraSocket, FactoryUsesTheServedCameraAndSurvivesItsEnd)
{
    Served s;
    ::setenv(cameraSimulatorVariable, s.server->path().c_str(), 1);
    setVideoBackendFactory({});
    {
        VideoDevice device;
        ASSERT_TRUE(device.open("9-9", nullptr, nullptr)) << device.lastError();
        VideoDeviceInfo info;
        ASSERT_TRUE(device.getDeviceInfo(info));
        EXPECT_EQ(info.nvramSize, SimCameraBackend::nvramSize);
        const std::vector<std::uint8_t> data(70, 0x42);
        ASSERT_TRUE(device.writeMemory(data.data(), data.size(), MemoryArea::nvram));
        EXPECT_EQ(s.camera.nvram()[69], 0x42);
        EXPECT_TRUE(device.reset());
        EXPECT_FALSE(s.camera.onBus());
        device.close();
    }
    // The server ends while a backend streams: every call fails at once.
    // (First the camera comes back from its reset.)
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!s.camera.onBus() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(s.camera.onBus());
    platform::SocketVideoBackend backend(s.server->path());
    ASSERT_EQ(backend.open(SimCameraBackend::defaultPath), platform::OpenResult::opened);
    Frames frames;
    ASSERT_EQ(backend.start(frames), platform::StartResult::started);
    s.server.reset();
    EXPECT_FALSE(backend.stop());
    EXPECT_TRUE(backend.listDevices().empty());
    EXPECT_FALSE(s.camera.streaming());
    // No server at all.
    VideoDevice device;
    EXPECT_FALSE(device.open("9-9", nullptr, nullptr));
    ::unsetenv(cameraSimulatorVariable);
}

} // namespace
