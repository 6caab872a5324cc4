#pragma once
// Small text helpers of the program tests and benchmarks that read what a
// run wrote (console captures, generated parameter files).
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kxtest {

// The whole file; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How many times `what` starts in `text`, overlaps included.
inline std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace kxtest
