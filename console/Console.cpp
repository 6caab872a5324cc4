#include "console/Console.h"

#include "platform/Clock.h"

#include <cstdarg>
#include <cstdio>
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
