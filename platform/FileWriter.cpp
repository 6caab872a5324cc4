/*
 * Writes a file front to back through a descriptor, keeping the offset here instead of relying on
 * the kernel's. Creating resets position, each write advances it by what the system took, and
 * truncate moves it to the new length, so the next write lands exactly there. Writing, cutting or
 * syncing without an open file fails with the text for EBADF.
 */
#include "platform/FileWriter.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/FileSync.h"
#include "platform/SystemError.h"

namespace platform {
namespace {

std::int64_t systemWriteAt(int fd, const void* data, std::size_t count, std::uint64_t offset)
{
    return ::pwrite(fd, data, count, static_cast<off_t>(offset));
}

std::atomic<WriteAtCall> writeAtCall{&systemWriteAt};

} // namespace

WriteAtCall exchangeWriteAtCall(WriteAtCall call)
{
    return writeAtCall.exchange(call);
}

FileWriter::~FileWriter()
{
    close();
}

bool FileWriter::create(const std::string& path)
{
    // A writer can be reused: the file it held is closed first, even if the open below then fails.
    close();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        errorText = getLastErrorText();
        return false;
    }
    position = 0;
    return true;
}

void FileWriter::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool FileWriter::writeAll(const void* data, std::size_t count)
{
    if (fd < 0) {
        setLastError(EBADF);
        errorText = getLastErrorText();
        return false;
    }
    const auto* bytes = static_cast<const char*>(data);
    while (count > 0) {
        // At our own position: a write cut short and undone leaves no gap.
        const std::int64_t n = writeAtCall.load()(fd, bytes, count, position);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing without an error would loop forever.
            if (n == 0)
                setLastError(ENOSPC);
            errorText = getLastErrorText();
            return false;
        }
        // Of 100 bytes at position 500, a write that takes 60 leaves count 40 and position 560; if
        // the next write fails, size() says 560 and the owner can truncate to its last whole unit.
        bytes += n;
        count -= static_cast<std::size_t>(n);
        position += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool FileWriter::truncate(std::uint64_t length)
{
    if (fd < 0) {
        setLastError(EBADF);
        errorText = getLastErrorText();
        return false;
    }
    int result;
    do
        result = ::ftruncate(fd, static_cast<off_t>(length));
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        errorText = getLastErrorText();
        return false;
    }
    // pwrite ignores the descriptor's own offset, so no lseek is needed to write on from the cut.
    position = length;
    return true;
}

bool FileWriter::sync()
{
    if (fd < 0) {
        setLastError(EBADF);
        errorText = getLastErrorText();
        return false;
    }
    return syncFile(fd, errorText);
}

bool FileWriter::syncData()
{
    if (fd < 0) {
        setLastError(EBADF);
        errorText = getLastErrorText();
        return false;
    }
    return syncFileData(fd, errorText);
}

} // namespace platform
