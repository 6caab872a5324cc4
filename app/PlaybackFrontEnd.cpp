#include "app/PlaybackFrontEnd.h"

#include "app/CommandLine.h"
#include "config/ConfigStore.h"
#include "console/Menu.h"
#include "datalog/playback/DataPlayback.h"
#include "platform/Signals.h"
#include "platform/WorkingDirectory.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

bool playbackFromMenu = false;
std::string playbackSharedMemoryName = "kxHubImage";

namespace {

namespace fs = std::filesystem;
using KxUtil::Console::io;

// Folders in a folder that hold at least one entry, sorted by name: the
// listing order of the file system is arbitrary on Linux, and the recording
// folders' names sort chronologically within a day.
bool nonEmptyFolders(const fs::path& parent, std::vector<fs::path>& folders)
{
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec)
        return false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return false;
        std::error_code entryError;
        if (!it->is_directory(entryError) || entryError)
            continue;
        const bool empty = fs::is_empty(it->path(), entryError);
        if (!entryError && !empty)
            folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end());
    return true;
}

std::string readLine()
{
    std::string line;
    io().in->clear();
    std::getline(*io().in, line);
    return line;
}

// The menu's speed question. A speed that is no speed (0, negative) is asked
// again with the speed shown kept, as an answer that is no number is. False
// when cancelled.
bool askSpeed()
{
    for (;;) {
        float speed = replaySpeed;
        if (!KxUtil::Console::promptValue("Speed", speed))
            return false;
        if (isReplaySpeed(speed)) {
            replaySpeed = speed;
            return true;
        }
    }
}

// Arms the work interrupt for its lifetime, when asked to.
class ReplayInterruptible {
public:
    explicit ReplayInterruptible(bool armed) : armed(armed)
    {
        if (armed)
            platform::workInterrupt.arm();
    }
    ~ReplayInterruptible()
    {
        if (armed)
            platform::workInterrupt.disarm();
    }
    ReplayInterruptible(const ReplayInterruptible&) = delete;
    ReplayInterruptible& operator=(const ReplayInterruptible&) = delete;

private:
    const bool armed;
};

} // namespace

void showPlaybackMenu()
{
    using KxUtil::Console::Menu;
    using KxUtil::Console::MenuArg;

    auto root = std::make_unique<Menu>("kxHub v5.06 -- Data Log Playback");
    const fs::path logs = platform::workingDirectory() / logFolderPath();
    playbackFromMenu = true;

    std::vector<fs::path> devices;
    std::error_code ec;
    // A "logs" that is not a folder or cannot be listed counts as missing.
    if (!fs::is_directory(logs, ec) || !nonEmptyFolders(logs, devices)) {
        *io().out << "logs folder not found\n" << std::flush;
        readLine();
        return;
    }
    for (const fs::path& device : devices) {
        auto menu = std::make_unique<Menu>(device.filename().string());
        std::vector<fs::path> recordings;
        nonEmptyFolders(device, recordings);
        for (const fs::path& recording : recordings)
            menu->items.push_back(std::make_unique<MenuArg<fs::path>>(
                recording.filename().string(), [](const fs::path& folder) { playLogFolder(folder); }, recording));
        if (!menu->items.empty())
            root->items.push_back(std::move(menu));
    }

    bool quit = false;
    do {
        root->select();
        // Input closed for good, or a stop: nothing can answer the question.
        if (KxUtil::Console::inputEnded())
            break;
        KxUtil::Console::promptYesNo("Quit?", quit);
    } while (!quit);
}

bool playLogFolder(const fs::path& folder)
{
    std::ostream& out = *io().out;
    if (playbackFromMenu && !askSpeed())
        return true;

    // The fixed notation with one decimal stays set on the stream afterwards.
    out << std::fixed << std::setprecision(1);
    // An infinite factor paces nothing: the replay goes as fast as the machine.
    if (std::isinf(replaySpeed))
        out << "Starting playback without waits\n" << std::flush;
    else
        out << "Starting playback at " << replaySpeed << "x\n" << std::flush;
    bool replayed = false;
    try {
        std::uint64_t seconds = 0, imuRecords = 0, imageRecords = 0, gpsRecords = 0;
        auto playback = std::make_unique<DataLogger::DataPlayback>(folder.string(), playbackSharedMemoryName);
        {
            // From the menu, Ctrl+C stops the replay only: the menu goes on.
            const ReplayInterruptible interruptible(playbackFromMenu);
            replayed = playback->play(replaySpeed, &seconds, &imuRecords, &imageRecords, &gpsRecords);
        }
        // One write, so that a line of another thread (the TCP server, the
        // estimator) cannot land inside the summary.
        std::ostringstream summary;
        summary << "\nPlayback complete\n"
                << "Time elapsed: " << formatElapsedTime(seconds) << "\n"
                << "IMU Records:   " << imuRecords << "\n"
                << "Image Records: " << imageRecords << "\n"
                << "GPS Records:   " << gpsRecords << "\n";
        if (replayed)
            summary << "Speed reached: " << std::fixed << std::setprecision(1) << playback->speedReached() << "x\n"
                    << "Congestion:    " << playback->congestedRecords() << "\n";
        out << summary.str() << std::flush;
        playback.reset();
    } catch (const std::runtime_error& e) {
        out << "Failed to start playback: " << e.what() << "\n" << std::flush;
    }

    // A stop ends the program: nobody is left to press ENTER.
    if (playbackFromMenu && !stopRequested.load()) {
        out << "\nPress ENTER to continue...\n" << std::flush;
        readLine();
    }
    return replayed;
}

std::string formatElapsedTime(std::uint64_t seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>((seconds / 60) % 60),
                  static_cast<unsigned long long>(seconds % 60));
    return text;
}
