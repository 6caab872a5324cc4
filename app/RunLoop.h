#pragma once
// Run mode: one tracker per configured index in sensorList, a status line
// every 50 ms until a stop signal, then every tracker deleted.
#include "app/TrackerSlot.h"

#include <memory>
#include <mutex>
#include <vector>

// Slot i holds tracker index i, or nothing when building it failed.
extern std::vector<std::unique_ptr<Tracker>> sensorList;
// Serialises every use of sensorList: building, drawing the status line and
// deleting never overlap. No tracker operation takes it.
extern std::mutex sensorListMutex;

// SIGINT, SIGABRT and SIGTERM, and SIGHUP outside run mode: sets
// stopRequested and ends the console's waits for input. SIGINT while the
// main thread's work is interruptible (platform::workInterrupt) stops only
// that work. Safe in a signal handler.
void onSignal(int signal);

// Builds one slot per index 0 .. min("General.numSensors", 4) - 1.
void startSensors(const TrackerFactory& factory = defaultTrackerFactory());
// Writes "(c)S<n> " per slot and "\r"; advances the spinner once per call.
void printStatusLine();
// "\rStopping sensors...", deletes every tracker in slot order, "done".
void stopSensors();

// startSensors, the status line every 50 ms until stopRequested, stopSensors.
void runTrackers(const TrackerFactory& factory = defaultTrackerFactory());
