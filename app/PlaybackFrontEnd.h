#pragma once
// Console front end of log playback: the recordings menu and the replay of
// one recording folder with its summary.
#include <filesystem>

// Lists the recordings under "logs" and replays the ones the user picks,
// until the user quits.
void showPlaybackMenu();

// Replays one recording folder at replaySpeed and prints the summary.
void playLogFolder(const std::filesystem::path& folder);
