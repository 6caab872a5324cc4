#pragma once
// Process-level services: scheduling priority, standard streams, ending the
// process from a thread other than main, environment variables, the CPUs the
// process may use.
#include <optional>
#include <string>

namespace platform {

enum class ThreadPriority { BelowNormal, Normal, AboveNormal };

// Raises the process to high priority (nice -10). Call before any thread is
// started: on Linux the nice value is per thread and new threads inherit it.
// False when the system refuses (no CAP_SYS_NICE).
bool raiseProcessPriority();

// Sets the calling thread's priority relative to the process's main thread
// (two nice steps up or down). Called by a thread on itself right after it
// starts. False when refused.
bool setCurrentThreadPriority(ThreadPriority priority);

// Makes the calling thread a background worker: below normal, and when it
// wakes it waits for the processor's next turn instead of taking it from
// the thread that woke it (SCHED_BATCH). For work handed over by a thread
// that must not wait for it. False when refused; it then runs as before.
bool makeCurrentThreadBackground();

// Opens /dev/null on any of standard input, output and error that is closed,
// so that files opened later never take their numbers.
void ensureStandardStreams();

// Flushes standard output and error, then ends the process at once with
// code, without running static destructors (safe from any thread).
[[noreturn]] void endProcess(int code);

// The value of an environment variable; none when it is not set.
std::optional<std::string> environmentValue(const char* name);

// CPUs the calling thread may run on (its affinity mask, which the threads it
// starts inherit); at least 1.
int usableCpuCount();

} // namespace platform
