#pragma once
#include <string>

namespace platform {

// The system's text for the calling thread's last error; empty when the
// system has none for the code.
std::string getLastErrorText();

// Sets the calling thread's last error, so that a platform call can report a
// condition the system itself did not raise (a hang-up, a stalled write).
void setLastError(int code);

} // namespace platform
