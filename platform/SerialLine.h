#pragma once
// A serial line (termios): sole-use open, raw 8N1 settings at a speed,
// deadline reads, bounded writes and input flush. Every call that fails
// leaves the system error for getLastErrorText(), to be read at once.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/SystemError.h"

namespace platform {

using SerialHandle = int;
inline constexpr SerialHandle invalidSerial = -1;

// Opens the device for reading and writing, never as controlling terminal,
// and takes an exclusive advisory lock on it, so that a second holder in any
// process is refused with EBUSY. invalidSerial on failure.
SerialHandle openSerialLine(const std::string& path);
void closeSerialLine(SerialHandle handle);

enum class SerialSetupResult { ok, getStateFailed, setStateFailed, getTimeoutsFailed, setTimeoutsFailed };

// Raw 8N1 at baud without flow control, DTR and RTS raised where the line has
// them; the settings are read back and a speed the line did not take fails
// with EINVAL, as does a speed without a termios constant. Then reads return
// at once (VMIN = VTIME = 0); deadlines are kept by readSerialLine.
SerialSetupResult setupSerialLine(SerialHandle handle, std::uint32_t baud);

// Reads up to capacity bytes, returning once at least minimum arrived.
// timeoutMs 0 takes only what is buffered; above 0 waits for the minimum at
// most timeoutMs. A hang-up returns the bytes received so far; with none it
// fails at once with EIO.
bool readSerialLine(SerialHandle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t minimum,
                    int timeoutMs, std::size_t& received);

// Writes all count bytes, continuing partial writes; fails with ETIMEDOUT
// when the line takes no byte for stallTimeoutMs.
bool writeSerialLine(SerialHandle handle, const std::uint8_t* data, std::size_t count, int stallTimeoutMs);

// Discards received bytes not yet read.
bool flushSerialInput(SerialHandle handle);

} // namespace platform
