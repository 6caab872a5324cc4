/*
 * Turns the raw bytes of one packet into a plain struct of its fields. A caller wraps the bytes in
 * a ByteReader and passes it to the decode function of the packet's type, which runs checkFrame
 * first, then tests the size, then reads the fields. Meta and Core carry whole frames inside
 * themselves: their decoders cut out a sub-reader for each and pass it to that frame's own
 * decoder, so nested frames get the same checks. The reader keeps no cursor and owns no bytes,
 * while the structs hold copies and may outlive the buffer. Ranges meant to be zero are reported
 * as flags for the test to judge, not refused.
 */
#pragma once
// Independent decoder of the UDP output packets (types 19, 6, 13, 8, 10, 16,
// 15, 14, 7) and of the GPS input datagram (type 8 without a trailing
// checksum), written from the packet layouts (field by field, at fixed offsets) and not
// from the builders, so that a test comparing the two catches a field in the wrong
// place. Every decode function checks the frame (length field, checksum) and
// the fixed sizes, and throws kxtest::DecodeError on any mismatch, so tests
// can also feed it bytes received on loopback.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kxtest {

// A type of its own, so that a test can tell a refused packet from other runtime errors; what()
// names the packet and the mismatch.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Bytes = std::vector<std::uint8_t>;

// Little-endian reads at absolute offsets, bounds-checked.
class ByteReader {
public:
    // Keeps only the pointer: the buffer must outlive this reader and every reader that sub() cuts
    // from it.
    ByteReader(const std::uint8_t* data, std::size_t size) : bytes(data), length(size) {}
    explicit ByteReader(const Bytes& data) : ByteReader(data.data(), data.size()) {}

    std::size_t size() const { return length; }
    std::uint8_t u8(std::size_t at) const { check(at, 1); return bytes[at]; }
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(le(at, 2)); }
    // Three bytes on the wire, so the result is at most 0xFFFFFF and the top byte of the returned
    // word is zero.
    std::uint32_t u24(std::size_t at) const { return static_cast<std::uint32_t>(le(at, 3)); }
    std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(le(at, 4)); }
    std::uint64_t u64(std::size_t at) const { return le(at, 8); }
    // Reinterprets the four bytes as a float without numeric conversion, and needs no alignment,
    // since fields also sit at odd offsets.
    float f32(std::size_t at) const { return std::bit_cast<float>(u32(at)); }
    double f64(std::size_t at) const { return std::bit_cast<double>(u64(at)); }
    Bytes range(std::size_t at, std::size_t count) const
    {
        // Checked before the pointers are formed, so a bad count throws and never reaches the
        // copy.
        check(at, count);
        return Bytes(bytes + at, bytes + at + count);
    }
    template <std::size_t N>
    std::array<float, N> floats(std::size_t at) const
    {
        std::array<float, N> values{};
        for (std::size_t i = 0; i < N; ++i)
            values[i] = f32(at + 4 * i);
        return values;
    }
    // Answers false for a non-zero byte but throws when the range runs past the end; an empty
    // range inside the bounds counts as zero.
    bool allZero(std::size_t at, std::size_t count) const
    {
        check(at, count);
        for (std::size_t i = 0; i < count; ++i)
            if (bytes[at + i] != 0)
                return false;
        return true;
    }
    // A view into the same bytes, not a copy. Offsets in the new reader start again at 0 and its
    // size is count, which lets a nested frame be decoded with the offsets of its own layout.
    ByteReader sub(std::size_t at, std::size_t count) const
    {
        check(at, count);
        return ByteReader(bytes + at, count);
    }

private:
    void check(std::size_t at, std::size_t count) const
    {
        // Written as a subtraction because at + count could wrap for huge values; the first test
        // keeps length - at from wrapping in turn. A read of 0 bytes exactly at the end passes.
        if (at > length || count > length - at)
            throw DecodeError("read of " + std::to_string(count) + " bytes at " + std::to_string(at)
                              + " beyond " + std::to_string(length));
    }
    // Count is at most 8, the width of the result.
    std::uint64_t le(std::size_t at, int count) const
    {
        check(at, static_cast<std::size_t>(count));
        std::uint64_t value = 0;
        // Goes from the highest address down, so the last byte becomes the most significant: bytes
        // 34 12 (hex) give 0x12 first, then 0x1234. The result does not depend on the host's byte
        // order.
        for (int i = count - 1; i >= 0; --i)
            value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
        return value;
    }

    const std::uint8_t* bytes;
    std::size_t length;
};

