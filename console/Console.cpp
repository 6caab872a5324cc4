#include "console/Console.h"

#include "platform/Clock.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

int verbosity = 0;

namespace {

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

// One fwrite plus a flush, so lines of different threads never interleave.
void writeLine(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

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
        std::FILE* out;
        std::string text;
    };
    std::vector<Entry> entries;

    std::string& of(std::FILE* out)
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
        if (!e.text.empty()) {
            std::fwrite(e.text.data(), 1, e.text.size(), e.out);
            std::fflush(e.out);
        }
    pendingGone = true;
}

std::string& pendingText(std::FILE* out)
{
    thread_local PendingText pending;
    return pending.of(out);
}

// Everything up to the last line end, in one write; all of it when whole.
void sendPending(std::FILE* out, std::string& text, bool whole)
{
    const std::size_t end = whole ? text.size() : text.rfind('\n') + 1;  // npos + 1 is 0
    if (end == 0)
        return;
    std::fwrite(text.data(), 1, end, out);
    std::fflush(out);
    text.erase(0, end);
}

// Text written as it comes: appended to the thread's pending text, and the
// complete lines of it sent (all of it when whole).
void writePending(std::FILE* out, const char* text, std::size_t count, bool whole)
{
    if (pendingGone) {
        std::fwrite(text, 1, count, out);
        std::fflush(out);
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

void writeWholeLinesToStandardOutput()
{
    // Never destroyed: std::cout flushes through it at exit.
    static WholeLineBuffer* const buffer = new WholeLineBuffer(stdout);
    std::cout.rdbuf(buffer);
}
