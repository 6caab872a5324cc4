#include "devices/SerialPort.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempWorkDir.h"
#include "tools/PtyPair.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void masterWrite(const kxtools::PtyPair& pty, std::vector<std::uint8_t> bytes)
{
    ASSERT_EQ(platform::writePty(pty.master(), bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
}

TEST(SerialPort, EveryOperationOnAClosedPortIsRefused)
{
    SerialPort never;
    SerialPort failed;
    EXPECT_FALSE(failed.open("/nonexistent/ttyKX9"));
    EXPECT_EQ(failed.lastError(), "Unable to open port...No such file or directory");
    for (SerialPort* port : {&never, &failed}) {
        std::uint8_t buffer[4] = {1, 2, 3, 4};
        std::size_t received = 7;
        EXPECT_FALSE(port->isOpen());
        EXPECT_FALSE(port->read(buffer, 4, received));
        EXPECT_EQ(received, 0u);
        EXPECT_EQ(port->lastError(), "Port is not open");
        EXPECT_FALSE(port->write(buffer, 4));
        EXPECT_FALSE(port->purge());
        EXPECT_FALSE(port->configure(115200, 50));
        EXPECT_EQ(port->lastError(), "Port is not open");
        EXPECT_EQ(buffer[0], 1);
    }
}

TEST(SerialPort, RegularFileOpensButCannotBeSetUp)
{
    kxtest::TempWorkDir dir("kx-serial");
    const auto file = dir.write("notatty", "x");
    SerialPort port;
    EXPECT_FALSE(port.open(file.string()));
    EXPECT_EQ(port.lastError(), "Unable to set default attributes...Inappropriate ioctl for device");
    EXPECT_TRUE(port.isOpen());
    port.close();
    EXPECT_FALSE(port.isOpen());
}

TEST(SerialPort, SecondHolderIsRefusedUntilTheFirstMovesOn)
{
    kxtools::PtyPair first;
    kxtools::PtyPair second;
    SerialPort a;
    SerialPort b;
    ASSERT_TRUE(a.open(first.slavePath())) << a.lastError();
    EXPECT_FALSE(b.open(first.slavePath()));
    EXPECT_EQ(b.lastError(), "Unable to open port...Device or resource busy");
    // Opening another name releases the first one.
    ASSERT_TRUE(a.open(second.slaveDevName())) << a.lastError();
    EXPECT_EQ(a.name(), second.slaveDevName());
    EXPECT_TRUE(b.open(first.slavePath())) << b.lastError();
}

TEST(SerialPort, OpenAndConfigureSetTheLineSpeed)
{
    kxtools::PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.slavePath()));
    EXPECT_EQ(pty.slaveBaud(), 115200u);
    ASSERT_TRUE(port.configure(460800, 50));
    EXPECT_EQ(pty.slaveBaud(), 460800u);
    EXPECT_FALSE(port.configure(123456, 50));
    EXPECT_EQ(port.lastError(), "Failed to set comm state...Invalid argument");
    // Raw: bytes from the device are not echoed back to it.
    masterWrite(pty, {'a', '\r', 0x03});
    std::uint8_t echo[8];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(platform::readPty(pty.master(), echo, sizeof echo), 0);
    std::uint8_t got[8];
    std::size_t received = 0;
    ASSERT_TRUE(port.read(got, 8, received));
    ASSERT_EQ(received, 3u);
    EXPECT_EQ(got[1], '\r');
}

TEST(SerialPort, ReadsWaitForTheirBytesUntilTheTimeOut)
{
    kxtools::PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.slavePath()));
    std::uint8_t buffer[16];
    std::size_t received = 9;

    // Time-out 0: at once, with whatever is there.
    auto start = Clock::now();
    ASSERT_TRUE(port.read(buffer, 10, received));
    EXPECT_EQ(received, 0u);
    EXPECT_LT(msSince(start), 40.0);

    // 50 ms: 3 bytes at once, 3 more after 20 ms; the read waits out the
    // deadline for the rest of its 10.
    ASSERT_TRUE(port.configure(115200, 50));
    masterWrite(pty, {1, 2, 3});
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        masterWrite(pty, {4, 5, 6});
    });
    start = Clock::now();
    ASSERT_TRUE(port.read(buffer, 10, received));
    const double waited = msSince(start);
    late.join();
    EXPECT_EQ(received, 6u);
    EXPECT_GE(waited, 49.0);
    EXPECT_EQ(buffer[5], 6);

    // A negative time-out waits 1 ms.
    ASSERT_TRUE(port.configure(115200, -5));
    start = Clock::now();
    ASSERT_TRUE(port.read(buffer, 10, received));
    EXPECT_EQ(received, 0u);
    EXPECT_GE(msSince(start), 0.9);
    EXPECT_LT(msSince(start), 40.0);
}

TEST(SerialPort, PurgeDropsWhatWasReceived)
{
    kxtools::PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.slavePath()));
    masterWrite(pty, {9, 9, 9});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(port.purge());
    std::uint8_t buffer[4];
    std::size_t received = 0;
    ASSERT_TRUE(port.read(buffer, 4, received));
    EXPECT_EQ(received, 0u);
}

// Waits until the slave holds exactly `count` unread bytes (generous bound).
bool waitForUnread(const kxtools::PtyPair& pty, long count)
{
    for (int i = 0; i < 20000; ++i) {
        if (pty.slaveUnread() == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(SerialPort, UnplugEndsAReadWithItsBytesThenFailsAtOnce)
{
    kxtools::PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.slavePath()));
    // A long time-out, so that ending at the unplug and waiting it out stay
    // far apart on a loaded machine.
    ASSERT_TRUE(port.configure(115200, 20000));
    // A hang-up discards what the port has not read yet, so the device leaves
    // only once the read took its bytes: they are seen waiting before the read
    // begins and gone afterwards.
    masterWrite(pty, {7, 8});
    ASSERT_TRUE(waitForUnread(pty, 2));
    std::thread device([&] {
        if (waitForUnread(pty, 0))
            pty.closeMaster();
    });
    std::uint8_t buffer[4];
    std::size_t received = 0;
    auto start = Clock::now();
    const bool ended = port.read(buffer, 4, received);
    const double readMs = msSince(start);
    device.join();
    ASSERT_FALSE(pty.masterOpen());
    EXPECT_TRUE(ended);
    EXPECT_LT(readMs, 10000.0);
    EXPECT_EQ(received, 2u);
    for (int call = 0; call < 3; ++call) {
        start = Clock::now();
        EXPECT_FALSE(port.read(buffer, 4, received));
        EXPECT_LT(msSince(start), 10000.0);
        EXPECT_EQ(port.lastError(), "Read failed...Input/output error");
    }
}

TEST(SerialPort, WriteToAPeerThatNeverReadsFailsAfterAboutASecond)
{
    kxtools::PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.slavePath()));
    const std::vector<std::uint8_t> block(1 << 20, 0x55);
    const auto start = Clock::now();
    EXPECT_FALSE(port.write(block.data(), block.size()));
    EXPECT_GE(msSince(start), 999.0);
    EXPECT_EQ(port.lastError(), "Write failed...Connection timed out");
}

} // namespace
