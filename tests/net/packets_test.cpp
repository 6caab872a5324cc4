// Every UDP output packet and block, sent on loopback and read back with the
// independent decoder. Records hold index-valued data so that a field taken
// from the wrong index or written at the wrong offset shows.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "net/UdpServer.h"
#include "records/Records.h"
#include "support/PacketDecoder.h"
#include "support/UdpReceiver.h"

namespace {

using kxtest::Bytes;
using kxtest::ByteReader;

// Each test gets its own receiver and a server aimed at that receiver's address. The tests read
// back every packet before they send the next one, so a datagram is matched to its expectations by
// order alone; a send without a matching receive() would shift all later checks.
class PacketTest : public ::testing::Test {
protected:
    // Hands back the bytes of the next datagram. When none arrives it records a failure and
    // returns an empty buffer, because the fatal ASSERT macros can only be used in functions that
    // return void. The calling test therefore keeps running with the empty buffer.
    Bytes receive()
    {
        auto datagram = receiver.next();
        if (!datagram) {
            ADD_FAILURE() << "no datagram";
            return {};
        }
        return datagram->bytes;
    }

    // Must stay declared before the server. Members are built in declaration order, and the
    // server's initializer asks the receiver for its address.
    kxtest::UdpReceiver receiver;
    UdpServer server{receiver.address()};
};

// A 19-byte IMU packet of type 3 whose bytes sum to 0.
std::array<std::uint8_t, 19> rawImu()
{
    std::array<std::uint8_t, 19> raw{};
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
        // Bytes 2 to 17 become 0x42 to 0x51, so each one tells its own position, and a shifted or
        // shortened copy cannot compare equal.
        raw[i] = static_cast<std::uint8_t>(i == 0 ? 5 : i == 1 ? 3 : 0x40 + i);
        sum = static_cast<std::uint8_t>(sum + raw[i]);
    }
    // Together with 5 and 3 the bytes so far add up to 1184, which is 0xA0 in eight bits. The last
    // byte becomes 0x60, and the sum wraps to 0.
    raw.back() = static_cast<std::uint8_t>(-sum);
    return raw;
}

DiagnosticData diagnosticRecord()
{
    DiagnosticData d;
    d.tick = 0x01020304;
    d.deviceValue = 999.9f;
    // Wider than the packet field on purpose. MetaCarriesEveryField expects 0x345678 back, the low
    // 24 bits, so the leading 0x12 must not spill into a neighbouring field.
    d.exposure = 0x12345678;
    d.deviceFlags = 0x9A;
    d.frameValue = 36.5f;
    d.imuStatus = 0x5B;
    d.deviceWord = 0xDEADBEEF;
    d.state = 2;
    d.deviceType = 2;
    d.quality = 77;
    d.trackingStatus = 3;
    d.trackingMode = 5;
    return d;
}

GpsData gpsRecord()
{
    GpsData g;
    g.leadWord = 0xA0B0C0D0;
    // The coordinates are compared for exact equality after the trip. That holds only if they
    // travel as full doubles, since a float cannot represent 47.376887 to the same precision.
    g.latitude = 47.376887;
    g.longitude = 8.541694;
    g.extraSingle1 = 1.5f;
    g.extraHalf = 0xBEEF;
    g.fixType = 0x101;   // only its low byte goes out
    g.extraSingle2 = 2.5f;
    g.accuracy = 3.25f;
    g.extraWord = 0x11223344;
    g.extraDouble1 = -12.5;
    g.extraDouble2 = 1e-3;
    g.extraTriple[0] = 4.0f;
    g.extraTriple[1] = 5.0f;
    g.extraTriple[2] = 6.0f;
    g.valid = true;
    return g;
}

