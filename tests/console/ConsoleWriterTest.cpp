// The console's writer against an output the test opens and shuts like a
// tap: what producers hand over while it is shut, in what order it comes
// out, what is lost and how that is said.
#include "console/ConsoleWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Shared by the test and the sink the writer owns.
struct Tap {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    bool failing = false; // refuses everything for good, as /dev/full
    bool tried = false;   // the writer has tried to write
    std::string out;
    std::string err;

    void setOpen(bool value)
    {
        {
            std::lock_guard lock(mutex);
            open = value;
        }
        opened.notify_all();
    }
    std::string text()
    {
        std::lock_guard lock(mutex);
        return out;
    }
    // Once the writer took its first text out of the queue.
    bool awaitTried()
    {
        std::unique_lock lock(mutex);
        return opened.wait_for(lock, 30s, [&] { return tried; });
    }
};

class TapSink final : public ConsoleSink {
public:
    explicit TapSink(std::shared_ptr<Tap> tap) : tap(std::move(tap)) {}
    Taken write(ConsoleStream stream, std::string_view text, int waitMs) override
    {
        std::unique_lock lock(tap->mutex);
        tap->tried = true;
        tap->opened.notify_all();
        if (tap->failing)
            return {0, true};
        if (!tap->opened.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return tap->open; }))
            return {};
        // A piece at a time, as a pipe with little room takes it.
        const std::size_t n = std::min<std::size_t>(text.size(), 7);
        (stream == ConsoleStream::out ? tap->out : tap->err).append(text.substr(0, n));
        return {n, false};
    }

private:
    std::shared_ptr<Tap> tap;
};

struct Rig {
    explicit Rig(ConsoleWriter::Limits limits) : writer(std::make_unique<TapSink>(tap), limits) {}
    std::shared_ptr<Tap> tap = std::make_shared<Tap>();
    ConsoleWriter writer;
};

// All of one length: once the queue is full, no later one fits.
std::string numbered(int i)
{
    char text[16];
    std::snprintf(text, sizeof text, "line %04d\n", i);
    return text;
}

const std::string stamp = R"(\[ +[0-9]+\.[0-9]{3} \])";

// Producers on several threads hand over far more than the queue holds while
// the output is shut: none of them waits. Opened, the output shows each
// thread's kept lines in order, then where they were lost the count of every
// line dropped, then what came after. Short lines that would fit in the last
// bytes of the queue are lost with the rest, not kept past the gap.
TEST(ConsoleWriter, AShutOutputHoldsUpNoProducerAndItsLossIsSaidWhereItHappened)
{
    Rig rig({.queueBytes = 2005, .finishBound = 5s});
    constexpr int threads = 4, perThread = 500;
    // The writer holds its first text until the output opens: the queue
    // stays as full as the producers leave it.
    rig.writer.post(ConsoleStream::out, "start\n");
    ASSERT_TRUE(rig.tap->awaitTried());
    auto produce = std::async(std::launch::async, [&] {
        std::vector<std::thread> producers;
        for (int t = 0; t < threads; ++t)
            producers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i)
                    rig.writer.post(ConsoleStream::out, numbered(t * perThread + i));
            });
        for (auto& p : producers)
            p.join();
    });
    // A producer that waited for the shut output would never finish.
    ASSERT_EQ(produce.wait_for(60s), std::future_status::ready);
    rig.writer.post(ConsoleStream::out, "x\n");
    rig.writer.postStatus("(S)S1 \r");
    const std::uint64_t dropped = rig.writer.droppedLines();
    EXPECT_GT(dropped, 0u);

    rig.tap->setOpen(true);
    ASSERT_TRUE(rig.writer.awaitWritten(30s));
    rig.writer.post(ConsoleStream::out, "after\n");
    ASSERT_TRUE(rig.writer.awaitWritten(30s));
    const std::string out = rig.tap->text();

    std::smatch note;
    ASSERT_TRUE(std::regex_search(out, note, std::regex("\n" + stamp + " ([0-9]+) console lines dropped\n")))
        << out;
    EXPECT_EQ(std::stoull(note[1]), dropped);
    EXPECT_EQ(out.substr(out.size() - 6), "after\n");
    const std::string kept = out.substr(0, static_cast<std::size_t>(note.position()) + 1);
    std::vector<int> lastOfThread(threads, -1);
    std::uint64_t keptLines = 0;
    EXPECT_TRUE(std::regex_match(kept, std::regex("start\n(line [0-9]{4}\n)+"))) << kept;
    static const std::regex line("line ([0-9]{4})\n");
    for (std::sregex_iterator it(kept.begin(), kept.end(), line), end; it != end; ++it, ++keptLines) {
        const int n = std::stoi((*it)[1]);
        EXPECT_GT(n, lastOfThread[n / perThread]) << "out of order";
        lastOfThread[n / perThread] = n;
    }
    EXPECT_EQ(keptLines + dropped, std::uint64_t{threads * perThread + 1});
}

