/*
 * Passes flushes and renames to the system through three atomic function pointers, which start at
 * the real calls and can be swapped. Both file flushes share one retry loop, and a folder is
 * opened, flushed like a file and closed again. A failure returns false with the text in error;
 * success leaves error untouched.
 */
#include "platform/FileSync.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/SystemError.h"

namespace platform {
namespace {

std::atomic<int (*)(int)> fsyncCall{&::fsync};
std::atomic<int (*)(int)> fdatasyncCall{&::fdatasync};
std::atomic<int (*)(const char*, const char*)> renameCall{&::rename};

// EINVAL: a special file or a file system that keeps nothing to flush.
bool flush(int (*call)(int), int fd, std::string& error)
{
    // The pointer was loaded once by the caller, so the retries after a signal go to the same call
    // even when a swap happens meanwhile.
    int result;
    do
        result = call(fd);
    while (result != 0 && errno == EINTR);
    if (result == 0 || errno == EINVAL)
        return true;
    error = getLastErrorText();
    return false;
}

} // namespace

bool syncFile(int fd, std::string& error)
{
    return flush(fsyncCall.load(), fd, error);
}

bool syncFileData(int fd, std::string& error)
{
    return flush(fdatasyncCall.load(), fd, error);
}

bool syncFolder(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = getLastErrorText();
        return false;
    }
    // error is filled inside syncFile, before close can change errno.
    const bool synced = syncFile(fd, error);
    ::close(fd);
    return synced;
}

bool renameFile(const std::string& temporary, const std::string& path, std::string& error)
{
    if (renameCall.load()(temporary.c_str(), path.c_str()) == 0)
        return true;
    error = getLastErrorText();
    return false;
}

FileSyncCalls systemFileSyncCalls()
{
    return {&::fsync, &::fdatasync, &::rename};
}

FileSyncCalls exchangeFileSyncCalls(const FileSyncCalls& calls)
{
    return {fsyncCall.exchange(calls.fsync), fdatasyncCall.exchange(calls.fdatasync),
            renameCall.exchange(calls.rename)};
}

} // namespace platform
