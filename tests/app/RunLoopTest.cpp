#include "app/RunLoop.h"
#include "config/ConfigStore.h"
#include "console/Console.h"
#include "platform/Signals.h"

#include "support/TempWorkDir.h"
#include "support/TrackerDoubles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <regex>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace {

using kxtest::FakeTracker;
using kxtest::TrackerLedger;

void loadConfig(const std::string& body)
{
    kxtest::TempWorkDir dir("kx-runloop");
    dir.write("kxHub.info", "Version 2.08\n" + body);
    ASSERT_TRUE(ConfigStore::instance().load(dir.path())) << ConfigStore::instance().lastMessage();
}

// Builders that make fake trackers; a Brenza double reports state 3, a
// Kavelo double state 1.
TrackerFactory fakeFactory(TrackerLedger& ledger)
{
    return {
        [&ledger](int index) -> std::unique_ptr<Tracker> { return std::make_unique<FakeTracker>(ledger, index, 3); },
        [&ledger](int index) -> std::unique_ptr<Tracker> { return std::make_unique<FakeTracker>(ledger, index, 1); },
    };
}

// The message lines without their time stamps.
std::string messages(const std::string& out)
{
    static const std::regex stamp(R"(\[ +[0-9]+\.[0-9]{3} \] )");
    return std::regex_replace(out, stamp, "");
}

// "B" Brenza double, "K" Kavelo double, "-" empty slot.
std::string slots()
{
    std::lock_guard lock(sensorListMutex);
    std::string s;
    for (auto& slot : sensorList)
        s += !slot ? '-' : slot->trackerState() == 3 ? 'B' : 'K';
    return s;
}

class RunLoop : public ::testing::Test {
protected:
    void TearDown() override
    {
        ::testing::internal::CaptureStdout();
        stopSensors();
        ::testing::internal::GetCapturedStdout();
        stopRequested = false;
        setStatusLineStyle(StatusLineStyle::redrawn);
    }
    TrackerLedger ledger;
};

TEST_F(RunLoop, SlotBuilding)
{
    const std::string onlyOne = "Error: Only one Kavelo is supported at this time\n";
    struct Case {
        const char* config;
        const char* slots;
        std::string messages;
    };
    const Case cases[] = {
        {"", "K---", onlyOne + onlyOne + onlyOne},
        {"General { numSensors 9\n Master { sensorType 1 } }\n", "BBBB", ""},
        {"General { numSensors -1\n Master { sensorType 1 } }\n", "BBBB", ""},
        {"General { numSensors 0 }\n", "", ""},
        {"General { numSensors 2\n Master { sensorType 1 }\n S2 { sensorType 3 } }\n", "B-",
         "Invalid sensor type for sensor 1 (3)\n"},
        {"General { numSensors 3\n Master { sensorType 1 }\n S1 { sensorType 0 }\n S3 { sensorType 2 } }\n", "-BK",
         "Invalid sensor type for sensor 0 (0)\n"},
        // A plain entry in the section does not reach per-tracker reads.
        {"General { numSensors 2\n sensorType 1 }\n", "K-", onlyOne},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        loadConfig(c.config);
        ::testing::internal::CaptureStdout();
        startSensors(fakeFactory(ledger));
        EXPECT_EQ(messages(::testing::internal::GetCapturedStdout()), c.messages);
        EXPECT_EQ(slots(), c.slots);
        ::testing::internal::CaptureStdout();
        stopSensors();
        ::testing::internal::GetCapturedStdout();
    }
}

TEST_F(RunLoop, FailedKaveloDoesNotCountAndOtherExceptionsEndTheBuild)
{
    loadConfig("General { numSensors 4\n Master { sensorType 2 }\n S4 { sensorType 1 } }\n");
    TrackerFactory factory = fakeFactory(ledger);
    const auto kavelo = factory.kavelo;
    factory.kavelo = [kavelo](int index) -> std::unique_ptr<Tracker> {
        if (index == 0)
            throw std::runtime_error("TrackingAlgorithms failure - no model");
        return kavelo(index);
    };
    ::testing::internal::CaptureStdout();
    startSensors(factory);
    EXPECT_EQ(messages(::testing::internal::GetCapturedStdout()),
              "TrackingAlgorithms failure - no model\nError: Only one Kavelo is supported at this time\n");
    EXPECT_EQ(slots(), "-K-B");

    ::testing::internal::CaptureStdout();
    stopSensors();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\rStopping sensors...done\n");

    // Anything but a runtime error leaves the build; the slots built so far stay.
    factory.brenza = [](int) -> std::unique_ptr<Tracker> { throw std::logic_error("bug"); };
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(startSensors(factory), std::logic_error);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(slots(), "-K-"); // the list is usable, so the mutex was released
}

