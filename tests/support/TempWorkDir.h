#pragma once
// A scratch working directory under the system temp folder, unique per
// process and instance so parallel test runs never share one; removed with
// everything in it when the object goes.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

namespace kxtest {

class TempWorkDir {
public:
    explicit TempWorkDir(const std::string& tag = "kx")
    {
        static std::atomic<int> counter{0};
        dir = std::filesystem::temp_directory_path() /
              (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~TempWorkDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;

    const std::filesystem::path& path() const { return dir; }

    // Writes text to a file relative to the directory, creating folders.
    std::filesystem::path write(const std::string& relative, const std::string& text) const
    {
        const auto file = dir / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        out << text;
        return file;
    }

private:
    std::filesystem::path dir;
};

} // namespace kxtest
