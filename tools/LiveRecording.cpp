/*
 * Loads a recording folder and plays it back by live sample number. The constructor reads and
 * checks the IMU packets, turns the loop times into sample indexes, reads the calibration and
 * indexes the frames and sightings. After that the lookups go through recordedSample, which folds
 * a live number into the recorded range, so packets, frames, sightings and fixes repeat together.
 * Fixes are there only once loadFixes has run. Image pixels stay on disk, and a mutex guards the
 * shared stream they are read from.
 */
#include "tools/LiveRecording.h"

#include "calibration/CalUtil.h"
#include "datalog/LogRecordConversion.h"
#include "datalog/RecordManager.h"
#include "records/OmbrixPacket.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace kxtools {

namespace {

namespace fs = std::filesystem;

// Sizes of the one-byte-per-pixel camera formats a recording may hold.
bool greyImageSize(std::size_t bytes, std::size_t& width, std::size_t& height)
{
    // The four products differ, so a byte count picks one format: 360960 bytes can only be 752 x
    // 480.
    static constexpr std::size_t sizes[][2] = {{640, 480}, {752, 480}, {1280, 960}, {1280, 1024}};
    for (const auto& size : sizes)
        if (size[0] * size[1] == bytes) {
            width = size[0];
            height = size[1];
            return true;
        }
    return false;
}

std::string readText(const fs::path& path)
{
    // Binary mode keeps the bytes as they are in the file, line ends included.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "fiducials.csv": tick, id, inside, three points in pixels, then normalised.
std::map<std::uint32_t, std::vector<LiveRecording::Sighting>> readSightings(const fs::path& path)
{
    std::map<std::uint32_t, std::vector<LiveRecording::Sighting>> byTick;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    // The header line is already consumed, so counting from 2 makes the number in an error message
    // the line in the file. A blank line fails as having too few fields.
    for (int row = 2; std::getline(in, line); ++row) {
        double v[15];
        std::istringstream fields(line);
        for (double& x : v) {
            std::string field;
            if (!std::getline(fields, field, ','))
                throw std::runtime_error(path.string() + ":" + std::to_string(row) + ": too few fields");
            try {
                x = std::stod(field);
            } catch (const std::exception&) {
                throw std::runtime_error(path.string() + ":" + std::to_string(row) + ": not a number: " + field);
            }
        }
        LiveRecording::Sighting s;
        // Columns 3 to 8 are the pixel coordinates and 9 to 14 the normalised ones. Column 2 must
        // be a number but is not kept.
        s.id = static_cast<int>(v[1]);
        for (int i = 0; i < 6; ++i) {
            s.pixels[i] = v[3 + i];
            s.normalised[i] = v[9 + i];
        }
        byTick[static_cast<std::uint32_t>(v[0])].push_back(s);
    }
    return byTick;
}

} // namespace

LiveRecording::LiveRecording(const std::string& folder, double loopStartS, double loopEndS) : folderPath(folder)
{
    const fs::path dir(folder);
    if (!fs::is_regular_file(dir / "imu.bin"))
        throw std::runtime_error(folder + " holds no imu.bin: not a recording");
    DataLogger::RecordManager log(folder);
    period = log.headerPeriod;
    DataLogger::IMURecord record;
    while (log.nextImuRecord(record)) {
        ImuPacket decoded;
        if (decodeOmbrixPacket(record.payload.data(), record.payload.size(), decoded) != OmbrixDecodeResult::ok)
            throw std::runtime_error(folder + ": an IMU record that is no packet, at tick " + std::to_string(record.tick));
        // The first packet sets the tick and the type that the later ones are checked against.
        if (packets.empty()) {
            recordedFirstTick = record.tick;
            type = decoded.packetType;
        } else if (decoded.packetType != type) {
            throw std::runtime_error(folder + ": IMU packets of types " + std::to_string(type) + " and " +
                                     std::to_string(decoded.packetType));
        }
        // Consecutive ticks let recordedTick compute a tick from an index instead of storing one
        // per sample. The sum wraps at 32 bits, as the ticks do.
        if (record.tick != recordedFirstTick + static_cast<std::uint32_t>(packets.size()))
            throw std::runtime_error(folder + ": the IMU ticks are not consecutive at " + std::to_string(record.tick));
        markers.push_back((decoded.status & 0x20) != 0);
        hostTimesUs.push_back(record.hostTimeUs);
        // The payload is moved out last, after the packet has been decoded from it.
        packets.push_back(std::move(record.payload));
    }
    // Must come before the length is computed: size() - 1 would wrap around for an empty
    // recording.
    if (packets.empty())
        throw std::runtime_error(folder + " holds no IMU record");
    // Written as a negation so that NaN is refused as well; the period is a divisor below.
    if (!(period > 0.0))
        throw std::runtime_error(folder + ": no sample period in imu.bin");
    // Time from the first to the last sample. The loop may end one period later, so that the last
    // sample is played too: 1000 samples at 0.01 s have a length of 9.99 s and a default loop end
    // of 10 s.
    const double lengthS = static_cast<double>(packets.size() - 1) * period;
    if (loopEndS == 0.0)
        loopEndS = lengthS + period;
    if (!(loopStartS >= 0.0 && loopStartS < loopEndS && loopEndS <= lengthS + period))
        throw std::runtime_error(folder + ": a loop from " + std::to_string(loopStartS) + " s to " +
                                 std::to_string(loopEndS) + " s does not lie within its " + std::to_string(lengthS) +
                                 " s");
    loopFrom = static_cast<std::size_t>(std::llround(loopStartS / period));
    // Keeps at least one sample in the loop, since recordedSample divides by its length. A loop
    // from 0 to 0.004 s at 0.01 s would otherwise round to 0 samples.
    loopUntil = std::max(loopFrom + 1, static_cast<std::size_t>(std::llround(loopEndS / period)));

    sensorCalText = readText(dir / "SensorCal.xml");
    try {
        CalUtil::readSensorCal((dir / "SensorCal.xml").string(), sensorCal);
    } catch (const std::exception& e) {
        throw std::runtime_error(folder + "/SensorCal.xml: " + e.what());
    }

    // Where each frame starts in "img.bin", read through once.
    imageFile.open(dir / "img.bin", std::ios::binary);
    // A recording without this file is accepted; the index then stays empty and image returns
    // nothing.
    if (imageFile) {
        imageFileSize = fs::file_size(dir / "img.bin");
        std::uint64_t at = 0;
        DataLogger::ImageRecord image;
        // The reader is told how many bytes are left, and the scan ends at the first record it
        // cannot deliver.
        while (DataLogger::RecordManager::readImageRecord(imageFile, imageFileSize - at, image)) {
            std::size_t width = 0, height = 0;
            if (!greyImageSize(image.pixels.size(), width, height))
                throw std::runtime_error(folder + "/img.bin: a frame of " + std::to_string(image.pixels.size()) +
                                         " bytes, no grey camera format");
            recordedWidth = width;
            recordedHeight = height;
            imageIndex[image.tick] = at;
            at += image.length;
        }
        // The scan may leave the stream in an end or fail state, which would make later reads
        // fail.
        imageFile.clear();
    }
    if (fs::is_regular_file(dir / "fiducials.csv"))
        sightingsByTick = readSightings(dir / "fiducials.csv");
}

std::int64_t LiveRecording::periodUs() const
{
    // Rounds instead of truncating, because the product can fall just below the whole number.
    return std::llround(period * 1e6);
}

std::size_t LiveRecording::recordedSample(std::uint64_t n) const
{
    if (n < loopUntil)
        return static_cast<std::size_t>(n);
    // With a loop from 200 to 1000, sample 999 plays 999, 1000 plays 200, and 1850 plays 200 +
    // 1650 mod 800 = 250.
    return loopFrom + static_cast<std::size_t>((n - loopFrom) % (loopUntil - loopFrom));
}

bool LiveRecording::marker(std::uint64_t n) const
{
    return markers[recordedSample(n)];
}

std::optional<std::uint32_t> LiveRecording::image(std::uint64_t n, std::uint8_t* pixels, std::size_t width,
                                                  std::size_t height)
{
    // Needs no lock: the index is not changed after construction. Zero sizes are refused here,
    // before they are used as divisors.
    const auto found = imageIndex.find(recordedTick(n));
    if (found == imageIndex.end() || width == 0 || height == 0)
        return std::nullopt;
    // Seek and read must happen under one lock, or another thread could move the stream position
    // between them.
    std::lock_guard<std::mutex> lock(imageMutex);
    DataLogger::ImageRecord image;
    imageFile.clear();
    imageFile.seekg(static_cast<std::streamoff>(found->second));
    if (!DataLogger::RecordManager::readImageRecord(imageFile, imageFileSize - found->second, image))
        return std::nullopt;
    for (std::size_t row = 0; row < height; ++row) {
        // Multiplying before dividing keeps the integer scaling exact: from 480 rows to 240, row 1
        // takes recorded row 2.
        const std::uint8_t* from = image.pixels.data() + (row * recordedHeight / height) * recordedWidth;
        std::uint8_t* to = pixels + row * width;
        // With equal widths the row is copied whole; the height may still differ.
        if (width == recordedWidth) {
            std::copy(from, from + width, to);
            continue;
        }
        for (std::size_t column = 0; column < width; ++column)
            to[column] = from[column * recordedWidth / width];
    }
    return image.exposureUs;
}

std::size_t LiveRecording::loadFixes()
{
    const fs::path file = fs::path(folderPath) / "gps.bin";
    if (!fs::is_regular_file(file))
        throw std::runtime_error(file.string() + " is missing: the recording holds no GPS fix");
    DataLogger::RecordManager log(folderPath);
    // Collected locally and stored only at the end, so a throw leaves the fixes loaded earlier as
    // they were.
    std::map<std::size_t, std::vector<GpsData>> bySample;
    std::size_t count = 0;
    DataLogger::GPSRecord record;
    while (log.nextGpsRecord(record)) {
        // The sample recorded last before the fix: the last at or before its time.
        const auto later = std::upper_bound(hostTimesUs.begin(), hostTimesUs.end(), record.hostTimeUs);
        // For samples at 100, 200 and 300, a fix at 250 or exactly 200 goes to sample 1, and one
        // at 50 to sample 0. The search relies on host times that do not decrease.
        const std::size_t sample = later == hostTimesUs.begin() ? 0 : static_cast<std::size_t>(later - hostTimesUs.begin() - 1);
        bySample[sample].push_back(DataLogger::gpsDataFromRecord(record));
        ++count;
    }
    // The loop above stops in the same way at the end of the file and at a bad record; readEnd
    // tells them apart.
    const DataLogger::ReadEnd end = log.readEnd(DataLogger::LogFile::gps);
    if (end == DataLogger::ReadEnd::cutRecord || end == DataLogger::ReadEnd::damagedRecord)
        throw std::runtime_error(file.string() + (end == DataLogger::ReadEnd::cutRecord ? " ends in a cut" : " has a damaged") +
                                 " record after " + std::to_string(count) + " whole records");
    if (count == 0)
        throw std::runtime_error(file.string() + " holds no GPS fix");
    fixesBySample = std::move(bySample);
    return count;
}

const std::vector<GpsData>& LiveRecording::fixesAfter(std::uint64_t n) const
{
    // Gives the returned reference something lasting to point to when the sample has no fix. A
    // reference to stored fixes holds until loadFixes replaces the map.
    static const std::vector<GpsData> none;
    const auto found = fixesBySample.find(recordedSample(n));
    return found == fixesBySample.end() ? none : found->second;
}

const std::vector<LiveRecording::Sighting>& LiveRecording::sightings(std::uint64_t n) const
{
    static const std::vector<Sighting> none;
    // Looked up by the recorded tick, not the live one, so a repeated sample finds its sightings
    // at each pass.
    const auto found = sightingsByTick.find(recordedTick(n));
    return found == sightingsByTick.end() ? none : found->second;
}

} // namespace kxtools
