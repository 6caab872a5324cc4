/*
 * Each sample passes through feed in two stages. Its status bit first joins the frame being
 * collected; once a first frame has set the high part of the tick, the counter is extended and
 * checked for gaps and marker spacing. setSamplesPerFrame supplies the spacing to compare with,
 * and reset starts over for a new stream.
 */
#include "devices/ImuStreamSync.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr std::uint8_t syncBit = 0x10;
constexpr std::uint8_t markerBit = 0x20;

} // namespace

std::uint32_t ImuStreamSync::samplesPerFrame(std::uint32_t frameIntervalUs, double samplePeriodS)
{
    const double periodUs = std::round(samplePeriodS * 1e6);
    // The negated test also rejects NaN, and the upper bound keeps the conversion in range; 16667
    // µs over a 0.005 s period gives 3.
    if (!(periodUs >= 1.0) || periodUs > 4294967295.0)
        return 0;
    return frameIntervalUs / static_cast<std::uint32_t>(periodUs);
}

void ImuStreamSync::reset()
{
    syncActive = false;
    enabled = false;
    tickHigh = 0;
    lastCounter = 0;
    lastTick = 0;
    lastMarkerTick = 0;
}

ImuStreamSync::Step ImuStreamSync::feed(std::uint8_t counter, std::uint8_t status, std::uint64_t hostTimeUs)
{
    Step step;

    // The frame: bit c of byte c / 8 comes in the packet with counter c; a
    // lost packet abandons it until the next counter 0.
    if (!syncActive && counter == 0) {
        syncBits.fill(0);
        syncActive = true;
        syncLastCounter = 0;
    }
    if (syncActive && counter != 0 && counter - syncLastCounter != 1)
        syncActive = false;
    if (syncActive) {
        const auto mask = static_cast<std::uint8_t>(1u << (counter % 8));
        if (status & syncBit)
            syncBits[counter / 8] |= mask;
        else
            syncBits[counter / 8] &= static_cast<std::uint8_t>(~mask);
        syncLastCounter = counter;
        if (counter == 255) {
            syncActive = false;
            // Later frames only refresh the frame value; tickHigh then follows the counter's
            // wraps.
            if (!enabled) {
                // Bytes 0x34 and 0x12 give 0x1234, so this sample gets tick 0x1234FF; the next
                // counter, 0, raises the high part and gives 0x123500.
                tickHigh = syncBits[10] + 256u * syncBits[11];
                lastCounter = counter;
                enabled = true;
                step.synchronisedNow = true;
                lastMarkerHostTime = hostTimeUs;
            }
            lastFrameValue = static_cast<float>(syncBits[25] + 256 * (syncBits[26] & 0x0F)) * 0.05f;
        }
    }
    if (!enabled)
        return step;
    step.synchronised = true;

    if (counter < lastCounter)
        ++tickHigh;
    lastCounter = counter;
    const std::uint32_t tick = (tickHigh << 8) | counter;
    step.tick = tick;
    if (lastTick != 0 && tick - lastTick > 1)
        step.gap = tick - lastTick;
    lastTick = tick;

    if (status & markerBit) {
        step.marker = true;
        if (lastMarkerTick != 0) {
            const auto period = static_cast<std::int32_t>(tick - lastMarkerTick);
            if (std::llabs(static_cast<std::int64_t>(period) - expectedMarkerPeriod) > markerPeriodTolerance) {
                step.markerPeriodWrong = true;
                step.markerPeriod = period;
            }
        }
        lastMarkerTick = tick;
        lastMarkerHostTime = hostTimeUs;
    } else if (hostTimeUs - lastMarkerHostTime > markerWatchdogUs) {
        step.markerWatchdog = true;
        // Restarted so that a missing marker is reported once per interval instead of with every
        // sample.
        lastMarkerHostTime = hostTimeUs;
    }
    return step;
}
