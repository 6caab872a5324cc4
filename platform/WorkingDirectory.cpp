/*
 * Hands out one working directory path once it has been kept, and asks the system afresh at each
 * call before that. The path and its error text are stored together under one mutex, so both come
 * from the same reading.
 */
#include "platform/WorkingDirectory.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "platform/SystemError.h"

namespace platform {
namespace {

std::mutex keptMutex; // guards the three below
bool kept = false;
std::filesystem::path keptPath;
std::string keptError;

// Empty with error set when the system cannot tell it.
std::filesystem::path currentDirectory(std::string& error)
{
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr)
            return std::filesystem::path(buffer.data());
        // ERANGE means only that the path did not fit: the buffer grows from 4096 to 8192 bytes
        // and so on.
        if (errno != ERANGE) {
            error = getLastErrorText();
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

bool keepWorkingDirectory()
{
    std::string error;
    std::filesystem::path path = currentDirectory(error);
    std::lock_guard<std::mutex> lock(keptMutex);
    kept = true;
    keptPath = std::move(path);
    keptError = std::move(error);
    return !keptPath.empty();
}

std::filesystem::path workingDirectory()
{
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        // Tests the flag, not the path: a failed reading is kept too, as an empty path.
        if (kept)
            return keptPath;
    }
    std::string ignored;
    return currentDirectory(ignored);
}

std::string workingDirectoryError()
{
    std::lock_guard<std::mutex> lock(keptMutex);
    if (kept)
        return keptError;
    std::string error;
    currentDirectory(error);
    return error;
}

} // namespace platform
