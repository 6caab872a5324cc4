#include "app/RunLoop.h"

#include "config/ConfigStore.h"
#include "console/Console.h"
#include "devices/SensorBrenza.h"
#include "devices/SensorTessel.h"
#include "platform/Clock.h"
#include "platform/ConsoleInput.h"
#include "platform/Signals.h"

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
unsigned spinnerPosition = 0; // guarded by sensorListMutex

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
    std::string line;
    const char spinner = spinnerText[spinnerPosition];
    for (std::size_t n = 0; n < sensorList.size(); ++n) {
        char c = 'X';
        if (sensorList[n]) {
            switch (sensorList[n]->trackerState()) {
            case 1: c = 'S'; break;
            case 2: c = spinner; break;
            case 3: c = 'P'; break;
            default: c = '?'; break;
            }
        }
        line += "(";
        line += c;
        line += ")S" + std::to_string(n + 1) + " ";
    }
    spinnerPosition = (spinnerPosition + 1) % (sizeof spinnerText - 1);
    writeStatusLine(line + "\r");
}

void stopSensors()
{
    std::lock_guard lock(sensorListMutex);
    openConsoleLine("\rStopping sensors...");
    for (auto& slot : sensorList)
        slot.reset();
    sensorList.clear();
    endConsoleLine("done\n");
}

void runTrackers(const TrackerFactory& factory)
{
    startSensors(factory);
    while (!stopRequested.load()) {
        printStatusLine();
        platform::sleepMs(statusPeriodMs);
    }
    stopSensors();
}
