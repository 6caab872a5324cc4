#pragma once
// The master side of a pseudo-terminal, for simulated serial devices: the
// slave path stands in for a device node (/dev/pts/N).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/SystemError.h"

namespace platform {

using PtyHandle = int;
inline constexpr PtyHandle invalidPty = -1;

// Opens a new master (non-blocking) and sets the slave raw, so that nothing
// written by the master ever echoes back; the slave keeps those settings
// while the master stays open. invalidPty on failure.
PtyHandle openPtyMaster(std::string& slavePath);
void closePtyMaster(PtyHandle master);

// Speed the slave side was last set to (read on the master); 0 when it has
// none or the call fails.
std::uint32_t ptySlaveBaud(PtyHandle master);

struct PtyEvents {
    bool readable = false;
    bool writable = false;
    bool noPeer = false;  // no slave open (never opened, or all closed)
};

// Bytes the slave side has received but not yet read, looked at through a
// handle of its own on slavePath; -1 when that fails. Bytes the master just
// wrote may take a moment to show here.
long ptySlaveUnread(const std::string& slavePath);

// Waits up to timeoutUs for input (and room for output when wantWrite).
// False only when the wait itself failed.
bool pollPty(PtyHandle master, bool wantWrite, std::int64_t timeoutUs, PtyEvents& events);

// Bytes read (0 when nothing was there), -1 on failure.
long readPty(PtyHandle master, std::uint8_t* buffer, std::size_t count);
// Bytes written (0 when the slave's input is full), -1 on failure.
long writePty(PtyHandle master, const std::uint8_t* data, std::size_t count);

} // namespace platform