// Rows carry their index in every field; rows in `validRows` are marked valid.
std::unique_ptr<TargetData> targetRecord(std::uint32_t count, std::initializer_list<int> validRows)
{
    // The record is large, with 250 rows, so it lives on the heap. The count is stored as given
    // and need not agree with the number of valid rows; TargetRowSelection depends on being able
    // to make the two differ.
    auto t = std::make_unique<TargetData>();
    t->tick = 0x0BADF00D;
    t->count = count;
    t->undistorted = 1;
    t->stepTimeUs = 1234;
    // Row 3, for example, gets id 1003, box 30, 31, 32, -3 and point values 3.0 to 3.5 in steps of
    // 0.1. All rows are filled, valid or not, so a row sent by mistake is recognised by its
    // contents.
    for (int r = 0; r < targetRows; ++r) {
        t->ids[r] = static_cast<std::uint16_t>(1000 + r);
        for (int j = 0; j < 4; ++j)
            t->boxes[r][j] = static_cast<std::int16_t>(j == 3 ? -r : 10 * r + j);
        for (int p = 0; p < 3; ++p)
            for (int xy = 0; xy < 2; ++xy)
                t->points[r][p][xy] = static_cast<float>(r) + 0.1f * static_cast<float>(2 * p + xy);
    }
    for (int r : validRows)
        t->valid[r] = 1;
    return t;
}

// Checks a decoded row against the pattern that targetRecord() wrote for source row r. The
// position of the row in the packet does not matter here, only which table row it came from.
void expectRowOf(const kxtest::TargetRow& row, int r)
{
    // Adds the row number to every failure message below, as the expectations themselves do not
    // show it.
    SCOPED_TRACE(r);
    EXPECT_EQ(row.marker, 1);
    EXPECT_EQ(row.id, 1000 + r);
    // The decoder delivers box values as unsigned 16-bit numbers, so the negative fourth value is
    // compared in its wrapped form: -3 for row 3 is 65533.
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(row.box[j], static_cast<std::uint16_t>(j == 3 ? -r : 10 * r + j));
    // The six floats arrive as one flat run, where k stands for 2 * p + xy in targetRecord(). The
    // expected value is computed by the same float expression, which is why exact equality is
    // fair.
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(row.points[k], static_cast<float>(r) + 0.1f * static_cast<float>(k));
}

// Every element holds its own index, so an expected value in the Core tests is at the same time
// the index it must have been read from. Element 279 is the exception: it holds the number of
// extension entries and is overwritten after the loop.
std::unique_ptr<CoreStateBlock> coreBlock(double extensionCount)
{
    auto block = std::make_unique<CoreStateBlock>();
    for (int i = 0; i < CoreStateBlock::count; ++i)
        block->values[i] = i;
    block->values[279] = extensionCount;
    return block;
}

// Values start at 1000 to keep them apart from the small index values of coreBlock(). A field
// filled from the wrong one of the two sources then shows at once.
CoreAhrsRecord coreRecord()
{
    CoreAhrsRecord record;
    for (int i = 0; i < CoreAhrsRecord::count; ++i)
        record.values[i] = 1000.0f + static_cast<float>(i);
    return record;
}

// Compares element by element with exact equality, after narrowing the expected doubles to float
// as a float field would. A length mismatch ends only this helper, because a fatal assertion
// returns from the function it stands in, not from the test.
template <std::size_t N>
void expectFloats(const std::array<float, N>& got, std::initializer_list<double> expected)
{
    ASSERT_EQ(expected.size(), N);
    std::size_t i = 0;
    for (double e : expected) {
        EXPECT_EQ(got[i], static_cast<float>(e)) << "element " << i;
        ++i;
    }
}

// Expects consecutive values counting up from the first one. With index-valued sources this states
// that a field is an unbroken run: first 12 with three elements means 12, 13, 14.
template <std::size_t N>
void expectRange(const std::array<float, N>& got, double first)
{
    for (std::size_t i = 0; i < N; ++i)
        EXPECT_EQ(got[i], static_cast<float>(first + static_cast<double>(i))) << "element " << i;
}

} // namespace

// ------------------------------------------------------------------ Meta

