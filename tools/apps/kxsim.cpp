// kxsim: simulated trackers for kxHub on a machine without the hardware.
//
//   kxsim kavelo [--marker-every K] [--calibration FILE]
//
// Kavelo: a simulated Ombrix IMU on a pseudo-terminal, listed as a Kavelo
// tracker's IMU port in a simulated sysfs tree, and the camera stand-in (its
// NVRAM holding the calibration file) served on a local socket; every K-th
// IMU sample (default 10: the default 50 ms frame interval at the default
// 200 samples per second) carries a frame marker and triggers a camera frame.
// It prints the two environment variables that point kxHub at them and the
// port for "Communication.serialPort", then runs until Ctrl+C.
#include "platform/Signals.h"
#include "tools/CameraSocketServer.h"
#include "tools/OmbrixSim.h"
#include "tools/SimCameraBackend.h"
#include "tools/SysfsTree.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

void onStopSignal(int)
{
    stopRequested.exchange(true);
}

int usage()
{
    std::fprintf(stderr, "usage: kxsim kavelo [--marker-every K] [--calibration FILE]\n");
    return 2;
}

// A fresh scratch folder under the system's temporary folder.
fs::path makeScratchFolder()
{
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0;; ++attempt) {
        const fs::path dir = fs::temp_directory_path() / ("kxsim-" + std::to_string(stamp) + "-" + std::to_string(attempt));
        if (fs::create_directory(dir))
            return dir;
    }
}

int runKavelo(int argc, char* argv[])
{
    unsigned markerEvery = 10;
    std::string calibrationPath = std::string(KX_SOURCE_DIR) + "/tests/data/SensorCal.xml";
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--marker-every" && i + 1 < argc) {
            markerEvery = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
            if (markerEvery == 0)
                return usage();
        } else if (arg == "--calibration" && i + 1 < argc) {
            calibrationPath = argv[++i];
        } else {
            return usage();
        }
    }
    std::ifstream in(calibrationPath, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "kxsim: cannot read %s\n", calibrationPath.c_str());
        return 1;
    }
    const std::vector<std::uint8_t> calibration{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    const fs::path scratch = makeScratchFolder();
    int code = 0;
    try {
        kxtools::OmbrixSim imu;
        kxtools::SysfsTree tree(scratch / "sysfs");
        const std::string usb = tree.addUsbDevice("9-9", "04b4", "f9f9", "KAVELO-SIM");
        tree.addTty(tree.addInterface(usb, 0, "cdc_acm"), "ttyACM0", imu.devName());

        kxtools::SimCameraBackend camera;
        camera.storeNvramFile(calibration);
        kxtools::CameraSocketServer server(camera, (scratch / "camera.sock").string());
        imu.setMarker(markerEvery, [&camera](std::uint32_t tick) { camera.triggerFrame(tick); });

        platform::installStopSignalHandler(onStopSignal);
        std::printf("KX_SYSFS_ROOT=%s\n", tree.root().c_str());
        std::printf("KX_CAMERA_SIM=%s\n", server.path().c_str());
        std::printf("Communication.serialPort %s\n", imu.port().c_str());
        std::printf("Kavelo simulated; Ctrl+C ends it.\n");
        std::fflush(stdout);
        while (!stopRequested.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        imu.setMarker(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kxsim: %s\n", e.what());
        code = 1;
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return code;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc >= 2 && std::string(argv[1]) == "kavelo")
        return runKavelo(argc, argv);
    return usage();
}
