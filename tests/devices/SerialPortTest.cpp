#include "devices/SerialPort.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// What the master reads up to and including the byte `last`; empty when it
// does not come within 20 s.
std::vector<std::uint8_t> masterReadThrough(const kxtools::PtyPair& pty, std::uint8_t last)
{
    std::vector<std::uint8_t> got;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        platform::PtyEvents events;
        if (!platform::pollPty(pty.master(), false, 10000, events))
            break;
        std::uint8_t byte = 0;
        while (platform::readPty(pty.master(), &byte, 1) == 1) {
            got.push_back(byte);
            if (byte == last)
                return got;
        }
    }
    return {};
}

// Writes bytes to the device side unless disarmed within 10 s: a read that
// must return by itself but waits for bytes instead then ends with them.
class Rescue {
public:
    explicit Rescue(const kxtools::PtyPair& pty)
        : thread([this, &pty] {
              std::unique_lock lock(mutex);
              if (!changed.wait_for(lock, std::chrono::seconds(10), [this] { return disarmed; })) {
                  const std::uint8_t bytes[16] = {};
                  platform::writePty(pty.master(), bytes, sizeof bytes);
              }
          })
    {
    }
    ~Rescue() { disarm(); }
    void disarm()
    {
        {
            std::lock_guard lock(mutex);
            disarmed = true;
        }
        changed.notify_all();
        if (thread.joinable())
            thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool disarmed = false;
    std::thread thread;  // last: starts after the rest is made
};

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
    // Raw: bytes from the device are not echoed back to it. An echo would
    // reach the device before the byte the port writes after reading.
    masterWrite(pty, {'a', '\r', 0x03});
    ASSERT_TRUE(waitForUnread(pty, 3));
    std::uint8_t got[8];
    std::size_t received = 0;
    ASSERT_TRUE(port.read(got, 8, received));
    ASSERT_EQ(received, 3u);
    EXPECT_EQ(got[1], '\r');
    const std::uint8_t mark = 'Z';
    ASSERT_TRUE(port.write(&mark, 1));
    EXPECT_EQ(masterReadThrough(pty, mark), std::vector<std::uint8_t>{mark});
}

TEST(SerialPort, ReadsWaitForTheirBytesUntilTheTimeOut)
{
    kxtools::PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.slavePath()));
    std::uint8_t buffer[16];
    std::size_t received = 9;

    // Time-out 0: at once, with whatever is there, also nothing.
    masterWrite(pty, {1, 2, 3});
    ASSERT_TRUE(waitForUnread(pty, 3));
    for (const std::size_t there : {3u, 0u}) {
        Rescue rescue(pty);
        ASSERT_TRUE(port.read(buffer, 10, received));
        rescue.disarm();
        EXPECT_EQ(received, there);
    }

    // 50 ms: 3 bytes of 10, then the read waits out the deadline.
    ASSERT_TRUE(port.configure(115200, 50));
    masterWrite(pty, {1, 2, 3});
    ASSERT_TRUE(waitForUnread(pty, 3));
    auto start = Clock::now();
    ASSERT_TRUE(port.read(buffer, 10, received));
    EXPECT_GE(msSince(start), 49.0);
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(buffer[2], 3);

    // Bytes that come while the read waits are taken; it ends with the last.
    ASSERT_TRUE(port.configure(115200, 20000));
    masterWrite(pty, {1, 2, 3});
    ASSERT_TRUE(waitForUnread(pty, 3));
    std::thread late([&] {
        if (waitForUnread(pty, 0))  // the read took the first three
            masterWrite(pty, {4, 5, 6, 7, 8, 9, 10});
    });
    ASSERT_TRUE(port.read(buffer, 10, received));
    late.join();
    EXPECT_EQ(received, 10u);
    EXPECT_EQ(buffer[9], 10);

    // A negative time-out waits 1 ms.
    ASSERT_TRUE(port.configure(115200, -5));
    Rescue rescue(pty);
    start = Clock::now();
    ASSERT_TRUE(port.read(buffer, 10, received));
    EXPECT_GE(msSince(start), 0.9);
    rescue.disarm();
    EXPECT_EQ(received, 0u);
}

TEST(SerialPort, PurgeDropsWhatWasReceived)
{
    kxtools::PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.slavePath()));
    masterWrite(pty, {9, 9, 9});
    ASSERT_TRUE(waitForUnread(pty, 3));
    ASSERT_TRUE(port.purge());
    std::uint8_t buffer[4];
    std::size_t received = 0;
    ASSERT_TRUE(port.read(buffer, 4, received));
    EXPECT_EQ(received, 0u);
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