TEST_F(PacketTest, BrenzaIdleMetaGoldenBytes)
{
    // The state 2 passed here comes back in the diagnostic block. The packet is compared byte for
    // byte without the decoder, so this test also catches a layout error that the encoder and the
    // decoder might share.
    ASSERT_TRUE(server.sendBrenzaMeta(2, 0.005f, 0x0102030405060708ULL));
    // Sizes add up as 46 bytes up to the end of the raw IMU packet, 30 for the diagnostic block
    // and 1 closing checksum, which makes 77. Both the block and the whole packet sum to 0 modulo
    // 256; the block's nonzero bytes are 0x0D + 0x1E + 0x02 + 0xD3 = 0x100.
    const Bytes expected = {
        0x13, 0x4D, 0x00,                                // type 19, 77 bytes
        0x00, 0x00, 0x00, 0x00, 0x00,                    // no tick
        0x0A, 0xD7, 0xA3, 0x3B,                          // 0.005f
        0x00, 0x00, 0x00,                                // no target block
        0x2E, 0x00, 0x00, 0x00,                          // diagnostics at 46, no GPS
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // host time
        0x05, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8,
        0x0D, 0x1E, 0x00,                                // diagnostic block, 30 bytes
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x02, 0x00, 0x00, 0x00, 0x00, 0xD3,              // tracker state 2, block checksum
        0x8F,
    };
    EXPECT_EQ(receive(), expected);
}

TEST_F(PacketTest, MetaBlockOffsetsAndSizes)
{
    const auto raw = rawImu();
    const DiagnosticData diagnostic = diagnosticRecord();
    const GpsData gps = gpsRecord();
    const auto targets = targetRecord(2, {3, 7});

    // An offset of 0 means that the block is absent. Present blocks follow each other without gaps
    // in the order targets, diagnostics, GPS, whichever of them are left out.
    struct Case {
        bool withTargets, withDiagnostic, withGps;
        int targetAt, diagnosticAt, gpsAt, total;
    };
    // With all three blocks the targets start at 46, diagnostics at 46 + 86 = 132 and GPS at 132 +
    // 30 = 162. Adding 73 GPS bytes and the checksum gives the total of 236.
    const Case cases[] = {
        {false, false, false, 0, 0, 0, 47},
        {false, true, false, 0, 46, 0, 77},
        {true, false, false, 46, 0, 0, 133},
        {false, false, true, 0, 0, 46, 120},
        {true, false, true, 46, 0, 132, 206},
        {true, true, true, 46, 132, 162, 236},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        ASSERT_TRUE(server.sendMeta(0.002f, 77, 88, raw.data(), raw.size(), c.withDiagnostic ? &diagnostic : nullptr,
                                    c.withTargets ? targets.get() : nullptr, c.withGps ? &gps : nullptr, 30));
        const Bytes bytes = receive();
        // Fatal, so that a missing or wrongly sized datagram is not handed to the decoder.
        ASSERT_EQ(bytes.size(), std::size_t(c.total));
        const auto meta = kxtest::decodeMeta(ByteReader(bytes));   // also checks every block's frame and sum
        EXPECT_EQ(meta.targetOffset, c.targetAt);
        EXPECT_EQ(meta.diagnosticOffset, c.diagnosticAt);
        EXPECT_EQ(meta.gpsOffset, c.gpsAt);
        EXPECT_EQ(meta.targetSize, c.withTargets ? 86u : 0u);
        EXPECT_EQ(meta.diagnosticSize, c.withDiagnostic ? 30u : 0u);
        EXPECT_EQ(meta.gpsSize, c.withGps ? 73u : 0u);
        EXPECT_EQ(meta.rawImu, Bytes(raw.begin(), raw.end()));
    }
}

