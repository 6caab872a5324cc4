// The visual-inertial modes end to end: generated recordings of the room with
// fiducials (mode 3), the outdoor track with GPS and magnetometer (mode 4) and
// the outdoor track starting between fiducial panels (mode 5), replayed by
// "kxHub -r" in a scratch working directory with the reference "filter.info"
// and "WMM.COF". The Nft stream is scored against "groundtruth.csv" (one
// table per mode), and the tracking image is read from the shared-memory
// block.
//
// The replays take the estimator's whole image path, the default ones at
// speed 8 (as fast as the image threads allow), the long ones at the recorded
// pace. KX_VINS_REPLAYS above 1 stretches the default recordings by that
// factor. The long runs (the room for 240 s, the outdoor scenes for 120 s and
// 300 s, seeds 1 to 5, with 2 grey levels of image noise) run only when
// KX_VINS_LONG is set, at most two at a time (they leave the shared-memory
// block alone); KX_VINS_GPS_NOISE sets their GPS noise (0.5 m per axis), or
// several, each replayed on the one recording ("0.5 2"); KX_VINS_KEEP keeps
// each run's output (see keep()).
//
// The block keeps only the newest image: the images of the outdoor scene's
// rest, a fraction of a second at this pace, are judged when the watcher
// caught enough of them, and skipped only when it was measurably kept from
// looking (BlockWatch.h).
//
// The README's outdoor scene, replayed from its own folder with its own
// settings, has two of its fixes spoiled as a receiver might send them.
#include "app/BlockWatch.h"
#include "support/DatagramFence.h"
#include "support/FreePort.h"
#include "support/GpsDatagram.h"
#include "support/NftLimits.h"
#include "support/NftState.h"
#include "support/PacketDecoder.h"
#include "support/ProcessRunner.h"
#include "support/ProgramSharedMemory.h"
#include "support/RecordingTicks.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"
#include "tools/PacketListener.h"
#include "tools/RecordingGenerator.h"
#include "tools/ScenarioTrajectory.h"
#include "tools/TrajectoryEvaluation.h"

#include "calibration/CalUtil.h"
#include "net/SharedMemoryInterface.h"
#include "records/NamedSemaphore.h"
#include "platform/SharedMemory.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr double deg = std::numbers::pi / 180.0;

double replayFactor()
{
    const char* value = std::getenv("KX_VINS_REPLAYS");
    return value ? std::max(1.0, std::atof(value)) : 1.0;
}

std::uint16_t freePort()
{
    kxtools::PacketListener probe({0}, [](std::uint16_t, const std::uint8_t*, std::size_t) {});
    return probe.ports()[0];
}

std::string config(int mode, std::uint16_t nftPort, std::uint16_t metaPort, bool images)
{
    const auto to = [](std::uint16_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; };
    return "Version 2.08\nGeneral\n{\n  appMode 1\n  numSensors 1\n  Master\n  {\n    sensorType 2\n    trkMode " +
           std::to_string(mode) +
           "\n    logData 0\n  }\n}\n"
           "Communication\n{\n  Master\n  {\n    tcpPort 0\n    imgTx " + std::string(images ? "1" : "0") + "\n    inputPort " +
           std::to_string(freePort()) + "\n    udpMeta " + to(metaPort) + "\n    udpCore " + to(freePort()) +
           "\n    udpNft " + to(nftPort) + "\n    udpImg " + to(freePort()) +
           "\n  }\n}\nVINS\n{\n  Master\n  {\n    outImgType 1\n  }\n}\n";
}

struct Scene {
    int mode;
    kxtools::RecordingSettings settings;
    bool zeroVelocityUpdate = false;
    std::uint32_t restFrames = 0;  // frames of the initial rest, kept apart
    bool images = true;            // the tracking image is sent and checked
    // Replays give the same states at any speed; the default runs go as fast
    // as the estimator's image threads allow, the long runs at the recorded
    // pace their figures are quoted for.
    const char* speed = "8";
};

Scene sceneOf(int mode, double factor)
{
    Scene s;
    s.mode = mode;
    s.settings = kxtools::vinsModeRecording(mode);
    if (mode == 3) {
        // The room's whole run: over a shorter one its gentle motion leaves
        // the scale to the IMU noise (0.975 to 1.023 over 20 s by seed).
        s.settings.durationS = 60.0 * factor;
    } else {
        // Mode 5 corrects by GPS after some 28 s of fiducials: 90 s hold a
        // minute of the GPS phase.
        s.settings.durationS = (mode == 5 ? 90.0 : 30.0) * factor;
        s.zeroVelocityUpdate = mode == 4;
        if (s.zeroVelocityUpdate)
            s.restFrames = static_cast<std::uint32_t>(kxtools::RigTrajectory::outdoorRestS * s.settings.frameRateHz);
    }
    return s;
}

struct LongRun {
    int mode;
    double seconds;
    std::uint64_t seed;
};

Scene sceneOf(const LongRun& run)
{
    Scene s = sceneOf(run.mode, 1.0);
    s.settings.seed = run.seed;
    s.settings.durationS = run.seconds;
    s.settings.imageNoiseSigma = 2.0;
    if (const char* noise = std::getenv("KX_VINS_GPS_NOISE"))
        s.settings.gps.noiseM = std::atof(noise);
    s.images = false;
    s.speed = "1";
    return s;
}

// The newest tracking image of the block, when it is one of this run.
struct TrackingImage {
    std::uint32_t tick = 0;
    cv::Mat rgb;
};

