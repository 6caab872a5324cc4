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

// How the status line reaches standard output. A terminal redraws it in
// place, its spinner turning. A file, a pipe or a journal keeps whatever it
// is given, so there it is a line of its own, written only when a slot's
// state changes, and a streaming slot shows a steady '|'.
enum class StatusLineStyle { redrawn, onChange };
// Redrawn until set; runTrackers sets it from standard output's kind.
void setStatusLineStyle(StatusLineStyle style);

// Builds one slot per index 0 .. min("General.numSensors", 4) - 1.
void startSensors(const TrackerFactory& factory = defaultTrackerFactory());
// "(c)S<n>" per slot. Redrawn: each followed by a space, then "\r"; the
// spinner advances once per call. On change: separated by spaces, with a line
// end, and only when it differs from the last one written and shows a slot.
void printStatusLine();
// "Stopping sensors..." (after "\r" when redrawn, to take the status line's
// place), deletes every tracker in slot order, "done".
void stopSensors();

// Sets the status line's style, startSensors, the status line every 50 ms
// until stopRequested, stopSensors.
void runTrackers(const TrackerFactory& factory = defaultTrackerFactory());
