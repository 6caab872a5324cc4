// The playback menu and playLogFolder driven through the menu kit's
// streams, replaying generated recordings in a scratch working directory.
#include "app/CommandLine.h"
#include "app/PlaybackFrontEnd.h"
#include "config/ConfigStore.h"
#include "console/Menu.h"
#include "support/SharedImageNames.h"
#include "support/TempWorkDir.h"
#include "tools/PacketListener.h"
#include "tools/RecordingGenerator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;
using KxUtil::Console::io;

class PlaybackMenuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousDir = fs::current_path();
        fs::current_path(work.path());
        std::uint16_t inputPort = 0;
        {
            kxtools::PacketListener probe({0}, [](std::uint16_t, const std::uint8_t*, std::size_t) {});
            inputPort = probe.ports()[0];
        }
        work.write("kxHub.info", "Version 2.08\nGeneral\n{\n  numSensors 1\n  Master\n  {\n    trkMode 1\n  }\n}\n"
                                 "Communication\n{\n  Master\n  {\n    tcpPort 0\n    inputPort " +
                                     std::to_string(inputPort) +
                                     "\n    udpMeta \"\"\n    udpCore \"\"\n    udpNft \"\"\n    udpImg \"\"\n  }\n}\n");
        ASSERT_TRUE(ConfigStore::instance().load(work.path())) << ConfigStore::instance().lastMessage();
        savedIo = io();
        playbackSharedMemoryName = shmNames.mappingName();
    }
    void TearDown() override
    {
        io() = savedIo;
        playbackFromMenu = false;
        replaySpeed = 1.0f;
        playbackSharedMemoryName = "kxHubImage";
        fs::current_path(previousDir);
    }

    // Runs the menu on the given input; returns what it wrote.
    std::string runMenu(const std::string& input)
    {
        std::istringstream in(input);
        std::ostringstream out;
        io() = KxUtil::Console::Io{&in, &out, false};
        showPlaybackMenu();
        io() = savedIo;
        return anyShortElapsedTime(out.str());
    }

    // A loaded machine may stretch a short replay by a few seconds, and the
    // speed reached and the congestion depend on it.
    static std::string anyShortElapsedTime(const std::string& text)
    {
        const std::string elapsed =
            std::regex_replace(text, std::regex("Time elapsed: 00:00:0[0-9]"), "Time elapsed: 00:00:0x");
        return std::regex_replace(elapsed, std::regex("Speed reached: [0-9]+\\.[0-9]x\nCongestion:    [0-9]+\n"),
                                  "Speed reached: Sx\nCongestion:    C\n");
    }

    void recording(const fs::path& relative, double seconds)
    {
        kxtools::RecordingSettings settings;
        settings.durationS = seconds;
        settings.frameRateHz = 0.0;
        kxtools::generateRecording((work.path() / relative).string(), settings);
    }

    kxtest::TempWorkDir work{"kx-menu"};
    fs::path previousDir;
    kxtest::SharedImageNames shmNames;
    KxUtil::Console::Io savedIo{};
};

std::size_t expectInOrder(const std::string& text, const std::vector<std::string>& parts)
{
    std::size_t at = 0;
    for (const auto& part : parts) {
        const std::size_t found = text.find(part, at);
        EXPECT_NE(found, std::string::npos) << "missing after offset " << at << ": [" << part << "]\nin: " << text;
        if (found == std::string::npos)
            return at;
        at = found + part.size();
    }
    return at;
}