// A tracker whose stop is said by one of its own threads, as a streaming
// one says "Streaming off".
class TrackerSayingItsStop final : public Tracker {
public:
    explicit TrackerSayingItsStop(int index) : index(index) {}
    ~TrackerSayingItsStop() override
    {
        std::thread([this] { printSensorMessage(index, "Streaming off"); }).join();
    }
    int trackerState() const override { return 2; }

private:
    const int index;
};

TEST_F(RunLoop, LinesSaidWhileStoppingKeepStoppingSensorsOnItsLine)
{
    loadConfig("General { numSensors 2\n Master { sensorType 1 } }\n");
    startSensors({[](int index) -> std::unique_ptr<Tracker> { return std::make_unique<TrackerSayingItsStop>(index); },
                  [](int) -> std::unique_ptr<Tracker> { return nullptr; }});
    ::testing::internal::CaptureStdout();
    stopSensors();
    const std::string out = ::testing::internal::GetCapturedStdout();
    static const std::regex stamp(R"(\[ +[0-9]+\.[0-9]{3} \])");
    EXPECT_EQ(std::regex_replace(out, stamp, ""), "\rStopping sensors...\n[S1] Streaming off\n[S2] Streaming off\ndone\n");

    // Nothing said in between: the line whole, as before.
    ::testing::internal::CaptureStdout();
    stopSensors();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\rStopping sensors...done\n");
}

TEST_F(RunLoop, StatusLine)
{
    loadConfig("General { numSensors 4\n Master { sensorType 1 }\n S2 { sensorType 9 } }\n");
    ::testing::internal::CaptureStdout();
    startSensors(fakeFactory(ledger));
    ::testing::internal::GetCapturedStdout();
    {
        std::lock_guard lock(sensorListMutex);
        static_cast<FakeTracker&>(*sensorList[0]).state = 1;
        static_cast<FakeTracker&>(*sensorList[2]).state = 2;
        static_cast<FakeTracker&>(*sensorList[3]).state = 2;
    }
    std::string spins;
    for (int i = 0; i < 5; ++i) {
        ::testing::internal::CaptureStdout();
        printStatusLine();
        const std::string line = ::testing::internal::GetCapturedStdout();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\(S\)S1 \(X\)S2 \((.)\)S3 \((.)\)S4 \r)"))) << line;
        EXPECT_EQ(m[1], m[2]); // one spinner character per line
        spins += m[1].str();
    }
    // Successive lines step through "\|/-" and wrap around.
    const std::string cycle = "\\|/-\\|/-\\";
    EXPECT_NE(cycle.find(spins), std::string::npos) << spins;
    EXPECT_EQ(spins[0], spins[4]);

    {
        std::lock_guard lock(sensorListMutex);
        static_cast<FakeTracker&>(*sensorList[0]).state = 3;
    }
    ::testing::internal::CaptureStdout();
    printStatusLine();
    EXPECT_EQ(::testing::internal::GetCapturedStdout().substr(0, 12), "(P)S1 (X)S2 ");

    ::testing::internal::CaptureStdout();
    stopSensors();
    printStatusLine();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\rStopping sensors...done\n\r");
}

// Off a terminal the status line is a line of its own, written when a slot's
// state changes and not for the spinner's turns.
TEST_F(RunLoop, StatusLineOnChangeIsALinePerChange)
{
    loadConfig("General { numSensors 3\n Master { sensorType 1 }\n S2 { sensorType 9 } }\n");
    ::testing::internal::CaptureStdout();
    startSensors(fakeFactory(ledger));
    ::testing::internal::GetCapturedStdout();
    setStatusLineStyle(StatusLineStyle::onChange);
    struct Step {
        int s1, s3;
        const char* written; // by four status lines in a row
    };
    const Step steps[] = {
        {1, 3, "(S)S1 (X)S2 (P)S3\n"},
        {2, 3, "(|)S1 (X)S2 (P)S3\n"},
        {2, 3, ""},
        {2, 2, "(|)S1 (X)S2 (|)S3\n"},
        {1, 2, "(S)S1 (X)S2 (|)S3\n"},
        {0, 2, "(?)S1 (X)S2 (|)S3\n"},
        {1, 2, "(S)S1 (X)S2 (|)S3\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.written);
        {
            std::lock_guard lock(sensorListMutex);
            static_cast<FakeTracker&>(*sensorList[0]).state = step.s1;
            static_cast<FakeTracker&>(*sensorList[2]).state = step.s3;
        }
        ::testing::internal::CaptureStdout();
        for (int i = 0; i < 4; ++i)
            printStatusLine();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), step.written);
    }

    // The status line ended its line: no carriage return before the stop's
    // text, and none of the slots the stop deleted.
    ::testing::internal::CaptureStdout();
    stopSensors();
    printStatusLine();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Stopping sensors...done\n");
}

