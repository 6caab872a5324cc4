/*
 * Turns one simulated run into a recording folder: calibration, settings and filter files first,
 * then the sensor logs side by side with the truth tables. generateRecording() lists the run's
 * frames up front so that FrameQueue can render them ahead on worker threads. It then walks the
 * samples in order, writing a packet and a truth row for each and taking the next rendered frame
 * at every marker. The queue knows frames only by their order in that list, so the list and the
 * walk must select them by the same test. GPS fixes follow in a pass of their own.
 */
#include "tools/RecordingGenerator.h"

#include "datalog/LogRecordConversion.h"
#include "datalog/RecordManager.h"
#include "platform/Process.h"
#include "tools/FiducialLayout.h"
#include "tools/OmbrixEncoder.h"
#include "tools/Simulation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kxtools {

namespace {

namespace fs = std::filesystem;

// Shared by worldEastNorth() and the fixes of generateRecording(); the two undo each other only
// while they use the same radius.
constexpr double earthRadiusM = 6378137.0;
// Field per raw count: with body and world axes aligned, the field below gives the counts 0, 840
// and -1720.
constexpr double magneticUnit = 2.5e-4;
// Earth field in the world frame, in the magnetometer's units (gauss).
const Eigen::Vector3d magneticFieldWorld(0.0, 0.21, -0.43);
// Value the synchronisation frame carries in bits 200-211, in units of 0.05.
constexpr unsigned syncFrameValue = 500;
constexpr std::uint32_t frameReadoutUs = 8000;  // marker to frame arrival, after the exposure
// Added to the host time of each fix, which is thus stamped 20 ms after the moment its position
// belongs to.
constexpr std::uint64_t gpsLatencyUs = 20000;

// The settings the scene is made for. The streams' addresses are the
// defaults, written out so that a user sees where the packets go.
std::string kxHubInfoText(const ReplaySettings& replay)
{
    std::string text = "; Settings for replaying this synthetic recording: with this file and filter.info\n"
                       "; in the working directory, kxHub -r replays it in the mode its scene is made for.\n"
                       "Version 2.08\n\n"
                       "General\n{\n    appMode 2\n    numSensors 1\n    verbosity 0\n    Master\n    {\n"
                       "        sensorType 2\n        trkMode " +
                       std::to_string(replay.trackingMode) +
                       "\n        initState 1\n        logData 0\n    }\n}\n\n"
                       "Communication\n{\n    Master\n    {\n        tcpPort 51717\n        inputPort 9004\n"
                       "        udpMeta \"localhost:9001\"\n        udpCore \"localhost:9002\"\n"
                       "        udpNft \"localhost:9007\"\n        udpImg \"localhost:9003\"\n    }\n}\n";
    if (replay.undistort)
        text += "\nImgProc\n{\n    Master\n    {\n        undistort 1\n    }\n}\n";
    return text;
}

const char* const environmentPlaceholder =
    "; Fiducial constellation of the synthetic scene: it has none.\n";

// Distance of a fiducial's square from the image border beyond which it counts as inside.
constexpr double insideMarginPx = 8.0;

void writeTextFile(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the test below also sees a write that fails only at that
    // point.
    out.close();
    if (!out)
        throw std::runtime_error("Cannot write " + path.string());
}

std::string readTextFile(const fs::path& path)
{
    // Binary mode on both the reading and the writing side keeps a copied file byte for byte the
    // same.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Bit of the 256-bit synchronisation frame that the packet with this tick
// carries: the frame of ticks t..t+255 (t a multiple of 256) holds the high
// part of the tick in its bytes 10 and 11 and a device value in bits 200-211.
std::uint8_t syncBit(std::uint32_t tick)
{
    std::array<std::uint8_t, 32> frame{};
    // Bits are numbered from the lowest of byte 0. Tick 336 is 1 * 256 + 80: the high part 1 goes
    // into byte 10, and bit 80 is that byte's lowest bit, so the result is 1. Two bytes hold bits
    // 8 to 23 of the tick; higher ones are not carried.
    const std::uint32_t high = tick >> 8;
    frame[10] = static_cast<std::uint8_t>(high);
    frame[11] = static_cast<std::uint8_t>(high >> 8);
    frame[25] = static_cast<std::uint8_t>(syncFrameValue);
    frame[26] = static_cast<std::uint8_t>((syncFrameValue >> 8) & 0x0F);
    const std::uint32_t counter = tick & 0xFF;
    return static_cast<std::uint8_t>((frame[counter / 8] >> (counter % 8)) & 1);
}

std::int16_t clampedRaw(double value)
{
    // Clamped before the cast, because converting a double that does not fit the integer type is
    // undefined.
    return static_cast<std::int16_t>(std::clamp(std::round(value), -32768.0, 32767.0));
}

} // namespace

// Inverse of the mapping by which generateRecording() writes its fixes. A latitude 0.001 degrees
// north of the origin gives about 111.3 m. East is scaled by the cosine of the origin's latitude,
// not the point's own, which keeps the mapping linear: at an origin of 60 degrees the same step in
// longitude gives half as much.
Eigen::Vector2d worldEastNorth(const GpsSettings& gps, double latitudeDeg, double longitudeDeg)
{
    constexpr double radiansPerDegree = std::numbers::pi / 180.0;
    return {(longitudeDeg - gps.originLongitudeDeg) * radiansPerDegree * earthRadiusM *
                std::cos(gps.originLatitudeDeg * radiansPerDegree),
            (latitudeDeg - gps.originLatitudeDeg) * radiansPerDegree * earthRadiusM};
}

Eigen::Quaterniond downwardLooking(const CameraModel& camera)
{
    Eigen::Matrix3d cameraToWorld;
    // The columns are the camera's axes in the world: x to the east, y (down in the image) to the
    // south, z (the optical axis) down. The transpose below is the inverse rotation, IMU to
    // camera, so the product leads from body to world.
    cameraToWorld << 1.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, -1.0;
    return Eigen::Quaterniond(cameraToWorld * camera.cameraToImu().transpose()).normalized();
}

std::string builtInSensorCal()
{
    return sensorCalXml(builtInCalibration());
}

namespace {

// The order of the fields must match the header line that generateRecording() writes to
// frames.csv; quaternions go out with w first.
void writeFrameRow(std::ofstream& out, const FrameInfo& f)
{
    char line[512];
    std::snprintf(line, sizeof line,
                  "%u,%.9f,%.9f,%.9f,%.9f,%.12f,%.12f,%.12f,%.12f,%.9f,%.9f,%.9f,%.12f,%.12f,%.12f,%.12f\n", f.tick,
                  f.renderTimeS, f.imuPosition.x(), f.imuPosition.y(), f.imuPosition.z(), f.imuAttitude.w(),
                  f.imuAttitude.x(), f.imuAttitude.y(), f.imuAttitude.z(), f.cameraPosition.x(), f.cameraPosition.y(),
                  f.cameraPosition.z(), f.cameraAttitude.w(), f.cameraAttitude.x(), f.cameraAttitude.y(),
                  f.cameraAttitude.z());
    out << line;
}

// The 24 fields must keep the order of the header line of groundtruth.csv in generateRecording().
void writeTruthRow(std::ofstream& out, const TruthSample& s)
{
    const TrajectorySample& x = s.state;
    char line[768];
    std::snprintf(line, sizeof line,
                  "%.9f,%u,%.9f,%.9f,%.9f,%.12f,%.12f,%.12f,%.12f,%.9f,%.9f,%.9f,%.9f,%.9f,%.9f,%.9f,%.9f,%.9f,"
                  "%.9f,%.9f,%.9f,%.9f,%.9f,%.9f\n",
                  s.timeS, s.tick, x.position.x(), x.position.y(), x.position.z(), x.attitude.w(), x.attitude.x(),
                  x.attitude.y(), x.attitude.z(), x.velocity.x(), x.velocity.y(), x.velocity.z(), x.angularRate.x(),
                  x.angularRate.y(), x.angularRate.z(), s.specificForce.x(), s.specificForce.y(), s.specificForce.z(),
                  s.accelerometerBias.x(), s.accelerometerBias.y(), s.accelerometerBias.z(), s.gyroscopeBias.x(),
                  s.gyroscopeBias.y(), s.gyroscopeBias.z());
    out << line;
}

// One row per wall fiducial whose three points the frame shows: tick, id,
// whether its square lies insideMarginPx inside, the points in 1-based
// pixels, then normalised.
void writeFiducialRows(std::ofstream& out, const Simulation& run, const FrameInfo& frame)
{
    const CameraModel& camera = run.camera();
    const Eigen::Matrix3d toNavigation = worldToNavigation();
    // Attitude and position both get the same rotation from world to navigation axes, so that the
    // pose handed to viewOf() and squareViewOf() is consistent in itself.
    const CameraPose pose{toNavigation * frame.cameraAttitude.toRotationMatrix(), toNavigation * frame.cameraPosition};
    for (const WallFiducial& f : run.wall()) {
        const FiducialView view = viewOf(camera, pose, f.fiducial);
        if (!view.visible)
            continue;
        const bool inside = squareViewOf(camera, pose, f, insideMarginPx).inside;
        char line[512];
        std::snprintf(line, sizeof line, "%u,%d,%d,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.9f,%.9f,%.9f,%.9f,%.9f,%.9f\n",
                      frame.tick, f.fiducial.id, inside ? 1 : 0, view.pixels[0].x() + 1, view.pixels[0].y() + 1,
                      view.pixels[1].x() + 1, view.pixels[1].y() + 1, view.pixels[2].x() + 1, view.pixels[2].y() + 1,
                      view.normalised[0].x(), view.normalised[0].y(), view.normalised[1].x(), view.normalised[1].y(),
                      view.normalised[2].x(), view.normalised[2].y());
        out << line;
    }
}

// The frames of a run, rendered ahead on worker threads (one per usable CPU)
// and handed out in order; rendering is nearly all of a recording's cost, and
// each frame depends on nothing but its own pose. With one CPU the frames are
// rendered when asked for.
class FrameQueue {
public:
    FrameQueue(const Simulation& run, std::vector<FrameInfo> frames) : run(run), frames(std::move(frames))
    {
        // With no workers started, next() renders on the caller's thread and the window stays
        // unused at 0.
        const int cpus = platform::usableCpuCount();
        if (cpus < 2 || this->frames.size() < 2)
            return;
        // A few frames per worker ahead of the writer keep every worker busy.
        window = static_cast<std::size_t>(cpus) * 3;
        // Must be done before the first thread starts: workers index into the slots, and a later
        // resize would move them.
        slots.resize(window);
        try {
            for (int i = 0; i < cpus; ++i)
                workers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Render with the workers there are; with none, when asked for.
        }
    }
    ~FrameQueue()
    {
        {
            // Set under the mutex, so that a worker between testing its condition and going to
            // sleep cannot miss the wake-up. A worker in the middle of a frame finishes it first;
            // frames not yet claimed are dropped.
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        for (std::thread& worker : workers)
            worker.join();
    }
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // The next frame's pixels; rethrows what rendering it threw.
    void next(std::vector<std::uint8_t>& pixels)
    {
        if (workers.empty()) {
            // The at() throws when more frames are asked for than there are. With workers, such a
            // call would wait for ever, so call next() at most once per frame.
            run.image(frames.at(taken++), pixels);
            return;
        }
        std::unique_lock lock(mutex);
        // Frames repeat through the slots: with 4 CPUs the window is 12, and frame 14 comes from
        // slot 2.
        Slot& slot = slots[taken % window];
        changed.wait(lock, [&] { return slot.ready; });
        slot.ready = false;
        // Lets the workers claim one frame further, the one that reuses this slot. The lock is
        // held until the pixels are out, so no worker can fill the slot before that.
        ++taken;
        if (slot.failure)
            std::rethrow_exception(slot.failure);
        // The caller's old buffer goes back into the slot and from there to a worker, so the
        // buffers circulate instead of being allocated for each frame.
        pixels.swap(slot.pixels);
        lock.unlock();
        changed.notify_all();
    }

private:
    struct Slot {
        std::vector<std::uint8_t> pixels;
        std::exception_ptr failure;
        bool ready = false;
    };

    void work()
    {
        std::vector<std::uint8_t> pixels;
        std::unique_lock lock(mutex);
        for (;;) {
            // Frame i may be claimed only once frame i - window has been handed out, which
            // guarantees that its slot is free. When all frames are claimed the workers sleep here
            // until the destructor wakes them.
            changed.wait(lock, [&] { return stopping || (claimed < frames.size() && claimed < taken + window); });
            if (stopping)
                return;
            const std::size_t i = claimed++;
            // Rendering without the lock is what lets the workers run in parallel.
            // Simulation::image() is therefore called from several threads at once and must not
            // change shared state unguarded.
            lock.unlock();
            std::exception_ptr failure;
            try {
                run.image(frames[i], pixels);
            } catch (...) {
                // An exception leaving a thread's function would end the program; it is kept with
                // its frame instead, and next() throws it when that frame's turn comes.
                failure = std::current_exception();
            }
            lock.lock();
            Slot& slot = slots[i % window];
            slot.pixels.swap(pixels);
            slot.failure = failure;
            slot.ready = true;
            // The writer and the workers wait on the same condition variable, so waking just one
            // thread might wake a worker and leave the writer asleep.
            changed.notify_all();
        }
    }

    // Held by reference: the simulation must outlive the queue.
    const Simulation& run;
    const std::vector<FrameInfo> frames;
    std::size_t window = 0;
    std::vector<Slot> slots;           // frame i in slot i % window
    // Started in the constructor's body, when the mutex and the counters declared below already
    // exist.
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t claimed = 0;           // frames a worker has begun
    std::size_t taken = 0;             // frames handed out
    bool stopping = false;
};

} // namespace

RecordingSummary generateRecording(const std::string& folder, const RecordingSettings& settings)
{
    // Comes before the folder is created, so settings rejected here leave nothing on disk. A later
    // failure does leave the files written up to then.
    Simulation run(settings);
    const auto& calibration = run.calibration();
    const fs::path dir(folder);
    fs::create_directories(dir);
    // A calibration given by the caller is copied as text rather than written anew from the parsed
    // values.
    writeTextFile(dir / "SensorCal.xml", settings.calibrationFile.empty() ? sensorCalXml(calibration)
                                                                          : readTextFile(settings.calibrationFile));
    writeTextFile(dir / "kxHub.info", kxHubInfoText(replaySettings(settings)));
    if (run.wall().empty()) {
        writeTextFile(dir / "environmentPSEs.cfg", environmentPlaceholder);
    } else {
        std::vector<Fiducial> constellation;
        for (const WallFiducial& f : run.wall())
            constellation.push_back(f.fiducial);
        writeEnvironmentTable((dir / "environmentPSEs.cfg").string(), constellation);
    }
    writeTextFile(dir / "filter.info", run.filterInfo());

    const double period = run.periodS();
    DataLogger::RecordManager log(dir.string(), calibration.camera_sn, calibration.ombrix_sn, static_cast<float>(period));
    std::ofstream truth(dir / "groundtruth.csv", std::ios::trunc);
    std::ofstream frames(dir / "frames.csv", std::ios::trunc);
    // Tested before any rendering, so that a folder that cannot be written fails early.
    if (!truth || !frames)
        throw std::runtime_error("Cannot write the truth files in " + dir.string());
    truth << "time_s,tick,px,py,pz,qw,qx,qy,qz,vx,vy,vz,wx,wy,wz,fx,fy,fz,bax,bay,baz,bgx,bgy,bgz\n";
    frames << "tick,render_time_s,px,py,pz,qw,qx,qy,qz,cam_px,cam_py,cam_pz,cam_qw,cam_qx,cam_qy,cam_qz\n";
    std::ofstream fiducialRows;
    if (!run.wall().empty()) {
        fiducialRows.open(dir / "fiducials.csv", std::ios::trunc);
        fiducialRows << "tick,id,inside,u0,v0,u1,v1,u2,v2,x0,y0,x1,y1,x2,y2\n";
    }

    RecordingSummary summary;
    summary.firstTick = settings.firstTick;
    summary.periodS = period;
    std::vector<FrameInfo> frameInfos;
    // Same range and same test as the main loop below; nextFrame and the queue stay in step with
    // the markers only because of that.
    for (std::uint64_t k = 0; k <= run.lastIndex(); ++k)
        if (run.isFrame(k))
            frameInfos.push_back(run.frame(k));
    FrameQueue rendered(run, frameInfos);
    std::size_t nextFrame = 0;
    std::vector<std::uint8_t> pixels;
    for (std::uint64_t k = 0; k <= run.lastIndex(); ++k) {
        const ImuSample sample = run.imuSample(k);
        const TruthSample state = run.truth(k);
        const std::uint32_t tick = state.tick;
        const bool marker = run.isFrame(k);

        OmbrixRawChannels channels;
        // Bit 4 carries the synchronisation bit, bit 5 the marker: a marker sample whose bit is 1
        // has status 0x30.
        channels.status = static_cast<std::uint8_t>((syncBit(tick) << 4) | (marker ? 0x20 : 0));
        for (int i = 0; i < 3; ++i) {
            channels.deltaVelocity[i] = sample.rawVelocity[i];
            channels.deltaAngle[i] = sample.rawAngle[i];
        }
        if (settings.packetType == 22) {
            // The attitude turns body into world, so its conjugate brings the world field into
            // body axes.
            const Eigen::Vector3d field = state.state.attitude.conjugate() * magneticFieldWorld;
            for (int i = 0; i < 3; ++i)
                channels.magnetic[i] = clampedRaw(field[i] / magneticUnit);
        }
        DataLogger::IMURecord record;
        // The packet holds only the low 8 bits of the tick; for tick 336 that is 80. The
        // synchronisation bits of syncBit() supply the higher part, spread over 256 packets.
        record.payload = encodeOmbrixPacket(settings.packetType, static_cast<std::uint8_t>(tick), channels);
        record.length = DataLogger::imuRecordFixedBytes + static_cast<std::uint32_t>(record.payload.size());
        // Rounded, since truncating could lose a microsecond when the time is not exact in binary.
        record.hostTimeUs = settings.hostStartUs + static_cast<std::uint64_t>(std::llround(state.timeS * 1e6));
        record.tick = tick;
        log.appendImuRecord(record);
        ++summary.imuRecords;
        summary.lastTick = tick;
        writeTruthRow(truth, state);

        if (marker) {
            const FrameInfo& frame = frameInfos[nextFrame++];
            rendered.next(pixels);
            writeFrameRow(frames, frame);
            if (fiducialRows.is_open() && !run.fiducialsHidden(frame))
                writeFiducialRows(fiducialRows, run, frame);
            DataLogger::ImageRecord image;
            image.tick = tick;
            image.exposureUs = settings.exposureUs;
            image.formatCode = 10;
            // Later than the marker's own host time: an exposure of 5000 us gives 13000 us. The
            // tick, not this time, ties the image to its marker sample.
            image.hostTimeUs = record.hostTimeUs + settings.exposureUs + frameReadoutUs;
            image.pixels = pixels;
            image.length = DataLogger::imageRecordFixedBytes + static_cast<std::uint32_t>(image.pixels.size());
            log.appendImageRecord(image);
            ++summary.imageRecords;
        }
    }

    if (settings.gps.rateHz > 0.0) {
        // A generator of its own, so the GPS noise takes no draws from the simulated run.
        std::mt19937_64 random(settings.seed ^ 0x9e3779b97f4a7c15ULL);
        std::normal_distribution<double> normal(0.0, 1.0);
        const double latitudeRad = settings.gps.originLatitudeDeg * std::numbers::pi / 180.0;
        for (std::uint64_t j = 0;; ++j) {
            // Computed from the count, so rounding errors do not add up. Both ends are included: 5
            // Hz over 10 s gives 51 fixes.
            const double t = static_cast<double>(j) / settings.gps.rateHz;
            if (t > settings.durationS)
                break;
            Eigen::Vector3d p = run.trajectory().at(t).position;
            // Noise goes on east and north only; the fix written below takes no height from the
            // position.
            if (settings.gps.noiseM > 0.0)
                p += settings.gps.noiseM * Eigen::Vector3d(normal(random), normal(random), 0.0);
            GpsData fix;
            // Metres back to degrees about the origin, the reverse of worldEastNorth(): 111.3 m
            // north adds about 0.001 degrees.
            fix.latitude = settings.gps.originLatitudeDeg + p.y() / earthRadiusM * 180.0 / std::numbers::pi;
            fix.longitude = settings.gps.originLongitudeDeg +
                            p.x() / (earthRadiusM * std::cos(latitudeRad)) * 180.0 / std::numbers::pi;
            fix.fixType = 1;
            fix.valid = true;
            fix.accuracy = settings.gps.accuracyM;
            const std::uint64_t hostUs = settings.hostStartUs + static_cast<std::uint64_t>(std::llround(t * 1e6)) + gpsLatencyUs;
            log.appendGpsRecord(DataLogger::makeGpsRecord(fix, hostUs));
            ++summary.gpsRecords;
        }
    }
    // Closed before the final test, so that rows still in the buffers and failing to reach the
    // disk are reported rather than lost.
    truth.close();
    frames.close();
    if (fiducialRows.is_open()) {
        fiducialRows.close();
        if (!fiducialRows)
            throw std::runtime_error("Cannot write the fiducial rows in " + dir.string());
    }
    if (!truth || !frames)
        throw std::runtime_error("Cannot write the truth files in " + dir.string());
    return summary;
}

} // namespace kxtools