// Sum modulo 256, the cast dropping the carry at each step: 200 + 100 gives 44. Over a complete
// frame that checkFrame accepts, the result is 0.
inline std::uint8_t sumOfBytes(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < size; ++i)
        sum = static_cast<std::uint8_t>(sum + data[i]);
    return sum;
}

// Type byte, length field equal to the size, zero 8-bit sum.
inline void checkFrame(const ByteReader& r, std::uint8_t type, const char* what)
{
    // The smallest frame is a type byte, two length bytes and a checksum.
    if (r.size() < 4)
        throw DecodeError(std::string(what) + ": too short");
    if (r.u8(0) != type)
        throw DecodeError(std::string(what) + ": type " + std::to_string(r.u8(0)));
    // The length field counts the whole frame, its own bytes and the checksum included. Being 16
    // bits wide, it lets no frame above 65535 bytes pass.
    if (r.u16(1) != r.size())
        throw DecodeError(std::string(what) + ": length field " + std::to_string(r.u16(1)) + ", size "
                          + std::to_string(r.size()));
    std::uint8_t sum = 0;
    // The checksum byte is part of the sum, so it must be the negated sum of the others: if they
    // add up to 44, it is 212.
    for (std::size_t i = 0; i < r.size(); ++i)
        sum = static_cast<std::uint8_t>(sum + r.u8(i));
    if (sum != 0)
        throw DecodeError(std::string(what) + ": byte sum " + std::to_string(sum));
}

// ------------------------------------------------------------ type 7 image

struct ImageChunk {
    std::uint32_t tick = 0;
    std::uint8_t formatCode = 0;
    std::uint32_t offset = 0;
    Bytes pixels;
};

inline ImageChunk decodeImageChunk(const ByteReader& r)
{
    checkFrame(r, 7, "image chunk");
    // 11 bytes of head and the checksum; a chunk of exactly 12 bytes is accepted and has no
    // pixels.
    if (r.size() < 12)
        throw DecodeError("image chunk: too short");
    ImageChunk c;
    c.tick = r.u32(3);
    c.formatCode = r.u8(7);
    c.offset = r.u24(8);
    // Everything between the head and the checksum. The size test above keeps the subtraction from
    // wrapping.
    c.pixels = r.range(11, r.size() - 12);
    return c;
}

// ------------------------------------------------------------ type 6 targets

struct TargetRow {
    std::uint8_t marker = 0;
    std::uint16_t id = 0;
    std::array<std::uint16_t, 4> box{};
    std::array<float, 6> points{};   // x, y, x, y, x, y
};

// The row count comes from the packet's size, not from count8 or count16, which are kept as read
// so that a test can compare them with rows.size().
struct TargetBlock {
    std::uint32_t tick = 0;
    std::uint8_t count8 = 0;
    std::uint8_t undistorted = 0;
    std::uint8_t byte9 = 0;
    std::uint16_t count16 = 0;
    std::uint16_t bytes12 = 0;
    std::vector<TargetRow> rows;
    std::uint8_t frameRate = 0;
};

inline TargetBlock decodeTargetBlock(const ByteReader& r)
{
    checkFrame(r, 6, "target block");
    // 14 bytes of head, 35 per row, then the frame rate and the checksum. The first test must come
    // first, as size - 16 would wrap for a shorter block.
    if (r.size() < 16 || (r.size() - 16) % 35 != 0)
        throw DecodeError("target block: length " + std::to_string(r.size()) + " is not 16 + 35 k");
    const std::size_t k = (r.size() - 16) / 35;
    TargetBlock b;
    b.tick = r.u32(3);
    b.count8 = r.u8(7);
    b.undistorted = r.u8(8);
    b.byte9 = r.u8(9);
    b.count16 = r.u16(10);
    b.bytes12 = r.u16(12);
    for (std::size_t i = 0; i < k; ++i) {
        // For a block of 86 bytes k is 2: rows start at 14 and 49, the frame rate is at 84 and the
        // checksum at 85. Each row is 1 + 2 + 4 * 2 + 6 * 4 = 35 bytes.
        const std::size_t at = 14 + 35 * i;
        TargetRow row;
        row.marker = r.u8(at);
        row.id = r.u16(at + 1);
        for (std::size_t j = 0; j < 4; ++j)
            row.box[j] = r.u16(at + 3 + 2 * j);
        row.points = r.floats<6>(at + 11);
        b.rows.push_back(row);
    }
    b.frameRate = r.u8(14 + 35 * k);
    return b;
}

