// Writes the seed corpus of every fuzz target: small valid inputs of each
// parser, one folder per target under the folder given on the command line.
//   kx_fuzz_seeds <corpus folder>
#include "datalog/RecordManager.h"
#include "records/OmbrixPacket.h"
#include "tools/BrenzaSim.h"
#include "tools/OmbrixEncoder.h"
#include "support/TcpCommandClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Creates missing parent folders too, and replaces a seed of the same name, so the program can be
// run again on an existing corpus. A folder that cannot be created makes create_directories throw.
void writeSeed(const fs::path& folder, const std::string& name, const Bytes& bytes)
{
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Goes through the byte overload with the string's full length, so the zero bytes inside a UTF-16
// seed are kept and no terminator is added.
void writeSeed(const fs::path& folder, const std::string& name, const std::string& text)
{
    writeSeed(folder, name, Bytes(text.begin(), text.end()));
}

// A file that cannot be opened gives an empty result, not an error.
Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Types 3 to 9 and 20 to 22 are encoded from raw channels, types 1 and 2 from packed values by a
// second encoder. Only a few fields are set, with both signs among them; the others keep their
// defaults.
void ombrixSeeds(const fs::path& folder)
{
    kxtools::OmbrixRawChannels channels;
    channels.status = 2;
    channels.deltaVelocity[0] = -1200;
    channels.deltaAngle[2] = 333;
    channels.magAxisValue = 77;
    channels.extra15A = 0xabcdef;
    for (std::uint8_t type : {3, 4, 5, 6, 7, 8, 9, 20, 21, 22})
        writeSeed(folder, "type" + std::to_string(type), kxtools::encodeOmbrixPacket(type, 17, channels));
    kxtools::OmbrixPackedValues packed;
    packed.deltaVelocity[1] = -300;
    packed.deltaAngle[0] = 1500;
    packed.magAxis = 2;
    packed.magValue = -4000;
    for (std::uint8_t type : {1, 2})
        writeSeed(folder, "type" + std::to_string(type), kxtools::encodePackedOmbrixPacket(type, packed));
}

// Copies the value in the machine's byte order, which has to be little-endian for these seeds. T
// sets the field width, so callers name it: put<std::uint16_t> at offset 1 fills bytes 1 and 2.
// The copy allows odd offsets such as 35, but offset plus the size of T must stay within bytes, as
// nothing is grown here.
template <typename T>
void put(Bytes& bytes, std::size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

void gpsSeeds(const fs::path& folder)
{
    Bytes datagram(72, 0);
    datagram[0] = 8;
    put<std::uint16_t>(datagram, 1, 72);
    put<std::uint32_t>(datagram, 4, 123456);
    put<double>(datagram, 8, 47.3769);
    put<double>(datagram, 16, 8.5417);
    datagram[30] = 1;
    put<float>(datagram, 35, 2.5f);
    datagram[71] = 1;
    // Has to follow every other field, with byte 3 itself still 0 while the sum is taken. If
    // byteSum gives 0x34, 0xCC is stored, and the two add up to 0x100, whose low byte is zero.
    datagram[3] = static_cast<std::uint8_t>(-byteSum(datagram.data(), datagram.size()));
    writeSeed(folder, "fix", datagram);
    // Cut to 40 bytes while its length field still says 72.
    writeSeed(folder, "short", Bytes(datagram.begin(), datagram.begin() + 40));
}

// Layout of the log target: u16 image part length, u16 GPS part length,
// image part, GPS part, "imu.bin".
Bytes logInput(const Bytes& img, const Bytes& gps, const Bytes& imu)
{
    // Lengths go low byte first: a part of 600 bytes (0x258) gives 0x58, 0x02. Higher bits are
    // dropped, so an image or GPS part must stay below 65536 bytes. The IMU part needs no length
    // because the target takes all that remains.
    Bytes input = {static_cast<std::uint8_t>(img.size()), static_cast<std::uint8_t>(img.size() >> 8),
                   static_cast<std::uint8_t>(gps.size()), static_cast<std::uint8_t>(gps.size() >> 8)};
    input.insert(input.end(), img.begin(), img.end());
    input.insert(input.end(), gps.begin(), gps.end());
    input.insert(input.end(), imu.begin(), imu.end());
    return input;
}

// Lets RecordManager write a real recording, then repacks its three files into single inputs, so
// the seeds follow the log format without spelling it out here.
void logSeeds(const fs::path& folder)
{
    const fs::path recording = fs::temp_directory_path() / ("kx_fuzz_seed_" + std::to_string(::getpid()));
    fs::create_directories(recording);
    {
        // The inner block destroys the writer before the files are read back, so whatever it
        // writes out on destruction is in them.
        DataLogger::RecordManager writer(recording.string(), "KV0042", "123456AB", 0.001f);
        for (std::uint32_t i = 0; i < 3; ++i) {
            DataLogger::IMURecord imu;
            // Times run 1000, 2000, 3000 with ticks 50, 51, 52; the image at 1500 and the GPS fix
            // at 1700 fall between the first two records.
            imu.hostTimeUs = 1000 + i * 1000;
            imu.tick = 50 + i;
            imu.payload = kxtools::encodeOmbrixPacket(4, static_cast<std::uint8_t>(i), {});
            writer.appendImuRecord(imu);
        }
        DataLogger::ImageRecord image;
        image.hostTimeUs = 1500;
        image.tick = 51;
        image.exposureUs = 8000;
        image.formatCode = 10;
        image.pixels.assign(64, 0x80);
        writer.appendImageRecord(image);
        // A second copy makes the reader step past a complete record to find the next.
        writer.appendImageRecord(image);
        DataLogger::GPSRecord gps;
        gps.hostTimeUs = 1700;
        gps.latitude = 47.3769;
        gps.longitude = 8.5417;
        gps.fixType = 1;
        gps.valid = 1;
        gps.accuracy = 2.5f;
        writer.appendGpsRecord(gps);
        writer.appendGpsRecord(gps);
    }
    const Bytes img = readFile(recording / "img.bin");
    const Bytes gps = readFile(recording / "gps.bin");
    const Bytes imu = readFile(recording / "imu.bin");
    // Only after all three files are in memory.
    fs::remove_all(recording);
    writeSeed(folder, "recording", logInput(img, gps, imu));
    // Empty parts still have their length fields, so this input starts with four zero bytes and
    // the target writes empty image and GPS files.
    writeSeed(folder, "imu_only", logInput({}, {}, imu));
    writeSeed(folder, "gps_only", logInput({}, gps, {}));
    writeSeed(folder, "img_only", logInput(img, {}, {}));
}

std::string numbers(std::size_t count, double first)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += (i ? " " : "") + std::to_string(first + static_cast<double>(i) / 4);
    return text;
}

// One complete calibration document. The two lookup tables differ in form: lut_undistort has a
// type_id attribute and a rows element, lut_distort only its data.
void fisheyeSeeds(const fs::path& folder)
{
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
        << "<version>3.0</version><stand_mapped_date>d1</stand_mapped_date>"
        << "<data_acquired_date>d2</data_acquired_date><calibration_date>d3</calibration_date>"
        << "<camera_sn>BZ77</camera_sn><ombrix_sn>9988</ombrix_sn>"
        << "<model>4</model><width>1280</width><height>960</height>\n"
        << "<fc>" << numbers(4, 100) << "</fc><cc>" << numbers(2, 200) << "</cc>"
        << "<kc>" << numbers(8, 0) << "</kc><kc_error>" << numbers(8, 0) << "</kc_error>"
        << "<alpha_c>0.5</alpha_c><alpha_c_error>0.25</alpha_c_error>"
        << "<err_std>1 2</err_std><err_norm_max>1.5</err_norm_max><err_norm_mean>2.5</err_norm_mean>"
        << "<cam_trans_range>1 2 3</cam_trans_range><cam_trans_std>4 5 6</cam_trans_std>"
        << "<theta_max_data>3.5</theta_max_data><theta_max>4.5</theta_max>"
        << "<theta_edge>" << numbers(16, 0) << "</theta_edge><theta_n>" << numbers(16, 1) << "</theta_n>\n"
        << "<lut_undistort_max>5.5</lut_undistort_max>"
        << "<lut_undistort type_id=\"opencv-matrix\"><rows>1</rows><data>" << numbers(20, 0)
        << "</data></lut_undistort>\n"
        << "<lut_distort_max>6.5</lut_distort_max><lut_distort><data>" << numbers(20, 0)
        << "</data></lut_distort>\n"
        << "<v>1 2 3</v><Ric><data>1 0 0 0 1 0 0 0 1</data></Ric><Rsi><data>0 1 0 1 0 0 0 0 1</data></Rsi>"
        << "<gs_mean>1 2</gs_mean><gs_std>3 4</gs_std><gs_norm_max>7.5</gs_norm_max><gs_norm_mean>8.5</gs_norm_mean>"
        << "<planefit_std>9.5</planefit_std><rotation_coverage>10.5</rotation_coverage>"
        << "<n_ima>11</n_ima><n_act>12</n_act>\n</opencv_storage>\n";
    writeSeed(folder, "fisheye", xml.str());
}

// A settings text as saved plain, with a UTF-8 byte-order mark, and as
// UTF-16 (little-endian, with its mark), as Windows editors save it.
void textSeeds(const fs::path& folder, const std::string& name, const std::string& text)
{
    writeSeed(folder, name, text);
    writeSeed(folder, name + "_marked", "\xEF\xBB\xBF" + text);
    // Each character becomes itself plus a zero high byte, so V is stored as 56 00. This holds for
    // ASCII only; a settings text with other characters would need a real conversion.
    std::string utf16 = "\xFF\xFE";
    for (const char c : text)
        utf16 += std::string{c, '\0'};
    writeSeed(folder, name + "_utf16", utf16);
}

void configSeeds(const fs::path& folder)
{
    // Covers a comment, nested sections, and the same key bare (trkMode 3) and quoted (trkMode
    // "5").
    textSeeds(folder, "small",
              "; settings\nVersion 2.08\nGeneral\n{\n    appMode 1\n    numSensors 2\n"
              "    Master\n    {\n        trkMode 3\n        logData 0\n    }\n"
              "    S2\n    {\n        trkMode \"5\"\n    }\n}\n"
              "Communication\n{\n    Master\n    {\n        tcpPort 51717\n"
              "        udpMeta \"localhost:9001\"\n    }\n}\n");
}

void filterSeeds(const fs::path& folder)
{
    // The keys match those registered by Parameters in filter_info_fuzz.cpp, with vector,
    // quaternion and covariance entries written out by suffix. The Update0 section has the name of
    // the sub-handler there and repeats Common keys. A key renamed on one side must be renamed on
    // the other.
    textSeeds(folder, "filter",
              "; estimator parameters\nCommon\n{\n    flag true\n    count 12\n    gain 0.25\n"
              "    name \"cam0\"\n}\nInit\n{\n    offset_x 0.1\n    offset_y -0.2\n    offset_z 3e-3\n"
              "    attitude_w 1\n    attitude_x 0\n    attitude_y 0\n    attitude_z 0\n    zeroed 4\n"
              "    Covariance\n    {\n        pos_0 1e-4\n        pos_1 1e-4\n        pos_2 1e-4\n    }\n}\n"
              "Update0\n{\n    Common\n    {\n        gain 2\n        flag 0\n    }\n}\n");
}

// One client's byte stream each; acknowledgements of sent chunks ride along.
void tcpSeeds(const fs::path& folder)
{
    using Client = kxtest::TcpCommandClient;
    writeSeed(folder, "read_config", Client::readConfigRequest(0x000005));
    writeSeed(folder, "write_config", Client::request(0xC4, {0x05, 0x00, 0x00, 0x01}));
    writeSeed(folder, "pass_through", Client::request(0xC0, {0x11, 0x02, 0x20, 0x21, 0x04, 0x22}));
    Bytes get = Client::getFileRequest(0, "kxHubVersion.inf");
    get.push_back(Client::ack);
    writeSeed(folder, "get_version", get);
    Bytes getTracker = Client::getFileRequest(1, "config.bin");
    getTracker.insert(getTracker.end(), {Client::ack, Client::ack, Client::ack});
    writeSeed(folder, "get_tracker_file", getTracker);
    const Bytes content(600, 0x33);
    for (std::uint8_t destination : {0, 1, 2}) {
        // This local put hides the template of the same name above.
        Bytes put = Client::putFileRequest(destination, "upload.bin", static_cast<std::uint32_t>(content.size()));
        // The last chunk carries only what is left: with a chunkData of 256, say, 600 bytes would
        // go as 256, 256 and 88. Each chunk is built with its own offset into the content.
        for (std::uint32_t offset = 0; offset < content.size(); offset += Client::chunkData) {
            const std::size_t n = std::min<std::size_t>(Client::chunkData, content.size() - offset);
            const Bytes chunk = Client::chunk(offset, content.data() + offset, n);
            put.insert(put.end(), chunk.begin(), chunk.end());
        }
        writeSeed(folder, "put_file" + std::to_string(destination), put);
    }
    // Two requests back to back with nothing between them, so the parser has to find the end of
    // the first by itself.
    Bytes several = Client::readConfigRequest(7);
    const Bytes write = Client::request(0xC4, {0x07, 0x00, 0x00, 0x09});
    several.insert(several.end(), write.begin(), write.end());
    writeSeed(folder, "two_requests", several);
}

// Camera images of FiducialImageInput.h: the painted fixture at both sizes,
// inverted, a sheet at 640 x 480, fuzzed geometry, raw tiles.
void fiducialImageSeeds(const fs::path& folder)
{
    // Builds an input in the order buildFiducialImage consumes it. That reader goes by position
    // alone, so one byte too many or too few shifts the meaning of everything after it.
    struct Input {
        Bytes bytes;
        Input(std::uint8_t size, std::uint8_t switches, std::uint16_t mod, std::uint8_t background)
        {
            bytes = {size, switches};
            u16(mod);
            bytes.push_back(background);
        }
        // Low byte first, as ByteSource::u16 reads it.
        void u16(std::uint16_t v)
        {
            bytes.push_back(static_cast<std::uint8_t>(v));
            bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        // Adds the 32 that the reader takes off: left 101 is stored as 133 and read as 133 % 1344
        // - 32 = 101 at width 1280. An angle of 30 degrees is stored as 5461 and read as about
        // 29.998; degrees must be from 0 to below 360 to fit 16 bits. With bit 2 in flags the
        // caller must append the eleven geometry bytes.
        Input& fiducial(int left, int top, int id, double degrees, std::uint8_t flags)
        {
            bytes.push_back(1);
            u16(static_cast<std::uint16_t>(left + 32));
            u16(static_cast<std::uint16_t>(top + 32));
            u16(static_cast<std::uint16_t>(id));
            u16(static_cast<std::uint16_t>(degrees / 360.0 * 65536.0));
            bytes.push_back(flags);
            return *this;
        }
    };
    writeSeed(folder, "large", Input(0, 3, 1, 200).fiducial(101, 101, 12345, 30.0, 2).bytes);
    writeSeed(folder, "small", Input(0, 3, 1, 200).fiducial(101, 101, 21930, 200.0, 0).bytes);
    // Size 2 selects the height of 1024, without which the square at top 985 would start below the
    // image. Flags 3 and 1 give a large and a small inverted fiducial.
    writeSeed(folder, "inverted", Input(2, 2, 4, 55).fiducial(101, 985, 12, 17.0, 3).fiducial(301, 101, 13, 90.0, 1).bytes);
    // Ids 0 and 32767 are the two ends of the 15-bit range, and six records stay within the
    // reader's limit of 16.
    Input sheet(1, 3, 1, 200);
    sheet.fiducial(9, 9, 0, 0.0, 2).fiducial(149, 9, 32767, 135.0, 2).fiducial(289, 9, 12, 17.0, 0);
    sheet.fiducial(349, 9, 13, 290.0, 0).fiducial(501, 341, 5000, 200.0, 2).fiducial(9, 421, 777, 90.0, 0);
    writeSeed(folder, "sheet", sheet.bytes);
    Input own(0, 1, 1, 180);
    // Flags 6 set the large style and own geometry; the bytes that follow then overwrite that
    // style's fields.
    own.fiducial(201, 201, 4242, 45.0, 6);
    // Side 96 is in whole pixels, the next five are quarter pixels (12 is 3.0, 100 is 25.0), and
    // the last five are greys.
    const Bytes geometry = {96, 12, 100, 10, 24, 12, 40, 240, 20, 190, 210};
    own.bytes.insert(own.bytes.end(), geometry.begin(), geometry.end());
    writeSeed(folder, "own_geometry", own.bytes);
    Input tiles(0, 3, 1, 128);
    tiles.bytes.push_back(0);
    tiles.u16(300);
    tiles.u16(200);
    // The reader adds 1 to each, so 63 means 64, and the 4096 bytes below fill the tile exactly
    // without repeating.
    tiles.bytes.insert(tiles.bytes.end(), {63, 63});
    // Keeps the low byte of a scrambled index as a varied but repeatable pattern: i = 1 gives 7919
    // >> 3 = 989, stored as 221.
    for (int i = 0; i < 64 * 64; ++i)
        tiles.bytes.push_back(static_cast<std::uint8_t>((i * 7919) >> 3));
    writeSeed(folder, "tile", tiles.bytes);
}

// A flags byte, then length-prefixed packets as the simulated tracker frames
// them: records around a wrap, the targets, chunks and diagnostic of an image.
void brenzaSeeds(const fs::path& folder)
{
    using kxtools::BrenzaSim;
    // The prefix counts the whole framed packet, low byte first, as the target reads it.
    auto append = [](Bytes& out, const Bytes& packet) {
        out.push_back(static_cast<std::uint8_t>(packet.size() & 0xFF));
        out.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
        out.insert(out.end(), packet.begin(), packet.end());
    };
    // Only the low 24 bits of the sequence are stored, followed by the status byte; filler brings
    // the body to 16 bytes.
    auto record = [](std::uint32_t sequence, std::uint8_t status) {
        Bytes body = {static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(sequence >> 8),
                      static_cast<std::uint8_t>(sequence >> 16), status};
        body.resize(16, 0x11);
        return BrenzaSim::frame(3, body);
    };
    // With both flag bits clear, the target starts with enabled false and tracking mode off.
    Bytes stream = {0};
    // 16777215 is the largest 24-bit value, so the count wraps to 0 after it; that first record
    // after the wrap alone carries status 0x20.
    for (std::uint32_t sequence : {16777214u, 16777215u, 0u, 1u})
        append(stream, record(sequence, sequence == 0 ? 0x20 : 0));
    // Four leading bytes, then three entries of 14 bytes numbered 1 to 42, so each byte shows
    // which entry and position it came from.
    Bytes targets = {0, 0, 0, 0x02};
    for (int entry = 0; entry < 3; ++entry)
        for (int i = 0; i < 14; ++i)
            targets.push_back(static_cast<std::uint8_t>(entry * 14 + i + 1));
    append(stream, BrenzaSim::frame(4, targets));
    // The second chunk starts where the 1000 data bytes of the first end; its offset 1000 (0x3E8)
    // is stored as E8 03.
    for (std::uint32_t offset : {0u, 1000u}) {
        Bytes chunk = {0, 0, 0, 1, 10, static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8), 0};
        chunk.resize(8 + 1000, 0x42);
        append(stream, BrenzaSim::frame(7, chunk));
    }
    append(stream, BrenzaSim::frame(13, Bytes(21, 0x07)));
    writeSeed(folder, "stream", stream);
}

} // namespace

int main(int argc, char** argv)
{
    // A wrong argument count ends the run before anything is written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: kx_fuzz_seeds <corpus folder>\n");
        return 2;
    }
    const fs::path root = argv[1];
    // Each builder follows the input layout its own target reads, so a change of layout in a
    // target has to be repeated in the builder paired with its folder here.
    ombrixSeeds(root / "fuzz_ombrix_packet");
    gpsSeeds(root / "fuzz_gps_datagram");
    logSeeds(root / "fuzz_log_records");
    fisheyeSeeds(root / "fuzz_fisheye_cal");
    configSeeds(root / "fuzz_config_info");
    filterSeeds(root / "fuzz_filter_info");
    tcpSeeds(root / "fuzz_tcp_request");
    fiducialImageSeeds(root / "fuzz_fiducial_image");
    brenzaSeeds(root / "fuzz_brenza_packets");
    return 0;
}
