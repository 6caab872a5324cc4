#include "console/ConsoleWriter.h"

#include <algorithm>

namespace {

// How long one write waits for the output before the writer looks again
// whether it must give up.
constexpr int writeWaitMs = 100;

std::uint64_t lineCount(const std::string& text)
{
    const auto ends = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return std::max<std::uint64_t>(ends, 1);
}

} // namespace

ConsoleWriter::ConsoleWriter(std::unique_ptr<ConsoleSink> sink) : ConsoleWriter(std::move(sink), Limits{}) {}

ConsoleWriter::ConsoleWriter(std::unique_ptr<ConsoleSink> sink, Limits limits)
    : sink(std::move(sink)), limits(limits)
{
    thread = std::thread([this] { run(); });
}

ConsoleWriter::~ConsoleWriter()
{
    finish();
}

// Once text was dropped, nothing is taken until the output has taken half
// the queue: a short line or a status line that would fit in the last bytes
// must not split the loss into many gaps, each with its note.
bool ConsoleWriter::droppingLocked() const
{
    return unsaidDrops > 0 && queuedBytes > limits.queueBytes / 2;
}

bool ConsoleWriter::roomLocked(std::size_t size) const
{
    if (droppingLocked())
        return false;
    // An empty queue takes any text, so a line longer than the bound still
    // goes out when the output keeps up.
    return entries.empty() || queuedBytes + size <= limits.queueBytes;
}

void ConsoleWriter::pushLocked(ConsoleStream stream, Kind kind, std::string text)
{
    queuedBytes += text.size();
    entries.push_back({stream, kind, std::move(text), ++lastSequence});
    queued.notify_one();
}

// Said where the lines were lost: before the first text taken after them.
// Beyond the bound, as the one line that must get through.
void ConsoleWriter::noteDroppedLocked()
{
    if (unsaidDrops == 0)
        return;
    std::string note = makeTimestampPrefix(-1) + " " + std::to_string(unsaidDrops) + " console lines dropped\n";
    unsaidDrops = 0;
    pushLocked(ConsoleStream::out, Kind::note, std::move(note));
}

void ConsoleWriter::post(ConsoleStream stream, std::string text)
{
    std::lock_guard lock(queueMutex);
    if (closed)
        return;
    if (!roomLocked(text.size())) {
        const std::uint64_t lines = lineCount(text);
        unsaidDrops += lines;
        totalDrops += lines;
        return;
    }
    noteDroppedLocked();
    pushLocked(stream, Kind::text, std::move(text));
}

void ConsoleWriter::postStatus(std::string text)
{
    std::lock_guard lock(queueMutex);
    if (closed || droppingLocked())
        return;
    const auto stale =
        std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.kind == Kind::status; });
    if (stale != entries.end()) {
        queuedBytes -= stale->text.size();
        entries.erase(stale);
    }
    if (!roomLocked(text.size()))
        return;
    noteDroppedLocked();
    pushLocked(ConsoleStream::out, Kind::status, std::move(text));
}

bool ConsoleWriter::awaitWritten(std::chrono::milliseconds bound)
{
    std::unique_lock lock(queueMutex);
    const std::uint64_t target = lastSequence;
    return written.wait_for(lock, bound, [&] {
        // A status line replaced in the queue never completes itself: an
        // empty, idle queue is as good.
        return closed || doneSequence >= target || (entries.empty() && !writing);
    });
}

void ConsoleWriter::finish()
{
    std::lock_guard finishLock(finishMutex);
    if (!thread.joinable())
        return;
    {
        std::lock_guard lock(queueMutex);
        finishing = true;
        giveUpAt = std::chrono::steady_clock::now() + limits.finishBound;
    }
    queued.notify_one();
    thread.join();
}

std::uint64_t ConsoleWriter::droppedLines() const
{
    std::lock_guard lock(queueMutex);
    return totalDrops;
}

bool ConsoleWriter::giveUp() const
{
    std::lock_guard lock(queueMutex);
    return finishing && std::chrono::steady_clock::now() >= giveUpAt;
}

bool ConsoleWriter::writeOut(const Entry& entry)
{
    std::string_view rest = entry.text;
    while (!rest.empty()) {
        const ConsoleSink::Taken taken = sink->write(entry.stream, rest, writeWaitMs);
        // Refused for good, as a write to a closed stdout always was: lost
        // unsaid, and the next text tried afresh.
        if (taken.failed)
            return true;
        rest.remove_prefix(std::min(taken.bytes, rest.size()));
        if (!rest.empty() && giveUp())
            return false;
    }
    return true;
}

void ConsoleWriter::run()
{
    std::unique_lock lock(queueMutex);
    for (;;) {
        queued.wait(lock, [&] { return !entries.empty() || unsaidDrops > 0 || finishing; });
        if (entries.empty()) {
            // Everything queued went out: the output takes text again.
            if (unsaidDrops > 0) {
                noteDroppedLocked();
                continue;
            }
            break;
        }
        // Past the bound, even an output that keeps taking text gets no more:
        // producers that go on printing must not hold up the end.
        if (finishing && std::chrono::steady_clock::now() >= giveUpAt) {
            dropAllLocked(nullptr);
            break;
        }
        Entry entry = std::move(entries.front());
        entries.pop_front();
        queuedBytes -= entry.text.size();
        writing = true;
        lock.unlock();
        const bool out = writeOut(entry);
        lock.lock();
        writing = false;
        doneSequence = entry.sequence;
        written.notify_all();
        if (!out) {
            dropAllLocked(&entry);
            break;
        }
    }
    closed = true;
    written.notify_all();
}

// The bound passed: what is left is lost.
void ConsoleWriter::dropAllLocked(const Entry* unfinished)
{
    const auto lines = [](const Entry& e) { return e.kind == Kind::text ? lineCount(e.text) : 0; };
    std::uint64_t lost = unfinished != nullptr ? lines(*unfinished) : 0;
    for (const Entry& e : entries)
        lost += lines(e);
    totalDrops += lost;
    entries.clear();
    queuedBytes = 0;
}