// ------------------------------------------------------------ type 13 diagnostics

struct DiagnosticBlock {
    std::uint32_t tick = 0;
    float value1 = 0;
    std::uint32_t exposure24 = 0;
    std::uint8_t status = 0;
    float value2 = 0;
    std::uint8_t imuStatus = 0;
    std::uint32_t reserved = 0;
    std::uint8_t trackerState = 0;
    std::uint8_t deviceType = 0;
    std::uint8_t quality = 0;
    std::uint8_t trackingStatus = 0;
    std::uint8_t trackingMode = 0;
};

inline DiagnosticBlock decodeDiagnosticBlock(const ByteReader& r)
{
    checkFrame(r, 13, "diagnostic block");
    // The last field is at byte 28 and the checksum at 29.
    if (r.size() != 30)
        throw DecodeError("diagnostic block: size " + std::to_string(r.size()));
    DiagnosticBlock d;
    d.tick = r.u32(3);
    d.value1 = r.f32(7);
    d.exposure24 = r.u24(11);
    d.status = r.u8(14);
    d.value2 = r.f32(15);
    d.imuStatus = r.u8(19);
    d.reserved = r.u32(20);
    d.trackerState = r.u8(24);
    d.deviceType = r.u8(25);
    d.quality = r.u8(26);
    d.trackingStatus = r.u8(27);
    d.trackingMode = r.u8(28);
    return d;
}

// ------------------------------------------------------------ type 8 GPS

struct GpsBlock {
    std::uint8_t marker = 0;
    std::uint32_t leadWord = 0;
    double latitude = 0;
    double longitude = 0;
    float extraSingle1 = 0;
    std::uint16_t extraHalf = 0;
    std::uint8_t fixType = 0;
    float extraSingle2 = 0;
    float accuracy = 0;
    std::uint32_t extraWord = 0;
    double extraDouble1 = 0;
    double extraDouble2 = 0;
    std::array<float, 3> extraTriple{};
    std::uint8_t valid = 0;
};

// Bytes 3 to 71, which the Meta packet's GPS block and the GPS input
// datagram share.
inline GpsBlock readGpsFields(const ByteReader& r)
{
    // Does no frame or size check of its own; both callers do that first. The offsets count from
    // the type byte.
    GpsBlock g;
    // In the GPS input datagram this is the check byte, so its value there depends on all the
    // other bytes.
    g.marker = r.u8(3);
    g.leadWord = r.u32(4);
    g.latitude = r.f64(8);
    g.longitude = r.f64(16);
    g.extraSingle1 = r.f32(24);
    g.extraHalf = r.u16(28);
    g.fixType = r.u8(30);
    g.extraSingle2 = r.f32(31);
    g.accuracy = r.f32(35);
    g.extraWord = r.u32(39);
    g.extraDouble1 = r.f64(43);
    g.extraDouble2 = r.f64(51);
    g.extraTriple = r.floats<3>(59);
    g.valid = r.u8(71);
    return g;
}

inline GpsBlock decodeGpsBlock(const ByteReader& r)
{
    checkFrame(r, 8, "GPS block");
    // One byte more than the input datagram, for the checksum at byte 72 that follows the valid
    // byte.
    if (r.size() != 73)
        throw DecodeError("GPS block: size " + std::to_string(r.size()));
    return readGpsFields(r);
}

// The GPS input datagram a receiver sends the program: the block's 72 bytes
// up to its checksum, byte 3 (the block's marker) its check byte.
inline GpsBlock decodeGpsDatagram(const ByteReader& r)
{
    checkFrame(r, 8, "GPS datagram");
    if (r.size() != 72)
        throw DecodeError("GPS datagram: size " + std::to_string(r.size()));
    return readGpsFields(r);
}

// ------------------------------------------------------------ type 19 Meta

