#pragma once
// Helpers shared by the fuzz targets: a scratch folder of this process for
// parsers that read files, and silencing of parsers that narrate on stdout.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <unistd.h>

namespace kxfuzz {

// Created on first use, removed at exit; one per process so that parallel
// fuzzing jobs do not share files.
inline const std::filesystem::path& scratchDir()
{
    struct Dir {
        std::filesystem::path path;
        Dir()
        {
            path = std::filesystem::temp_directory_path() / ("kx_fuzz_" + std::to_string(::getpid()));
            std::filesystem::create_directories(path);
        }
        ~Dir()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static Dir dir;
    return dir.path;
}

inline std::string writeFile(const std::string& name, const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path file = scratchDir() / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return file.string();
}

// Standard output is dropped: a parser that prints every key would spend
// the run writing to the terminal.
inline void silenceStdout()
{
    std::cout.setstate(std::ios::badbit);
}

} // namespace kxfuzz
