#pragma once

// The whole program: prepares the process, loads "kxHub.info", answers the
// command line or runs the mode of "General.appMode". Returns the exit code:
// 1 when the program ends on an error, else 0.
int runProgram(int argc, const char* const argv[]);
