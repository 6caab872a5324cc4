/*
 * Wraps one platform serial handle and adds a read-ahead buffer. Reads take what is left in ahead
 * first and go to the line only for the rest. ahead, aheadBegin and aheadEnd belong to the current
 * handle, so close and purge empty them. After open, reads take only what is there until configure
 * sets a time-out.
 */
#include "devices/SerialPort.h"

#include <algorithm>
#include <cstring>

#include "devices/PortSearch.h"
#include "platform/SerialLine.h"

SerialPort::~SerialPort()
{
    close();
}

bool SerialPort::isOpen() const
{
    return handle != platform::invalidSerial;
}

bool SerialPort::fail(const char* prefix)
{
    // Call this straight after the failing platform call: the text appended is that of the last
    // system error.
    lastErrorText = prefix + platform::getLastErrorText();
    return false;
}

bool SerialPort::open(const std::string& name)
{
    close();
    portName = name;
    openFault = false;
    handle = platform::openSerialLine(serialPortPath(name));
    if (handle == platform::invalidSerial) {
        openFault = platform::lastOpenFailure() == platform::OpenFailure::fault;
        return fail("Unable to open port...");
    }
    if (platform::setupSerialLine(handle, 115200) != platform::SerialSetupResult::ok)
        return fail("Unable to set default attributes...");
    readTimeoutMs = 0;
    return true;
}

bool SerialPort::configure(std::uint32_t baud, int timeoutMs)
{
    if (!isOpen()) {
        lastErrorText = "Port is not open";
        return false;
    }
    switch (platform::setupSerialLine(handle, baud)) {
    case platform::SerialSetupResult::getStateFailed: return fail("Failed to get comm state...");
    case platform::SerialSetupResult::setStateFailed: return fail("Failed to set comm state...");
    case platform::SerialSetupResult::getTimeoutsFailed: return fail("Failed to get timeouts...");
    case platform::SerialSetupResult::setTimeoutsFailed: return fail("Failed to set timeouts for serial port...");
    case platform::SerialSetupResult::ok: break;
    }
    // Set only once the line took every setting, so a failed configure keeps the earlier time-out.
    readTimeoutMs = timeoutMs == 0 ? 0 : (timeoutMs < 1 ? 1 : timeoutMs);
    return true;
}

bool SerialPort::read(std::uint8_t* buffer, std::size_t count, std::size_t& received)
{
    received = 0;
    if (!isOpen()) {
        lastErrorText = "Port is not open";
        return false;
    }
    // Example: ahead holds 3 bytes and 10 are asked for. The 3 are copied and 7 are missing; if
    // the line then gives 20, 7 go to the caller and 13 stay for the next read.
    const std::size_t buffered = std::min(count, aheadEnd - aheadBegin);
    std::memcpy(buffer, ahead.data() + aheadBegin, buffered);
    aheadBegin += buffered;
    received = buffered;
    const std::size_t missing = count - received;
    if (missing == 0)
        return true;
    std::size_t got = 0;
    // A large rest goes straight into the caller's buffer. No order is lost, as ahead is used up
    // whenever bytes are missing.
    if (missing >= ahead.size()) {
        const bool ok = platform::readSerialLine(handle, buffer + received, missing, missing, readTimeoutMs, got);
        received += got;
        return ok || received > 0 ? true : fail("Read failed...");
    }
    aheadBegin = aheadEnd = 0;
    // Bytes already copied make this a short success; a line that stays broken fails the next
    // read.
    if (!platform::readSerialLine(handle, ahead.data(), ahead.size(), missing, readTimeoutMs, got))
        return received > 0 ? true : fail("Read failed...");
    const std::size_t taken = std::min(missing, got);
    std::memcpy(buffer + received, ahead.data(), taken);
    aheadBegin = taken;
    aheadEnd = got;
    received += taken;
    return true;
}

bool SerialPort::write(const std::uint8_t* data, std::size_t count)
{
    if (!isOpen()) {
        lastErrorText = "Port is not open";
        return false;
    }
    if (!platform::writeSerialLine(handle, data, count, writeStallMs))
        return fail("Write failed...");
    return true;
}

bool SerialPort::purge()
{
    if (!isOpen()) {
        lastErrorText = "Port is not open";
        return false;
    }
    aheadBegin = aheadEnd = 0;
    if (!platform::flushSerialInput(handle))
        return fail("Flush failed...");
    return true;
}

void SerialPort::close()
{
    if (isOpen()) {
        platform::closeSerialLine(handle);
        handle = platform::invalidSerial;
    }
    // Done even for a closed port, so that a port opened next never delivers bytes of the one
    // before.
    aheadBegin = aheadEnd = 0;
}
