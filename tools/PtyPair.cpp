/*
 * Opens a pseudo-terminal and holds its master until closeMaster() or the destructor; once it is
 * closed, the queries answer 0 or -1 without asking the platform.
 */
#include "tools/PtyPair.h"

#include <stdexcept>

namespace kxtools {

PtyPair::PtyPair()
{
    handle = platform::openPtyMaster(path);
    if (handle == platform::invalidPty)
        throw std::runtime_error("PtyPair: " + platform::getLastErrorText());
}

PtyPair::~PtyPair()
{
    closeMaster();
}

std::string PtyPair::slaveDevName() const
{
    const std::string prefix = "/dev/";
    // Searching from position 0 matches the start only: "/dev/pts/3" gives "pts/3".
    return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

std::uint32_t PtyPair::slaveBaud() const
{
    return masterOpen() ? platform::ptySlaveBaud(handle) : 0;
}

long PtyPair::slaveUnread() const
{
    return masterOpen() ? platform::ptySlaveUnread(path) : -1;
}

void PtyPair::closeMaster()
{
    platform::closePtyMaster(handle);
    handle = platform::invalidPty;
}

} // namespace kxtools
