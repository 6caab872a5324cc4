#pragma once
// A pseudo-terminal standing in for a serial device's node: a driver under
// test opens slavePath() like a port, a simulator speaks on the master.
// The slave is raw from creation, so nothing written by the master echoes
// back; the speed the driver sets is read on the master; closing the master
// is the device leaving the bus.
#include <cstdint>
#include <string>

#include "platform/Pty.h"

namespace kxtools {

class PtyPair {
public:
    // Throws std::runtime_error when no pseudo-terminal can be had.
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // "/dev/pts/N", and "pts/N" as a sysfs DEVNAME names it.
    const std::string& slavePath() const { return path; }
    std::string slaveDevName() const;

    platform::PtyHandle master() const { return handle; }
    bool masterOpen() const { return handle != platform::invalidPty; }
    std::uint32_t slaveBaud() const;
    // Bytes the master wrote that the slave's holder has not read yet; -1
    // when that cannot be seen (the master was closed).
    long slaveUnread() const;

    // Unplug: the slave's reads fail from now on.
    void closeMaster();

private:
    platform::PtyHandle handle = platform::invalidPty;
    std::string path;
};

} // namespace kxtools
