/*
 * Opens a serial device for sole use, sets it to raw bytes at a given speed, and reads and writes
 * it under time limits. The descriptor is non-blocking, so waiting happens in poll against
 * steady-clock deadlines: one for a whole read, and one for a write that restarts whenever bytes
 * are accepted. setupSerialLine belongs between opening and the first transfer. Callers find the
 * cause of a failure in errno.
 */
#include "platform/SerialLine.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/SoleUse.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// B0 stands for an unsupported rate. Given to the driver it would mean hang up, so setupSerialLine
// refuses it before applying anything.
speed_t speedConstant(std::uint32_t baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 3000000: return B3000000;
    case 4000000: return B4000000;
    default: return B0;
    }
}

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    // Rounded up: 1200 us gives 2 ms and 300 us gives 1. Rounding down would make poll spin
    // through the last fraction, and writeSerialLine takes 0 to mean that the deadline has passed.
    return static_cast<int>((left + 999) / 1000);
}

} // namespace

SerialHandle openSerialLine(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return invalidSerial;
    if (!takeForSoleUse(fd)) {
        const int code = errno;
        ::close(fd);
        errno = code;
        return invalidSerial;
    }
    return fd;
}

void closeSerialLine(SerialHandle handle)
{
    if (handle != invalidSerial)
        ::close(handle);
}

SerialSetupResult setupSerialLine(SerialHandle handle, std::uint32_t baud)
{
    termios settings{};
    if (::tcgetattr(handle, &settings) != 0)
        return SerialSetupResult::getStateFailed;
    const speed_t speed = speedConstant(baud);
    if (speed == B0) {
        errno = EINVAL;
        return SerialSetupResult::setStateFailed;
    }
    // Bytes must arrive unchanged: ICRNL would turn 13 into 10, and IXON would swallow 17 and 19
    // as flow control.
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                               IXON | IXOFF | IXANY | INPCK);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CSIZE covers several bits, so it is cleared before CS8 is set. The result is eight data
    // bits, no parity, one stop bit and no hardware flow control; CLOCAL ignores the carrier line.
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0)
        return SerialSetupResult::setStateFailed;
    if (::tcsetattr(handle, TCSANOW, &settings) != 0)
        return SerialSetupResult::setStateFailed;
    // tcsetattr succeeds when any one change was taken; check the speed.
    termios applied{};
    if (::tcgetattr(handle, &applied) != 0)
        return SerialSetupResult::setStateFailed;
    if (::cfgetospeed(&applied) != speed) {
        // No call failed here, so errno is set by hand.
        errno = EINVAL;
        return SerialSetupResult::setStateFailed;
    }
    // Best effort: a pseudo-terminal has no modem lines.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(handle, TIOCMBIS, &lines);

    // A second step on freshly read settings, so that timing failures get results of their own.
    termios timing{};
    if (::tcgetattr(handle, &timing) != 0)
        return SerialSetupResult::getTimeoutsFailed;
    timing.c_cc[VMIN] = 0;
    timing.c_cc[VTIME] = 0;
    if (::tcsetattr(handle, TCSANOW, &timing) != 0)
        return SerialSetupResult::setTimeoutsFailed;
    return SerialSetupResult::ok;
}

// True does not promise the minimum: after a timeout received may be smaller, even 0, so the
// caller must check it. An error after some bytes also returns true, to keep those bytes; false
// means that nothing was received.
bool readSerialLine(SerialHandle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t minimum,
                    int timeoutMs, std::size_t& received)
{
    received = 0;
    const std::size_t count = capacity;
    // A minimum above the capacity could never be met. Reads still ask for all the room left: with
    // capacity 64, minimum 4 and 10 bytes waiting, 10 are returned.
    minimum = minimum < capacity ? minimum : capacity;
    if (minimum == 0)
        return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    while (received < minimum) {
        // Data already buffered needs no poll: try the read first.
        const ssize_t n = ::read(handle, buffer + received, count - received);
        if (n > 0) {
            received += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            if (received > 0)
                return true;
            return false;
        }
        // n == 0 with VMIN = VTIME = 0 just means nothing is buffered.
        pollfd entry{handle, POLLIN, 0};
        // Once the deadline has passed this is 0 and poll only looks, so a timeout of 0 still
        // takes what is there.
        const int wait = remainingMs(deadline);
        const int ready = ::poll(&entry, 1, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return received > 0;
        }
        if (ready == 0)
            return true;
        // POLLERR or POLLHUP without POLLIN skips this read and ends below as a hang-up.
        if (entry.revents & POLLIN) {
            const ssize_t got = ::read(handle, buffer + received, count - received);
            if (got > 0) {
                received += static_cast<std::size_t>(got);
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (got < 0 && received == 0)
                return false;
            // Readable yet nothing to read: the line hung up.
        }
        if (received > 0)
            return true;
        errno = EIO;
        return false;
    }
    return true;
}

// True means that the system took every byte, not that they have left the line. False does not
// tell how many were taken.
bool writeSerialLine(SerialHandle handle, const std::uint8_t* data, std::size_t count, int stallTimeoutMs)
{
    std::size_t written = 0;
    auto stallDeadline = Clock::now() + std::chrono::milliseconds(stallTimeoutMs);
    while (written < count) {
        const ssize_t n = ::write(handle, data + written, count - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            // The limit is on standstill, not on the whole write: with 500 ms, 100 bytes accepted
            // 10 at a time every 400 ms succeed after about 4 s.
            stallDeadline = Clock::now() + std::chrono::milliseconds(stallTimeoutMs);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        const int wait = remainingMs(stallDeadline);
        // Checked only after a write took nothing, so even a timeout of 0 gets one attempt.
        if (wait == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd entry{handle, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, wait);
        // A poll that timed out or was interrupted goes round again: one more write, then the
        // deadline check decides.
        if (ready < 0 && errno != EINTR)
            return false;
        // Without this, poll would return at once each round and spin until the stall limit. When
        // POLLOUT is set too, the next write settles it.
        if (ready > 0 && (entry.revents & (POLLERR | POLLHUP)) && !(entry.revents & POLLOUT)) {
            errno = EIO;
            return false;
        }
    }
    return true;
}

bool flushSerialInput(SerialHandle handle)
{
    // Drops input received but not yet read; output still waiting to be sent is kept.
    return ::tcflush(handle, TCIFLUSH) == 0;
}

} // namespace platform
