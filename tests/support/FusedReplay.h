#pragma once
// What the tests read from a fused replay's Core packets (modes 1 and 2)
// against a generated recording's truth. Header-only.
#include "support/PacketDecoder.h"
#include "support/WallTruth.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kxtest {

struct FusedReplay {
    static constexpr double degree = 0.017453292519943295;

    int mode = 2;
    double rateHz = 200.0;
    std::uint32_t samplesPerFrame = 10;
    struct Transition {
        std::uint32_t tick;
        int state;
    };
    std::vector<Transition> transitions;
    bool finite = true;
    std::size_t acceptedAtTracking = 0;       // accepted extensions up to the first state 3
    std::uint32_t firstAcquisitionImage = 0;  // image of the first state-2 packet
    std::set<std::uint32_t> timelyImages;     // whose detections reached the core before the next marker
    std::uint32_t lastTimelyImage = 0;
    std::size_t droppedFrames = 0;            // "frame drop" messages of the program
    // From this tick until the next entry into state 3 (an occlusion), the
    // limits do not apply, nor while the core coasts for want of timely
    // detections; the position error in state 3 then is coastError.
    std::uint32_t pauseAt = 0;
    ErrorFigures coastError;
    std::vector<std::uint32_t> acceptedTicks; // packets with B[276] set
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reentries;  // tick of 4 -> 3 and its image
    // In state 3 from 2 s after each entry.
    ErrorFigures attitude, position, velocity, deviation;
    // Camera centres of solved images whose entries are all true detections.
    ErrorFigures perImage;
    // Entries of true detections against fiducials.csv; misread ones (an id
    // out of view or points more than 0.02 off: the image model took one
    // fiducial for another) are counted, with their extensions and those of
    // them the core accepted.
    double largestPointError = 0.0;
    std::size_t extensions = 0, misreadEntries = 0, misreadExtensions = 0, misreadAccepted = 0;
    std::size_t badAges = 0, lateDetections = 0;
    // Packets received; gaps in their ticks and the samples missing there
    // (the program lost them); entries into state 0 not right after a gap.
    std::size_t received = 0, packetGaps = 0, lostSamples = 0, restartsWithoutLoss = 0;
    // Samples in state 3 from 2 s after an entry that coasted (see pauseAt).
    std::size_t coasted = 0;
    // While lock is lost: the largest attitude error and the spread of B[32..34] - A tic.
    double lostAttitude = 0.0, lostPositionSpread = 0.0;
    std::map<int, int> ages;                  // B[274] distribution
    std::vector<std::uint32_t> stepTimesUs;

    // What the recording says of the image of a tick; null: not an image of it.
    using ImageOf = std::function<const WallImage*(std::uint32_t)>;

    // A replay's packets in the order received.
    void analyse(const std::vector<CorePacket>& packets, const std::map<std::uint32_t, WallSample>& samples,
                 const std::map<std::uint32_t, WallImage>& images, const Eigen::Vector3d& tic)
    {
        const ImageOf image = [&images](std::uint32_t tick) {
            const auto found = images.find(tick);
            return found == images.end() ? nullptr : &found->second;
        };
        for (const auto& p : packets) {
            const auto t = samples.find(p.b13);
            add(p, t == samples.end() ? nullptr : &t->second, image, tic);
        }
    }

    // The samples missing between the last packet received and p.
    std::uint32_t missedBefore(const CorePacket& p) const { return received > 0 ? p.b13 - lastTick - 1 : 0; }

