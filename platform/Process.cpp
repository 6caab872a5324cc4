#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int highPriorityNice = -10;
// Nice steps between Normal and AboveNormal/BelowNormal threads.
constexpr int threadPriorityStep = 2;

} // namespace

bool raiseProcessPriority()
{
    return setpriority(PRIO_PROCESS, 0, highPriorityNice) == 0;
}

bool setCurrentThreadPriority(ThreadPriority priority)
{
    // The main thread's nice value is the process's base; read it afresh so a
    // thread that already changed its own value does not drift.
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (base == -1 && errno != 0)
        return false;
    int target = base;
    if (priority == ThreadPriority::AboveNormal)
        target -= threadPriorityStep;
    else if (priority == ThreadPriority::BelowNormal)
        target += threadPriorityStep;
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    return setpriority(PRIO_PROCESS, tid, target) == 0;
}

bool makeCurrentThreadBackground()
{
    // For the calling thread alone: Linux applies the policy per thread.
    const sched_param parameters{};
    return sched_setscheduler(0, SCHED_BATCH, &parameters) == 0 &&
           setCurrentThreadPriority(ThreadPriority::BelowNormal);
}

void ensureStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

void endProcess(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

std::optional<std::string> environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

int usableCpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

} // namespace platform