struct Replay {
    kxtest::ProcessResult process;
    std::vector<kxtools::EstimatedState> states;
    std::map<std::uint32_t, int> ticks;            // Nft packets per tick
    std::map<std::uint32_t, int> metaTicks;        // Meta packets per tick
    std::map<std::uint32_t, std::array<double, 2>> latLon;
    std::vector<std::string> badPackets;
    std::vector<TrackingImage> images;             // format 50, as read
    std::vector<std::uint32_t> imageTicks;         // of every image seen, any format
    std::vector<TrackingImage> restImages;         // format 50, of the scene's initial rest
    kxtest::BlockWatch watch;                      // every look at the block
    std::size_t otherFormats = 0;
};

Replay replay(const kxtest::TempWorkDir& dir, const Scene& scene)
{
    Replay out;
    std::mutex packetsMutex;
    std::uint16_t metaPort = 0;
    kxtest::DatagramFence fence;
    kxtools::PacketListener listener({0, 0}, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
        if (fence.passed(port, data, size))
            return;
        std::lock_guard lock(packetsMutex);
        try {
            if (port == metaPort) {
                ++out.metaTicks[kxtest::decodeMeta(kxtest::ByteReader(data, size)).tick];
                return;
            }
            const auto nft = kxtest::decodeNft(kxtest::ByteReader(data, size));
            const kxtools::EstimatedState e = kxtest::estimatedState(nft);
            out.states.push_back(e);
            ++out.ticks[nft.tick];
            out.latLon[nft.tick] = {nft.geodetic[0], nft.geodetic[1]};
        } catch (const kxtest::DecodeError& e) {
            out.badPackets.push_back(e.what());
        }
    });
    {
        std::lock_guard lock(packetsMutex);
        metaPort = listener.ports()[1];
    }
    dir.write("kxHub.info", config(scene.mode, listener.ports()[0], metaPort, scene.images));

    platform::SharedMemory block;
    const bool blockOpen =
        scene.images && block.open(SharedMemoryInterface::defaultMappingName, SharedMemoryInterface::blockSize);
    EXPECT_TRUE(blockOpen || !scene.images) << block.lastError();
    // Readers take the block's semaphore as the writer does, so that a tick
    // and its pixels belong to one image.
    std::optional<NamedSemaphore> blockSemaphore;
    if (scene.images) {
        blockSemaphore.emplace(SharedMemoryInterface::semaphoreName(SharedMemoryInterface::defaultMappingName), 1, 9999);
        EXPECT_TRUE(blockSemaphore->isOpen()) << blockSemaphore->lastError();
    }
    // What an earlier program left in the block is not this run's.
    if (blockOpen && blockSemaphore->waitFor(1000)) {
        static_cast<std::uint8_t*>(block.data())[0] = 0;
        blockSemaphore->release();
    }
    // Images spread over the whole replay, by frame (the tick is the image
    // counter), whatever the pace.
    const auto sampling = static_cast<std::uint32_t>(
        std::max(1L, std::lround(scene.settings.durationS * scene.settings.frameRateHz / 40.0)));
    std::atomic<bool> finished{false};
    const auto watchStart = std::chrono::steady_clock::now();
    const auto sinceStartMs = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - watchStart).count();
    };
    std::thread watcher([&] {
        std::int64_t lastTick = -1;
        std::uint32_t nextSample = 0;
        while (blockOpen && !finished) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!blockSemaphore->waitFor(100))
                continue;
            const auto* head = static_cast<const std::uint8_t*>(block.data());
            const std::uint32_t tick = head[1] | (head[2] << 8) | (head[3] << 16) | (std::uint32_t(head[4]) << 24);
            out.watch.looks.push_back({sinceStartMs(), head[0] == 1 ? std::optional(tick) : std::nullopt});
            if (head[0] == 1 && tick != lastTick) {
                out.imageTicks.push_back(tick);
                if (head[5] == 50 && tick != 0 && tick < scene.restFrames) {
                    TrackingImage image;
                    image.tick = tick;
                    image.rgb = cv::Mat(480, 640, CV_8UC3,
                                        const_cast<std::uint8_t*>(head + SharedMemoryInterface::headSize))
                                    .clone();
                    out.restImages.push_back(image);
                }
                if (head[5] != 50) {
                    ++out.otherFormats;
                } else if (tick >= nextSample && out.images.size() < 40) {
                    TrackingImage image;
                    image.tick = tick;
                    image.rgb = cv::Mat(480, 640, CV_8UC3,
                                        const_cast<std::uint8_t*>(head + SharedMemoryInterface::headSize))
                                    .clone();
                    // Until the estimator draws its first image, it hands out
                    // the black image it allocated, with counter 0.
                    if (tick != 0 || cv::countNonZero(image.rgb.reshape(1)) != 0) {
                        out.images.push_back(image);
                        nextSample = tick + sampling;
                    }
                }
                lastTick = tick;
            }
            blockSemaphore->release();
        }
    });
    kxtest::ProcessOptions options;
    options.timeout = std::chrono::seconds(static_cast<long>(3 * scene.settings.durationS + 60));
    out.process = kxtest::runProcess(kxtest::programPath(), {"-r", "rec", "-s", scene.speed}, dir.path(), options);
    finished = true;
    watcher.join();
    out.watch.endMs = sinceStartMs();
    const bool complete = fence.close(listener.ports(), std::chrono::seconds(60));
    std::lock_guard lock(packetsMutex);
    if (!complete)
        out.badPackets.push_back("the listener did not catch up with the program's packets");
    return out;
}

