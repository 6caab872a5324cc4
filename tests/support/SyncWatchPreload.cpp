// Loaded into a program under test (LD_PRELOAD) to note each flush (fsync,
// fdatasync) and rename that the program makes through the C library, in
// their order, in the file that KX_SYNC_WATCH names: one line per finished
// call, "<monotonic ns>\t<call>\t<result>\t<path>[\t<target>]", the path of a
// flushed file or folder as the system names it. The calls themselves go on
// to the system unchanged. What a system-call tracer would show, without
// needing one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

int logFd()
{
    static const int fd = [] {
        const char* path = std::getenv("KX_SYNC_WATCH");
        return path != nullptr ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }();
    return fd;
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

std::string pathOf(int fd)
{
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?");
}

// One write per line: lines of concurrent callers never mix.
void note(const char* call, int result, const std::string& path, const char* target = nullptr)
{
    const int error = errno;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::string line = std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + "\t" +
                       call + "\t" + std::to_string(result) + "\t" + path;
    if (target != nullptr)
        line += std::string("\t") + target;
    line += "\n";
    if (logFd() >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(logFd(), line.data(), line.size());
    }
    errno = error;
}

} // namespace

extern "C" {

int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    const int result = real(fd);
    note("fsync", result, pathOf(fd));
    return result;
}

int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    const int result = real(fd);
    note("fdatasync", result, pathOf(fd));
    return result;
}

int rename(const char* from, const char* to)
{
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const int result = real(from, to);
    note("rename", result, from, to);
    return result;
}

} // extern "C"
