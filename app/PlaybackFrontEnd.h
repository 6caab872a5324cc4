#pragma once
// Console front end of log playback: the recordings menu and the replay of
// one recording folder with its summary. Main thread only; reads and writes
// through the menu kit's streams (KxUtil::Console::io()).
#include <cstdint>
#include <filesystem>
#include <string>

// Set by showPlaybackMenu and never cleared: playLogFolder then asks for the
// speed first and waits for ENTER at the end.
extern bool playbackFromMenu;

// Name of the shared-memory image block a replay writes to; tests give each
// run its own.
extern std::string playbackSharedMemoryName;

// Lists the recordings under "logs" (device folders and their recordings,
// sorted by name) and replays the ones the user picks, until the user quits.
void showPlaybackMenu();

// Replays one recording folder at replaySpeed and prints the summary. False
// when nothing was replayed: the recording could not be set up or held no
// readable IMU record (a cancelled speed prompt is no failure).
bool playLogFolder(const std::filesystem::path& folder);

// The summary's "Time elapsed" text: hours, minutes and seconds, two digits
// each at least ("01:02:05" for 3,725 s).
std::string formatElapsedTime(std::uint64_t seconds);