TEST_F(PacketTest, MetaCarriesEveryField)
{
    const auto raw = rawImu();
    const DiagnosticData d = diagnosticRecord();
    const GpsData g = gpsRecord();
    const auto targets = targetRecord(2, {3, 7});
    // The two times and the tick use patterns with distinct bytes, so swapped bytes or swapped
    // arguments show. The last argument, 0x3C, is expected in the target block as its frame rate,
    // not in the Meta header.
    ASSERT_TRUE(server.sendMeta(0.0025f, 0xCAFEBABE, 0x1122334455667788ULL, raw.data(), raw.size(), &d,
                                targets.get(), &g, 0x3C));
    const auto meta = kxtest::decodeMeta(ByteReader(receive()));

    EXPECT_EQ(meta.tick, 0xCAFEBABEu);
    EXPECT_EQ(meta.byte7, 0);
    EXPECT_EQ(meta.imuPeriodS, 0.0025f);
    EXPECT_EQ(meta.bytes12, 0);
    EXPECT_EQ(meta.hostTimeUs, 0x1122334455667788ULL);

    ASSERT_TRUE(meta.targets);
    EXPECT_EQ(meta.targets->tick, 0x0BADF00Du);
    EXPECT_EQ(meta.targets->count8, 2);
    EXPECT_EQ(meta.targets->count16, 2);
    EXPECT_EQ(meta.targets->undistorted, 1);
    EXPECT_EQ(meta.targets->byte9, 0);
    EXPECT_EQ(meta.targets->bytes12, 0);
    EXPECT_EQ(meta.targets->frameRate, 0x3C);
    ASSERT_EQ(meta.targets->rows.size(), 2u);
    // Valid rows are packed together in table order: rows 3 and 7 become the first and second rows
    // of the block, and only their ids tell where they came from.
    expectRowOf(meta.targets->rows[0], 3);
    expectRowOf(meta.targets->rows[1], 7);

    ASSERT_TRUE(meta.diagnostic);
    EXPECT_EQ(meta.diagnostic->tick, d.tick);
    EXPECT_EQ(meta.diagnostic->value1, 999.9f);
    EXPECT_EQ(meta.diagnostic->exposure24, 0x345678u);
    EXPECT_EQ(meta.diagnostic->status, 0x9A);
    EXPECT_EQ(meta.diagnostic->value2, 36.5f);
    EXPECT_EQ(meta.diagnostic->imuStatus, 0x5B);
    EXPECT_EQ(meta.diagnostic->reserved, 0u);
    EXPECT_EQ(meta.diagnostic->trackerState, 2);
    EXPECT_EQ(meta.diagnostic->deviceType, 2);
    EXPECT_EQ(meta.diagnostic->quality, 77);
    EXPECT_EQ(meta.diagnostic->trackingStatus, 3);
    EXPECT_EQ(meta.diagnostic->trackingMode, 5);

    ASSERT_TRUE(meta.gps);
    EXPECT_EQ(meta.gps->marker, 1);
    EXPECT_EQ(meta.gps->leadWord, g.leadWord);
    EXPECT_EQ(meta.gps->latitude, g.latitude);
    EXPECT_EQ(meta.gps->longitude, g.longitude);
    EXPECT_EQ(meta.gps->extraSingle1, g.extraSingle1);
    EXPECT_EQ(meta.gps->extraHalf, g.extraHalf);
    EXPECT_EQ(meta.gps->fixType, 1);
    EXPECT_EQ(meta.gps->extraSingle2, g.extraSingle2);
    EXPECT_EQ(meta.gps->accuracy, g.accuracy);
    EXPECT_EQ(meta.gps->extraWord, g.extraWord);
    EXPECT_EQ(meta.gps->extraDouble1, g.extraDouble1);
    EXPECT_EQ(meta.gps->extraDouble2, g.extraDouble2);
    expectFloats(meta.gps->extraTriple, {4.0, 5.0, 6.0});
    EXPECT_EQ(meta.gps->valid, 1);
}

