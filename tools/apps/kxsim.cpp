// kxsim: simulated trackers for kxHub on a machine without the hardware.
//
//   kxsim kavelo [--recording DIR [--loop FROM[,UNTIL]] [--gps HOST:PORT]] [--root DIR]
//                [--calibration FILE]
//   kxsim brenza [--recording DIR [--loop FROM[,UNTIL]] | --scenario NAME] [--root DIR]
//                [--baud B] [--files FOLDER]
//
// Both play a scene live: the recording DIR written by kxgen (or by kxHub's
// data logger), or without one a default scene (the fusion recording's
// panel of 12 fiducials under a sway that repeats without a seam, generated
// at start and played over and over from its fourth second). The IMU streams
// the recording's samples at their pace from its first tick on; after the
// end (or UNTIL seconds) the stream goes on from FROM seconds (default 0)
// into the recording, over and over, ticks counting on.
//
// Kavelo: a simulated Ombrix IMU on a pseudo-terminal, listed as a Kavelo
// tracker's IMU port in a simulated sysfs tree, and the camera stand-in on a
// local socket, its NVRAM holding the recording's "SensorCal.xml" (or the
// file given with --calibration); each frame marker of the stream makes the
// camera deliver the recording's frame. It prints the two environment
// variables that point kxHub at them, the port for "Communication.serialPort"
// and the IMU rate and frame interval settings the recording needs. With
// --gps the recording's GPS fixes ("gps.bin") go as GPS input datagrams to
// HOST:PORT (localhost or a dotted IPv4 address), each right after the IMU
// packet recorded last before it, at every pass; a recording without fixes
// is refused.
//
// Brenza: a simulated Brenza device on a pseudo-terminal (default 460800
// baud) listed as a Brenza port, streaming the recording's IMU records with
// its frames' detections, diagnostics and images, or the fiducial-and-IMU
// scenario NAME of kxgen (started again whenever it ends). It serves a
// "devicePSEs.cfg" and a "Fisheye_calib.xml" of the scene's camera and a
// "kxTxVersion.inf"; files of those names in the folder given with --files
// replace them. It prints the sysfs root and the port.
//
// --root DIR puts the device tree (DIR/sysfs) and the camera's socket
// (DIR/camera.sock) at a fixed place, replacing what an earlier run left
// there, so that a simulator started again is found by a kxHub that still
// runs (its port is a new pseudo-terminal); one simulator per root. Without
// it they go into a fresh scratch folder. Either is removed at the end.
#include "platform/Signals.h"
#include "tools/BrenzaSim.h"
#include "tools/CameraSocketServer.h"
#include "tools/FiducialScenario.h"
#include "tools/GpsSender.h"
#include "tools/LiveRecording.h"
#include "tools/LiveTrackers.h"
#include "tools/OmbrixSim.h"
#include "tools/RecordingGenerator.h"
#include "tools/SimCameraBackend.h"
#include "tools/SysfsTree.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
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
    std::fprintf(stderr, "usage: kxsim kavelo [--recording DIR [--loop FROM[,UNTIL]] [--gps HOST:PORT]] [--root DIR]\n"
                         "                    [--calibration FILE]\n"
                         "       kxsim brenza [--recording DIR [--loop FROM[,UNTIL]] | --scenario NAME] [--root DIR]\n"
                         "                    [--baud B] [--files FOLDER]\n");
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

std::vector<std::uint8_t> readWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the simulated tracker is listed: a fixed root given by the user, or
// the scratch folder; what a run leaves there is removed at the end.
struct Places {
    fs::path scratch;  // always a fresh one, for the scene and files
    fs::path root;
    bool rootGiven = false;

    fs::path sysfs() const { return root / "sysfs"; }
    fs::path cameraSocket() const { return root / "camera.sock"; }

    // An earlier run that was killed may have left its tree and socket.
    void clearRoot() const
    {
        fs::remove_all(sysfs());
        fs::remove(cameraSocket());
    }
};

// Runs the simulation; 1 when it fails. Removes what it made.
int simulate(const std::string& rootOption, const std::function<void(const Places&)>& run)
{
    Places places;
    int code = 0;
    try {
        places.scratch = makeScratchFolder();
        places.rootGiven = !rootOption.empty();
        places.root = places.rootGiven ? fs::absolute(rootOption) : places.scratch;
        if (places.rootGiven) {
            fs::create_directories(places.root);
            places.clearRoot();
        }
        run(places);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kxsim: %s\n", e.what());
        code = 1;
    }
    std::error_code ignored;
    if (places.rootGiven) {
        fs::remove_all(places.sysfs(), ignored);
        fs::remove(places.cameraSocket(), ignored);
        fs::remove(places.root, ignored);  // only when empty
    }
    if (!places.scratch.empty())
        fs::remove_all(places.scratch, ignored);
    return code;
}

