#include "app/RunLoop.h"

#include "config/ConfigStore.h"
#include "console/Console.h"
#include "devices/SensorBrenza.h"
#include "devices/SensorTessel.h"
#include "platform/Clock.h"
#include "platform/ConsoleInput.h"
#include "platform/Signals.h"
#include "platform/Terminal.h"

#include <csignal>
#include <stdexcept>
#include <string>

std::vector<std::unique_ptr<Tracker>> sensorList;
std::mutex sensorListMutex;

namespace {

constexpr unsigned maxTrackers = 4;
constexpr unsigned statusPeriodMs = 50;
constexpr int brenzaType = 1;
constexpr int kaveloType = 2;

constexpr char spinnerText[] = "\\|/-";
// A streaming slot where the status line is written on change only.
constexpr char steadyStreamingMark = '|';

// Guarded by sensorListMutex.
unsigned spinnerPosition = 0;
StatusLineStyle statusLineStyle = StatusLineStyle::redrawn;
std::string statusLineWritten; // the last one, on change

} // namespace

const TrackerFactory& defaultTrackerFactory()
{
    static const TrackerFactory factory{
        [](int index) -> std::unique_ptr<Tracker> { return std::make_unique<OwnedTracker<SensorBrenza>>(index); },
        [](int index) -> std::unique_ptr<Tracker> { return std::make_unique<OwnedTracker<SensorTessel>>(index); },
    };
    return factory;
}

void onSignal(int signal)
{
    if (signal == SIGINT && platform::workInterrupt.take())
        return;
    stopRequested.exchange(true);
    // A menu or prompt waiting for its answer reads the end of input, and
    // the front ends unwind to the program's end.
    platform::interruptConsoleInput();
}

void setStatusLineStyle(StatusLineStyle style)
{
    std::lock_guard lock(sensorListMutex);
    statusLineStyle = style;
    statusLineWritten.clear();
}

void startSensors(const TrackerFactory& factory)
{
    std::lock_guard lock(sensorListMutex);
    auto& config = ConfigStore::instance();
    unsigned count = config.get<std::uint32_t>("General.numSensors", -1);
    if (count > maxTrackers)
        count = maxTrackers;

    bool kaveloBuilt = false;
    for (unsigned i = 0; i < count; ++i) {
        const int index = static_cast<int>(i);
        try {
            const std::uint32_t type = config.get<std::uint32_t>("General.sensorType", index);
            if (type == brenzaType) {
                sensorList.push_back(factory.brenza(index));
            } else if (type == kaveloType) {
                if (kaveloBuilt)
                    throw std::runtime_error("Error: Only one Kavelo is supported at this time");
                sensorList.push_back(factory.kavelo(index));
                kaveloBuilt = true;
            } else {
                throw std::runtime_error("Invalid sensor type for sensor " + std::to_string(index) + " (" +
                                         std::to_string(type) + ")");
            }
        } catch (const std::runtime_error& e) {
            printMessage(e.what());
            sensorList.push_back(nullptr);
        }
    }
}

void printStatusLine()
{
    std::lock_guard lock(sensorListMutex);
    const bool redrawn = statusLineStyle == StatusLineStyle::redrawn;
    std::string line;
    const char streaming = redrawn ? spinnerText[spinnerPosition] : steadyStreamingMark;
    for (std::size_t n = 0; n < sensorList.size(); ++n) {
        char c = 'X';
        if (sensorList[n]) {
            switch (sensorList[n]->trackerState()) {
            case 1: c = 'S'; break;
            case 2: c = streaming; break;
            case 3: c = 'P'; break;
            default: c = '?'; break;
            }
        }
        line += "(";
        line += c;
        line += ")S" + std::to_string(n + 1) + " ";
    }
    if (redrawn) {
        spinnerPosition = (spinnerPosition + 1) % (sizeof spinnerText - 1);
        writeStatusLine(line + "\r");
        return;
    }
    // No slot: nothing to say, also once a stop has emptied the list.
    if (line.empty())
        return;
    line.pop_back(); // the space that a redraw needs to cover a longer line
    if (line == statusLineWritten)
        return;
    statusLineWritten = line;
    // A line among the others, in order with them: not replaced by a newer
    // one while a slow console holds it, and counted when one drops it.
    writeConsoleText(line + "\n");
}

void stopSensors()
{
    std::lock_guard lock(sensorListMutex);
    // A status line written on change already ended its line.
    openConsoleLine(statusLineStyle == StatusLineStyle::redrawn ? "\rStopping sensors..." : "Stopping sensors...");
    for (auto& slot : sensorList)
        slot.reset();
    sensorList.clear();
    endConsoleLine("done\n");
}

void runTrackers(const TrackerFactory& factory)
{
    // Standard output keeps its kind while the program runs.
    setStatusLineStyle(platform::standardOutputIsTerminal() ? StatusLineStyle::redrawn : StatusLineStyle::onChange);
    startSensors(factory);
    while (!stopRequested.load()) {
        printStatusLine();
        platform::sleepMs(statusPeriodMs);
    }
    stopSensors();
}
