// Loaded into a program under test (LD_PRELOAD) to make the folder that
// KX_SLOW_DISK names a slow disk: every pwrite to a file below it waits as
// long as its bytes take at KX_SLOW_DISK_RATE bytes a second, then goes to
// the system. A write of one thread does not wait for another's, as on a
// pass-through file system that paces its writes. Other writes, and every
// write while the two variables are not set, go on unchanged.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct Pace {
    std::string folder; // ends with '/'
    unsigned long long bytesPerSecond = 0;
};

const Pace& pace()
{
    static const Pace p = [] {
        Pace made;
        const char* folder = std::getenv("KX_SLOW_DISK");
        const char* rate = std::getenv("KX_SLOW_DISK_RATE");
        if (folder != nullptr && rate != nullptr) {
            made.folder = std::string(folder) + "/";
            made.bytesPerSecond = std::strtoull(rate, nullptr, 10);
        }
        return made;
    }();
    return p;
}

bool below(int fd, const std::string& folder)
{
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind(folder, 0) == 0;
}

void wait(int fd, size_t count)
{
    const Pace& p = pace();
    if (p.bytesPerSecond == 0 || !below(fd, p.folder))
        return;
    const int error = errno;
    const unsigned long long ns = static_cast<unsigned long long>(count) * 1000000000ULL / p.bytesPerSecond;
    timespec left{static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = error;
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    wait(fd, count);
    return real(fd, data, count, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off64_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    wait(fd, count);
    return real(fd, data, count, offset);
}

} // extern "C"
