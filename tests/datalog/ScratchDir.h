/*
 * Makes a temporary folder whose name joins the process id and a shared counter, then deletes it
 * with its contents on destruction.
 */
#pragma once
// A scratch folder unique to this process and instance, removed afterwards.
#include <atomic>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace logtest {

class ScratchDir {
public:
    ScratchDir()
    {
        static std::atomic<int> counter{0};
        path = std::filesystem::temp_directory_path() /
            ("kx_log_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path);
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        // Owner rights come back first, since a folder without them could not be emptied; the
        // error code keeps the destructor from throwing.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string str() const { return path.string(); }
    std::filesystem::path path;
};

} // namespace logtest
