#include "platform/WholeFile.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "platform/FileWriter.h"
#include "platform/SystemError.h"

namespace platform {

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
            error = getLastErrorText();
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    contents = std::move(bytes);
    return true;
}

bool writeFileWhole(const std::string& path, const void* data, std::size_t size, std::string& error)
{
    const std::string temporary = path + ".part";
    FileWriter writer;
    if (!writer.create(temporary)) {
        error = writer.lastError();
        return false;
    }
    const bool written = writer.writeAll(data, size);
    if (!written)
        error = writer.lastError();
    writer.close();
    if (written && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    if (written)
        error = getLastErrorText();
    ::unlink(temporary.c_str());
    return false;
}

} // namespace platform
