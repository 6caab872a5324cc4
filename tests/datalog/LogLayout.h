#pragma once
// Reads log file bytes by the offsets of the layout tables, independently of
// DataLogger::RecordManager, to check what it writes.
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace logtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian value of type T at a byte offset.
template <typename T>
T at(const Bytes& b, std::size_t offset)
{
    if (offset + sizeof(T) > b.size())
        throw std::out_of_range("offset beyond the bytes");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<std::uint64_t>(b[offset + i]) << (8 * i);
    if constexpr (std::is_same_v<T, float>)
        return std::bit_cast<float>(static_cast<std::uint32_t>(v));
    else if constexpr (std::is_same_v<T, double>)
        return std::bit_cast<double>(v);
    else
        return static_cast<T>(v);
}

// Appends a little-endian value.
template <typename T>
void put(Bytes& b, T value)
{
    std::uint64_t v;
    if constexpr (std::is_same_v<T, float>)
        v = std::bit_cast<std::uint32_t>(value);
    else if constexpr (std::is_same_v<T, double>)
        v = std::bit_cast<std::uint64_t>(value);
    else
        v = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// "imu.bin" header: version @0 u16, period @2 f32, L1 @6 u32, text @10,
// L2 @10+L1 u32, text @14+L1.
struct Header {
    std::uint16_t version;
    float period;
    std::string camera; // without its zero byte
    std::string imu;
    std::size_t size;   // header bytes
};

inline Header parseHeader(const Bytes& b)
{
    Header h{at<std::uint16_t>(b, 0), at<float>(b, 2), {}, {}, 0};
    const auto l1 = at<std::uint32_t>(b, 6);
    h.camera.assign(b.begin() + 10, b.begin() + 10 + l1 - 1);
    if (b.at(10 + l1 - 1) != 0)
        throw std::runtime_error("camera serial lacks its zero byte");
    const auto l2 = at<std::uint32_t>(b, 10 + l1);
    h.imu.assign(b.begin() + 14 + l1, b.begin() + 14 + l1 + l2 - 1);
    if (b.at(14 + l1 + l2 - 1) != 0)
        throw std::runtime_error("IMU serial lacks its zero byte");
    h.size = 14 + l1 + l2;
    return h;
}

// Splits bytes from `start` into records by the length at record offset 1.
inline std::vector<Bytes> splitRecords(const Bytes& b, std::size_t start = 0)
{
    std::vector<Bytes> records;
    while (start < b.size()) {
        const auto length = at<std::uint32_t>(b, start + 1);
        if (length < 5 || start + length > b.size())
            throw std::runtime_error("record overruns the file");
        records.emplace_back(b.begin() + start, b.begin() + start + length);
        start += length;
    }
    return records;
}

} // namespace logtest