// The pixels cv::putText paints for a text, from a blank image.
std::vector<cv::Point> textPixels(const std::string& text, cv::Point at, double scale)
{
    cv::Mat mask(480, 640, CV_8UC1, cv::Scalar(0));
    cv::putText(mask, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255), 1, cv::LINE_8, false);
    std::vector<cv::Point> pixels;
    cv::findNonZero(mask, pixels);
    return pixels;
}

std::size_t blueShare(const cv::Mat& rgb, const std::vector<cv::Point>& pixels, std::size_t& blue)
{
    blue = 0;
    for (const cv::Point& p : pixels)
        blue += rgb.at<cv::Vec3b>(p) == cv::Vec3b(0, 0, 255) ? 1 : 0;
    return pixels.size();
}

// The IMU's true attitude (body to world) at each frame of the recording, in
// the order of the frames ("frames.csv").
std::vector<Eigen::Quaterniond> frameAttitudes(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<Eigen::Quaterniond> attitudes;
    while (std::getline(in, line)) {
        std::array<double, 9> v{};
        std::istringstream row(line);
        for (double& x : v) {
            row >> x;
            row.ignore(1);
        }
        attitudes.emplace_back(v[5], v[6], v[7], v[8]);
    }
    return attitudes;
}

// The attitude indicator's filled segment for an attitude: the part of the
// disc (centre (595, 60), radius 30) below the horizon as the camera sees it,
// between the arc angles roll + beta and roll - beta + 180 degrees (whole
// degrees, truncated), beta from the pitch shown up to 60 degrees either way.
// Empty when the camera looks up more than that.
std::vector<cv::Point> expectedSegment(const Eigen::Quaterniond& bodyToWorld, const Eigen::Matrix3d& imuToCamera)
{
    const Eigen::Vector3d down = imuToCamera * (bodyToWorld.conjugate() * Eigen::Vector3d(0.0, 0.0, -1.0));
    const double roll = std::atan2(down.y(), down.x()) - std::numbers::pi / 2.0;
    const double tilt = std::acos(std::clamp(down.z(), -1.0, 1.0));
    const double share = std::clamp((tilt - std::numbers::pi / 2.0) / deg / 60.0, -1.0, 1.0);
    std::vector<cv::Point> segment;
    if (share < 1.0) {
        const double beta = std::asin(share);
        cv::ellipse2Poly(cv::Point(595, 60), cv::Size(30, 30), 0, static_cast<int>((roll + beta) / deg),
                         static_cast<int>((roll - beta) / deg + 180.0), 1, segment);
    }
    return segment;
}

// Disc pixels more than 3 px from the segment's edge and off the grey marks
// drawn over it: those inside must all be blue. Outside, feature marks drawn
// before the indicator may be blue, but only as lines and small dots: no
// pixel there may be blue with all its eight neighbours blue (a filled area),
// apart from a new feature's dot or two.
struct SegmentCheck {
    std::size_t inside = 0, insideNotBlue = 0, outside = 0, outsideFilled = 0;
};

SegmentCheck checkSegment(const cv::Mat& rgb, const std::vector<cv::Point>& segment)
{
    const cv::Vec3b blue(0, 0, 255), darkGrey(50, 50, 50), lightGrey(200, 200, 200);
    cv::Mat filled;
    cv::inRange(rgb, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), filled);
    cv::erode(filled, filled, cv::Mat());
    SegmentCheck c;
    for (int y = 30; y <= 90; ++y)
        for (int x = 565; x <= 625; ++x) {
            const cv::Vec3b pixel = rgb.at<cv::Vec3b>(y, x);
            if (std::hypot(x - 595, y - 60) > 27.0 || pixel == darkGrey || pixel == lightGrey)
                continue;
            const double d = segment.empty()
                                 ? -100.0
                                 : cv::pointPolygonTest(segment, cv::Point2f(static_cast<float>(x), static_cast<float>(y)), true);
            if (d > 3.0) {
                ++c.inside;
                c.insideNotBlue += pixel != blue ? 1 : 0;
            } else if (d < -3.0) {
                ++c.outside;
                c.outsideFilled += filled.at<std::uint8_t>(y, x) != 0 ? 1 : 0;
            }
        }
    return c;
}

// Blue outlines of tracked features' patches: closed blue loops 10 to 40 px
// across (an outline is 8 px scaled by 2.4, bent by the warp). Texts are
// smaller, the indicator larger.
std::size_t patchBorders(const cv::Mat& rgb)
{
    cv::Mat blue;
    cv::inRange(rgb, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), blue);
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(blue, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    std::size_t loops = 0;
    for (std::size_t i = 0; i < contours.size(); ++i) {
        const cv::Rect box = cv::boundingRect(contours[i]);
        const bool outerWithHole = hierarchy[i][3] < 0 && hierarchy[i][2] >= 0;
        loops += outerWithHole && box.width >= 10 && box.height >= 10 && box.width <= 40 && box.height <= 40 ? 1 : 0;
    }
    return loops;
}

