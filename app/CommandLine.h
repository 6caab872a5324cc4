#pragma once
// The command line: "--version", "--replay", "--config", "-r <folder>",
// "-s <speed>". Every option takes the following argument as its value.

// Replay speed factor for log playback; set by "-s" and the playback menu.
extern float replaySpeed;

// A factor above 0 (infinity included: a replay without waits); 0, negative
// factors and NaN are no speed, and "-s" and the playback menu refuse them.
bool isReplaySpeed(float speed);

// Handles the command line after the configuration is loaded. True when an
// option was handled and the program should end; exitCode is then 1 when
// it ended on an error ("Invalid or empty log path: ", "-s" without "-r", a
// replay that replayed nothing), else 0. False when there was nothing to do or the command line was
// rejected ("Invalid parameter: ", "Duplicate parameter: "): the configured
// application mode runs.
bool parseCommandLine(int argc, const char* const argv[], int& exitCode);