TEST_F(PacketTest, TargetRowSelection)
{
    // The emitted list is kept apart from the valid rows because the count can end the output
    // early.
    struct Case {
        std::uint32_t count;
        std::initializer_list<int> validRows;
        std::vector<int> emitted;
    };
    std::vector<int> all(targetRows);
    for (int r = 0; r < targetRows; ++r)
        all[std::size_t(r)] = r;
    const Case cases[] = {
        {3, {10, 20}, {10, 20}},   // count above the valid rows
        {1, {10, 20}, {10}},       // stops at count
        {0, {10, 20}, {}},
        {5, {}, {}},
        {2, {0, 249}, {0, 249}},   // first and last row
    };
    const auto raw = rawImu();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const auto targets = targetRecord(c.count, c.validRows);
        // A row whose valid byte is not 1 is skipped even with an id.
        targets->valid[15] = 2;
        // Row 15 lies between the valid rows 10 and 20. In the first case the count of 3 still
        // leaves room for it, so it would appear if any nonzero valid byte were accepted.
        ASSERT_TRUE(server.sendMeta(0.002f, 1, 2, raw.data(), raw.size(), nullptr, targets.get(), nullptr, 30));
        const auto meta = kxtest::decodeMeta(ByteReader(receive()));
        ASSERT_TRUE(meta.targets);
        // Both count fields repeat the record's count, not the number of rows sent. In the first
        // case they say 3 although only two rows follow, so a reader must not size the row list by
        // them.
        EXPECT_EQ(meta.targets->count8, c.count);
        EXPECT_EQ(meta.targets->count16, c.count);
        ASSERT_EQ(meta.targets->rows.size(), c.emitted.size());
        for (std::size_t i = 0; i < c.emitted.size(); ++i)
            expectRowOf(meta.targets->rows[i], c.emitted[i]);
    }

    // Every row valid and a count above the table: 250 rows, counts cut.
    auto full = targetRecord(300, {});
    // Setting all bytes to 1 marks every row, since the valid flag takes one byte per row.
    std::memset(full->valid, 1, sizeof full->valid);
    ASSERT_TRUE(server.sendMeta(0.002f, 1, 2, raw.data(), raw.size(), nullptr, full.get(), nullptr, 30));
    const auto meta = kxtest::decodeMeta(ByteReader(receive()));
    ASSERT_TRUE(meta.targets);
    EXPECT_EQ(meta.targets->rows.size(), 250u);
    // The 8-bit field keeps 300 - 256 = 44 while the 16-bit field still holds 300. The rows
    // themselves end with the table at 250.
    EXPECT_EQ(meta.targets->count8, 300 & 0xFF);
    EXPECT_EQ(meta.targets->count16, 300);
    expectRowOf(meta.targets->rows[249], 249);
}

TEST_F(PacketTest, MetaCutsAnOverlongRawLength)
{
    std::array<std::uint8_t, 200> raw{};
    raw.fill(0x11);
    // The given length of 200 is not an error: the send succeeds and the raw bytes are cut. The
    // decoder must still accept the packet, so offsets and checksum have to follow the cut length.
    ASSERT_TRUE(server.sendMeta(0.002f, 1, 2, raw.data(), raw.size(), nullptr, nullptr, nullptr, 30));
    const auto meta = kxtest::decodeMeta(ByteReader(receive()));
    EXPECT_EQ(meta.rawImu.size(), 64u);  // the longest raw IMU packet a Meta packet carries
}

// ------------------------------------------------------------------ Core