// The room replay's tracking images: each tick is the frame's index since the
// replay began, so it names the frame and its true attitude, from which with
// the calibration the attitude indicator's segment follows; tracked features
// carry blue patch outlines.
void checkTrackingImages(const Replay& r, const fs::path& recording, const kxtools::RecordingSummary& summary)
{
    for (std::size_t i = 0; i < r.imageTicks.size(); ++i) {
        EXPECT_LT(r.imageTicks[i], summary.imageRecords);
        if (i > 0) {
            EXPECT_GT(r.imageTicks[i], r.imageTicks[i - 1]);
        }
    }
    const auto attitudes = frameAttitudes(recording / "frames.csv");
    ASSERT_EQ(attitudes.size(), summary.imageRecords);
    SensorCalibration calibration;
    CalUtil::readSensorCal((recording / "SensorCal.xml").string(), calibration);
    const Eigen::Matrix3d imuToCamera = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(calibration.Ric.data());
    std::size_t withBorders = 0, moving = 0;
    for (const auto& image : r.images) {
        ASSERT_LT(image.tick, attitudes.size());
        const SegmentCheck c = checkSegment(image.rgb, expectedSegment(attitudes[image.tick], imuToCamera));
        const std::size_t borders = patchBorders(image.rgb);
        EXPECT_EQ(c.insideNotBlue, 0u) << "tick " << image.tick << " of " << c.inside;
        EXPECT_LE(c.outsideFilled, 20u) << "tick " << image.tick << " of " << c.outside;
        // From the second second on, features are being tracked.
        if (image.tick >= 20) {
            ++moving;
            withBorders += borders >= 5 ? 1 : 0;
        }
    }
    EXPECT_GT(moving, 0u);
    EXPECT_GE(withBorders * 10, moving * 9);
}

// With KX_VINS_KEEP naming a folder, a run's program output, Nft states
// and ground truth are kept there for study, one file set per run.
void keep(const kxtest::TempWorkDir& dir, const Scene& scene, const Replay& r)
{
    const char* folder = std::getenv("KX_VINS_KEEP");
    if (!folder)
        return;
    char name[96];
    std::snprintf(name, sizeof name, "mode%d_%ds_seed%llu_gps%.1f", scene.mode,
                  static_cast<int>(scene.settings.durationS), static_cast<unsigned long long>(scene.settings.seed),
                  scene.settings.gps.noiseM);
    const fs::path base = fs::path(folder) / name;
    fs::create_directories(base.parent_path());
    std::ofstream(base.string() + ".out") << r.process.out << r.process.err;
    std::ofstream states(base.string() + ".states.csv");
    states.precision(10);
    states << "tick,status,x,y,z,r00,r01,r02,r10,r11,r12,r20,r21,r22\n";
    for (const auto& s : r.states) {
        states << s.counter << ',' << int(s.status);
        for (int i = 0; i < 3; ++i)
            states << ',' << s.position[i];
        for (int i = 0; i < 9; ++i)
            states << ',' << s.attitude(i / 3, i % 3);
        states << '\n';
    }
    fs::copy_file(dir.path() / "rec" / "groundtruth.csv", base.string() + ".truth.csv",
                  fs::copy_options::overwrite_existing);
}

// The working folder's estimator files for a replay of the scene's
// recording in "rec": its "filter.info" (with the zero-velocity update where
// the scene asks for it) and "WMM.COF".
void prepareEstimatorFiles(const kxtest::TempWorkDir& dir, const Scene& scene)
{
    std::string filterInfo = kxtest::readText(dir.path() / "rec" / "filter.info");
    if (scene.zeroVelocityUpdate) {
        const auto at = filterInfo.find("isEnabled false", filterInfo.find("ZeroVelocityUpdate"));
        ASSERT_NE(at, std::string::npos);
        filterInfo.replace(at, 15, "isEnabled true");
    }
    dir.write("filter.info", filterInfo);
    fs::copy_file(fs::path(KX_SOURCE_DIR) / "tests" / "data" / "WMM.COF", dir.path() / "WMM.COF",
                  fs::copy_options::overwrite_existing);
}

