#pragma once
// Time-stamped console output shared by every component, and the host time base.
#include <cstdint>
#include <cstdio>
#include <streambuf>
#include <string>

// Monotonic host time in microseconds (IMU packets, log records, GPS fixes).
std::uint64_t getTimeMicroseconds();

// Message level limit; written by main once, before other threads start.
extern int verbosity;

// "[ %7.3lf ]" seconds since start, then "[S<index+1>]" for index >= 0.
std::string makeTimestampPrefix(int sensorIndex);

// printf-style; the format carries its own line end. Only literal formats.
void printSensorFormatted(int sensorIndex, const char* format, ...) __attribute__((format(printf, 2, 3)));
void printFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Literal text (a '%' prints as '%'), shown when verbosity >= level.
void printSensorMessage(int sensorIndex, const std::string& message, int level = 0);
void printMessage(const std::string& message);

// A stream buffer that writes every line whole to a C stream: each thread's
// text is gathered until its line end or a flush and goes out in one write,
// so lines of different threads never mix. Text a thread leaves without a
// line end goes out when the thread ends.
class WholeLineBuffer : public std::streambuf {
public:
    explicit WholeLineBuffer(std::FILE* out) : out(out) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    std::FILE* const out;
};

// Puts std::cout on a WholeLineBuffer over stdout; by the program entry,
// before other threads start.
void writeWholeLinesToStandardOutput();