TEST_F(PacketTest, CoreCarriesEveryField)
{
    const CoreAhrsRecord record = coreRecord();
    const auto block = coreBlock(2);
    // The extension is switched by the flag alone. The block asks for two entries here, and the
    // packet must still have its plain size of 332 bytes with no extension.
    ASSERT_TRUE(server.sendCore(0x89ABCDEF, 0x0102030405060708ULL, record, *block, false, 0));
    const Bytes bytes = receive();
    ASSERT_EQ(bytes.size(), 332u);
    const auto core = kxtest::decodeCore(ByteReader(bytes));

    EXPECT_EQ(core.b13, 13u);
    EXPECT_EQ(core.hostTimeUs, 0x0102030405060708ULL);
    EXPECT_EQ(core.bytes15, 0u);
    EXPECT_EQ(core.stepTimeUs, 0x89ABCDEFu);
    // Names with an r are taken from the record, so they start at 1000 plus the index; names with
    // a b are taken from the state block and equal the index.
    expectRange(core.r0to2, 1000);
    expectRange(core.r12to14, 1012);
    expectRange(core.r15to17, 1015);
    expectRange(core.r99to107, 1099);
    EXPECT_EQ(core.trackingState, 171);
    // ((0 * 2) | 43) * 2 | 42: B[0], B[299] and B[298] cut to 8 bits.
    EXPECT_EQ(core.flags, 126);
    // Elements 4 to 12 are sent transposed: the packet takes every third element, 4, 7, 10, then
    // 5, 8, 11, then 6, 9, 12. The second matrix does the same from element 17.
    expectFloats(core.matrixA, {4, 7, 10, 5, 8, 11, 6, 9, 12});
    expectRange(core.b32to43, 32);
    expectRange(core.b155to157, 155);
    expectFloats(core.matrixB, {17, 20, 23, 18, 21, 24, 19, 22, 25});
    expectRange(core.b45to50, 45);
    EXPECT_TRUE(core.zeros255);
    expectRange(core.b161to163, 161);
    expectRange(core.b51to53, 51);
    EXPECT_EQ(core.b164, 164.0f);
    EXPECT_EQ(core.b54, 54.0f);
    EXPECT_TRUE(core.zeros295);
    EXPECT_FALSE(core.extension);
}

TEST_F(PacketTest, CoreFlagsCombineThreeBits)
{
    const CoreAhrsRecord record = coreRecord();
    auto block = coreBlock(0);
    // With real flag values the three bits stay apart: (1 * 2 | 1) * 2 | 0 = 6. Element 0 is the
    // highest bit, 299 the middle one and 298 the lowest.
    block->values[0] = 1.0;
    block->values[299] = 1.0;
    block->values[298] = 0.0;
    ASSERT_TRUE(server.sendCore(1, 2, record, *block, false, 0));
    EXPECT_EQ(kxtest::decodeCore(ByteReader(receive())).flags, 0b110);
}

TEST_F(PacketTest, CoreExtensionCarriesEveryField)
{
    const CoreAhrsRecord record = coreRecord();
    const auto block = coreBlock(2);
    ASSERT_TRUE(server.sendCore(5, 6, record, *block, true, 0x55667788));
    const Bytes bytes = receive();
    // The extension adds 89 fixed bytes and 22 for each entry: 332 + 89 + 2 * 22 = 465.
    ASSERT_EQ(bytes.size(), 465u);
    const auto core = kxtest::decodeCore(ByteReader(bytes));
    ASSERT_TRUE(core.extension);
    const auto& e = *core.extension;
    EXPECT_EQ(e.targetsTick, 0x55667788u);
    EXPECT_EQ(e.count, 2);
    EXPECT_EQ(e.bytes8, 0);
    ASSERT_EQ(e.entries.size(), 2u);
    // Entry i: id B[254 + i], then u, v, du, dv from the groups of 20.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const double d = static_cast<double>(i);
        EXPECT_EQ(e.entries[i].id, 254 + i);
        // The source stores each quantity for all 20 entries before the next one, so entry 1
        // collects elements 175, 195, 215 and 235. An encoder that walked the block entry by entry
        // would send 174 to 177 for entry 0.
        expectFloats(e.entries[i].values, {174 + d, 194 + d, 214 + d, 234 + d});
        EXPECT_EQ(e.entries[i].zero, 0.0f);
    }
    // Elements above 255 are cut to their low byte: 277, 278 and 274 arrive as 21, 22 and 18. The
    // 2 is the count given to coreBlock().
    EXPECT_EQ(e.bytesA, (std::array<std::uint8_t, 4>{277 & 0xFF, 278 & 0xFF, 2, 274 & 0xFF}));
    EXPECT_EQ(e.b281, 281.0f);
    EXPECT_EQ(e.bytesB, (std::array<std::uint8_t, 2>{282 & 0xFF, 276 & 0xFF}));
    EXPECT_EQ(e.b275, 275.0f);
    expectFloats(e.matrix, {4, 7, 10, 5, 8, 11, 6, 9, 12});
    expectRange(e.b292to294, 292);
    expectFloats(e.b280b295to297, {280, 295, 296, 297});
}

