#pragma once
#include <string>

namespace platform {

// The system's text for the calling thread's last error; empty when the
// system has none for the code.
std::string getLastErrorText();

// Sets the calling thread's last error, so that a platform call can report a
// condition the system itself did not raise (a hang-up, a stalled write).
void setLastError(int code);

// Why opening a device failed, by the calling thread's last error: a device
// that is not there, or that another program holds, comes and goes as the
// user plugs it or the other program lets go; anything else (a limit on
// open files, a permission) is a fault that retrying alone will not mend.
enum class OpenFailure { absent, busy, fault };
OpenFailure lastOpenFailure();
// The same for an error code of the system's (errno, std::error_code).
OpenFailure openFailureOf(int code);

} // namespace platform