// While the output is shut, only the newest status line waits, after the
// lines handed over before it; one that finds no room is skipped, and not
// counted as a lost line.
TEST(ConsoleWriter, AShutOutputHoldsOnlyTheNewestStatusLine)
{
    {
        Rig rig({.queueBytes = 20, .finishBound = 5s});
        rig.writer.post(ConsoleStream::out, "a\n");
        ASSERT_TRUE(rig.tap->awaitTried());
        rig.writer.postStatus("(S)S1 \r");
        rig.writer.postStatus("(\\)S1 \r");
        rig.writer.post(ConsoleStream::err, "b\n");
        rig.writer.postStatus("(|)S1 \r");
        rig.writer.post(ConsoleStream::out, "cccccccccc\n"); // fills the queue
        rig.writer.postStatus("(/)S1 \r");                    // in place of the one queued
        rig.tap->setOpen(true);
        ASSERT_TRUE(rig.writer.awaitWritten(30s));
        EXPECT_EQ(rig.tap->text(), "a\ncccccccccc\n(/)S1 \r");
        EXPECT_EQ(rig.tap->err, "b\n");
        EXPECT_EQ(rig.writer.droppedLines(), 0u);
    }
    {
        Rig rig({.queueBytes = 20, .finishBound = 5s});
        rig.writer.post(ConsoleStream::out, "a\n");
        ASSERT_TRUE(rig.tap->awaitTried());
        rig.writer.post(ConsoleStream::out, "012345678\n");
        rig.writer.post(ConsoleStream::out, "876543210\n");
        rig.writer.postStatus("(S)S1 \r");
        EXPECT_EQ(rig.writer.droppedLines(), 0u);
        rig.tap->setOpen(true);
        ASSERT_TRUE(rig.writer.awaitWritten(30s));
        EXPECT_EQ(rig.tap->text(), "a\n012345678\n876543210\n");
    }
}

// At the end an output that stays shut gets the bound and no more: what is
// left counts as lost, and nothing is taken after it. One that refuses for
// good holds up nothing either.
TEST(ConsoleWriter, TheEndWaitsForAStalledOutputNoLongerThanItsBound)
{
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "refusing" : "shut");
        Rig rig({.queueBytes = 1000, .finishBound = 200ms});
        rig.tap->failing = failing;
        for (int i = 0; i < 10; ++i)
            rig.writer.post(ConsoleStream::out, numbered(i));
        auto finished = std::async(std::launch::async, [&] { rig.writer.finish(); });
        ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(rig.writer.droppedLines(), failing ? 0u : 10u);
        rig.writer.post(ConsoleStream::out, "late\n");
        rig.tap->setOpen(true);
        EXPECT_TRUE(rig.writer.awaitWritten(1s));
        EXPECT_EQ(rig.tap->text(), "");
    }
}

} // namespace