TEST_F(PacketTest, CoreExtensionCountIsCutToTheEntriesHeld)
{
    const CoreAhrsRecord record = coreRecord();
    struct Case {
        double count;
        int sent;
    };
    // There is room for 20 entries, and larger counts are cut to that. A negative count also sends
    // 20, not none, and a count of 0 still sends the extension, with its fixed part alone.
    for (const Case c : {Case{0, 0}, Case{20, 20}, Case{21, 20}, Case{255, 20}, Case{279, 20}, Case{-1, 20}}) {
        SCOPED_TRACE(c.count);
        const auto block = coreBlock(c.count);
        ASSERT_TRUE(server.sendCore(5, 6, record, *block, true, 1));
        const Bytes bytes = receive();
        // No entries give 421 bytes, 20 entries give 861.
        ASSERT_EQ(bytes.size(), 332u + 89u + 22u * std::size_t(c.sent));
        const auto core = kxtest::decodeCore(ByteReader(bytes));
        ASSERT_TRUE(core.extension);
        EXPECT_EQ(core.extension->count, c.sent);
        // With no entries there is no last element, and calling back() on an empty list is
        // undefined.
        if (c.sent == 20) {
            EXPECT_EQ(core.extension->entries.back().id, 254 + 19);
        }
    }
}

// ------------------------------------------------------------------ fiducial pose

TEST_F(PacketTest, PraCarriesEveryField)
{
    // Value i of the record holds i + 0.25, the packet's own numbering.
    PraData pra;
    // A quarter is exact in binary, so float fields compare equal without tolerance. The fraction
    // also separates fields sent as floats, such as 25.25, from those sent as whole numbers, such
    // as 19.
    double next = 0.25;
    const auto fill = [&next](double* values, int count) {
        for (int i = 0; i < count; ++i)
            values[i] = next++;
    };
    // Has to run although the status is overwritten below: it uses up 0.25, so that the rotation
    // starts at 1.25. The order of these calls fixes every expected number, with the selected ids
    // beginning at 26.25.
    fill(&pra.status, 1);
    fill(pra.rotation, 9);
    fill(pra.position, 3);
    fill(pra.attitudeStd, 3);
    fill(pra.positionStd, 3);
    for (double* v : {&pra.rowCount, &pra.matchedCount, &pra.selectedCount, &pra.gdop, &pra.rotationDop,
                      &pra.translationDop, &pra.fitError})
        fill(v, 1);
    fill(pra.selectedIds, 60);
    pra.status = 1.0;
    pra.imageTick = 0x0A0B0C0D;
    // All bits set, so that the check of the zero bytes at the end of the packet means something.
    pra.reserved = 0xFFFFFFFF;
    ASSERT_TRUE(server.sendPra(pra));
    const Bytes bytes = receive();
    ASSERT_EQ(bytes.size(), 230u);
    const auto p = kxtest::decodePra(ByteReader(bytes));
    EXPECT_EQ(p.timeStamp, 0x0A0B0C0Du);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.rowCount, 19);
    EXPECT_EQ(p.matchedCount, 20);
    EXPECT_EQ(p.selectedCount, 21);
    EXPECT_EQ(p.fitError, 25.25f);
    expectRange(p.rotation, 1.25);
    expectRange(p.translation, 10.25);
    expectRange(p.attitudeStd, 13.25);
    expectRange(p.positionStd, 16.25);
    expectRange(p.dops, 22.25);
    for (std::size_t i = 0; i < 60; ++i)
        EXPECT_EQ(p.selectedIds[i], 26 + i) << i;
    EXPECT_TRUE(p.zeros219);

    // Status 0: the record's pose fields still hold an earlier pose; the
    // packet carries none, and the step's other figures as they are.
    pra.status = 0.0;
    // Only the status differs from the first packet, so any difference in the decoded fields is
    // due to it.
    ASSERT_TRUE(server.sendPra(pra));
    const auto none = kxtest::decodePra(ByteReader(receive()));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.matchedCount, 20);
    EXPECT_EQ(none.fitError, 25.25f);
    expectRange(none.dops, 22.25);
    for (const float v : none.rotation)
        EXPECT_EQ(v, 0.0f);
    for (const auto* triple : {&none.translation, &none.attitudeStd, &none.positionStd})
        for (const float v : *triple)
            EXPECT_EQ(v, 0.0f);
}

