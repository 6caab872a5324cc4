#pragma once
// Small file helpers of the tests and benchmarks that read what a run wrote
// (console captures, generated parameter files, fetched device files).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kxtest {

// The whole file; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole file as bytes; empty when it cannot be read.
inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How many times `what` starts in `text`, overlaps included.
inline std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The IMU samples a program's output says its tracking dropped: the sum of
// its "IMU samples dropped: <n>" lines (each counts those since the last).
inline std::uint64_t samplesSaidDropped(const std::string& output)
{
    const std::string text = "IMU samples dropped: ";
    std::uint64_t said = 0;
    for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
        said += std::strtoull(output.c_str() + at + text.size(), nullptr, 10);
    return said;
}

// A text as a Windows editor saves it: "UTF-8 with BOM" puts the mark
// before it; "Unicode" is UTF-16 with its mark, little-endian unless asked
// otherwise (the text itself ASCII here).
inline const std::string utf8Mark = "\xEF\xBB\xBF";

inline std::string utf16Text(const std::string& ascii, bool bigEndian = false)
{
    std::string text = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : ascii)
        text += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    return text;
}

} // namespace kxtest