struct MetaPacket {
    std::uint32_t tick = 0;
    std::uint8_t byte7 = 0;
    float imuPeriodS = 0;
    std::uint16_t bytes12 = 0;
    std::uint8_t targetOffset = 0;
    std::uint16_t diagnosticOffset = 0;
    std::uint16_t gpsOffset = 0;
    std::uint64_t hostTimeUs = 0;
    // Copied undecoded; it reaches up to the first block, or to the checksum when there is none.
    Bytes rawImu;
    // Taken from each block's own length field; 0 for an absent block.
    std::size_t targetSize = 0, diagnosticSize = 0, gpsSize = 0;
    std::optional<TargetBlock> targets;
    std::optional<DiagnosticBlock> diagnostic;
    std::optional<GpsBlock> gps;
};

inline MetaPacket decodeMeta(const ByteReader& r)
{
    checkFrame(r, 19, "Meta");
    // The fixed head fills bytes 0 to 26, and the checksum is the 28th byte; such a packet has an
    // empty raw IMU part.
    if (r.size() < 28)
        throw DecodeError("Meta: too short");
    MetaPacket m;
    m.tick = r.u32(3);
    m.byte7 = r.u8(7);
    m.imuPeriodS = r.f32(8);
    m.bytes12 = r.u16(12);
    m.targetOffset = r.u8(14);
    m.diagnosticOffset = r.u16(15);
    m.gpsOffset = r.u16(17);
    m.hostTimeUs = r.u64(19);

    // Blocks follow the raw IMU packet in the order targets, diagnostics, GPS;
    // each one's size is its own length field.
    std::size_t end = r.size() - 1;
    // The smallest non-zero offset, an offset of 0 meaning that the block is absent. With no block
    // at all it stays at the checksum's position.
    std::size_t firstBlock = end;
    for (std::size_t offset : {std::size_t(m.targetOffset), std::size_t(m.diagnosticOffset), std::size_t(m.gpsOffset)})
        if (offset != 0 && offset < firstBlock)
            firstBlock = offset;
    // Also keeps firstBlock - 27 below from wrapping.
    if (firstBlock < 27)
        throw DecodeError("Meta: block offset inside the head");
    m.rawImu = r.range(27, firstBlock - 27);

    std::size_t expected = firstBlock;
    // Must be called in wire order, since each call moves expected to the end of its block. A gap,
    // an overlap or a swapped order makes the next offset differ from expected and throws.
    auto block = [&](std::size_t offset, std::size_t& size) -> ByteReader {
        if (offset != expected)
            throw DecodeError("Meta: block at " + std::to_string(offset) + ", expected " + std::to_string(expected));
        size = r.u16(offset + 1);
        ByteReader b = r.sub(offset, size);
        expected = offset + size;
        return b;
    };
    if (m.targetOffset != 0)
        m.targets = decodeTargetBlock(block(m.targetOffset, m.targetSize));
    if (m.diagnosticOffset != 0)
        m.diagnostic = decodeDiagnosticBlock(block(m.diagnosticOffset, m.diagnosticSize));
    if (m.gpsOffset != 0)
        m.gps = decodeGpsBlock(block(m.gpsOffset, m.gpsSize));
    // Worked example: 40 raw IMU bytes put the targets at 67; with 2 rows they take 86 bytes, so
    // the diagnostics start at 153 and the GPS block at 183, ending at 256. That is the checksum's
    // position in a packet of 257 bytes.
    if (expected != end)
        throw DecodeError("Meta: " + std::to_string(end - expected) + " unexplained bytes before the checksum");
    return m;
}

// ------------------------------------------------------------ type 16 Core extension

struct CoreExtensionEntry {
    std::uint16_t id = 0;
    std::array<float, 4> values{};
    // Stored as read; the decoder does not refuse another value.
    float zero = 0;
};

struct CoreExtension {
    std::uint32_t targetsTick = 0;
    std::uint8_t count = 0;
    std::uint16_t bytes8 = 0;
    std::vector<CoreExtensionEntry> entries;
    std::array<std::uint8_t, 4> bytesA{};   // from B[277], B[278], B[279], B[274]
    float b281 = 0;
    std::array<std::uint8_t, 2> bytesB{};   // from B[282], B[276]
    float b275 = 0;
    std::array<float, 9> matrix{};          // wire order
    std::array<float, 3> b292to294{};
    std::array<float, 4> b280b295to297{};
};