// ------------------------------------------------------------------ Nft

TEST_F(PacketTest, NftCarriesEveryField)
{
    VinsState s;
    s.counter = 0x31323334;
    s.hostTime = 0x4142434445464748ULL;
    for (int i = 0; i < 9; ++i)
        s.attitude[i] = 1.0f + float(i);
    for (int i = 0; i < 3; ++i) {
        s.position[i] = 10.0f + float(i);
        s.velocity[i] = 20.0f + float(i);
        s.rate[i] = 30.0f + float(i);
        // The three groups of deviations continue one another, 40 to 42, 43 to 45 and 46 to 48, so
        // a single range check also proves their order in the packet.
        s.attitudeStd[i] = 40.0f + float(i);
        s.positionStd[i] = 43.0f + float(i);
        s.velocityStd[i] = 46.0f + float(i);
    }
    for (int f = 0; f < 40; ++f)
        for (int j = 0; j < 3; ++j)
            s.features[f][j] = 100.0f + float(3 * f + j);
    s.status = 2;
    s.geodetic[0] = 47.376887;
    s.geodetic[1] = 8.541694;
    s.geodetic[2] = 408.25;

    // Covers no features, a few, exactly the table size and far more than the table holds.
    for (std::uint32_t n : {0u, 3u, 40u, 1000u}) {
        SCOPED_TRACE(n);
        s.featureCount = n;
        const std::uint32_t sent = std::min(n, 40u);
        ASSERT_TRUE(server.sendNft(s));
        const Bytes bytes = receive();
        // Each feature takes 12 bytes for three floats: 3 features give 202 bytes, 40 give 646,
        // and 1000 give 646 as well.
        ASSERT_EQ(bytes.size(), 166u + 12u * sent);
        const auto p = kxtest::decodeNft(ByteReader(bytes));
        EXPECT_EQ(p.tick, 0x31323334u);
        EXPECT_EQ(p.hostTimeUs, 0x4142434445464748ULL);
        expectRange(p.attitude, 1);
        expectRange(p.position, 10);
        expectRange(p.velocity, 20);
        EXPECT_TRUE(p.zeros75);
        expectRange(p.rate, 30);
        expectRange(p.standardDeviations, 40);
        EXPECT_EQ(p.status, 2);
        // Unlike the target counts in a Meta packet, this count is cut together with the data and
        // always matches the features that follow.
        EXPECT_EQ(p.featureCount, sent);
        for (std::uint32_t f = 0; f < sent; ++f)
            expectRange(p.features[f], 100.0 + 3.0 * f);
        EXPECT_EQ(p.geodetic, (std::array<double, 3>{47.376887, 8.541694, 408.25}));
        EXPECT_EQ(p.padding, 0);
    }
}
