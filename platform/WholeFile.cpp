/*
 * Reads a file into memory in one go, or replaces one so that its name leads to the old bytes or
 * the new ones. A write resolves the link, fills a temporary beside the target, flushes it,
 * renames it and then flushes the folder; a failed step ends the chain.
 */
#include "platform/WholeFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileSync.h"
#include "platform/FileWriter.h"
#include "platform/SystemError.h"

namespace platform {
namespace {

// Where a symbolic link leads, so that replacing the file keeps the link;
// any other path as it is.
std::string linkTarget(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    std::string target(resolved);
    std::free(resolved);
    return target;
}

std::string folderOf(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // The parent of a bare "a.txt" is empty and stands for the current directory; "d/a.txt" gives
    // "d".
    return folder.empty() ? "." : folder;
}

} // namespace

bool readWholeFile(const std::string& path, std::string& contents, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = getLastErrorText();
        return false;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may overwrite errno, and the caller is promised the code of the failed read.
            const int code = errno;
            error = getLastErrorText();
            ::close(fd);
            errno = code;
            return false;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Assigned only once the end was reached, so a failed read leaves the caller's contents as
    // they were.
    contents = std::move(bytes);
    return true;
}

bool writeFileWhole(const std::string& path, const void* data, std::size_t size, std::string& error,
                    FolderSync folderSync)
{
    const std::string target = linkTarget(path);
    // Built from the resolved target, not from the link, because rename cannot cross file systems.
    const std::string temporary = target + ".part";
    FileWriter writer;
    if (!writer.create(temporary)) {
        error = writer.lastError();
        return false;
    }
    // Flushed before the rename: a name must never lead to bytes that are
    // not on the disk yet.
    const bool written = writer.writeAll(data, size) && writer.sync();
    if (!written)
        error = writer.lastError();
    writer.close();
    // When only the folder flush fails, the result is false although target already holds the new
    // bytes.
    if (written && renameFile(temporary, target, error))
        return folderSync == FolderSync::byCaller || syncFolder(folderOf(target), error);
    ::unlink(temporary.c_str());
    return false;
}

} // namespace platform