    // The next packet received; truth is its tick's sample, null where the
    // recording has none.
    void add(const CorePacket& p, const WallSample* truth, const ImageOf& image, const Eigen::Vector3d& tic)
    {
        const bool gap = missedBefore(p) != 0;
        if (gap) {
            ++packetGaps;
            lostSamples += missedBefore(p);
        }
        // The core restarts (state 0) at the step after lost samples, never else.
        if (p.trackingState == 0 && state != 0 && received > 0 && !gap)
            ++restartsWithoutLoss;
        lastTick = p.b13;
        ++received;
        Eigen::Matrix3d a;
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                a(row, col) = p.matrixA[static_cast<std::size_t>(3 * row + col)];
        const Eigen::Vector3d leverArmPosition(p.b32to43[0], p.b32to43[1], p.b32to43[2]);
        const Eigen::Vector3d v(p.b32to43[3], p.b32to43[4], p.b32to43[5]);
        finite = finite && a.allFinite() && leverArmPosition.allFinite() && v.allFinite();
        for (const float x : p.b45to50)
            finite = finite && std::isfinite(x);
        stepTimesUs.push_back(p.stepTimeUs);
        // Mode 1 holds the position of the image solved in the previous step.
        appliedImage = pendingImage != 0 ? pendingImage : appliedImage;
        pendingImage = 0;
        if (p.trackingState != state) {
            transitions.push_back({p.b13, p.trackingState});
            if (p.trackingState == 2 && firstAcquisitionImage == 0 && p.extension)
                firstAcquisitionImage = p.extension->targetsTick;
            if (p.trackingState == 3) {
                paused = false;
                trackingFrom = p.b13 + static_cast<std::uint32_t>(std::lround(2.0 * rateHz));
                if (state == 4)
                    reentries.emplace_back(p.b13, p.extension ? p.extension->targetsTick : 0);
            }
            holding = false;
            state = p.trackingState;
        }
        if (pauseAt != 0 && p.b13 == pauseAt)
            paused = true;
        const bool measuring =
            truth != nullptr && p.trackingState == 3 && static_cast<std::int32_t>(p.b13 - trackingFrom) >= 0;
        if (p.extension)
            readExtension(p, image(p.extension->targetsTick));
        if (truth == nullptr)
            return;
        const double attitudeError = Eigen::AngleAxisd(a.transpose() * truth->attitude).angle();
        if (p.trackingState == 4) {
            lostAttitude = std::max(lostAttitude, attitudeError);
            const Eigen::Vector3d position = leverArmPosition - a * tic;
            if (!holding)
                held = position;
            holding = true;
            lostPositionSpread = std::max(lostPositionSpread, (position - held).norm());
        }
        // Coasting: an occlusion, or no timely detections for 0.3 s (a
        // loaded machine dropped or delayed the frames).
        const bool coasting = paused || p.b13 - lastTimelyImage > static_cast<std::uint32_t>(0.3 * rateHz);
        if (measuring && coasting) {
            ++coasted;
            if (mode == 2)
                coastError.add((leverArmPosition - (truth->position + truth->attitude * tic)).norm());
        }
        if (!measuring || coasting)
            return;
        attitude.add(attitudeError);
        deviation.add(std::max({p.b45to50[0], p.b45to50[1], p.b45to50[2]}));
        if (mode == 1) {
            if (const WallImage* applied = image(appliedImage))
                position.add((leverArmPosition - a * tic - applied->position).norm());
        } else {
            position.add((leverArmPosition - (truth->position + truth->attitude * tic)).norm());
            velocity.add((v - truth->velocity).norm());
        }
    }

    void readExtension(const CorePacket& p, const WallImage* image)
    {
        const auto& e = *p.extension;
        ++extensions;
        ++ages[e.bytesA[3]];
        // Detections that came after the next frame's marker find no latch (age 0).
        const bool late = p.b13 - e.targetsTick >= samplesPerFrame;
        lateDetections += late ? 1 : 0;
        badAges += !late && e.bytesA[3] != static_cast<std::uint8_t>(p.b13 - e.targetsTick) ? 1 : 0;
        if (image == nullptr) {
            misreadEntries += e.entries.size();
            return;
        }
        if (!late) {
            timelyImages.insert(e.targetsTick);
            lastTimelyImage = e.targetsTick;
        }
        std::size_t misread = 0;
        double largest = 0.0;
        for (const auto& entry : e.entries) {
            const auto seen = image->fiducials.find(static_cast<std::uint16_t>(entry.id / 4 * 4));
            if (seen == image->fiducials.end() || entry.id % 4 == 3) {
                ++misread;
                continue;
            }
            const std::size_t j = 2 * static_cast<std::size_t>(entry.id % 4);
            const double error = std::max(std::abs(entry.values[0] - seen->second.normalised[j]),
                                          std::abs(entry.values[1] - seen->second.normalised[j + 1]));
            if (error > 0.02)
                ++misread;
            else
                largest = std::max(largest, error);
        }
        largestPointError = std::max(largestPointError, largest);
        misreadEntries += misread;
        misreadExtensions += misread != 0 ? 1 : 0;
        if (e.bytesB[1] == 1) {
            acceptedTicks.push_back(p.b13);
            if (p.trackingState == 3 && acceptedAtTracking == 0)
                acceptedAtTracking = acceptedTicks.size();
            misreadAccepted += misread != 0 ? 1 : 0;
        }
        // A solved pose: the camera centre it measured. Mode 1 reports its
        // position unless the orientation gate rejected it.
        if (e.bytesB[0] == 1) {
            if (misread == 0) {
                const Eigen::Vector3d measured(e.b292to294[0], e.b292to294[1], e.b292to294[2]);
                perImage.add((measured - image->cameraCentre).norm());
            }
            const bool rejected = e.bytesB[1] == 0 && e.b275 != 0.0f;
            if (!rejected)
                pendingImage = e.targetsTick;
        }
    }