// Seconds from the first sample: where the loop starts and ends (0: the end).
struct Loop {
    double fromS = 0.0;
    double untilS = 0.0;
};

std::optional<Loop> parseLoop(const std::string& text)
{
    Loop loop;
    char* end = nullptr;
    loop.fromS = std::strtod(text.c_str(), &end);
    if (end == text.c_str())
        return std::nullopt;
    if (*end == ',') {
        const char* until = end + 1;
        loop.untilS = std::strtod(until, &end);
        if (end == until)
            return std::nullopt;
    }
    if (*end != '\0')
        return std::nullopt;
    return loop;
}

// The recording to play: the one given, or the default scene generated into
// the scratch folder.
std::unique_ptr<kxtools::LiveRecording> openScene(const std::string& recording, const Loop& loop,
                                                  const Places& places)
{
    if (!recording.empty())
        return std::make_unique<kxtools::LiveRecording>(recording, loop.fromS, loop.untilS);
    const kxtools::LoopingScene scene = kxtools::loopingScene();
    std::fprintf(stderr, "kxsim: generating the default scene (%.0f s, played over and over from %.0f s on)...\n",
                 scene.settings.durationS, scene.loopStartS);
    kxtools::generateRecording((places.scratch / "scene").string(), scene.settings);
    return std::make_unique<kxtools::LiveRecording>((places.scratch / "scene").string(), scene.loopStartS,
                                                    scene.loopEndS);
}

// Says the tracker is simulated, then waits for Ctrl+C, looking at the
// simulation every 50 ms.
void serveUntilStopped(const char* tracker, const std::function<void()>& look = {})
{
    std::printf("%s simulated; Ctrl+C ends it.\n", tracker);
    std::fflush(stdout);
    while (!stopRequested.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (look)
            look();
    }
}

int runKavelo(int argc, char* argv[])
{
    std::string recordingFolder;
    std::string rootOption;
    std::string calibrationPath;
    std::optional<std::string> gpsDestination;
    std::optional<Loop> loop;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--recording" && i + 1 < argc)
            recordingFolder = argv[++i];
        else if (arg == "--gps" && i + 1 < argc)
            gpsDestination = argv[++i];
        else if (arg == "--loop" && i + 1 < argc && (loop = parseLoop(argv[++i])))
            continue;
        else if (arg == "--root" && i + 1 < argc)
            rootOption = argv[++i];
        else if (arg == "--calibration" && i + 1 < argc)
            calibrationPath = argv[++i];
        else
            return usage();
    }

    if (loop && recordingFolder.empty())
        return usage();
    std::unique_ptr<kxtools::GpsSender> gps;
    if (gpsDestination) {
        if (recordingFolder.empty()) {
            std::fprintf(stderr, "kxsim: --gps sends a recording's GPS fixes: give the recording with --recording DIR\n");
            return 2;
        }
        try {
            gps = std::make_unique<kxtools::GpsSender>(*gpsDestination);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kxsim: --gps %s: %s\n", gpsDestination->c_str(), e.what());
            return 2;
        }
    }

    return simulate(rootOption, [&](const Places& places) {
        const auto scene = openScene(recordingFolder, loop.value_or(Loop{}), places);
        const std::size_t fixes = gps ? scene->loadFixes() : 0;
        const kxtools::KaveloPace pace = kxtools::kaveloPace(*scene);
        kxtools::SimCameraBackend camera;
        kxtools::OmbrixSim imu;
        // The first datagram the system refuses is said; the play goes on.
        bool refusalSaid = false;
        const auto sendFix = [&gps, &refusalSaid](const GpsData& fix) {
            if (!gps->send(fix) && !refusalSaid) {
                std::fprintf(stderr, "kxsim: a GPS datagram was not sent: %s\n", gps->lastError().c_str());
                refusalSaid = true;
            }
        };
        kxtools::playOnKavelo(*scene, imu, camera, gps ? std::function<void(const GpsData&)>(sendFix) : nullptr);
        if (!calibrationPath.empty())
            camera.storeNvramFile(readWhole(calibrationPath));
        kxtools::SysfsTree tree(places.sysfs());
        const std::string usb = tree.addUsbDevice("9-9", "04b4", "f9f9", "KAVELO-SIM");
        tree.addTty(tree.addInterface(usb, 0, "cdc_acm"), "ttyACM0", imu.devName());
        kxtools::CameraSocketServer server(camera, places.cameraSocket().string());

        platform::installStopSignalHandler(onStopSignal);
        std::printf("KX_SYSFS_ROOT=%s\n", tree.root().c_str());
        std::printf("KX_CAMERA_SIM=%s\n", server.path().c_str());
        std::printf("Communication.serialPort %s\n", imu.port().c_str());
        std::printf("Kavelo.omDataDiv %u\n", pace.dataDivisor);
        if (pace.frameIntervalUs != 0)
            std::printf("Kavelo.frameInterval %u\n", pace.frameIntervalUs);
        if (gps) {
            std::printf("Communication.inputPort %u\n", gps->port());
            std::printf("GPS: %zu fixes a pass to %s\n", fixes, gpsDestination->c_str());
        }
        // A host set to another pace pairs frames and samples wrongly: say so once.
        bool told = false;
        serveUntilStopped("Kavelo", [&] {
            if (told || !imu.streaming())
                return;
            const unsigned divisor = imu.registerValue(0, 15);
            const std::uint32_t interval = camera.frameIntervalUs();
            if (divisor != pace.dataDivisor || (pace.frameIntervalUs != 0 && interval != pace.frameIntervalUs)) {
                std::fprintf(stderr,
                             "kxsim: kxHub runs the IMU with divisor %u and the camera every %u us; the recording "
                             "needs Kavelo.omDataDiv %u and Kavelo.frameInterval %u\n",
                             divisor, interval, pace.dataDivisor, pace.frameIntervalUs);
                told = true;
            }
        });
        imu.setMarker(0);
    });
}