void score(const kxtest::TempWorkDir& dir, const Scene& scene, const kxtools::RecordingSummary& summary)
{
    kxtest::ProgramSharedMemory shm;
    prepareEstimatorFiles(dir, scene);
    if (testing::Test::HasFatalFailure())
        return;

    const Replay r = replay(dir, scene);
    keep(dir, scene, r);
    ASSERT_FALSE(r.process.timedOut);
    EXPECT_EQ(r.process.exitCode, 0) << r.process.err;
    std::printf("mode %d: %zu \"Divergence detected\"\n", scene.mode,
                kxtest::occurrences(r.process.out, "Divergence detected"));
    EXPECT_TRUE(r.badPackets.empty()) << r.badPackets.front();
    EXPECT_EQ(r.process.out.find("WMM.COF"), std::string::npos) << r.process.out;

    // Each tick at most once, and a tick of a sample the Meta stream
    // carried: no state of no sample (tick 0, or before the estimator
    // stepped one); at least 99 % of the IMU records.
    std::size_t repeated = 0, unrecorded = 0;
    for (const auto& [tick, count] : r.ticks) {
        repeated += count > 1 ? 1 : 0;
        unrecorded += r.metaTicks.count(tick) == 0 ? 1 : 0;
    }
    EXPECT_EQ(repeated, 0u);
    EXPECT_EQ(unrecorded, 0u) << "first Nft tick " << r.ticks.begin()->first << ", first Meta tick "
                              << (r.metaTicks.empty() ? 0u : r.metaTicks.begin()->first);
    EXPECT_EQ(r.metaTicks.size(), summary.imuRecords);
    EXPECT_GE(r.ticks.size() * 100, summary.imuRecords * 99);
    EXPECT_EQ(kxtest::occurrences(r.process.out, "Divergence detected"), 0u);

    const auto truth = kxtools::readGroundTruth((dir.path() / "rec" / "groundtruth.csv").string());
    const std::string title = "mode " + std::to_string(scene.mode);
    ASSERT_FALSE(r.states.empty()) << r.process.out;

    const std::string out = r.process.out;
    // The tick of the GPS correction, from the estimator time it prints: the
    // state of that tick is the last before it.
    std::uint32_t gpsTick = 0;
    const std::string gpsCorrection = "Filter: Initialized with gps correction at t = ";
    if (const auto at = out.find(gpsCorrection); at != std::string::npos)
        gpsTick = static_cast<std::uint32_t>(
            std::llround(std::atof(out.c_str() + at + gpsCorrection.size()) * scene.settings.imuRateHz));
    if (scene.mode == 3 || scene.mode == 5) {
        // Anchored by the fiducials: D times the truth from then on.
        EXPECT_EQ(kxtest::occurrences(out, "Filter: Initialized with ground truth pose at t = "), 1u) << out;
        std::uint32_t anchor = 0;
        for (const auto& s : r.states)
            if (s.status == 2) {
                anchor = s.counter;
                break;
            }
        ASSERT_NE(anchor, 0u) << "no state with status 2";
        kxtools::EvaluationOptions absolute;
        absolute.alignment = kxtools::Alignment::none;
        absolute.alignTick = anchor;
        if (gpsTick > anchor)
            absolute.lastTick = gpsTick;  // the fiducial phase ends there
        const auto m = kxtools::evaluateTrajectory(r.states, truth, {}, absolute);
        kxtools::printMetrics(title + ", from the fiducial anchoring", m);
        kxtest::expectNftLimits(m, title);
    }
    if (scene.mode == 4 || scene.mode == 5) {
        EXPECT_EQ(kxtest::occurrences(out, gpsCorrection), 1u) << out;
        // Horizontally D times the truth once corrected by GPS.
        ASSERT_NE(gpsTick, 0u);
        kxtools::EvaluationOptions absolute;
        absolute.alignment = kxtools::Alignment::none;
        absolute.alignTick = gpsTick + 1;
        const auto m = kxtools::evaluateTrajectory(r.states, truth, {}, absolute);
        kxtools::printMetrics(title + ", from the GPS correction", m);
        std::size_t outside = 0;
        double worstLatLon = 0.0;
        std::map<std::uint32_t, const kxtools::TruthState*> byTick;
        for (const auto& t : truth)
            byTick[t.tick] = &t;
        for (const auto& e : m.errors) {
            const double limit = 1.5 + 0.02 * e.pathM;
            outside += e.position.head<2>().norm() > limit ? 1 : 0;
            // The Nft latitude and longitude against the true position's.
            const auto& p = byTick.at(e.tick)->position;
            const auto& g = r.latLon.at(e.tick);
            const Eigen::Vector2d at = kxtools::worldEastNorth(scene.settings.gps, g[0], g[1]);
            worstLatLon = std::max(worstLatLon, (at - p.head<2>()).norm() - limit);
        }
        std::printf("%s: %zu states beyond 1.5 m + 2 %% of the path horizontally after the GPS correction\n",
                    title.c_str(), outside);
        EXPECT_EQ(outside, 0u);
        EXPECT_LE(worstLatLon, 0.0);
        EXPECT_LT(m.maxYawErrorDeg, 2.0);
        EXPECT_LT(m.maxTiltErrorDeg, 2.0);
        const auto statusTwo = std::count_if(m.errors.begin(), m.errors.end(),
                                             [](const kxtools::StateError& e) { return e.status == 2; });
        std::printf("%s: status 2 on %td of the %zu states after the GPS correction\n", title.c_str(), statusTwo,
                    m.errors.size());
        EXPECT_GE(static_cast<std::size_t>(statusTwo) * 100, m.errors.size() * 95) << "of " << m.errors.size();
        // The correction leaves the height where it was.
        const kxtools::EstimatedState* before = nullptr;
        const kxtools::EstimatedState* after = nullptr;
        for (const auto& s : r.states) {
            if (s.counter <= gpsTick)
                before = &s;
            else if (!after)
                after = &s;
        }
        ASSERT_TRUE(before && after);
        std::printf("%s: height %.3f m before the GPS correction, %.3f m after\n", title.c_str(), before->position.z(),
                    after->position.z());
        EXPECT_NEAR(after->position.z(), before->position.z(), 0.05);
    }

    std::optional<std::string> restNotJudged;
    if (scene.zeroVelocityUpdate && scene.images) {
        // Held by the inertial zero-velocity update once the IMU has been still
        // for its second, until the track moves off: the frames of 1.5 s to
        // 0.3 s before the end of the rest.
        const auto zupt = textPixels("Raw Inertial ZUPT ", cv::Point(5, 430), 0.5);
        const auto first = static_cast<std::uint32_t>(std::lround(1.5 * scene.settings.frameRateHz));
        const auto last = static_cast<std::uint32_t>(
            std::lround((kxtools::RigTrajectory::outdoorRestS - 0.3) * scene.settings.frameRateHz));
        for (const auto& image : r.restImages) {
            if (image.tick < first || image.tick > last)
                continue;
            std::size_t blue = 0;
            EXPECT_EQ(blueShare(image.rgb, zupt, blue), blue) << "tick " << image.tick;
        }
        const auto window = kxtest::judgeWindow(r.watch, first, last, 5);
        std::printf("%s: tracking images at rest: %s\n", title.c_str(), window.reason.c_str());
        if (window.verdict == kxtest::WindowVerdict::fail)
            ADD_FAILURE() << "tracking images at rest: " << window.reason;
        else if (window.verdict == kxtest::WindowVerdict::skip)
            restNotJudged = window.reason;
    }

    // Drift before any anchoring, from the first image.
    const auto drift = kxtools::evaluateTrajectory(r.states, truth);
    kxtools::printMetrics(title + ", aligned at the first image", drift);
    std::printf("%s: status", title.c_str());
    for (const auto& [status, count] : drift.statusCounts)
        std::printf(" %d: %zu", status, count);
    std::printf("\n");

    if (!scene.images)
        return;
    // The tracking image: RGB, its tick the image counter, the texts in blue.
    ASSERT_FALSE(r.images.empty()) << "no tracking image in the shared-memory block";
    EXPECT_EQ(r.otherFormats, 0u);
    const auto numFeat = textPixels("Num Feat:", cv::Point(550, 15), 0.4);
    const auto position = textPixels("Position (meters): ", cv::Point(5, 460), 0.5);
    for (const auto& image : r.images) {
        std::size_t blue = 0;
        EXPECT_EQ(blueShare(image.rgb, numFeat, blue), blue) << "tick " << image.tick;
        EXPECT_EQ(blueShare(image.rgb, position, blue), blue) << "tick " << image.tick;
    }
    if (scene.mode == 3)
        checkTrackingImages(r, dir.path() / "rec", summary);
    if (restNotJudged && !testing::Test::HasFailure()) {
        testing::Test::RecordProperty("skipped", *restNotJudged);
        GTEST_SKIP() << "tracking images at rest not judged: " << *restNotJudged;
    }
}