    // Whether a loaded machine starved the core before tick: fewer than half
    // of the frames of the lose-lock delay (0.75 s) reached it in time.
    bool starvedAt(std::uint32_t tick) const
    {
        const auto window = static_cast<std::uint32_t>(0.75 * rateHz);
        const auto from = timelyImages.lower_bound(tick > window ? tick - window : 0);
        const auto count = std::distance(from, timelyImages.upper_bound(tick));
        return 2 * count * samplesPerFrame < window;
    }

    // Losses of lock (3 -> 4) not excused by starvation.
    std::vector<std::uint32_t> unexcusedLosses() const
    {
        std::vector<std::uint32_t> losses;
        for (std::size_t i = 1; i < transitions.size(); ++i)
            if (transitions[i].state == 4 && transitions[i - 1].state == 3 && !starvedAt(transitions[i].tick))
                losses.push_back(transitions[i].tick);
        return losses;
    }

    bool entered(int s) const
    {
        return std::any_of(transitions.begin(), transitions.end(), [s](const Transition& t) { return t.state == s; });
    }

    std::uint32_t stepTimePercentile(double q) const
    {
        std::vector<std::uint32_t> sorted = stepTimesUs;
        if (sorted.empty())
            return 0;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
    }

    std::string describe() const
    {
        std::string sequence, ageText;
        for (const auto& t : transitions)
            sequence += " " + std::to_string(t.state) + "@" + std::to_string(t.tick);
        for (const auto& [age, n] : ages)
            ageText += " " + std::to_string(age) + ":" + std::to_string(n);
        char text[1024];
        std::snprintf(text, sizeof text,
                      "mode %d at %.0f Hz: states%s; accepted %zu (51st at %zu); attitude RMS %.4f max %.4f deg, "
                      "position RMS %.2f max %.2f mm, velocity RMS %.2f cm/s, per image RMS %.2f max %.2f mm, "
                      "deviation max %.4f deg, points %.2e; coasting in 3 without images: position max %.2f mm; "
                      "lost: attitude %.4f deg, held spread %.2e m; %zu "
                      "extensions, %zu late, %zu frames dropped, %zu misread (%zu entries, %zu accepted), %zu packet "
                      "gaps; step time median %u p99 %u max %u us; B[274]%s",
                      mode, rateHz, sequence.c_str(), acceptedTicks.size(), acceptedAtTracking, attitude.rms() / degree,
                      attitude.largest / degree, position.rms() * 1e3, position.largest * 1e3, velocity.rms() * 1e2,
                      perImage.rms() * 1e3, perImage.largest * 1e3, deviation.largest / degree, largestPointError,
                      coastError.largest * 1e3, lostAttitude / degree, lostPositionSpread, extensions, lateDetections,
                      droppedFrames, misreadExtensions,
                      misreadEntries, misreadAccepted, packetGaps, stepTimePercentile(0.5), stepTimePercentile(0.99),
                      stepTimePercentile(1.0), ageText.c_str());
        return text;
    }

    // The limits in state 3 from 2 s after each entry, and of the extensions.
    void expectAccuracy() const
    {
        ASSERT_GT(attitude.count, static_cast<int>(3 * rateHz));
        expectFusedWallLimits(mode, attitude, position, velocity);
        EXPECT_GT(perImage.count, 50);
        EXPECT_LT(perImage.largest, 5e-3);
        EXPECT_LT(deviation.largest, 0.2 * degree);
        EXPECT_EQ(badAges, 0u);
        EXPECT_LT(largestPointError, 1.5e-3);
        // The image model's rare misreads never pass the core's gates.
        EXPECT_EQ(misreadAccepted, 0u);
        EXPECT_LT(20 * misreadExtensions, extensions);
    }

private:
    int state = -1;
    std::uint32_t lastTick = 0, trackingFrom = 0, appliedImage = 0, pendingImage = 0;
    bool holding = false, paused = false;
    Eigen::Vector3d held = Eigen::Vector3d::Zero();
};

} // namespace kxtest
