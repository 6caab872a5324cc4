#pragma once
// Synchronisation of a Kavelo tracker's IMU stream, sample by sample: the
// IMU spreads a 256-bit frame over the packets with counters 0 to 255 (one
// bit per packet, status bit 4), whose bits 80-95 give the high part of the
// tick and bits 200-211 a 12-bit value; once a whole frame has arrived every
// packet's 8-bit counter extends to a 32-bit tick. Also checks the tick
// sequence and the spacing of the camera frame markers (status bit 5).
// Plain data, no locks, nothing allocated: the tracker's read thread owns
// one and reports what a step finds.
#include <array>
#include <cstdint>

class ImuStreamSync {
public:
    // A marker period may differ from the samples per frame by this much.
    static constexpr std::int64_t markerPeriodTolerance = 1;
    // Without a marker for longer than this (µs of host time) the marker
    // watchdog fires.
    static constexpr std::uint64_t markerWatchdogUs = 1000000;

    // What one sample gave.
    struct Step {
        bool synchronised = false;     // the tick is valid; otherwise the sample is dropped
        bool synchronisedNow = false;  // this sample completed the first frame
        std::uint32_t tick = 0;
        std::uint32_t gap = 0;         // tick - previous tick when above 1, else 0
        bool marker = false;           // a camera frame was taken at this sample
        bool markerPeriodWrong = false;
        std::int32_t markerPeriod = 0; // tick - previous marker tick, when markerPeriodWrong
        bool markerWatchdog = false;   // no marker for more than markerWatchdogUs
    };

    // Samples per camera frame: the frame interval over the sample period
    // rounded to whole microseconds (a single-precision 0.005 s is 5000 µs);
    // 0 when the period rounds to 0.
    static std::uint32_t samplesPerFrame(std::uint32_t frameIntervalUs, double samplePeriodS);

    void setSamplesPerFrame(std::uint32_t samples) { expectedMarkerPeriod = samples; }

    // A new stream: not synchronised, no tick and no marker seen, and the
    // frame collection restarts at the next counter 0. The last frame value
    // and the marker host time stay.
    void reset();

    // One decoded sample: its 8-bit counter, status byte and host time (µs).
    Step feed(std::uint8_t counter, std::uint8_t status, std::uint64_t hostTimeUs);

    bool synchronised() const { return enabled; }
    // The 12-bit value of the last complete frame x 0.05; 0 until one came.
    float frameValue() const { return lastFrameValue; }

private:
    std::array<std::uint8_t, 32> syncBits{};
    bool syncActive = false;
    std::uint8_t syncLastCounter = 0;
    bool enabled = false;
    std::uint32_t tickHigh = 0;
    std::uint8_t lastCounter = 0;
    std::uint32_t lastTick = 0;
    std::uint32_t lastMarkerTick = 0;  // 0: none yet
    std::uint64_t lastMarkerHostTime = 0;
    std::uint32_t expectedMarkerPeriod = 0;
    float lastFrameValue = 0.0f;
};
