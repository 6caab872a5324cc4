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

// Standard output or standard error.
enum class ConsoleStream { out, err };

// Text as it is, without a time stamp or line end of its own: the banner,
// command-line answers, a replay's progress, "Stopping sensors...".
void writeConsoleText(const std::string& text);
// Text that waits on its line for the text that ends it: "Stopping
// sensors..." and its "done". A line said in between (a tracker's "Streaming
// off") goes on a line of its own, and the ending text then starts a line.
void openConsoleLine(const std::string& text);
void endConsoleLine(const std::string& text);
// The run mode's status line as a terminal redraws it. Only the newest one
// waits for a console that is behind; one that finds no room is skipped (not
// counted as dropped).
void writeStatusLine(const std::string& text);

// From this call on, every console line and text is handed to a writer
// thread of the console's own, so that no thread of the program waits for
// the terminal, pipe or socket behind standard output and error: what they
// cannot take in time is dropped and counted, and "<n> console lines
// dropped" said once they take text again. Standard input waits (a bounded
// time) for the text before it to be shown, so a prompt is seen before the
// program waits for its answer. By the program entry, after the stop signals
// are taken over (the thread inherits their mask) and before other threads.
// Until then, text is written at once, as by tools and tests.
void startConsoleWriter();
// Gives what is queued a bounded time to go out and ends the writer thread;
// text after it is dropped. At the program's end; any thread, idempotent.
void finishConsoleWriter();
// Waits, a bounded time, until the text handed over so far is written.
void awaitConsole();

// A stream buffer that writes every line whole to the console: each thread's
// text is gathered until its line end or a flush and goes out in one piece,
// so lines of different threads never mix. Text a thread leaves without a
// line end goes out when the thread ends.
class WholeLineBuffer : public std::streambuf {
public:
    explicit WholeLineBuffer(ConsoleStream out) : out(out) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    const ConsoleStream out;
};

// Puts std::cout on a WholeLineBuffer over standard output, and std::cerr
// and std::clog on one over standard error (std::cerr then whole lines too,
// not a write per insertion); by the program entry, before other threads.
void writeWholeLinesToStandardOutput();
