// Phases of the estimator's test scenarios: a still phase mid-run (a true
// standstill between smooth stops and starts) and dark frames, with the
// pixel noise of the delivered frames.
#include "tools/ScenarioTrajectory.h"
#include "tools/Simulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Every run built here uses seed 3, so trajectories and noise repeat between runs. Callers set the
// still or dark fields on the returned copy before a Simulation is constructed from it.
kxtools::RecordingSettings scenario(kxtools::RecordingScenario which, double durationS)
{
    auto settings = kxtools::scenarioRecording(which, 3);
    settings.durationS = durationS;
    return settings;
}

TEST(ScenarioPhases, StillPhaseStandsStillBetweenSmoothStopAndStart)
{
    for (const auto which : {kxtools::RecordingScenario::room, kxtools::RecordingScenario::outdoor}) {
        SCOPED_TRACE(which == kxtools::RecordingScenario::room ? "room" : "outdoor");
        auto settings = scenario(which, 30.0);
        // Start and duration in seconds: the motion must rest from 10 s to 14 s.
        settings.still = {10.0, 4.0};
        settings.frameRateHz = 0.0;
        const kxtools::Simulation run(settings);
        const kxtools::Trajectory& motion = run.trajectory();
        const auto stopped = motion.at(10.0);
        // Zero is compared exactly, and the pose must equal the one at 10 s bit for bit, so even a
        // tiny drift during the rest fails.
        for (double t = 10.0; t <= 14.0; t += 0.05) {
            const auto s = motion.at(t);
            EXPECT_EQ(s.velocity.norm(), 0.0) << t;
            EXPECT_EQ(s.acceleration.norm(), 0.0) << t;
            EXPECT_EQ(s.angularRate.norm(), 0.0) << t;
            EXPECT_EQ(s.position, stopped.position) << t;
            EXPECT_TRUE(s.attitude.coeffs() == stopped.attitude.coeffs()) << t;
        }
        // Speeds on both sides of the stop keep a trajectory that never moves from passing the
        // zero checks above.
        EXPECT_GT(motion.at(6.9).velocity.norm(), 0.2);
        EXPECT_GT(motion.at(17.5).velocity.norm(), 0.2);
        // Through the stop and the start: velocity and acceleration are the
        // derivatives of what precedes them.
        const double h = 1e-4;
        // 9.99 and 14.01 lie 0.01 s outside the rest, a hundred times h, so their central
        // differences use only samples taken in motion.
        for (const double t : {7.0, 8.5, 9.99, 14.01, 15.5, 17.0}) {
            const auto before = motion.at(t - h), at = motion.at(t), after = motion.at(t + h);
            EXPECT_LT((at.velocity - (after.position - before.position) / (2 * h)).norm(), 1e-6) << t;
            EXPECT_LT((at.acceleration - (after.velocity - before.velocity) / (2 * h)).norm(), 1e-5) << t;
        }
    }
}

TEST(ScenarioPhases, RefusesAStillPhaseItCannotHonour)
{
    auto early = scenario(kxtools::RecordingScenario::room, 30.0);
    early.still = {8.0, 4.0};  // its stop would begin inside the first ramp
    EXPECT_THROW(kxtools::Simulation{early}, std::runtime_error);
    auto ground = kxtools::scenarioRecording(kxtools::RecordingScenario::ground, 1);
    // The same span that the room accepts above is refused for the ground scenario.
    ground.still = {10.0, 4.0};
    EXPECT_THROW(kxtools::Simulation{ground}, std::runtime_error);
    auto negative = scenario(kxtools::RecordingScenario::room, 30.0);
    negative.darkDurationS = -1.0;
    EXPECT_THROW(kxtools::Simulation{negative}, std::runtime_error);
}

TEST(ScenarioPhases, DarkSpanGivesBlackFramesAndNoiseIsTheFramesOwn)
{
    auto settings = scenario(kxtools::RecordingScenario::room, 2.0);
    settings.darkStartS = 1.0;
    settings.darkDurationS = 0.5;
    settings.imageNoiseSigma = 2.0;
    const kxtools::Simulation run(settings);
    std::vector<std::uint64_t> frames;
    for (std::uint64_t k = 0; k <= run.lastIndex(); ++k)
        if (run.isFrame(k))
            frames.push_back(k);
    ASSERT_EQ(frames.size(), 39u);
    std::vector<std::uint8_t> pixels, rendered;
    int dark = 0;
    for (const std::uint64_t k : {frames[18], frames[19], frames[28], frames[29]}) {
        const auto frame = run.frame(k);
        run.image(frame, pixels);
        // Checked before the blackness test, because all_of returns true for an empty vector.
        ASSERT_EQ(pixels.size(), 640u * 480u);
        const bool black = std::all_of(pixels.begin(), pixels.end(), [](std::uint8_t p) { return p == 0; });
        // The span is half open on the caller time: 1.0 s is already dark, 1.5 s is lit again.
        const bool inside = frame.callerTimeS >= 1.0 && frame.callerTimeS < 1.5;
        EXPECT_EQ(black, inside) << frame.callerTimeS;
        EXPECT_EQ(run.isDark(frame), inside);
        dark += inside;
    }
    // Without this count the loop would also pass if none of the four frames fell into the span.
    EXPECT_EQ(dark, 2);

    // A lit frame: the rendering plus its own noise, the same whenever it is asked for.
    const auto lit = run.frame(frames[5]);
    run.image(lit, pixels);
    run.render(lit, rendered);
    std::vector<std::uint8_t> other, again;
    // Another frame is requested in between, so noise drawn from a generator that advances with
    // every call would make the second copy of the lit frame differ.
    run.image(run.frame(frames[6]), other);
    run.image(lit, again);
    EXPECT_EQ(again, pixels);
    double squares = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Greys within 10 of either end are left out: that is five sigma, so clamping to 0..255
        // cannot narrow the measured spread.
        if (rendered[i] < 10 || rendered[i] > 245)
            continue;
        const double d = double(pixels[i]) - double(rendered[i]);
        squares += d * d;
        ++n;
    }
    ASSERT_GT(n, pixels.size() / 2);
    // Rounding to whole greys adds a variance of 1/12 to the noise variance of 2 squared, so the
    // expected deviation is about 2.02.
    EXPECT_NEAR(std::sqrt(squares / double(n)), std::sqrt(4.0 + 1.0 / 12.0), 0.05);
}

} // namespace