inline CoreExtension decodeCoreExtension(const ByteReader& r)
{
    checkFrame(r, 16, "Core extension");
    // Just enough to read the entry count at byte 7, on which the real size test depends.
    if (r.size() < 8)
        throw DecodeError("Core extension: too short");
    CoreExtension e;
    e.targetsTick = r.u32(3);
    e.count = r.u8(7);
    // 10 bytes of head, 22 per entry, 78 of tail and the checksum. Two entries give 133 bytes.
    if (r.size() != 89 + 22 * std::size_t(e.count))
        throw DecodeError("Core extension: size " + std::to_string(r.size()) + " for " + std::to_string(e.count)
                          + " entries");
    e.bytes8 = r.u16(8);
    for (std::size_t i = 0; i < e.count; ++i) {
        const std::size_t at = 10 + 22 * i;
        CoreExtensionEntry entry;
        entry.id = r.u16(at);
        entry.values = r.floats<4>(at + 2);
        entry.zero = r.f32(at + 18);
        e.entries.push_back(entry);
    }
    // Start of the tail, which moves with the entry count: 54 for two entries, with the checksum
    // at 54 + 78 = 132.
    const std::size_t k = 10 + 22 * std::size_t(e.count);
    for (std::size_t i = 0; i < 4; ++i)
        e.bytesA[i] = r.u8(k + i);
    e.b281 = r.f32(k + 4);
    e.bytesB = {r.u8(k + 8), r.u8(k + 9)};
    e.b275 = r.f32(k + 10);
    e.matrix = r.floats<9>(k + 14);
    e.b292to294 = r.floats<3>(k + 50);
    e.b280b295to297 = r.floats<4>(k + 62);
    return e;
}

// ------------------------------------------------------------ type 10 Core

struct CorePacket {
    std::uint32_t b13 = 0;
    std::uint64_t hostTimeUs = 0;
    std::uint32_t bytes15 = 0;
    std::uint32_t stepTimeUs = 0;
    std::array<float, 3> r0to2{}, r12to14{}, r15to17{};
    std::array<float, 9> r99to107{};
    std::uint16_t trackingState = 0;
    std::uint16_t flags = 0;
    std::array<float, 9> matrixA{};         // wire order
    std::array<float, 12> b32to43{};
    std::array<float, 3> b155to157{};
    std::array<float, 9> matrixB{};         // wire order
    std::array<float, 6> b45to50{};
    // True when the whole range is zero; a false value does not make the decoder throw.
    bool zeros255 = false;                  // bytes 255-262
    std::array<float, 3> b161to163{}, b51to53{};
    float b164 = 0, b54 = 0;
    bool zeros295 = false;                  // bytes 295-330
    std::optional<CoreExtension> extension;
};

inline CorePacket decodeCore(const ByteReader& r)
{
    checkFrame(r, 10, "Core");
    // Size without an extension: the last zero byte is at 330 and the checksum at 331.
    if (r.size() < 332)
        throw DecodeError("Core: size " + std::to_string(r.size()));
    CorePacket c;
    c.b13 = r.u32(3);
    c.hostTimeUs = r.u64(7);
    c.bytes15 = r.u32(15);
    c.stepTimeUs = r.u32(19);
    c.r0to2 = r.floats<3>(23);
    c.r12to14 = r.floats<3>(35);
    c.r15to17 = r.floats<3>(47);
    c.r99to107 = r.floats<9>(59);
    c.trackingState = r.u16(95);
    c.flags = r.u16(97);
    c.matrixA = r.floats<9>(99);
    c.b32to43 = r.floats<12>(135);
    c.b155to157 = r.floats<3>(183);
    c.matrixB = r.floats<9>(195);
    c.b45to50 = r.floats<6>(231);
    c.zeros255 = r.allZero(255, 8);
    c.b161to163 = r.floats<3>(263);
    c.b51to53 = r.floats<3>(275);
    c.b164 = r.f32(287);
    c.b54 = r.f32(291);
    c.zeros295 = r.allZero(295, 36);
    if (r.size() > 332) {
        // The extension begins at 331, where a plain packet has its checksum, so its length field
        // is at 332.
        const std::size_t size = r.u16(332);
        // The outer checksum must directly follow the extension: one of 133 bytes occupies 331 to
        // 463, leaves the checksum at 464 and makes a packet of 465 bytes.
        if (331 + size + 1 != r.size())
            throw DecodeError("Core: extension of " + std::to_string(size) + " bytes in a packet of "
                              + std::to_string(r.size()));
        c.extension = decodeCoreExtension(r.sub(331, size));
    }
    return c;
}

