#include "console/Console.h"

#include "console/ConsoleWriter.h"
#include "platform/Clock.h"
#include "platform/ConsoleChannel.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

int verbosity = 0;

namespace {

// How long standard input waits for a prompt to be shown: a console that
// stalls holds up the answer no longer than this.
constexpr std::chrono::seconds shownBeforeInputBound{1};

double nowMs()
{
    return static_cast<double>(getTimeMicroseconds()) / 1000.0;
}

// Taken on first use; the initialiser below makes that happen before main,
// and a message printed by another file's static initialiser still gets a
// sane start time instead of zero.
double startTimeMs()
{
    static const double start = nowMs();
    return start;
}

[[maybe_unused]] const double startTimeAtLoad = startTimeMs();

// The process's standard output and error (descriptors 1 and 2) as they are
// when the writer starts.
class StandardStreams final : public ConsoleSink {
public:
    Taken write(ConsoleStream stream, std::string_view text, int waitMs) override
    {
        platform::ConsoleChannel& channel = stream == ConsoleStream::out ? out : err;
        const auto w = channel.write(text.data(), text.size(), waitMs);
        return {w.bytes, w.failed};
    }

private:
    platform::ConsoleChannel out{1};
    platform::ConsoleChannel err{2};
};

// Set once by startConsoleWriter and never deleted: a thread that prints
// while the process ends still finds it.
std::atomic<ConsoleWriter*> queuedConsole{nullptr};

ConsoleWriter* writer()
{
    return queuedConsole.load(std::memory_order_acquire);
}

// Guards lineOpen, and holds every piece of text from the check to its
// hand-over, so that the line a piece may end is the one it follows.
std::mutex openLineMutex;
// Text waits on its line for the text that ends it ("Stopping sensors...").
bool lineOpen = false;

void emitInOrder(ConsoleStream stream, std::string text)
{
    if (ConsoleWriter* w = writer()) {
        w->post(stream, std::move(text));
        return;
    }
    std::FILE* const out = stream == ConsoleStream::out ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

// One piece of text, whole: queued once the writer runs, before that written
// at once with one fwrite plus a flush, so pieces of different threads never
// interleave. A piece that comes while a line waits for its end goes on a
// line of its own.
void emit(ConsoleStream stream, std::string text)
{
    std::lock_guard lock(openLineMutex);
    if (lineOpen && !text.empty()) {
        text.insert(0, 1, '\n');
        lineOpen = false;
    }
    emitInOrder(stream, std::move(text));
}

void writeLine(const std::string& line)
{
    emit(ConsoleStream::out, line);
}

// std::cin's tie: what std::cout holds is handed over, and standard input
// is read once it is shown.
class ShownBeforeInput final : public std::streambuf {
protected:
    int sync() override
    {
        std::cout.flush();
        awaitConsole();
        return 0;
    }
};

std::string vformat(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return {};
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// The text a thread has written to a WholeLineBuffer and not yet sent, per
// destination; what is left goes out when the thread ends.
struct PendingText {
    struct Entry {
        ConsoleStream out;
        std::string text;
    };
    std::vector<Entry> entries;

    std::string& of(ConsoleStream out)
    {
        for (Entry& e : entries)
            if (e.out == out)
                return e.text;
        entries.push_back({out, {}});
        return entries.back().text;
    }
    ~PendingText();
};

// Set once the thread's PendingText is gone (the main thread's goes before
// std::cout's last flush at exit): text then goes out as it comes.
thread_local bool pendingGone = false;

PendingText::~PendingText()
{
    for (Entry& e : entries)
        if (!e.text.empty())
            emit(e.out, std::move(e.text));
    pendingGone = true;
}

std::string& pendingText(ConsoleStream out)
{
    thread_local PendingText pending;
    return pending.of(out);
}

// Everything up to the last line end, in one write; all of it when whole.
void sendPending(ConsoleStream out, std::string& text, bool whole)
{
    const std::size_t end = whole ? text.size() : text.rfind('\n') + 1;  // npos + 1 is 0
    if (end == 0)
        return;
    emit(out, text.substr(0, end));
    text.erase(0, end);
}

// Text written as it comes: appended to the thread's pending text, and the
// complete lines of it sent (all of it when whole).
void writePending(ConsoleStream out, const char* text, std::size_t count, bool whole)
{
    if (pendingGone) {
        if (count > 0)
            emit(out, std::string(text, count));
        return;
    }
    std::string& pending = pendingText(out);
    pending.append(text, count);
    if (whole || std::memchr(text, '\n', count) != nullptr)
        sendPending(out, pending, whole);
}

void vprintSensor(int sensorIndex, const char* format, va_list args)
{
    writeLine(makeTimestampPrefix(sensorIndex) + " " + vformat(format, args));
}

} // namespace

std::uint64_t getTimeMicroseconds()
{
    return platform::countToMicroseconds(platform::monotonicCount(), platform::monotonicFrequency());
}

std::string makeTimestampPrefix(int sensorIndex)
{
    const double seconds = (nowMs() - startTimeMs()) / 1000.0;
    char buf[64];
    if (sensorIndex >= 0)
        std::snprintf(buf, sizeof buf, "[ %7.3lf ][S%d]", seconds, sensorIndex + 1);
    else
        std::snprintf(buf, sizeof buf, "[ %7.3lf ]", seconds);
    return buf;
}

void printSensorFormatted(int sensorIndex, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintSensor(sensorIndex, format, args);
    va_end(args);
}

void printFormatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintSensor(-1, format, args);
    va_end(args);
}

void printSensorMessage(int sensorIndex, const std::string& message, int level)
{
    if (verbosity < level)
        return;
    writeLine(makeTimestampPrefix(sensorIndex) + " " + message + "\n");
}

void printMessage(const std::string& message)
{
    printSensorMessage(-1, message, 0);
}

WholeLineBuffer::int_type WholeLineBuffer::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const char character = traits_type::to_char_type(c);
    writePending(out, &character, 1, false);
    return c;
}