// Device folders with recordings become sub-menus, recordings sorted by name;
// empty folders and files are left out. A failed replay and a good one, each
// followed by the ENTER wait; the speed entered stays the default.
TEST_F(PlaybackMenuTest, MenuListsRecordingsAndReplaysThePickedOnes)
{
    recording("logs/KVB/2024-05-02_10.00.02AM", 0.4);
    recording("logs/KVB/2024-05-02_09.00.01AM", 0.2);
    fs::remove(work.path() / "logs/KVB/2024-05-02_09.00.01AM/SensorCal.xml");
    fs::create_directories(work.path() / "logs/KVB/empty");
    fs::create_directories(work.path() / "logs/KVA/onlyEmpty");
    work.write("logs/notes.txt", "not a device folder");

    const std::string out = runMenu("1\n1\n\n\n2\n2\n\n0\n0\nn\n0\ny\n");
    const std::string root = "kxHub v5.06 -- Data Log Playback\n\n  0. Exit\n  1. KVB\n\nSelection: ";
    const std::string device = "KVB\n\n  0. Exit\n  1. 2024-05-02_09.00.01AM\n  2. 2024-05-02_10.00.02AM\n\nSelection: ";
    expectInOrder(out, {root, device, "Speed [1] ", "Starting playback at 1.0x\nFailed to start playback: ",
                        "\nPress ENTER to continue...\n", device, "Speed [1] ", "Starting playback at 2.0x\n",
                        "\nPlayback complete\nTime elapsed: 00:00:0x\nIMU Records:   80\nImage Records: 0\n"
                        "GPS Records:   3\nSpeed reached: Sx\nCongestion:    C\n\nPress ENTER to continue...\n",
                        device, root, "Quit? [n] ", root, "Quit? [n] "});
    EXPECT_EQ(out.find("KVA"), std::string::npos);
    EXPECT_EQ(out.find("empty"), std::string::npos);
    EXPECT_EQ(replaySpeed, 2.0f);
    EXPECT_TRUE(playbackFromMenu);
}

// A cancelled speed prompt replays nothing; input that ends leaves the menu.
TEST_F(PlaybackMenuTest, CancelledSpeedReplaysNothingAndEndOfInputLeaves)
{
    recording("logs/KVB/rec", 0.2);
    const std::string out = runMenu("1\n1\n\x04\n");
    EXPECT_NE(out.find("Speed [1] "), std::string::npos);
    EXPECT_EQ(out.find("Starting playback"), std::string::npos);
    EXPECT_EQ(out.find("Press ENTER"), std::string::npos);
}

// A speed that is no speed is asked for again, the speed shown kept, as an
// answer that is no number is.
TEST_F(PlaybackMenuTest, SpeedThatIsNoSpeedIsAskedAgain)
{
    recording("logs/KVB/rec", 0.2);
    const std::string out = runMenu("1\n1\n0\n-2\nabc\n-0.5\n3\n\n0\n0\ny\n");
    expectInOrder(out, {"Speed [1] Speed [1] Speed [1] Speed [1] Speed [1] Starting playback at 3.0x\n",
                        "Playback complete\n", "Press ENTER to continue...\n"});
    EXPECT_EQ(replaySpeed, 3.0f);
}

TEST_F(PlaybackMenuTest, MissingLogsFolder)
{
    EXPECT_EQ(runMenu("\n"), "logs folder not found\n");
    work.write("logs", "a file, not a folder");
    EXPECT_EQ(runMenu(""), "logs folder not found\n");
}

// From the command line: no speed prompt and no ENTER wait.
TEST_F(PlaybackMenuTest, CommandLineReplayPrintsOnlyTheSummary)
{
    recording("rec", 0.2);
    std::istringstream in("");
    std::ostringstream out;
    io() = KxUtil::Console::Io{&in, &out, false};
    replaySpeed = 0.5f;
    EXPECT_TRUE(playLogFolder(work.path() / "rec"));
    EXPECT_EQ(anyShortElapsedTime(out.str()), "Starting playback at 0.5x\n\nPlayback complete\nTime elapsed: 00:00:0x\n"
                         "IMU Records:   40\nImage Records: 0\nGPS Records:   2\nSpeed reached: Sx\nCongestion:    C\n");
}

TEST(PlaybackSummary, ElapsedTimeInHoursMinutesAndSeconds)
{
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "00:00:00"}, {59, "00:00:59"}, {60, "00:01:00"}, {3725, "01:02:05"}, {86399, "23:59:59"}, {360000, "100:00:00"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(formatElapsedTime(seconds), text) << seconds;
}

} // namespace
