/*
 * Connects two sources of tracker data, a recording and a scenario generator, to the simulated
 * devices. Nothing here streams by itself: the play functions set registers, files and the
 * starting count, then hand over callbacks that the simulators call for each sample. On the Kavelo
 * path the IMU simulator pulls packets and its marker hook triggers the camera, which pulls the
 * image for that tick. On the Brenza path one callback fills a whole record with IMU values,
 * marker, image and detections, and its state lives in a shared object owned by the callback.
 */
#include "tools/LiveTrackers.h"

#include "records/OmbrixPacket.h"
#include "tools/BrenzaSim.h"
#include "tools/CameraModel.h"
#include "tools/FiducialLayout.h"
#include "tools/FiducialScenario.h"
#include "tools/LiveRecording.h"
#include "tools/OmbrixSim.h"
#include "tools/SimCameraBackend.h"
#include "tools/SimulatedCalibration.h"

#include <cmath>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kxtools {

namespace {

constexpr std::uint8_t dataRateRegister = 15;
constexpr std::uint8_t buildVariantRegister = 93;  // 5: the IMU sends packet type 22
// A Brenza device reports a frame's detections this long after its marker.
constexpr double detectionDelayS = 0.015;
// Image chunks of 15,360 bytes: a larger chunk may outlast the host driver's
// read time-out on a loaded machine.
constexpr unsigned chunksPerImage = 20;

std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

unsigned dataDivisorOf(double periodS)
{
    const long divisor = std::lround(periodS * 1000.0);
    if (divisor < 1 || divisor > 255 || std::abs(divisor - periodS * 1000.0) > 1e-6)
        throw std::runtime_error("a sample period of " + std::to_string(periodS) +
                                 " s is not a whole number of milliseconds up to 255");
    return static_cast<unsigned>(divisor);
}

// The device files of a Brenza tracker with this camera.
void serveDeviceFiles(BrenzaSim& device, const SensorCalibration& calibration, const std::filesystem::path& scratch)
{
    // The table is written to disk and read back because its writer takes a path. Reading in
    // binary mode serves the bytes exactly as they are in the file.
    const auto table = scratch / "devicePSEs.cfg";
    writeDeviceTable(table.string(), calibration);
    std::ifstream in(table, std::ios::binary);
    device.setFile("devicePSEs.cfg", {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    device.setFile("Fisheye_calib.xml", bytesOf(fisheyeCalXml(calibration)));
}

// Detections as the host asked for them: normalised, or the points through
// the lens in 1-based pixels of the calibration's camera.
void placePoints(const CameraModel& camera, bool normalised, const double xy[6], float out[3][2])
{
    for (int j = 0; j < 3; ++j) {
        // The six values are x, y pairs of three points, so point j starts at index 2 * j.
        Eigen::Vector2d point(xy[2 * j], xy[2 * j + 1]);
        if (!normalised)
            camera.project(Eigen::Vector3d(point.x(), point.y(), 1.0), point);
        out[j][0] = static_cast<float>(point.x());
        out[j][1] = static_cast<float>(point.y());
    }
}

// What the recording feed carries between records.
struct RecordingFeed {
    // A detection waiting for delivery: the sample whose record carries it, and the sample of the
    // marker whose sightings it reports.
    struct Due {
        std::uint64_t sample;
        std::uint64_t marker;
    };
    RecordingFeed(LiveRecording& r, CameraModel c) : recording(r), camera(std::move(c)) {}

    LiveRecording& recording;
    CameraModel camera;
    std::uint32_t firstSequence = 0;
    // At least 1, so that a detection goes out in a later record than its marker.
    std::uint64_t delaySamples = 1;
    std::uint64_t imageEvery = 1;   // frames from one image to the next
    std::uint64_t frames = 0;
    std::deque<Due> detections;

    // Fills one record for the device. It relies on sequences arriving in rising order, since the
    // frame count and the queue of detections advance with each call.
    bool next(std::uint32_t sequence, BrenzaSim::FeedRecord& record)
    {
        // The sequence is 24 bits wide and the mask undoes its wrap: with a first sequence of
        // 0xFFFFFE, sequence 2 gives sample 4.
        const std::uint64_t n = (sequence - firstSequence) & 0xFFFFFF;
        ImuPacket decoded;
        const auto& packet = recording.packet(n);
        if (decodeOmbrixPacket(packet.data(), packet.size(), decoded) != OmbrixDecodeResult::ok)
            return false;
        for (int i = 0; i < 3; ++i) {
            record.raw[i] = decoded.deltaVelocityRaw[i];
            record.raw[3 + i] = decoded.deltaAngleRaw[i];
        }
        record.marker = recording.marker(n);
        if (record.marker) {
            // Frames are counted whether or not the host wants images, so the choice of frames
            // with an image depends on the recording and not on when the host began asking.
            if (record.images && frames % imageEvery == 0) {
                record.image.resize(recording.imageWidth() * recording.imageHeight());
                // A frame whose image cannot be had still goes out with its marker, only with an
                // empty image.
                if (!recording.image(n, record.image.data(), recording.imageWidth(), recording.imageHeight()))
                    record.image.clear();
            }
            ++frames;
            detections.push_back({n + delaySamples, n});
        }
        // At most one detection set leaves per record. Markers are queued in sample order with a
        // constant delay, so the front entry is the earliest due.
        if (!detections.empty() && detections.front().sample <= n) {
            const std::uint64_t marker = detections.front().marker;
            detections.pop_front();
            record.hasTargets = true;
            TargetData& targets = record.targets;
            // The tick names the marker's sample, not the later record that carries the
            // detections. With a delay of 3, sample 13 reports the marker of sample 10.
            targets.tick = recording.firstTick() + static_cast<std::uint32_t>(marker);
            targets.undistorted = record.normalised ? 1 : 0;
            std::size_t slot = 0;
            for (const auto& seen : recording.sightings(marker)) {
                // Sightings fill the slots from 0 without gaps; those beyond the table's rows are
                // dropped, so the count never exceeds targetRows.
                if (slot == targetRows)
                    break;
                targets.ids[slot] = static_cast<std::uint16_t>(seen.id);
                targets.valid[slot] = 1;
                placePoints(camera, record.normalised, seen.normalised, targets.points[slot]);
                ++slot;
            }
            targets.count = static_cast<std::uint32_t>(slot);
        }
        return true;
    }
};

// Samples between the first two markers, taken as the spacing of the whole recording: markers at
// samples 3 and 13 give 10. With fewer than two markers it is 0, which a caller must not divide
// by.
std::uint64_t markerSpacing(const LiveRecording& recording)
{
    std::optional<std::uint64_t> first;
    for (std::uint64_t n = 0; n < recording.samples(); ++n) {
        if (!recording.marker(n))
            continue;
        if (first)
            return n - *first;
        first = n;
    }
    return 0;
}

} // namespace

// Calibration, image source and registers are set before the feed and the marker hook. The
// callbacks hold references to the recording and the camera, not copies.
void playOnKavelo(LiveRecording& recording, OmbrixSim& imu, SimCameraBackend& camera,
                  std::function<void(const GpsData&)> sendFix)
{
    camera.storeNvramFile(bytesOf(recording.calibrationText()));
    camera.setFrameSource([&recording](std::uint32_t tick, std::uint8_t* image, std::size_t rowBytes, std::size_t rows) {
        return recording.image(recording.sampleOfTick(tick), image, rowBytes, rows);
    });
    imu.setRegister(0, buildVariantRegister, recording.packetType() == 22 ? 5 : 2);
    // The divisor register tells the host the rate; once a feed is set, the simulator paces its
    // packets by the feed's period instead.
    imu.setRegister(0, dataRateRegister, static_cast<std::uint8_t>(dataDivisorOf(recording.periodS())));
    imu.setFeed({recording.firstTick(), recording.periodUs(),
                 [&recording](std::uint64_t n, std::vector<std::uint8_t>& packet) {
                     packet = recording.packet(n);
                     return true;
                 },
                 [&recording, sendFix](std::uint64_t n) -> std::function<void()> {
                     const std::vector<GpsData>& fixes = recording.fixesAfter(n);
                     // An empty function tells the simulator that nothing follows this packet, so
                     // the stream need not wait for it to be written and a call to be made.
                     if (!sendFix || fixes.empty())
                         return {};
                     return [&fixes, sendFix] {
                         for (const GpsData& fix : fixes)
                             sendFix(fix);
                     };
                 }});
    // An interval of 0 switches off the simulator's own markers; with the feed, the marker bit in
    // the recorded packet triggers the camera.
    imu.setMarker(0, [&camera](std::uint32_t tick) { camera.triggerFrame(tick); });
}

KaveloPace kaveloPace(const LiveRecording& recording)
{
    KaveloPace pace;
    pace.dataDivisor = dataDivisorOf(recording.periodS());
    // Samples times seconds per sample, in microseconds: 10 samples of 0.005 s give 50000.
    pace.frameIntervalUs =
        static_cast<std::uint32_t>(std::lround(static_cast<double>(markerSpacing(recording)) * recording.periodS() * 1e6));
    return pace;
}

void playOnBrenza(LiveRecording& recording, BrenzaSim& device, const std::filesystem::path& scratch)
{
    serveDeviceFiles(device, recording.calibration(), scratch);
    device.setImuRegister(dataRateRegister, static_cast<std::uint8_t>(dataDivisorOf(recording.periodS())));
    BrenzaSim::StreamShape shape;
    shape.imageFormat = recording.imageWidth() == 1280 ? 40 : 10;
    shape.chunksPerImage = chunksPerImage;
    device.setShape(shape);
    // Raised to 1 for a recording with fewer than two markers, because the image interval below
    // divides by it.
    const std::uint64_t spacing = std::max<std::uint64_t>(markerSpacing(recording), 1);
    // Every side packet (chunks, detections, diagnostic) takes a record of its own.
    const std::uint64_t sidePackets = chunksPerImage + 3;
    auto feed = std::make_shared<RecordingFeed>(recording, CameraModel(recording.calibration()));
    feed->firstSequence = recording.firstTick() & 0xFFFFFF;
    feed->delaySamples = static_cast<std::uint64_t>(std::max(1L, std::lround(detectionDelayS / recording.periodS())));
    // Rounds up the number of frames whose records together hold one image's side packets. With 23
    // side packets, a spacing of 10 records gives an image every 3rd frame and a spacing of 25 one
    // every frame.
    feed->imageEvery = (sidePackets + spacing - 1) / spacing;
    device.setSequence(feed->firstSequence);
    // The callback shares ownership of the feed, so the state outlives this function for as long
    // as the device keeps the callback.
    device.setFeed([feed](std::uint32_t sequence, BrenzaSim::FeedRecord& record) { return feed->next(sequence, record); });
}

void playOnBrenza(const ScenarioSettings& scenario, BrenzaSim& device, const std::filesystem::path& scratch)
{
    ScenarioSettings settings = scenario;
    // The generator must give normalised points, because placePoints starts from those and
    // projects them only when the host wants pixels.
    settings.pixelPoints = false;
    struct Feed {
        ScenarioSettings settings;
        std::unique_ptr<ScenarioGenerator> generator;
        std::unique_ptr<CameraModel> camera;
        ScenarioStep step;
    };
    auto feed = std::make_shared<Feed>();
    feed->settings = settings;
    feed->generator = std::make_unique<ScenarioGenerator>(settings);
    feed->camera = std::make_unique<CameraModel>(feed->generator->calibration());
    serveDeviceFiles(device, feed->generator->calibration(), scratch);
    device.setImuRegister(dataRateRegister, static_cast<std::uint8_t>(dataDivisorOf(1.0 / settings.imuRateHz)));
    device.setSequence(settings.firstTick & 0xFFFFFF);
    device.setFeed([feed](std::uint32_t sequence, BrenzaSim::FeedRecord& record) {
        // At the end of the scenario a new generator with the same settings supplies this record,
        // so the stream has no gap. If even the new one gives no step, the scenario is empty and
        // the feed ends.
        if (!feed->generator->next(feed->step)) {
            feed->generator = std::make_unique<ScenarioGenerator>(feed->settings);
            if (!feed->generator->next(feed->step))
                return false;
        }
        const ScenarioStep& step = feed->step;
        for (int i = 0; i < 3; ++i) {
            record.raw[i] = step.imu.deltaVelocityRaw[i];
            record.raw[3 + i] = step.imu.deltaAngleRaw[i];
        }
        record.marker = step.frame;
        record.hasTargets = step.hasTargets;
        if (step.hasTargets) {
            // The device's sequence goes on when the scenario starts again.
            record.targets = step.targets;
            // Keeps the detection's age while moving it to the device's count: a step at tick 1000
            // with targets of tick 985, sent as sequence 5000, gets tick 4985.
            record.targets.tick = sequence - (step.imu.tick - step.targets.tick);
            record.targets.undistorted = record.normalised ? 1 : 0;
            for (std::size_t slot = 0; slot < targetRows; ++slot) {
                // An id of 0 marks an unused slot, whose points stay as copied.
                if (step.targets.ids[slot] == 0)
                    continue;
                const double xy[6] = {step.targets.points[slot][0][0], step.targets.points[slot][0][1],
                                      step.targets.points[slot][1][0], step.targets.points[slot][1][1],
                                      step.targets.points[slot][2][0], step.targets.points[slot][2][1]};
                placePoints(*feed->camera, record.normalised, xy, record.targets.points[slot]);
            }
        }
        return true;
    });
}

} // namespace kxtools