std::streamsize WholeLineBuffer::xsputn(const char* text, std::streamsize count)
{
    writePending(out, text, static_cast<std::size_t>(count), false);
    return count;
}

int WholeLineBuffer::sync()
{
    writePending(out, "", 0, true);
    return 0;
}

void writeConsoleText(const std::string& text)
{
    emit(ConsoleStream::out, text);
}

void openConsoleLine(const std::string& text)
{
    std::lock_guard lock(openLineMutex);
    emitInOrder(ConsoleStream::out, text);
    lineOpen = true;
}

void endConsoleLine(const std::string& text)
{
    std::lock_guard lock(openLineMutex);
    lineOpen = false;
    emitInOrder(ConsoleStream::out, text);
}

void writeStatusLine(const std::string& text)
{
    if (ConsoleWriter* w = writer()) {
        w->postStatus(text);
        return;
    }
    emit(ConsoleStream::out, text);
}

void startConsoleWriter()
{
    if (writer() != nullptr)
        return;
    // Never destroyed, as the streams that use them.
    static ConsoleWriter* const console = new ConsoleWriter(std::make_unique<StandardStreams>());
    static std::ostream* const inputTie = new std::ostream(new ShownBeforeInput);
    queuedConsole.store(console, std::memory_order_release);
    std::cin.tie(inputTie);
}

void finishConsoleWriter()
{
    if (ConsoleWriter* w = writer())
        w->finish();
}

void awaitConsole()
{
    if (ConsoleWriter* w = writer())
        w->awaitWritten(shownBeforeInputBound);
}

void writeWholeLinesToStandardOutput()
{
    // Never destroyed: the streams flush through them at exit.
    static WholeLineBuffer* const outBuffer = new WholeLineBuffer(ConsoleStream::out);
    static WholeLineBuffer* const errBuffer = new WholeLineBuffer(ConsoleStream::err);
    std::cout.rdbuf(outBuffer);
    std::cerr.rdbuf(errBuffer);
    std::clog.rdbuf(errBuffer);
    std::cerr.unsetf(std::ios::unitbuf);
}
