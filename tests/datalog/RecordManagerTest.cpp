/*
 * Pins the byte layout of the three log files and how reading ends on short or damaged input.
 * Record builders feed the writer, while byte builders lay out headers and records by hand, so
 * that a length or count can disagree with what follows. Written bytes are checked at fixed
 * offsets through the logtest helpers as well as through the reader, because an error shared by
 * writer and reader would cancel out in a round trip. Writers live in inner scopes that end before
 * their files are read back.
 */
#include "datalog/RecordManager.h"

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

#include "datalog/LogLayout.h"
#include "datalog/LogRecordConversion.h"
#include "datalog/ScratchDir.h"

using namespace DataLogger;
using logtest::at;
using logtest::Bytes;
using logtest::put;

namespace {

// The payload is a ramp starting at the tick's low byte, so records with different ticks differ in
// content too. The kind is left to the struct's default, which the tests check as 1.
IMURecord imuRecord(std::uint32_t tick, std::size_t n)
{
    IMURecord r;
    r.hostTimeUs = 1'000'000'000'000ULL + tick;
    r.tick = tick;
    r.payload.resize(n);
    std::iota(r.payload.begin(), r.payload.end(), static_cast<std::uint8_t>(tick));
    // 21 fixed bytes: kind 1, length 4, host time 8, tick 4, payload count 4.
    r.length = static_cast<std::uint32_t>(21 + n);
    return r;
}

ImageRecord imageRecord(std::uint32_t tick, std::size_t n)
{
    ImageRecord r;
    // Above 2^32 (4,294,967,296), so a host time cut to 32 bits would show.
    r.hostTimeUs = 5'000'000'123ULL + tick;
    r.tick = tick;
    r.exposureUs = 8000 + tick;
    r.formatCode = 10;
    r.pixels.resize(n);
    // The pattern wraps at 256: pixel 1000 at tick 9 is 7009 mod 256 = 97.
    for (std::size_t i = 0; i < n; ++i)
        r.pixels[i] = static_cast<std::uint8_t>(i * 7 + tick);
    // 26 fixed bytes: the kind, length, host time and tick (17), then exposure 4, format code 1
    // and pixel count 4.
    r.length = static_cast<std::uint32_t>(26 + n);
    return r;
}

// The three extras have different values, so a swap in their order shows. The index shifts time
// and position, which tells one fix from the next.
GPSRecord gpsRecord(int i)
{
    GPSRecord r;
    r.hostTimeUs = 77'000'000ULL + static_cast<std::uint64_t>(i);
    r.latitude = 47.3769 + i;
    r.longitude = 8.5417 - i;
    r.extraTripleSecond = 2.5f;
    r.extraTripleFirst = 1.5f;
    r.extraTripleThird = 3.5f;
    r.extraHalf = 0xBEEF;
    r.fixType = 1;
    r.valid = 1;
    r.accuracy = 4.25f;
    return r;
}

} // namespace

