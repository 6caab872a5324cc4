#pragma once
// The console's writer: text is handed to it without waiting, and one thread
// of its own writes it, in the order it was handed over, to an output that
// may stall (a paused terminal, a pipe nobody reads). What cannot wait in its
// bounded queue is dropped and counted, and once the output takes text again
// one line says how many lines were lost, where they were lost.
//
// Any thread may post; the writer thread is started by the constructor and
// joined by finish (or the destructor). The queue mutex is held only to move
// text in and out of the queue, never while writing.
#include "console/Console.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Where the writer's text goes: the process's standard output and error, or
// a test's stand-in.
class ConsoleSink {
public:
    struct Taken {
        std::size_t bytes = 0; // from the front of the text
        bool failed = false;   // refused for good: the rest of this text is lost
    };
    virtual ~ConsoleSink() = default;
    // Writes what the output takes, waiting at most waitMs for it to take
    // anything; 0 bytes and not failed when nothing was taken in time.
    virtual Taken write(ConsoleStream stream, std::string_view text, int waitMs) = 0;
};

class ConsoleWriter {
public:
    struct Limits {
        // Text waiting to be written, beyond which more is dropped: the
        // output is then too far behind to catch up in time.
        std::size_t queueBytes = 128 * 1024;
        // At the end, what is queued gets this long to go out.
        std::chrono::milliseconds finishBound{2000};
    };

    explicit ConsoleWriter(std::unique_ptr<ConsoleSink> sink);
    ConsoleWriter(std::unique_ptr<ConsoleSink> sink, Limits limits);
    ~ConsoleWriter();
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    // Queues text, or drops and counts it when the queue is full. After
    // finish, text is dropped unsaid: nothing could say it.
    void post(ConsoleStream stream, std::string text);
    // A status line, standard output: replaces one still queued, so a stalled
    // output holds at most one; skipped, not counted, when there is no room.
    void postStatus(std::string text);

    // Waits until the text posted before the call has been written (or
    // refused by the output), at most bound; false when the bound passed.
    bool awaitWritten(std::chrono::milliseconds bound);

    // Lets the queue go out within Limits::finishBound, counts what is left as
    // dropped, and joins the thread. Idempotent; any thread.
    void finish();

    // Lines dropped so far, said or not.
    std::uint64_t droppedLines() const;

private:
    enum class Kind { text, status, note };
    struct Entry {
        ConsoleStream stream;
        Kind kind;
        std::string text;
        std::uint64_t sequence;
    };

    void run();
    // Writes one entry; false when the finish bound passed before it was out.
    bool writeOut(const Entry& entry);
    bool giveUp() const;
    void pushLocked(ConsoleStream stream, Kind kind, std::string text);
    void noteDroppedLocked();
    bool droppingLocked() const;
    bool roomLocked(std::size_t size) const;
    void dropAllLocked(const Entry* unfinished);

    const std::unique_ptr<ConsoleSink> sink;
    const Limits limits;

    mutable std::mutex queueMutex; // guards everything below but the thread
    std::condition_variable queued;  // text, a drop to say, or the finish
    std::condition_variable written; // an entry done
    std::deque<Entry> entries;
    std::size_t queuedBytes = 0;
    std::uint64_t unsaidDrops = 0;  // lines dropped since the last note
    std::uint64_t totalDrops = 0;
    std::uint64_t lastSequence = 0; // of the newest entry queued
    std::uint64_t doneSequence = 0; // of the newest entry written or refused
    bool writing = false;           // an entry is out of the queue, being written
    bool finishing = false;
    bool closed = false;            // the thread ended; nothing more is taken
    std::chrono::steady_clock::time_point giveUpAt;

    std::mutex finishMutex; // one finish joins, a concurrent one waits for it
    std::thread thread;
};