int runBrenza(int argc, char* argv[])
{
    std::uint32_t baud = 460800;
    std::string recordingFolder;
    std::string scenarioName;
    std::string rootOption;
    std::string filesFolder;
    std::optional<Loop> loop;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--baud" && i + 1 < argc) {
            baud = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
            if (baud != 460800 && baud != 230400 && baud != 115200)
                return usage();
        } else if (arg == "--recording" && i + 1 < argc && scenarioName.empty()) {
            recordingFolder = argv[++i];
        } else if (arg == "--loop" && i + 1 < argc && scenarioName.empty() && (loop = parseLoop(argv[++i]))) {
            continue;
        } else if (arg == "--scenario" && i + 1 < argc && recordingFolder.empty() && !loop) {
            scenarioName = argv[++i];
        } else if (arg == "--root" && i + 1 < argc) {
            rootOption = argv[++i];
        } else if (arg == "--files" && i + 1 < argc) {
            filesFolder = argv[++i];
        } else {
            return usage();
        }
    }
    if (loop && recordingFolder.empty())
        return usage();
    std::optional<kxtools::ScenarioSettings> scenario;
    if (!scenarioName.empty()) {
        scenario = kxtools::scenarioPreset(scenarioName);
        if (!scenario) {
            std::fprintf(stderr, "kxsim: no scenario %s; there are:", scenarioName.c_str());
            for (const auto& name : kxtools::scenarioPresetNames())
                std::fprintf(stderr, " %s", name.c_str());
            std::fprintf(stderr, "\n");
            return 2;
        }
    }

    return simulate(rootOption, [&](const Places& places) {
        std::unique_ptr<kxtools::LiveRecording> scene;
        kxtools::BrenzaSim device(baud);
        if (scenario) {
            kxtools::playOnBrenza(*scenario, device, places.scratch);
        } else {
            scene = openScene(recordingFolder, loop.value_or(Loop{}), places);
            kxtools::playOnBrenza(*scene, device, places.scratch);
        }
        device.setFile("kxTxVersion.inf", {'k', 'x', 'T', 'x', ' ', 's', 'i', 'm', '\n'});
        if (!filesFolder.empty())
            for (const char* name : {"devicePSEs.cfg", "Fisheye_calib.xml", "kxTxVersion.inf"})
                if (fs::is_regular_file(fs::path(filesFolder) / name))
                    device.setFile(name, readWhole(fs::path(filesFolder) / name));
        kxtools::SysfsTree tree(places.sysfs());
        const std::string usb = tree.addUsbDevice("3-1", "0525", "a4a7", "BRENZA-SIM");
        tree.addTty(tree.addInterface(usb, 0, "cdc_acm"), "ttyACM0", device.devName());

        platform::installStopSignalHandler(onStopSignal);
        std::printf("KX_SYSFS_ROOT=%s\n", tree.root().c_str());
        std::printf("Communication.serialPort %s\n", device.port().c_str());
        serveUntilStopped("Brenza");
        // The feed reads the scene on the device's thread.
        device.setFeed({});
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
