#include "platform/SoleUse.h"

#include <cerrno>

#include <sys/file.h>

namespace platform {

bool takeForSoleUse(int fd)
{
    // flock rather than TIOCEXCL or a driver's own exclusivity: it stops
    // root too and works the same on every device file.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK)
        errno = EBUSY;
    return false;
}

} // namespace platform
