#pragma once
// A recording folder as a simulated tracker plays it live: "imu.bin" (Ombrix
// packets), "img.bin" (the frames of the marker samples), "SensorCal.xml"
// and, when the scene has fiducials, "fiducials.csv" (what a tracker that
// detects them itself reports).
//
// Sample n of the live stream (n = 0, 1, ... from its start) plays the
// recording's sample n up to loopEnd and from there on sample loopStart +
// (n - loopStart) mod (loopEnd - loopStart): the recording up to loopEnd
// (by default its end), then its part [loopStart, loopEnd) over and over.
// The loop is given in seconds from the first sample (sample n lies n
// periods after it).
// The live tick of sample n is firstTick() + n, so a recording's own ticks,
// and its truth, hold for its first pass.
//
// Images are read from "img.bin" when asked for, so a long recording does not
// sit in memory; any thread may ask (one at a time is served).
//
// The GPS fixes of "gps.bin", once loaded, follow the samples as they were
// recorded: each goes right after the sample recorded last before it (by the
// records' host times), at every pass of that sample.
#include "calibration/Calibration.h"
#include "records/Records.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kxtools {

class LiveRecording {
public:
    // One fiducial a frame shows ("fiducials.csv"): its three points in
    // 1-based pixels of the recorded image and normalised.
    struct Sighting {
        int id = 0;
        double pixels[6] = {};
        double normalised[6] = {};
    };

    // Throws std::runtime_error when the folder has no IMU record, packets
    // of more than one type, an unreadable calibration or a loop that is
    // empty or reaches past the end. loopEndS 0: the end.
    explicit LiveRecording(const std::string& folder, double loopStartS = 0.0, double loopEndS = 0.0);
    LiveRecording(const LiveRecording&) = delete;
    LiveRecording& operator=(const LiveRecording&) = delete;

    std::size_t samples() const { return packets.size(); }
    std::uint32_t firstTick() const { return recordedFirstTick; }
    // Sample period from the log's header (s), and in whole microseconds.
    double periodS() const { return period; }
    std::int64_t periodUs() const;
    std::uint8_t packetType() const { return type; }
    const SensorCalibration& calibration() const { return sensorCal; }
    const std::string& calibrationText() const { return sensorCalText; }
    std::size_t images() const { return imageIndex.size(); }

    // The recorded sample that live sample n plays.
    std::size_t recordedSample(std::uint64_t n) const;
    // Its packet as recorded.
    const std::vector<std::uint8_t>& packet(std::uint64_t n) const { return packets[recordedSample(n)]; }
    bool marker(std::uint64_t n) const;
    // Live sample of a live tick (ticks wrap at 32 bits).
    std::uint64_t sampleOfTick(std::uint32_t tick) const { return static_cast<std::uint32_t>(tick - recordedFirstTick); }

    // The frame of live sample n, scaled (nearest pixel) to width x height
    // grey pixels; its exposure (us). Nothing when the recording holds no
    // frame for that sample or it cannot be read.
    std::optional<std::uint32_t> image(std::uint64_t n, std::uint8_t* pixels, std::size_t width, std::size_t height);
    // Width and height of the recorded frames (0 without frames).
    std::size_t imageWidth() const { return recordedWidth; }
    std::size_t imageHeight() const { return recordedHeight; }
    // The fiducials the frame of live sample n shows; none without
    // "fiducials.csv".
    const std::vector<Sighting>& sightings(std::uint64_t n) const;

    // Reads the fixes of "gps.bin" (a fix recorded before every sample goes
    // after the first) and returns their count. Throws std::runtime_error
    // when there is no "gps.bin", it holds no fix, or it has a damaged or cut
    // record. Not while another thread asks for fixes.
    std::size_t loadFixes();
    // The fixes that go right after live sample n, in recorded order; none
    // before loadFixes.
    const std::vector<GpsData>& fixesAfter(std::uint64_t n) const;

private:
    std::uint32_t recordedTick(std::uint64_t n) const
    {
        return recordedFirstTick + static_cast<std::uint32_t>(recordedSample(n));
    }

    std::string folderPath;
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<bool> markers;
    std::vector<std::uint64_t> hostTimesUs;  // of the samples, as recorded
    std::map<std::size_t, std::vector<GpsData>> fixesBySample;  // recorded sample -> the fixes after it
    std::uint32_t recordedFirstTick = 0;
    double period = 0.0;
    std::uint8_t type = 0;
    std::size_t loopFrom = 0;
    std::size_t loopUntil = 0;
    SensorCalibration sensorCal;
    std::string sensorCalText;
    std::map<std::uint32_t, std::uint64_t> imageIndex;  // recorded tick -> offset in img.bin
    std::map<std::uint32_t, std::vector<Sighting>> sightingsByTick;
    std::size_t recordedWidth = 0;
    std::size_t recordedHeight = 0;
    std::mutex imageMutex;  // guards imageFile and imagePixels
    std::ifstream imageFile;
    std::uint64_t imageFileSize = 0;
    std::vector<std::uint8_t> imagePixels;
};

} // namespace kxtools