// runTrackers on an output that is not a terminal (the captured output is a
// file): the status line once, as it does not change, then the stop.
TEST_F(RunLoop, StopSignalsEndTheRunLoop)
{
    loadConfig("General { numSensors 3\n Master { sensorType 1 } }\n");
    ASSERT_TRUE(platform::installStopSignalHandler(onSignal));
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        stopRequested = false;
        TrackerLedger local;
        ::testing::internal::CaptureStdout();
        std::thread loop([&] { runTrackers(fakeFactory(local)); });
        // Signal once the trackers exist (generous bound).
        for (int i = 0; i < 1000 && local.totalBuilt() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::raise(sig);
        loop.join();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(stopRequested.load());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(local.deletions(i), 1) << i;
        EXPECT_TRUE(std::regex_match(out, std::regex(R"((\(P\)S1 \(P\)S2 \(P\)S3\n)?Stopping sensors\.\.\.done\n)")))
            << out;
        EXPECT_EQ(slots(), "");
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGABRT, SIG_DFL);
}

// A hang-up while the trackers are being built and the status line is being
// drawn: every tracker is deleted once, on the watcher's thread, only after
// the list is complete.
TEST_F(RunLoop, HangupDeletesEveryTrackerOnceAfterConstruction)
{
    loadConfig("General { numSensors 4\n Master { sensorType 1 } }\n");
    kxtest::Gate gate;
    std::atomic<bool> builderWaiting{false};
    TrackerFactory factory = fakeFactory(ledger);
    const auto brenza = factory.brenza;
    factory.brenza = [&, brenza](int index) {
        ++ledger.constructing;
        if (index == 2) {
            builderWaiting = true;
            gate.wait();
        }
        auto t = brenza(index);
        --ledger.constructing;
        return t;
    };

    std::promise<std::thread::id> hangupDone;
    std::atomic<int> hangups{0};
    std::atomic<bool> inHangup{false};
    std::promise<void> terminated;
    platform::SignalWatcher watcher([&](int sig) {
        if (sig == SIGTERM)
            terminated.set_value();
    }, [&] {
        ++hangups;
        inHangup = true;
        stopSensors();
        hangupDone.set_value(std::this_thread::get_id());
    });
    ASSERT_TRUE(watcher.active());

    ::testing::internal::CaptureStdout();
    std::thread builder([&] { startSensors(factory); });
    std::atomic<bool> drawing{true};
    std::thread drawer([&] {
        while (drawing)
            printStatusLine();
    });
    const auto waitFor = [](const std::atomic<bool>& flag) {
        for (int i = 0; i < 4000 && !flag; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return flag.load();
    };
    ASSERT_TRUE(waitFor(builderWaiting));
    ::kill(::getpid(), SIGHUP);
    // The watcher is inside the hangup now; nothing shows it waiting for the
    // list, so a short grace lets a stop that did not wait delete too early.
    ASSERT_TRUE(waitFor(inHangup));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ledger.deletions(0), 0); // waits for the build to finish
    gate.open();
    builder.join();

    auto done = hangupDone.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(done.get(), std::this_thread::get_id());
    // Handled once only: the watcher takes signals one by one, the lower
    // number first, so once it has seen the SIGTERM sent after it, it is done
    // with the second SIGHUP.
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGTERM);
    ASSERT_EQ(terminated.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    drawing = false;
    drawer.join();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(hangups.load(), 1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ledger.deletions(i), 1) << i;
    EXPECT_FALSE(ledger.deletedWhileConstructing);
    EXPECT_NE(out.find("\rStopping sensors...done\n"), std::string::npos);
    EXPECT_EQ(slots(), "");
}

} // namespace
