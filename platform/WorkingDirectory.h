#pragma once
// The program's working directory, read once at its start: the settings,
// the trackers' data folders and "logs" are all found from that path. A
// working directory removed or renamed later then makes those files fail
// with the system's reason (and its own lines), and asking for the path
// never fails.
#include <filesystem>
#include <string>

namespace platform {

// Reads the current working directory and keeps it for workingDirectory.
// False, with the system's text in workingDirectoryError, when the system
// cannot tell it (it was removed): the path kept is then empty, so that
// paths made from it stay relative and fail as the system decides.
bool keepWorkingDirectory();

// The path kept by keepWorkingDirectory; until that was called, the current
// working directory at each call (empty when it cannot be told).
std::filesystem::path workingDirectory();
std::string workingDirectoryError();

} // namespace platform