// Compares whole files with bytes spelled out by hand, so a change in field width, order or
// padding fails here even if the reader was changed to match.
TEST(LogFormat, HeaderGoldenBytes)
{
    logtest::ScratchDir dir;
    {
        RecordManager writer(dir.str(), "KV0042", "123456AB", 0.001f);
    }
    // Version 1, then 0.001f as the bits 0x3A83126F with the low byte first. The text lengths 7
    // and 9 count the zero byte after 6 and 8 characters, giving 2 + 4 + 4 + 7 + 4 + 9 = 30 bytes.
    const Bytes golden = {0x01, 0x00, 0x6F, 0x12, 0x83, 0x3A, 0x07, 0x00, 0x00, 0x00,
                          'K', 'V', '0', '0', '4', '2', 0x00, 0x09, 0x00, 0x00, 0x00,
                          '1', '2', '3', '4', '5', '6', 'A', 'B', 0x00};
    EXPECT_EQ(logtest::readFile(dir.path / "imu.bin"), golden);
    EXPECT_TRUE(logtest::readFile(dir.path / "img.bin").empty());
    EXPECT_TRUE(logtest::readFile(dir.path / "gps.bin").empty());

    // Empty serial texts: 16 bytes.
    logtest::ScratchDir empty;
    {
        RecordManager writer(empty.str(), "", "", 0.005f);
    }
    Bytes expected = {0x01, 0x00};
    put(expected, 0.005f);
    // An empty text still has its zero byte, so both lengths are 1 and not 0.
    expected.insert(expected.end(), {0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(logtest::readFile(empty.path / "imu.bin"), expected);

    // Read back, each text keeps its zero byte.
    RecordManager reader(dir.str());
    EXPECT_EQ(reader.headerPeriod, 0.001f);
    // The count of 7 takes in the literal's own zero; without it the string would have six
    // characters and compare unequal.
    EXPECT_EQ(reader.headerCameraSerial, std::string("KV0042", 7));
    EXPECT_EQ(reader.headerImuSerial, std::string("123456AB", 9));
    EXPECT_EQ(reader.imuFileSize, 30u);
    IMURecord none;
    EXPECT_FALSE(reader.nextImuRecord(none));
}

// Writes single records into string streams, without a file or header, so every offset below
// counts from the start of the record.
TEST(LogFormat, RecordSizesAndFieldOffsets)
{
    std::ostringstream imu, img, gps;
    // The tick has four different bytes, so a wrong byte order cannot go unnoticed.
    RecordManager::writeImuRecord(imu, imuRecord(0x01020304, 19));
    RecordManager::writeImageRecord(img, imageRecord(9, 640 * 480));
    RecordManager::writeGpsRecord(gps, gpsRecord(0));

    const std::string imuText = imu.str(), imgText = img.str(), gpsText = gps.str();
    // Copied into unsigned bytes because char may be signed, and values from 0x80 up would then
    // compare as negative numbers.
    const Bytes i(imuText.begin(), imuText.end());
    ASSERT_EQ(i.size(), 40u);
    EXPECT_EQ(i[0], 1);
    EXPECT_EQ(at<std::uint32_t>(i, 1), 40u);
    EXPECT_EQ(at<std::uint64_t>(i, 5), 1'000'000'000'000ULL + 0x01020304);
    EXPECT_EQ(at<std::uint32_t>(i, 13), 0x01020304u);
    EXPECT_EQ(at<std::uint32_t>(i, 17), 19u);
    EXPECT_EQ(i[21], 0x04);
    // Last of the 19 payload bytes: the ramp starts at 4, the tick's low byte, and ends at 22.
    EXPECT_EQ(i[39], 0x04 + 18);

    const Bytes m(imgText.begin(), imgText.end());
    ASSERT_EQ(m.size(), 307226u);
    EXPECT_EQ(m[0], 0);
    EXPECT_EQ(at<std::uint32_t>(m, 1), 307226u);
    EXPECT_EQ(at<std::uint64_t>(m, 5), 5'000'000'132ULL);
    EXPECT_EQ(at<std::uint32_t>(m, 13), 9u);
    EXPECT_EQ(at<std::uint32_t>(m, 17), 8009u);
    EXPECT_EQ(m[21], 10);
    EXPECT_EQ(at<std::uint32_t>(m, 22), 307200u);
    EXPECT_EQ(m[26 + 1000], static_cast<std::uint8_t>(1000 * 7 + 9));

    const Bytes g(gpsText.begin(), gpsText.end());
    ASSERT_EQ(g.size(), 55u);
    EXPECT_EQ(g[0], 2);
    EXPECT_EQ(at<std::uint32_t>(g, 1), 55u);
    EXPECT_EQ(at<std::uint64_t>(g, 5), 77'000'000ULL);
    // gpsRecord does not set this word, and it must be written as 0.
    EXPECT_EQ(at<std::uint32_t>(g, 13), 0u);
    EXPECT_EQ(at<double>(g, 17), 47.3769);
    EXPECT_EQ(at<double>(g, 25), 8.5417);
    EXPECT_EQ(at<float>(g, 33), 2.5f); // second of the triple first
    EXPECT_EQ(at<float>(g, 37), 1.5f);
    EXPECT_EQ(at<float>(g, 41), 3.5f);
    // The half-word value takes four bytes in the file, which is why the next field starts at 49
    // and the record comes to 55 bytes.
    EXPECT_EQ(at<std::uint32_t>(g, 45), 0xBEEFu);
    EXPECT_EQ(g[49], 1);
    EXPECT_EQ(g[50], 1);
    EXPECT_EQ(at<float>(g, 51), 4.25f);
}

// Writes five records of each kind, then checks them twice: from the raw bytes by offset, and
// through the reader field by field.
TEST(LogFormat, WriteThenReadRoundTrip)
{
    logtest::ScratchDir dir;
    std::vector<IMURecord> imus;
    std::vector<ImageRecord> images;
    std::vector<GPSRecord> fixes;
    for (std::uint32_t k = 0; k < 5; ++k) {
        imus.push_back(imuRecord(k, k == 0 ? 0 : 10 + k * 10)); // includes an empty and a 64-byte payload
        // Sizes run from 0 to 400, so the first image record is just its 26 fixed bytes.
        images.push_back(imageRecord(k, 100 * k));
        fixes.push_back(gpsRecord(static_cast<int>(k)));
    }
    {
        RecordManager writer(dir.str(), "KV0042", "123456AB", 0.0025f);
        // Appends alternate between the kinds, so a record that went into the wrong file would
        // show in the counts and contents.
        for (std::size_t k = 0; k < imus.size(); ++k) {
            writer.appendImuRecord(imus[k]);
            writer.appendImageRecord(images[k]);
            writer.appendGpsRecord(fixes[k]);
        }
    }

    // The independent reader sees the tables' layout.
    const Bytes imuBytes = logtest::readFile(dir.path / "imu.bin");
    const logtest::Header header = logtest::parseHeader(imuBytes);
    EXPECT_EQ(header.version, 1);
    EXPECT_EQ(header.period, 0.0025f);
    EXPECT_EQ(header.camera, "KV0042");
    EXPECT_EQ(header.imu, "123456AB");
    // Only the IMU file has a header to skip; the other two are split from byte 0. splitRecords
    // throws unless the lengths lead exactly to the end of the file, so stray bytes between or
    // after records fail the test as well.
    const auto imuFile = logtest::splitRecords(imuBytes, header.size);
    const auto imgFile = logtest::splitRecords(logtest::readFile(dir.path / "img.bin"));
    const auto gpsFile = logtest::splitRecords(logtest::readFile(dir.path / "gps.bin"));
    ASSERT_EQ(imuFile.size(), 5u);
    ASSERT_EQ(imgFile.size(), 5u);
    ASSERT_EQ(gpsFile.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(at<std::uint32_t>(imuFile[k], 13), imus[k].tick);
        EXPECT_EQ(Bytes(imuFile[k].begin() + 21, imuFile[k].end()), imus[k].payload);
        EXPECT_EQ(at<std::uint32_t>(imgFile[k], 22), images[k].pixels.size());
        EXPECT_EQ(Bytes(imgFile[k].begin() + 26, imgFile[k].end()), images[k].pixels);
        EXPECT_EQ(at<double>(gpsFile[k], 17), fixes[k].latitude);
    }

    // And the reader gives back every field.
    RecordManager reader(dir.str());
    EXPECT_EQ(reader.imuFileSize, imuBytes.size());
    // The read position counts the header: 30 bytes here, then 51 after the first record, whose
    // payload is empty and whose length is 21.
    std::uint64_t position = header.size;
    for (std::size_t k = 0; k < 5; ++k) {
        // Declared anew on each pass, so a field the reader failed to fill cannot pass with the
        // value of the record before.
        IMURecord r;
        ASSERT_TRUE(reader.nextImuRecord(r));
        EXPECT_EQ(r.kind, 1);
        EXPECT_EQ(r.length, imus[k].length);
        EXPECT_EQ(r.hostTimeUs, imus[k].hostTimeUs);
        EXPECT_EQ(r.tick, imus[k].tick);
        EXPECT_EQ(r.payload, imus[k].payload);
        position += r.length;
        EXPECT_EQ(reader.imuReadPosition, position);

        ImageRecord m;
        ASSERT_TRUE(reader.nextImageRecord(m));
        EXPECT_EQ(m.kind, 0);
        EXPECT_EQ(m.length, images[k].length);
        EXPECT_EQ(m.hostTimeUs, images[k].hostTimeUs);
        EXPECT_EQ(m.tick, images[k].tick);
        EXPECT_EQ(m.exposureUs, images[k].exposureUs);
        EXPECT_EQ(m.formatCode, images[k].formatCode);
        EXPECT_EQ(m.pixels, images[k].pixels);

        GPSRecord g;
        ASSERT_TRUE(reader.nextGpsRecord(g));
        EXPECT_EQ(g.kind, 2);
        EXPECT_EQ(g.length, 55u);
        EXPECT_EQ(g.hostTimeUs, fixes[k].hostTimeUs);
        EXPECT_EQ(g.latitude, fixes[k].latitude);
        EXPECT_EQ(g.longitude, fixes[k].longitude);
        EXPECT_EQ(g.extraTripleSecond, 2.5f);
        EXPECT_EQ(g.extraTripleFirst, 1.5f);
        EXPECT_EQ(g.extraTripleThird, 3.5f);
        EXPECT_EQ(g.extraHalf, 0xBEEFu);
        EXPECT_EQ(g.fixType, 1);
        EXPECT_EQ(g.valid, 1);
        EXPECT_EQ(g.accuracy, 4.25f);
    }
    IMURecord r;
    ImageRecord m;
    GPSRecord g;
    // All five records are read, yet the end is not known until a call for the next one fails.
    EXPECT_EQ(reader.readEnd(LogFile::imu), ReadEnd::notReached);
    EXPECT_FALSE(reader.nextImuRecord(r));
    EXPECT_FALSE(reader.nextImageRecord(m));
    EXPECT_FALSE(reader.nextGpsRecord(g));
    for (const LogFile file : {LogFile::imu, LogFile::image, LogFile::gps}) {
        EXPECT_EQ(reader.readEnd(file), ReadEnd::clean) << RecordManager::fileName(file);
        // The failed call that found the end must not raise the count.
        EXPECT_EQ(reader.wholeRecordsRead(file), 5u) << RecordManager::fileName(file);
    }
}

// Versions up to 1 are read, including 0; higher ones make the constructor throw. 300 needs both
// version bytes, so the message also shows that the high byte was read.
TEST(LogFormat, VersionCheckAndMissingFiles)
{
    // The loop variable's type matters: put takes its width from it, so an int here would write
    // four bytes and shift the rest of the header.
    for (std::uint16_t version : {0, 1, 2, 300}) {
        SCOPED_TRACE(version);
        logtest::ScratchDir dir;
        Bytes header;
        put(header, version);
        put(header, 0.001f);
        header.insert(header.end(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0});
        logtest::writeFile(dir.path / "imu.bin", header);
        if (version > 1) {
            try {
                RecordManager reader(dir.str());
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Incompatible log version - " + std::to_string(version));
            }
        } else {
            RecordManager reader(dir.str());
            EXPECT_EQ(reader.headerPeriod, 0.001f);
        }
    }

    // A folder without files: no header values, no records, no error.
    logtest::ScratchDir dir;
    RecordManager reader(dir.str());
    EXPECT_EQ(reader.imuFileSize, 0u);
    EXPECT_EQ(reader.headerPeriod, 0.0f);
    EXPECT_TRUE(reader.headerCameraSerial.empty());
    IMURecord r;
    ImageRecord m;
    GPSRecord g;
    EXPECT_FALSE(reader.nextImuRecord(r));
    EXPECT_FALSE(reader.nextImageRecord(m));
    EXPECT_FALSE(reader.nextGpsRecord(g));
    for (const LogFile file : {LogFile::imu, LogFile::image, LogFile::gps})
        EXPECT_EQ(reader.readEnd(file), ReadEnd::clean);
}

namespace {

// 19 bytes: the texts "AB" and "7" are stored with lengths 3 and 2, which puts the second length
// at offset 13.
Bytes validHeader()
{
    Bytes b;
    put<std::uint16_t>(b, 1);
    put(b, 0.001f);
    put<std::uint32_t>(b, 3);
    b.insert(b.end(), {'A', 'B', 0});
    put<std::uint32_t>(b, 2);
    b.insert(b.end(), {'7', 0});
    return b;
}

// Length, count and the number of payload bytes really added are separate arguments, so a record
// can claim more than it holds. It is consistent when length = 21 + count and actualBytes = count.
Bytes imuBytes(std::uint8_t kind, std::uint32_t length, std::uint32_t count, std::size_t actualBytes)
{
    Bytes b;
    put(b, kind);
    put(b, length);
    put<std::uint64_t>(b, 123);
    put<std::uint32_t>(b, 7);
    put(b, count);
    b.resize(b.size() + actualBytes, 0xAA);
    return b;
}

// The image counterpart of imuBytes: consistent when length = 26 + count and actualBytes = count.
Bytes imageBytes(std::uint32_t length, std::uint32_t count, std::size_t actualBytes)
{
    Bytes b;
    put<std::uint8_t>(b, 0);
    put(b, length);
    put<std::uint64_t>(b, 123);
    put<std::uint32_t>(b, 7);
    put<std::uint32_t>(b, 900);
    put<std::uint8_t>(b, 10);
    put(b, count);
    b.resize(b.size() + actualBytes, 0x55);
    return b;
}

// Takes the first part by value, so the good records can be reused in each case unchanged.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(LogFormat, DamagedRecordsEndTheirFileSafely)
{
    // Each file holds one good record followed by a damaged one: the good one
    // reads, then the file ends, and stays ended. A record the file cannot
    // hold whole is told from one that no file could hold.
    const Bytes goodImu = imuBytes(1, 25, 4, 4);
    const Bytes goodImage = imageBytes(30, 4, 4);
    struct Case {
        const char* name;
        Bytes imu;   // after the header
        Bytes image;
        Bytes gps;
        ReadEnd end; // of all three
    };
    Bytes goodGps;
    {
        std::ostringstream out;
        RecordManager::writeGpsRecord(out, gpsRecord(1));
        const std::string s = out.str();
        goodGps.assign(s.begin(), s.end());
    }
    // A GPS record has no count and a fixed length, so it is damaged through its length (low byte
    // 55 turned into 56) or its kind byte.
    Bytes gpsWrongLength = goodGps;
    gpsWrongLength[1] = 56;
    Bytes gpsWrongKind = goodGps;
    gpsWrongKind[0] = 1;

    // The end depends on what the bytes at hand already prove. "truncated" claims a consistent 21
    // + 9 = 30 but holds 3 payload bytes, so it is cut. "huge counts" also add up, to 0xFFFFFFFF,
    // but lie beyond the limit. In "over the kind's limit" all 65 IMU payload bytes are present,
    // one more than allowed, while the image has 16 of its pixel bytes and still counts as
    // damaged, not cut. In "wrong kind, cut" the first byte settles it although the fixed part is
    // incomplete.
    const Case cases[] = {
        {"truncated", cat(goodImu, imuBytes(1, 30, 9, 3)), cat(goodImage, imageBytes(126, 100, 50)),
         cat(goodGps, Bytes(goodGps.begin(), goodGps.begin() + 30)), ReadEnd::cutRecord},
        {"fixed part cut", cat(goodImu, Bytes{1, 40, 0}), cat(goodImage, Bytes(20, 0)), cat(goodGps, Bytes{2}),
         ReadEnd::cutRecord},
        {"huge counts", cat(goodImu, imuBytes(1, 0xFFFFFFFFu, 0xFFFFFFFFu - 21, 8)),
         cat(goodImage, imageBytes(0xFFFFFFFFu, 0xFFFFFFFFu - 26, 8)), cat(goodGps, gpsWrongLength),
         ReadEnd::damagedRecord},
        {"over the kind's limit", cat(goodImu, imuBytes(1, 21 + 65, 65, 65)),
         cat(goodImage, imageBytes(26 + maxImagePixelBytes + 1, maxImagePixelBytes + 1, 16)),
         cat(goodGps, gpsWrongKind), ReadEnd::damagedRecord},
        {"length disagrees with count", cat(goodImu, imuBytes(1, 40, 4, 4)), cat(goodImage, imageBytes(31, 4, 4)),
         cat(goodGps, gpsWrongLength), ReadEnd::damagedRecord},
        {"wrong kind", cat(goodImu, imuBytes(0, 25, 4, 4)), cat(goodImage, cat(imuBytes(1, 25, 4, 4), Bytes(8, 0))),
         cat(goodGps, gpsWrongKind), ReadEnd::damagedRecord},
        {"wrong kind, cut", cat(goodImu, Bytes{0, 40, 0}), cat(goodImage, Bytes{1, 30}), cat(goodGps, Bytes{1}),
         ReadEnd::damagedRecord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::ScratchDir dir;
        logtest::writeFile(dir.path / "imu.bin", cat(validHeader(), c.imu));
        logtest::writeFile(dir.path / "img.bin", c.image);
        logtest::writeFile(dir.path / "gps.bin", c.gps);
        RecordManager reader(dir.str());

        IMURecord r;
        ASSERT_TRUE(reader.nextImuRecord(r));
        EXPECT_EQ(r.payload, Bytes(4, 0xAA));
        const std::uint32_t position = reader.imuReadPosition;
        EXPECT_FALSE(reader.nextImuRecord(r));
        // Called again to show that the end holds: the reader must not resume somewhere inside the
        // damaged record.
        EXPECT_FALSE(reader.nextImuRecord(r));
        EXPECT_EQ(r.payload, Bytes(4, 0xAA)); // left as it was
        // A refused record does not move the position, which stays right after the good one.
        EXPECT_EQ(reader.imuReadPosition, position);

        ImageRecord m;
        ASSERT_TRUE(reader.nextImageRecord(m));
        EXPECT_EQ(m.pixels, Bytes(4, 0x55));
        EXPECT_FALSE(reader.nextImageRecord(m));
        EXPECT_FALSE(reader.nextImageRecord(m));

        GPSRecord g;
        ASSERT_TRUE(reader.nextGpsRecord(g));
        EXPECT_FALSE(reader.nextGpsRecord(g));
        // The latitude of gpsRecord(1), 47.3769 + 1, must survive the failed read.
        EXPECT_EQ(g.latitude, 48.3769);

        for (const LogFile file : {LogFile::imu, LogFile::image, LogFile::gps}) {
            EXPECT_EQ(reader.readEnd(file), c.end) << RecordManager::fileName(file);
            EXPECT_EQ(reader.wholeRecordsRead(file), 1u) << RecordManager::fileName(file);
        }
    }
}

// A header that cannot be read whole does not make the constructor throw, unlike a newer version.
// The file then yields no records, since their start is unknown, and ends as badHeader.
TEST(LogFormat, DamagedHeaderGivesNoRecords)
{
    const Bytes record = imuBytes(1, 25, 4, 4);
    struct Case {
        const char* name;
        Bytes file;
        const char* camera; // header text expected after reading
    };
    Bytes hugeL1;
    put<std::uint16_t>(hugeL1, 1);
    put(hugeL1, 0.001f);
    put<std::uint32_t>(hugeL1, 0xFFFFFFF0u);
    // A whole record follows the bad length, so a reader that carried on regardless would have
    // something to find.
    hugeL1 = cat(hugeL1, record);
    Bytes hugeL2 = validHeader();
    // The second length starts at offset 13, so its value 2 becomes 0xFFFF = 65535, more than the
    // file holds. The first text comes before it and is kept.
    hugeL2[13] = 0xFF; // L2's high bytes
    hugeL2[14] = 0xFF;
    hugeL2 = cat(hugeL2, record);
    Bytes overLimit;
    put<std::uint16_t>(overLimit, 1);
    put(overLimit, 0.001f);
    put<std::uint32_t>(overLimit, maxHeaderTextBytes + 1);
    // The text is present in full, with 8 bytes to spare for what follows, so it is the limit that
    // refuses it and not the end of the file.
    overLimit.resize(overLimit.size() + maxHeaderTextBytes + 1 + 8, 'x');
    Bytes cut = validHeader();
    // Leaves the version and three of the period's four bytes.
    cut.resize(5);

    const Case cases[] = {
        {"huge first length", hugeL1, ""},
        {"huge second length", hugeL2, "AB"},
        {"first length over the limit", overLimit, ""},
        {"cut inside the period", cut, ""},
        {"one byte", Bytes{1}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::ScratchDir dir;
        logtest::writeFile(dir.path / "imu.bin", c.file);
        RecordManager reader(dir.str());
        // Three characters take in the zero byte after "AB". The empty case is split off because
        // reading three from "" would run past its single byte.
        EXPECT_EQ(reader.headerCameraSerial, c.camera[0] ? std::string(c.camera, 3) : std::string());
        IMURecord r;
        EXPECT_FALSE(reader.nextImuRecord(r));
        EXPECT_EQ(reader.readEnd(LogFile::imu), ReadEnd::badHeader);
    }
}

// Checks the conversions between the pipeline's structs and log records, including the lengths
// they must fill in and the values that do not fit the log's fields.
TEST(LogFormat, RecordsBuiltFromPipelineRecords)
{
    ImuPacket packet;
    packet.rawLength = 19;
    for (int k = 0; k < 64; ++k)
        packet.raw[k] = static_cast<std::uint8_t>(k + 1);
    packet.tick = 1234;
    packet.hostTime = 987654321;
    const IMURecord imu = makeImuRecord(packet);
    EXPECT_EQ(imu.kind, 1);
    EXPECT_EQ(imu.length, 40u);
    EXPECT_EQ(imu.hostTimeUs, 987654321u);
    EXPECT_EQ(imu.tick, 1234u);
    EXPECT_EQ(imu.payload, Bytes(packet.raw, packet.raw + 19));
    packet.rawLength = 200; // never beyond the packet's buffer
    // A claimed length of 200 is held to the 64 bytes that raw has.
    EXPECT_EQ(makeImuRecord(packet).payload.size(), 64u);

    ImageData image;
    image.pixels.assign(640 * 480, 3);
    image.tick = 55;
    image.exposureUs = 8000;
    image.formatCode = 10;
    // Nanoseconds become whole microseconds by truncation: 1,999,999 gives 1999, not 2000.
    image.hostTimeNs = 1'999'999;
    const ImageRecord m = makeImageRecord(image);
    EXPECT_EQ(m.kind, 0);
    EXPECT_EQ(m.length, 307226u);
    EXPECT_EQ(m.hostTimeUs, 1999u);
    EXPECT_EQ(m.tick, 55u);
    EXPECT_EQ(m.exposureUs, 8000u);
    EXPECT_EQ(m.formatCode, 10);
    EXPECT_EQ(m.pixels, image.pixels);

    GpsData fix;
    // Set to a nonzero value so that its loss shows: the record's reserved word is 0, and so is
    // leadWord after the way back.
    fix.leadWord = 9;
    fix.latitude = 47.5;
    fix.longitude = 8.25;
    fix.extraHalf = 0xABCD;
    // Wider than the log's one byte; the record holds 1, the low byte, and the way back gives 1
    // rather than 0x101.
    fix.fixType = 0x101;
    fix.accuracy = 2.5f;
    fix.extraTriple[0] = 1.0f;
    fix.extraTriple[1] = 2.0f;
    fix.extraTriple[2] = 3.0f;
    fix.valid = true;
    const GPSRecord g = makeGpsRecord(fix, 4242);
    EXPECT_EQ(g.kind, 2);
    EXPECT_EQ(g.length, 55u);
    EXPECT_EQ(g.hostTimeUs, 4242u);
    EXPECT_EQ(g.reserved, 0u);
    // Element 1 of the array goes to the field stored first in the file, at offset 33, and element
    // 0 to the one after it.
    EXPECT_EQ(g.extraTripleSecond, 2.0f);
    EXPECT_EQ(g.extraTripleFirst, 1.0f);
    EXPECT_EQ(g.extraTripleThird, 3.0f);
    EXPECT_EQ(g.extraHalf, 0xABCDu);
    EXPECT_EQ(g.fixType, 1);
    EXPECT_EQ(g.valid, 1);

    // The way back must undo that reordering, so the array has its original order again.
    const GpsData back = gpsDataFromRecord(g);
    EXPECT_EQ(back.latitude, 47.5);
    EXPECT_EQ(back.longitude, 8.25);
    EXPECT_EQ(back.extraHalf, 0xABCD);
    EXPECT_EQ(back.fixType, 1u);
    EXPECT_EQ(back.accuracy, 2.5f);
    EXPECT_EQ(back.extraTriple[0], 1.0f);
    EXPECT_EQ(back.extraTriple[1], 2.0f);
    EXPECT_EQ(back.extraTriple[2], 3.0f);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.leadWord, 0u); // not in the log
}