void replayAndScore(const Scene& scene)
{
    kxtest::TempWorkDir dir("kx-vins-replay");
    const auto summary = kxtools::generateRecording((dir.path() / "rec").string(), scene.settings);
    score(dir, scene, summary);
}

// The long runs' recording replayed once per GPS noise of KX_VINS_GPS_NOISE
// (a list): GPS fixes draw from a generator of their own, so only the fixes
// change with the noise and replace those of the recording.
void replayAndScoreForEachGpsNoise(Scene scene)
{
    std::vector<double> noises;
    if (const char* list = std::getenv("KX_VINS_GPS_NOISE")) {
        std::istringstream in(list);
        for (double noise; in >> noise; in.ignore(1))
            noises.push_back(noise);
    }
    if (noises.empty() || scene.mode == 3) {
        replayAndScore(scene);
        return;
    }
    kxtest::TempWorkDir dir("kx-vins-replay");
    scene.settings.gps.noiseM = noises.front();
    const auto summary = kxtools::generateRecording((dir.path() / "rec").string(), scene.settings);
    for (const double noise : noises) {
        if (noise != scene.settings.gps.noiseM) {
            // The fixes follow the scene's own track: without the panels the
            // outdoor track starts on another heading, so frames and panels
            // are kept (mode 4 has none, and skips the frames).
            kxtools::RecordingSettings fixesOnly = scene.settings;
            fixesOnly.gps.noiseM = noise;
            if (fixesOnly.fiducials == 0)
                fixesOnly.frameRateHz = 0.0;
            kxtools::generateRecording((dir.path() / "fixes").string(), fixesOnly);
            ASSERT_EQ(kxtest::readText(dir.path() / "fixes" / "groundtruth.csv"),
                      kxtest::readText(dir.path() / "rec" / "groundtruth.csv"))
                << "the fixes of " << noise << " m follow another track";
            fs::copy_file(dir.path() / "fixes" / "gps.bin", dir.path() / "rec" / "gps.bin",
                          fs::copy_options::overwrite_existing);
            fs::remove_all(dir.path() / "fixes");
        }
        std::printf("==== GPS noise %.2f m per axis\n", noise);
        scene.settings.gps.noiseM = noise;
        SCOPED_TRACE("GPS noise " + std::to_string(noise));
        score(dir, scene, summary);
    }
}

