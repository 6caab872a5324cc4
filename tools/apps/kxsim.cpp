// kxsim: simulated trackers for kxHub on a machine without the hardware.
//
//   kxsim kavelo [--marker-every K] [--calibration FILE]
//   kxsim brenza [--baud B] [--rate-divisor D] [--files FOLDER]
//
// Kavelo: a simulated Ombrix IMU on a pseudo-terminal, listed as a Kavelo
// tracker's IMU port in a simulated sysfs tree, and the camera stand-in (its
// NVRAM holding the calibration file) served on a local socket; every K-th
// IMU sample (default 10: the default 50 ms frame interval at the default
// 200 samples per second) carries a frame marker and triggers a camera frame.
// It prints the two environment variables that point kxHub at them and the
// port for "Communication.serialPort", then runs until Ctrl+C.
//
// Brenza: a simulated Brenza device on a pseudo-terminal (default 460800
// baud, IMU rate divisor 1: 1000 records a second, a camera frame with its
// image, targets and diagnostic every 33rd record), listed as a Brenza port
// in a simulated sysfs tree. It serves "devicePSEs.cfg", "Fisheye_calib.xml"
// and "kxTxVersion.inf" from the folder given with --files (a version text
// of its own otherwise). It prints the sysfs root and the port.
#include "platform/Signals.h"
#include "tools/BrenzaSim.h"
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
#include <functional>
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
    std::fprintf(stderr, "usage: kxsim kavelo [--marker-every K] [--calibration FILE]\n"
                         "       kxsim brenza [--baud B] [--rate-divisor D] [--files FOLDER]\n");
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

// Runs the simulation with a scratch folder, removed afterwards; 1 when it
// fails.
int simulate(const std::function<void(const fs::path& scratch)>& run)
{
    const fs::path scratch = makeScratchFolder();
    int code = 0;
    try {
        run(scratch);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kxsim: %s\n", e.what());
        code = 1;
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return code;
}

// Says the tracker is simulated, then waits for Ctrl+C.
void serveUntilStopped(const char* tracker)
{
    std::printf("%s simulated; Ctrl+C ends it.\n", tracker);
    std::fflush(stdout);
    while (!stopRequested.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

    return simulate([&](const fs::path& scratch) {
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
        serveUntilStopped("Kavelo");
        imu.setMarker(0);
    });
}

std::vector<std::uint8_t> readWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int runBrenza(int argc, char* argv[])
{
    std::uint32_t baud = 460800;
    unsigned divisor = 1;
    std::string filesFolder;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--baud" && i + 1 < argc) {
            baud = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
            if (baud != 460800 && baud != 230400 && baud != 115200)
                return usage();
        } else if (arg == "--rate-divisor" && i + 1 < argc) {
            divisor = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
            if (divisor == 0 || divisor > 255)
                return usage();
        } else if (arg == "--files" && i + 1 < argc) {
            filesFolder = argv[++i];
        } else {
            return usage();
        }
    }

    return simulate([&](const fs::path& scratch) {
        kxtools::BrenzaSim device(baud);
        device.setImuRegister(15, static_cast<std::uint8_t>(divisor));
        device.setFile("kxTxVersion.inf", {'k', 'x', 'T', 'x', ' ', 's', 'i', 'm', '\n'});
        if (!filesFolder.empty())
            for (const char* name : {"devicePSEs.cfg", "Fisheye_calib.xml", "kxTxVersion.inf"})
                if (fs::is_regular_file(fs::path(filesFolder) / name))
                    device.setFile(name, readWhole(fs::path(filesFolder) / name));
        kxtools::SysfsTree tree(scratch / "sysfs");
        const std::string usb = tree.addUsbDevice("3-1", "0525", "a4a7", "BRENZA-SIM");
        tree.addTty(tree.addInterface(usb, 0, "cdc_acm"), "ttyACM0", device.devName());

        platform::installStopSignalHandler(onStopSignal);
        std::printf("KX_SYSFS_ROOT=%s\n", tree.root().c_str());
        std::printf("Communication.serialPort %s\n", device.port().c_str());
        serveUntilStopped("Brenza");
    });
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc >= 2 && std::string(argv[1]) == "kavelo")
        return runKavelo(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "brenza")
        return runBrenza(argc, argv);
    return usage();
}
