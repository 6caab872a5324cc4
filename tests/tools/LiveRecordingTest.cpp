// A generated recording as the simulated trackers play it live: which
// recorded sample each live sample plays (once, then the loop), its packets
// and markers, its frames at the camera's size, the fiducials each frame
// shows; and the looping scene, whose loop has no seam.
#include "tools/LiveRecording.h"

#include "datalog/RecordManager.h"
#include "support/CsvRows.h"
#include "support/TempWorkDir.h"
#include "tools/RecordingGenerator.h"
#include "tools/Trajectory.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

// One second at 200 Hz with frames at 20 fps (samples 10, 20, ..., 190)
// over a panel of four fiducials.
class LiveRecordingTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new kxtest::TempWorkDir("kx-live-recording");
        kxtools::RecordingSettings s;
        s.durationS = 1.0;
        s.fiducials = 4;
        s.gps.rateHz = 0.0;
        kxtools::generateRecording((dir->path() / "rec").string(), s);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static std::string folder() { return (dir->path() / "rec").string(); }

    static kxtest::TempWorkDir* dir;
};

kxtest::TempWorkDir* LiveRecordingTest::dir = nullptr;

TEST_F(LiveRecordingTest, PlaysOnceThenTheLoopOverAndOver)
{
    const kxtools::LiveRecording whole(folder());
    EXPECT_EQ(whole.samples(), 201u);
    EXPECT_EQ(whole.firstTick(), 4000u);
    EXPECT_EQ(whole.periodUs(), 5000);
    EXPECT_EQ(whole.packetType(), 3);
    EXPECT_EQ(whole.images(), 19u);
    for (const auto& [n, recorded] : std::map<std::uint64_t, std::size_t>{{0, 0}, {200, 200}, {201, 0}, {402, 0}, {405, 3}})
        EXPECT_EQ(whole.recordedSample(n), recorded) << n;

    // From 0.25 s to 0.75 s: samples 50 to 149.
    const kxtools::LiveRecording looped(folder(), 0.25, 0.75);
    for (const auto& [n, recorded] :
         std::map<std::uint64_t, std::size_t>{{149, 149}, {150, 50}, {249, 149}, {250, 50}, {1000, 100}})
        EXPECT_EQ(looped.recordedSample(n), recorded) << n;
    EXPECT_EQ(looped.sampleOfTick(4150), 150u);
    EXPECT_EQ(looped.packet(150), looped.packet(50));
    // The markers keep their spacing across the seam.
    for (std::uint64_t n = 100; n < 400; ++n)
        EXPECT_EQ(looped.marker(n), n % 10 == 0) << n;
}

TEST_F(LiveRecordingTest, RefusesWhatItCannotPlay)
{
    EXPECT_THROW(kxtools::LiveRecording(folder(), 0.5, 0.5), std::runtime_error);
    EXPECT_THROW(kxtools::LiveRecording(folder(), 0.5, 1.2), std::runtime_error);
    EXPECT_THROW(kxtools::LiveRecording(folder(), -0.1), std::runtime_error);
    EXPECT_THROW(kxtools::LiveRecording((dir->path() / "none").string()), std::runtime_error);
}

TEST_F(LiveRecordingTest, FramesComeAtTheCamerasSize)
{
    kxtools::LiveRecording recording(folder(), 0.25, 0.75);
    DataLogger::RecordManager log(folder());
    std::map<std::uint32_t, DataLogger::ImageRecord> recorded;
    DataLogger::ImageRecord image;
    while (log.nextImageRecord(image))
        recorded[image.tick] = image;
    ASSERT_EQ(recorded.size(), 19u);

    std::vector<std::uint8_t> pixels(640 * 480);
    ASSERT_EQ(recording.image(60, pixels.data(), 640, 480), recorded.at(4060).exposureUs);
    EXPECT_EQ(pixels, recorded.at(4060).pixels);
    // Live sample 160 plays recorded sample 60.
    ASSERT_TRUE(recording.image(160, pixels.data(), 640, 480));
    EXPECT_EQ(pixels, recorded.at(4060).pixels);
    EXPECT_FALSE(recording.image(61, pixels.data(), 640, 480));  // no marker

    // Twice the size: each recorded pixel four times.
    std::vector<std::uint8_t> large(1280 * 960);
    ASSERT_TRUE(recording.image(60, large.data(), 1280, 960));
    const auto& small = recorded.at(4060).pixels;
    for (const auto& [x, y] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {639, 479}, {321, 17}})
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_EQ(large[(2 * y + k / 2) * 1280 + 2 * x + k % 2], small[y * 640 + x]) << x << "," << y;
}

TEST_F(LiveRecordingTest, SightingsAreTheRowsOfTheirFrame)
{
    const kxtools::LiveRecording recording(folder(), 0.25, 0.75);
    std::map<std::uint32_t, std::vector<std::vector<double>>> rows;
    for (const auto& v : kxtest::csvRows(dir->path() / "rec" / "fiducials.csv"))
        rows[static_cast<std::uint32_t>(v[0])].push_back(v);
    ASSERT_FALSE(rows[4060].empty());
    const auto& seen = recording.sightings(160);
    ASSERT_EQ(seen.size(), rows[4060].size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].id, static_cast<int>(rows[4060][i][1]));
        for (int j = 0; j < 6; ++j) {
            EXPECT_DOUBLE_EQ(seen[i].pixels[j], rows[4060][i][3 + static_cast<std::size_t>(j)]);
            EXPECT_DOUBLE_EQ(seen[i].normalised[j], rows[4060][i][9 + static_cast<std::size_t>(j)]);
        }
    }
    EXPECT_TRUE(recording.sightings(161).empty());
}

// The looping scene's motion, its derivatives and attitude come back to
// where they were at the loop's start.
TEST(LoopingScene, HasNoSeam)
{
    const kxtools::LoopingScene scene = kxtools::loopingScene();
    kxtools::TrajectorySettings settings = scene.settings.trajectory;
    settings.seed = scene.settings.seed;  // as the simulation takes it
    const kxtools::WaveTrajectory motion(settings);
    const auto a = motion.at(scene.loopStartS);
    const auto b = motion.at(scene.loopEndS);
    EXPECT_LT((a.position - b.position).norm(), 1e-9);
    EXPECT_LT((a.velocity - b.velocity).norm(), 1e-9);
    EXPECT_LT((a.acceleration - b.acceleration).norm(), 1e-9);
    EXPECT_LT(a.attitude.angularDistance(b.attitude), 1e-9);
    EXPECT_LT((a.angularRate - b.angularRate).norm(), 1e-9);
    // It moves in between.
    EXPECT_GT((motion.at(scene.loopStartS + 0.5).position - a.position).norm(), 0.01);
    EXPECT_LE(scene.loopEndS, scene.settings.durationS);
}

} // namespace