// The README's outdoor scene (45 s, 0.5 m of GPS noise, seed 1) with its 41st
// fix's latitude NaN and its 61st's 91, as a receiver might send them,
// replayed from its own folder with its own settings: both are refused, and
// the others align the track to the fixes as they do without them. Taken,
// the NaN alone keeps the estimator from ever aligning, and latitude 91
// pulls the track some 75 km north.
TEST(OutdoorReplay, FixesThatAreNoPositionsAreRefusedAndTheOthersAlignTheTrack)
{
    kxtest::ProgramSharedMemory shm;
    kxtest::TempWorkDir dir("kx-gps-refusal");
    kxtools::RecordingSettings settings = *kxtools::namedRecording("outdoor", 1);
    settings.durationS = 45.0;
    settings.gps.noiseM = 0.5;
    const fs::path folder = dir.path() / "outdoor";
    const auto summary = kxtools::generateRecording(folder.string(), settings);
    ASSERT_GE(summary.gpsRecords, 61u);
    {
        // gps.bin: 55-byte records, the latitude a little-endian double at byte 17.
        std::fstream gps(folder / "gps.bin", std::ios::binary | std::ios::in | std::ios::out);
        const auto putLatitude = [&](std::size_t record, double latitude) {
            gps.seekp(static_cast<std::streamoff>(record * 55 + 17));
            gps.write(reinterpret_cast<const char*>(&latitude), sizeof latitude);
        };
        putLatitude(40, std::numeric_limits<double>::quiet_NaN());
        putLatitude(60, 91.0);
        ASSERT_TRUE(gps.good());
    }

    std::mutex packetsMutex;
    std::map<std::uint32_t, kxtest::NftPacket> nft;
    std::vector<std::string> badPackets;
    kxtest::DatagramFence fence;
    kxtools::PacketListener listener({0}, [&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
        if (fence.passed(port, data, size))
            return;
        std::lock_guard lock(packetsMutex);
        try {
            const auto packet = kxtest::decodeNft(kxtest::ByteReader(data, size));
            nft[packet.tick] = packet;
        } catch (const kxtest::DecodeError& e) {
            badPackets.push_back(e.what());
        }
    });
    // The recording's own settings, its fixed ports moved to free ones.
    std::string own = kxtest::readText(folder / "kxHub.info");
    const std::pair<std::string, std::uint16_t> moves[] = {
        {"9007", listener.ports()[0]},          {"9001", kxtest::freePort(SOCK_DGRAM)},
        {"9002", kxtest::freePort(SOCK_DGRAM)}, {"9003", kxtest::freePort(SOCK_DGRAM)},
        {"9004", kxtest::freePort(SOCK_DGRAM)}, {"51717", kxtest::freePort(SOCK_STREAM)},
    };
    for (const auto& [fixed, port] : moves) {
        const auto at = own.find(fixed);
        ASSERT_NE(at, std::string::npos) << fixed << " in\n" << own;
        own.replace(at, fixed.size(), std::to_string(port));
    }
    std::ofstream(folder / "kxHub.info", std::ios::trunc) << own;

    kxtest::ProcessOptions options;
    options.timeout = std::chrono::seconds(static_cast<long>(3 * settings.durationS + 60));
    const auto run = kxtest::runProcess(kxtest::programPath(), {"-r", ".", "-s", "8"}, folder, options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(fence.close(listener.ports(), std::chrono::seconds(60))) << "the listener did not catch up";
    std::lock_guard lock(packetsMutex);
    EXPECT_TRUE(badPackets.empty()) << badPackets.front();

    const std::vector<std::string> refusals = {"latitude not finite", "latitude outside -90 to 90"};
    EXPECT_EQ(kxtest::fixRefusals(run.out), refusals) << run.out;
    const std::string correction = "Filter: Initialized with gps correction at t = ";
    ASSERT_EQ(kxtest::occurrences(run.out, correction), 1u) << run.out;
    const auto correctionTick = static_cast<std::uint32_t>(std::llround(
        std::atof(run.out.c_str() + run.out.find(correction) + correction.size()) * settings.imuRateHz));

    // From the correction on: status 2, and the latitude and longitude those
    // of the true position.
    std::map<std::uint32_t, Eigen::Vector3d> truth;
    for (const auto& t : kxtools::readGroundTruth((folder / "groundtruth.csv").string()))
        truth[t.tick] = t.position;
    std::size_t after = 0, statusTwo = 0;
    double worstM = 0.0;
    for (const auto& [tick, packet] : nft) {
        if (tick <= correctionTick)
            continue;
        ++after;
        if (packet.status != 2)
            continue;
        ++statusTwo;
        ASSERT_TRUE(truth.count(tick)) << tick;
        const Eigen::Vector2d at = kxtools::worldEastNorth(settings.gps, packet.geodetic[0], packet.geodetic[1]);
        const double errorM = (at - truth[tick].head<2>()).norm();
        // NaN counts as the worst.
        worstM = std::isnan(errorM) || errorM > worstM ? errorM : worstM;
    }
    std::printf("GPS correction at tick %u; status 2 on %zu of %zu Nft packets after it; "
                "latitude and longitude at most %.2f m from the truth\n",
                correctionTick, statusTwo, after, worstM);
    EXPECT_GE(statusTwo * 100, after * 95) << "of " << after;
    EXPECT_LE(worstM, 1.5);
}

class VinsReplay : public testing::TestWithParam<int> {};

TEST_P(VinsReplay, ModeTracksAgainstTheTruth)
{
    replayAndScore(sceneOf(GetParam(), replayFactor()));
}

INSTANTIATE_TEST_SUITE_P(Modes, VinsReplay, testing::Values(3, 4, 5),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

// A stream that runs for weeks wraps its 32-bit tick (2^32 samples: 49.7
// days at 1 kHz). The room (mode 3, 16 s) and the outdoor track (mode 4,
// 30 s: the wrap comes before the GPS correction), copied with every tick
// shifted so that the tick wraps 8 s in, replay as the recordings do: the
// same Nft packets, their ticks shifted alike, each within a centimetre of
// the original's position, and no sample before the filter's safe time.
class WrappedTickReplay : public testing::TestWithParam<int> {};

TEST_P(WrappedTickReplay, TracksAsTheRecordingWithoutTheWrap)
{
    kxtest::ProgramSharedMemory shm;
    Scene scene = sceneOf(GetParam(), 1.0);
    scene.settings.durationS = scene.mode == 3 ? 16.0 : 30.0;
    scene.images = false;
    kxtest::TempWorkDir original("kx-tick-original"), wrapped("kx-tick-wrapped");
    const auto summary = kxtools::generateRecording((original.path() / "rec").string(), scene.settings);
    const std::uint32_t shift = 0u - (summary.firstTick + 8 * scene.settings.imuRateHz);
    kxtest::copyRecordingWithTicks(original.path() / "rec", wrapped.path() / "rec",
                                   [shift](std::uint32_t tick) { return tick + shift; });
    for (const auto* dir : {&original, &wrapped})
        prepareEstimatorFiles(*dir, scene);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    const Replay before = replay(original, scene);
    const Replay after = replay(wrapped, scene);
    for (const Replay* r : {&before, &after}) {
        ASSERT_FALSE(r->process.timedOut);
        EXPECT_EQ(r->process.exitCode, 0) << r->process.err;
        EXPECT_TRUE(r->badPackets.empty()) << r->badPackets.front();
        EXPECT_EQ(kxtest::occurrences(r->process.out, "before safeTime"), 0u) << r->process.out;
    }
    std::map<std::uint32_t, const kxtools::EstimatedState*> shifted;
    for (const auto& s : after.states)
        shifted[s.counter - shift] = &s;
    double worstM = 0.0;
    std::size_t missing = 0;
    for (const auto& s : before.states) {
        const auto found = shifted.find(s.counter);
        if (found == shifted.end()) {
            ++missing;
            continue;
        }
        worstM = std::max(worstM, (found->second->position - s.position).norm());
        EXPECT_EQ(found->second->status, s.status) << "tick " << s.counter;
    }
    std::printf("mode %d: %zu Nft packets without the wrap, %zu with it; positions at most %.6f m apart\n",
                scene.mode, before.states.size(), after.states.size(), worstM);
    // Replays give the same packets, but a listener starved on a loaded
    // machine loses stretches of them on the loopback (seen: 5 % of one
    // replay): the counts may differ by that much, the positions not at all.
    // Without the count going on, the wrapped replay loses half its packets.
    EXPECT_GE(before.states.size() * 100, summary.imuRecords * 90);
    EXPECT_GE(after.states.size() * 100, before.states.size() * 90);
    EXPECT_LE(missing * 100, before.states.size() * 10);
    EXPECT_LE(worstM, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Modes, WrappedTickReplay, testing::Values(3, 4),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

// An edited or damaged recording whose ticks go 5 s back half-way through
// the room: the late samples are said in a few lines, not one per sample,
// and the Nft packets come back before the end.
TEST(TickReplay, TicksThatGoBackAreSaidInAFewLinesAndTrackingComesBack)
{
    kxtest::ProgramSharedMemory shm;
    Scene scene = sceneOf(3, 1.0);
    scene.settings.durationS = 16.0;
    scene.images = false;
    kxtest::TempWorkDir dir("kx-tick-back");
    const auto summary = kxtools::generateRecording((dir.path() / "made").string(), scene.settings);
    const std::uint32_t rate = scene.settings.imuRateHz;
    const std::uint32_t halfWay = summary.firstTick + 8 * rate;
    kxtest::copyRecordingWithTicks(dir.path() / "made", dir.path() / "rec", [&](std::uint32_t tick) {
        return tick < halfWay ? tick : tick - 5 * rate;
    });
    prepareEstimatorFiles(dir, scene);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    const Replay r = replay(dir, scene);
    ASSERT_FALSE(r.process.timedOut);
    EXPECT_EQ(r.process.exitCode, 0) << r.process.err;
    const std::size_t lines = kxtest::occurrences(r.process.out, "Warning: included prediction measurements");
    std::printf("%zu warning lines\n", lines);
    EXPECT_GE(lines, 1u) << r.process.out;
    EXPECT_LE(lines, 4u) << r.process.out;
    // Ticks from the half-way one on are those of samples after the ticks
    // went back: the packets pause until the samples pass it again, as long
    // as the ticks went back, and then follow to the end.
    std::size_t afterBack = 0;
    std::uint32_t firstAfter = 0;
    for (const auto& s : r.states)
        if (s.counter >= halfWay) {
            firstAfter = afterBack++ == 0 ? s.counter : firstAfter;
        }
    std::printf("%zu Nft packets after the ticks went back, from tick %u\n", afterBack, firstAfter);
    ASSERT_FALSE(r.states.empty());
    EXPECT_GE(afterBack, rate);
    EXPECT_LE(firstAfter, halfWay + rate);
    EXPECT_GE(r.states.back().counter, summary.lastTick - 5 * rate - rate) << "no Nft packet in the last second";
}

class LongVinsReplay : public testing::TestWithParam<LongRun> {};

TEST_P(LongVinsReplay, HoldsForTheWholeRecording)
{
    if (!std::getenv("KX_VINS_LONG"))
        GTEST_SKIP() << "long replays run with KX_VINS_LONG set";
    replayAndScoreForEachGpsNoise(sceneOf(GetParam()));
}

std::vector<LongRun> longRuns()
{
    std::vector<LongRun> runs;
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        runs.push_back({3, 240.0, seed});
        for (const int mode : {4, 5})
            for (const double seconds : {120.0, 300.0})
                runs.push_back({mode, seconds, seed});
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Scenes, LongVinsReplay, testing::ValuesIn(longRuns()), [](const auto& info) {
    return "Mode" + std::to_string(info.param.mode) + "_" + std::to_string(static_cast<int>(info.param.seconds)) +
           "s_Seed" + std::to_string(info.param.seed);
});

} // namespace
