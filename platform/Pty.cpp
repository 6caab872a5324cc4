/*
 * Opens a pseudo-terminal master, makes its slave raw and moves bytes through the master without
 * blocking. The path handed out by openPtyMaster is how others open the slave and how
 * ptySlaveUnread looks into its queue. pollPty tells when reading or writing is worthwhile. No
 * state is kept here: the caller owns the master and ends it with closePtyMaster.
 */
#include "platform/Pty.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

// On Linux the B constants are codes, not rates (B9600 is 13), so each needs its own case; B0 and
// unlisted speeds give 0.
std::uint32_t baudOf(speed_t speed)
{
    switch (speed) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B500000: return 500000;
    case B576000: return 576000;
    case B921600: return 921600;
    case B1000000: return 1000000;
    case B1152000: return 1152000;
    case B1500000: return 1500000;
    case B2000000: return 2000000;
    case B3000000: return 3000000;
    case B4000000: return 4000000;
    default: return 0;
    }
}

} // namespace

PtyHandle openPtyMaster(std::string& slavePath)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0)
        return invalidPty;
    char name[128] = {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        // close may overwrite errno, so the cause is saved and put back for the caller.
        const int code = errno;
        ::close(master);
        errno = code;
        return invalidPty;
    }
    // Opened only to set it raw. O_NOCTTY keeps the slave from becoming this process's controlling
    // terminal.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (slave < 0 || ::tcgetattr(slave, &settings) != 0) {
        const int code = errno;
        if (slave >= 0)
            ::close(slave);
        ::close(master);
        errno = code;
        return invalidPty;
    }
    ::cfmakeraw(&settings);
    const bool rawSet = ::tcsetattr(slave, TCSANOW, &settings) == 0;
    const int code = errno;
    ::close(slave);
    if (!rawSet) {
        ::close(master);
        errno = code;
        return invalidPty;
    }
    slavePath = name;
    return master;
}

void closePtyMaster(PtyHandle master)
{
    if (master != invalidPty)
        ::close(master);
}

std::uint32_t ptySlaveBaud(PtyHandle master)
{
    // On a master, TCGETS reports the slave's settings.
    termios settings{};
    if (::tcgetattr(master, &settings) != 0)
        return 0;
    return baudOf(::cfgetospeed(&settings));
}

long ptySlaveUnread(const std::string& slavePath)
{
    // While this handle is open the slave counts as having a peer, so a pollPty in another thread
    // may briefly see noPeer false.
    const int slave = ::open(slavePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0)
        return -1;
    int pending = 0;
    const bool ok = ::ioctl(slave, TIOCINQ, &pending) == 0;
    const int code = errno;
    ::close(slave);
    errno = code;
    return ok ? pending : -1;
}

bool pollPty(PtyHandle master, bool wantWrite, std::int64_t timeoutUs, PtyEvents& events)
{
    events = {};
    pollfd entry{master, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    if (timeoutUs < 0)
        timeoutUs = 0;
    // 1500000 us becomes 1 s and 500000000 ns. A negative timeout was raised to 0 above because
    // ppoll refuses a negative time.
    const timespec wait{static_cast<time_t>(timeoutUs / 1000000), static_cast<long>(timeoutUs % 1000000) * 1000};
    const int ready = ::ppoll(&entry, 1, &wait, nullptr);
    // An interrupted wait succeeds with no event set; the caller simply polls again.
    if (ready < 0)
        return errno == EINTR;
    // POLLHUP ends the wait at once whatever the timeout, so a caller that loops while no slave is
    // open must pace itself.
    events.noPeer = (entry.revents & POLLHUP) != 0;
    events.readable = !events.noPeer && (entry.revents & POLLIN) != 0;
    events.writable = !events.noPeer && (entry.revents & POLLOUT) != 0;
    return true;
}

long readPty(PtyHandle master, std::uint8_t* buffer, std::size_t count)
{
    const ssize_t n = ::read(master, buffer, count);
    if (n >= 0)
        return static_cast<long>(n);
    // Linux reports EIO on a master whose slave is closed, so -1 may just mean that the peer is
    // gone.
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

long writePty(PtyHandle master, const std::uint8_t* data, std::size_t count)
{
    const ssize_t n = ::write(master, data, count);
    if (n >= 0)
        return static_cast<long>(n);
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

} // namespace platform