// ------------------------------------------------------------ type 15 fiducial pose

struct PraPacket {
    std::uint32_t timeStamp = 0;
    std::uint8_t status = 0, rowCount = 0, matchedCount = 0, selectedCount = 0;
    float fitError = 0;
    std::array<float, 9> rotation{};                  // device to world, column by column
    std::array<float, 3> translation{}, attitudeStd{}, positionStd{};
    std::array<float, 3> dops{};                      // geometric, rotation, translation
    std::array<std::uint16_t, 60> selectedIds{};
    bool zeros219 = false;
};

inline PraPacket decodePra(const ByteReader& r)
{
    checkFrame(r, 15, "fiducial pose");
    // The size is fixed because all 60 id slots are sent, whatever selectedCount says: ids fill 99
    // to 218, zeros 219 to 228, and the checksum is at 229.
    if (r.size() != 230)
        throw DecodeError("fiducial pose: size " + std::to_string(r.size()));
    PraPacket p;
    p.timeStamp = r.u32(3);
    p.status = r.u8(7);
    p.rowCount = r.u8(8);
    p.matchedCount = r.u8(9);
    p.selectedCount = r.u8(10);
    p.fitError = r.f32(11);
    p.rotation = r.floats<9>(15);
    p.translation = r.floats<3>(51);
    p.attitudeStd = r.floats<3>(63);
    p.positionStd = r.floats<3>(75);
    p.dops = r.floats<3>(87);
    for (std::size_t i = 0; i < 60; ++i)
        p.selectedIds[i] = r.u16(99 + 2 * i);
    p.zeros219 = r.allZero(219, 10);
    return p;
}

// ------------------------------------------------------------ type 14 Nft

struct NftPacket {
    std::uint32_t tick = 0;
    std::uint64_t hostTimeUs = 0;
    std::array<float, 9> attitude{};
    std::array<float, 3> position{}, velocity{};
    bool zeros75 = false;
    std::array<float, 3> rate{};
    std::array<float, 9> standardDeviations{};
    std::uint8_t status = 0;
    std::uint32_t featureCount = 0;
    std::vector<std::array<float, 3>> features;
    std::array<double, 3> geodetic{};
    std::uint8_t padding = 0;   // the byte before the checksum
};

inline NftPacket decodeNft(const ByteReader& r)
{
    checkFrame(r, 14, "Nft");
    if (r.size() < 166)
        throw DecodeError("Nft: size " + std::to_string(r.size()));
    NftPacket n;
    n.tick = r.u32(3);
    n.hostTimeUs = r.u64(7);
    n.attitude = r.floats<9>(15);
    n.position = r.floats<3>(51);
    n.velocity = r.floats<3>(63);
    n.zeros75 = r.allZero(75, 12);
    n.rate = r.floats<3>(87);
    n.standardDeviations = r.floats<9>(99);
    n.status = r.u8(135);
    n.featureCount = r.u32(136);
    // The limit of 40 is tested before the count enters the size formula or the loop. The 166
    // bytes are 140 of head, 24 of geodetic doubles, the padding byte and the checksum.
    if (n.featureCount > 40 || r.size() != 166 + 12 * std::size_t(n.featureCount))
        throw DecodeError("Nft: size " + std::to_string(r.size()) + " for " + std::to_string(n.featureCount)
                          + " features");
    for (std::size_t i = 0; i < n.featureCount; ++i)
        n.features.push_back(r.floats<3>(140 + 12 * i));
    // The features push the tail back: with two of them the packet has 190 bytes, the geodetic
    // values start at 164, the padding is at 188 and the checksum at 189.
    const std::size_t g = 140 + 12 * std::size_t(n.featureCount);
    n.geodetic = {r.f64(g), r.f64(g + 8), r.f64(g + 16)};
    n.padding = r.u8(g + 24);
    return n;
}

} // namespace kxtest
