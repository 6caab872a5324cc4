// The fiducial table files: line rules, number rules and bounds, against the
// reading the tables are defined by (getline, then classic-locale extraction
// of doubles, an overflow ending the line) as an oracle.
#include "model/KxCoreModel.h"
#include "model/Model.h"
#include "model/PraModel.h"
#include "model/fiducial/PseFile.h"
#include "calibration/Calibration.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <locale>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Table = std::vector<double>;

// The table starts at -1, a value the reader has to replace everywhere. An entry it left alone
// would show up as -1 and not pass for a zero.
Table readFile(const std::string& path, int records)
{
    Table table(static_cast<std::size_t>(records) * pseParameterCount, -1.0);
    readPseFile(path, table.data(), records);
    return table;
}

// The reference reading: one std::getline per line, '#' lines skipped,
// up to 41 extractions per data line.
Table oracle(const std::string& text, int records)
{
    // The reference starts from zeros, so what a short line or a short file leaves out reads as
    // zero.
    Table table(static_cast<std::size_t>(records) * pseParameterCount, 0.0);
    std::istringstream file(text);
    std::string line;
    int record = 0;
    // The record count is tested before the line is fetched, so nothing past the last record is
    // looked at.
    while (record < records && std::getline(file, line)) {
        // The mark counts in the first column alone. A line such as " #x" fails its first
        // extraction and takes a zero record.
        if (!line.empty() && line[0] == '#')
            continue;
        std::istringstream values(line);
        values.imbue(std::locale::classic());
        for (int p = 0; p < pseParameterCount; ++p) {
            double v = 0.0;
            // An overflowing extraction stores the largest double in v and sets the fail bit.
            // Leaving before the assignment keeps that value out of the table and drops the rest
            // of the line.
            if (!(values >> v))
                break;
            // Values lie parameter by parameter: with 600 records, parameter 2 of record 1 is at 1
            // + 600 * 2 = 1201.
            table[record + static_cast<std::size_t>(records) * p] = v;
        }
        // Counts the line even if it gave no number, which is how a blank line comes to hold a
        // zero record.
        ++record;
    }
    return table;
}

// Record r of a table as its 41 parameters.
std::vector<double> recordOf(const Table& t, int records, int r)
{
    std::vector<double> out;
    for (int p = 0; p < pseParameterCount; ++p)
        out.push_back(t[r + static_cast<std::size_t>(records) * p]);
    return out;
}

// Each number is followed by a blank, the last one too: numbers(1, 3) gives "1 2 3 ".
std::string numbers(int from, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += std::to_string(from + i) + " ";
    return s;
}

struct FileCase {
    const char* name;
    std::string text;
    // Expected first records, each padded with zeros to 41 values.
    std::vector<std::vector<double>> records;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FileCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::vector<double> oneTo41()
{
    std::vector<double> v;
    for (int i = 1; i <= pseParameterCount; ++i)
        v.push_back(i);
    return v;
}

class PseFileCases : public ::testing::TestWithParam<FileCase> {};

// The records written out by hand check both the reader and the reference reading. The comparison
// of the whole table then covers the records after those listed, which must be zero.
TEST_P(PseFileCases, FillsRecordsAsTheLineRulesSay)
{
    kxtest::TempWorkDir dir("pse");
    const auto path = dir.write("environmentPSEs.cfg", GetParam().text).string();
    const Table table = readFile(path, 600);
    for (std::size_t r = 0; r < GetParam().records.size(); ++r) {
        std::vector<double> expected = GetParam().records[r];
        expected.resize(pseParameterCount, 0.0);
        EXPECT_EQ(recordOf(table, 600, static_cast<int>(r)), expected) << "record " << r;
    }
    EXPECT_EQ(table, oracle(GetParam().text, 600));
}

// A number ends where the next character can't continue it: "1.5.5" gives 1.5 and 0.5, and "0x10"
// gives 0 before the x ends the line. An exponent without digits loses its number as well, so "1
// 2e 3" keeps just the 1. A carriage return counts as blank space.
INSTANTIATE_TEST_SUITE_P(
    Lines, PseFileCases,
    ::testing::Values(
        FileCase{"CommentSkipsBlankHashIsZeroRecord", "#c\n1 2\n #x\n3\n", {{1, 2}, {}, {3}}},
        FileCase{"EmptyLineTakesARecord", "1\n\n2\n", {{1}, {}, {2}}},
        FileCase{"WordEndsTheLine", "1 2 word 4\n5\n", {{1, 2}, {5}}},
        FileCase{"CarriageReturnLineFeed", "1 2\r\n\r\n3\r\n", {{1, 2}, {}, {3}}},
        FileCase{"LastLineWithoutLineFeed", "1\n2 3", {{1}, {2, 3}}},
        FileCase{"FortySecondNumberIgnored", numbers(1, 42) + "\n7\n", {oneTo41(), {7}}},
        FileCase{"SignExponentAndPoints", "+1.5e3 -.5 5. -0 1E-2\n", {{1500, -0.5, 5, -0.0, 0.01}}},
        FileCase{"OverflowEndsTheLine", "1 1e999 3\n-1e999\n", {{1}, {}}},
        FileCase{"UnderflowReadsAsZero", "1e-999 4\n", {{0, 4}}},
        FileCase{"NanInfHexAreNoNumbers", "nan 1\ninf\n0x10 5\n2 -inf\n",
                 {{}, {}, {0}, {2}}},
        FileCase{"ExtractionNeedsNoBlank", "1.5.5 1-2 3e4e 9\n", {{1.5, 0.5, 1, -2, 3e4}}},
        FileCase{"DanglingExponentOrSign", "1 2e 3\n4 + 5\n6 -\n", {{1}, {4}, {6}}},
        FileCase{"LeadingZerosAndTabs", "\t007\v0.0100\f-000.5\n", {{7, 0.01, -0.5}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The values are 100 r + p with p below 41, so no two are equal and a swapped row or column can't
// go unnoticed. Record 2, parameter 5 must be 205 at index 2 + 600 * 5 = 3002.
TEST(PseFile, ValuesStandParameterByParameter)
{
    kxtest::TempWorkDir dir("pse");
    std::string text;
    for (int r = 0; r < 3; ++r)
        text += numbers(100 * r, pseParameterCount) + "\n";
    const Table table = readFile(dir.write("t.cfg", text).string(), 600);
    for (int r = 0; r < 3; ++r)
        for (int p = 0; p < pseParameterCount; ++p)
            ASSERT_EQ(table[r + 600 * p], 100 * r + p);
}

TEST(PseFile, StopsAfterTheTablesLastRecord)
{
    kxtest::TempWorkDir dir("pse");
    std::string text = "# header\n";
    // One data line more than the table holds. Stored as record 600, its value would land on index
    // 600, which is parameter 1 of record 0; the comparison of the whole table would show it.
    for (int r = 0; r < 601; ++r)
        text += std::to_string(r + 1) + "\n#\n";
    const Table table = readFile(dir.write("t.cfg", text).string(), 600);
    EXPECT_EQ(table[599], 600.0);
    EXPECT_EQ(table, oracle(text, 600));

    // The device table keeps five of seven data lines; comments take none.
    const Table device = readFile(dir.write("d.cfg", "#\n1\n2\n#\n3\n4\n5\n6\n7\n").string(), 5);
    // The first five entries are parameter 0 of the five records, given the layout by parameter.
    EXPECT_EQ(std::vector<double>(device.begin(), device.begin() + 5), (std::vector<double>{1, 2, 3, 4, 5}));
    EXPECT_EQ(device, oracle("1\n2\n3\n4\n5\n6\n7\n", 5));
}

TEST(PseFile, MissingFileGivesZeros)
{
    EXPECT_EQ(readFile("/nonexistent/environmentPSEs.cfg", 600), Table(600 * 41, 0.0));
}

// Random short lines over the characters that matter to number parsing,
// checked against the reference reading.
TEST(PseFile, AgreesWithStreamExtractionOnRandomLines)
{
    kxtest::TempWorkDir dir("pse");
    // Repeated characters are drawn more often. Three of the 28 are line feeds, so a line has
    // about nine characters on average and a text of usual length fills the five records.
    const std::string alphabet = "0123456789000+-..eE  \t\r#x\n\n\n";
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const int length = static_cast<int>(rng() % 400);
        for (int i = 0; i < length; ++i)
            text += alphabet[rng() % alphabet.size()];
        const auto path = dir.write("r.cfg", text).string();
        ASSERT_EQ(readFile(path, 5), oracle(text, 5)) << text;
    }
}

// Files may arrive by TCP: arbitrary bytes and huge lines are read in bounded
// memory and never crash.
TEST(PseFile, HostileFilesReadSafely)
{
    kxtest::TempWorkDir dir("pse");
    std::mt19937 rng(11);
    // The string is built with its length, so zero bytes among the random ones reach the file and
    // the reference reading alike and don't cut the text short.
    std::string bytes(1 << 16, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(rng());
    const auto randomPath = dir.write("random.cfg", bytes).string();
    EXPECT_EQ(readFile(randomPath, 600), oracle(bytes, 600));

    // A number of eight million digits is far beyond the range of a double, so it ends its line as
    // an overflow and leaves a zero record.
    const std::string longLine(8u << 20, '1');  // one 8 MB number, no line feed
    EXPECT_EQ(readFile(dir.write("long.cfg", longLine).string(), 600), Table(600 * 41, 0.0));

    std::string manyNumbers;  // 8 MB of small numbers on one line
    while (manyNumbers.size() < (8u << 20))
        manyNumbers += "2 ";
    // The reader takes 41 numbers and has to pass over the remaining millions to the line feed; if
    // it resumed in the middle of the line, the 3 would not become record 1.
    const Table table = readFile(dir.write("many.cfg", manyNumbers + "\n3\n").string(), 600);
    EXPECT_EQ(recordOf(table, 600, 0), std::vector<double>(pseParameterCount, 2.0));
    EXPECT_EQ(table[1], 3.0);
}

// Whether a constellation file gave a fiducial, and if not why: the
// system's text when it could not be read, else "no fiducial in it", by the
// reader's own rules. The wrappers keep what their load gave.
TEST(PseFile, ConstellationLoadSaysWhyItHoldsNoFiducial)
{
    // The sixth number, 7, is the identifier. A line counts as a point when that number is read
    // and isn't zero, so -9 counts in the last case and lines with five numbers or fewer do not.
    const std::string point = "0 0 0 0 0 7 0 0 0 0 0 0 0 0 1 2 3\n";
    // Each of the 600 blank lines takes a record, so a point appended after them falls outside the
    // table.
    std::string beyondTheTable;
    for (int r = 0; r < 600; ++r)
        beyondTheTable += "\n";
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file there
        bool folder;
        int points;
        const char* reason;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false, 0, "No such file or directory"},
        {"a folder", std::nullopt, true, 0, "Is a directory"},
        {"empty", "", false, 0, "no fiducial in it"},
        {"comments only", "# walls\n#" + point, false, 0, "no fiducial in it"},
        {"not a number first", "; no fiducials here\n", false, 0, "no fiducial in it"},
        {"short lines", "0 0 0 0\n1 2 3 4 5\n", false, 0, "no fiducial in it"},
        {"word before the identifier", "0 0 0 0 x 7\n", false, 0, "no fiducial in it"},
        {"after the 600th record", beyondTheTable + point, false, 0, "no fiducial in it"},
        {"one point", "# wall\n\n" + point, false, 1, ""},
        {"a fiducial", point + "0 0 0 0 0 8\n0 0 0 0 0 -9\n", false, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::TempWorkDir dir("pse");
        const fs::path path = dir.path() / "environmentPSEs.cfg";
        if (c.text)
            dir.write("environmentPSEs.cfg", *c.text);
        if (c.folder)
            fs::create_directory(path);
        Table table(600 * pseParameterCount, -1.0);
        const ConstellationLoad load = readConstellationFile(path.string(), table.data(), 600);
        EXPECT_EQ(load.points, c.points);
        EXPECT_EQ(load.missingReason(), c.reason);
        // The error code is set when there was nothing to read, a missing file or a folder. A file
        // that was read but holds no point leaves it at zero and gives its reason by the count.
        EXPECT_EQ(load.error.value() != 0, !c.text.has_value());
        EXPECT_EQ(table, c.text ? oracle(*c.text, 600) : Table(600 * pseParameterCount, 0.0));

        // Both wrappers load the file in their constructors, and the outcome must still be
        // available from them afterwards.
        const PraModel pose(path.string(), SensorCalibration{});
        EXPECT_EQ(pose.constellationLoad().missingReason(), c.reason);
        const KxCoreModel core(0, 0.001, SensorCalibration{}, path.string(), {});
        EXPECT_EQ(core.constellationLoad().missingReason(), c.reason);
    }
}

// Windows editors put a byte-order mark before the text: the table reads
// as it would without it, its first line too, for the constellation and the
// device table alike.
TEST(PseFile, AFileSavedWithAByteOrderMarkReadsAsWithout)
{
    const std::string point = "0 0 0 0 0 7 0 0 0 0 0 0 0 0 1 2 3\n";
    kxtest::TempWorkDir dir("pse");
    // The mark is put before a point, a comment, a blank line and plain numbers. If it weren't
    // removed before the line rules apply, "# wall" would no longer start with its '#' and would
    // take a record, moving the point down by one.
    for (const std::string& text : {point, "# wall\n" + point, "\n" + point, std::string("1 2\n3\n4\n5\n6\n7\n")}) {
        SCOPED_TRACE(text);
        const std::string plain = dir.write("plain.cfg", text).string();
        const std::string marked = dir.write("marked.cfg", kxtest::utf8Mark + text).string();
        for (const int records : {600, 5})
            EXPECT_EQ(readFile(marked, records), readFile(plain, records)) << records;
    }
    const std::string table = dir.write("environmentPSEs.cfg", kxtest::utf8Mark + point).string();
    const PraModel pose(table, SensorCalibration{});
    EXPECT_EQ(pose.constellationLoad().points, 1);
    EXPECT_EQ(pose.constellationLoad().missingReason(), "");
}

// UTF-16 is not read as numbers: the table stays zero and says why.
TEST(PseFile, Utf16IsRefusedWithItsReason)
{
    kxtest::TempWorkDir dir("pse");
    const std::string path =
        dir.write("environmentPSEs.cfg", kxtest::utf16Text("0 0 0 0 0 7 0 0 0 0 0 0 0 0 1 2 3\n")).string();
    Table table(600 * pseParameterCount, -1.0);
    const ConstellationLoad load = readConstellationFile(path, table.data(), 600);
    // The -1 entries must all be replaced by zeros even though the text is refused, so no old
    // table survives a bad file.
    EXPECT_EQ(table, Table(600 * pseParameterCount, 0.0));
    EXPECT_EQ(load.points, 0);
    EXPECT_EQ(load.missingReason(), "UTF-16 text; save it as UTF-8");
    const KxCoreModel core(0, 0.001, SensorCalibration{}, path, {});
    EXPECT_EQ(core.constellationLoad().missingReason(), "UTF-16 text; save it as UTF-8");
}

// The four fields have values that can't be confused (fractions, 1 to 9, negatives, 11 to 19), so
// a value found in the device table tells which field it came from.
SensorCalibration calibrationWithGeometry()
{
    SensorCalibration c;
    c.descriptor_trans_ib = {0.1, 0.2, 0.3};
    c.descriptor_Rib = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    c.tic = {-1, -2, -3};
    c.Rsi = {11, 12, 13, 14, 15, 16, 17, 18, 19};
    return c;
}

TEST(ModelTables, MissingConstellationZeroesAnEarlierLoad)
{
    kxtest::TempWorkDir dir("pse");
    Model model;
    model.loadConstellation(dir.write("e.cfg", "1 2 3\n").string());
    EXPECT_EQ(model.model.inputs().constellation.at(0, 2), 3.0);
    // The second load fails, and what the first one stored must go: a model without its file has
    // an empty constellation, not the previous one.
    model.loadConstellation((dir.path() / "missing.cfg").string());
    const auto& values = model.model.inputs().constellation.values;
    EXPECT_EQ(std::vector<double>(std::begin(values), std::end(values)), Table(600 * 41, 0.0));
}

TEST(ModelTables, CalibrationRebuildsTheDeviceTableFromZero)
{
    kxtest::TempWorkDir dir("pse");
    const auto devicePath = dir.write("devicePSEs.cfg", "#\n" + numbers(1, 41) + "\n" +
                                                            numbers(50, 41) + "\n1\n2\n3\n4\n5\n").string();
    FisheyeCalibration fisheye;
    KxCoreModel core(0, 0.001, (dir.path() / "none.cfg").string(), devicePath, fisheye, {});
    // A reference to the model's live inputs, so the checks after each later call see the table as
    // that call left it.
    const ModelInputs& in = core.model.inputs();
    EXPECT_EQ(in.deviceTable.at(0, 40), 41.0);
    EXPECT_EQ(in.deviceTable.at(1, 0), 50.0);
    EXPECT_EQ(in.deviceTable.at(4, 0), 3.0);  // lines 6 and 7 are not stored
    EXPECT_EQ(in.enables.enableFusion, 1);     // and do not reach past the table
    EXPECT_EQ(in.enables.enableImage, 0);

    // setCalibration replaces the whole table, a second call the first one.
    SensorCalibration first = calibrationWithGeometry();
    core.setCalibration(first);
    // Just tic is set. Whatever else the first calibration put into the table has to be gone after
    // the second call.
    SensorCalibration second;
    second.tic = {5, 6, 7};
    core.setCalibration(second);
    for (int r = 0; r < 5; ++r)
        for (int p = 0; p < pseParameterCount; ++p) {
            // tic fills parameters 14 to 16 of the record at index 1 with 5, 6, 7, which is p - 9.
            // Every other entry must be zero, those read from the file included.
            const double expected = (r == 1 && p >= 14 && p <= 16) ? p - 9.0 : 0.0;
            ASSERT_EQ(in.deviceTable.at(r, p), expected) << r << " " << p;
        }

    // Record 1 descriptor geometry, record 2 camera geometry, rows as stored.
    core.setCalibration(first);
    // The translation takes parameters 14 to 16 and the rotation 20 to 28, in both records.
    // Checking first or last elements is enough to catch a shifted or reversed copy.
    EXPECT_EQ(in.deviceTable.at(0, 14), 0.1);
    EXPECT_EQ(in.deviceTable.at(0, 28), 9.0);
    EXPECT_EQ(in.deviceTable.at(1, 16), -3.0);
    EXPECT_EQ(in.deviceTable.at(1, 20), 11.0);
    EXPECT_EQ(in.deviceTable.at(1, 28), 19.0);

    // A fisheye calibration leaves the table.
    fisheye.fc = {300, 310, 0, 0};
    // 0.25 and 310 have exact float representations, so the checks below can ask for equality
    // after a conversion. Entry 499 lies far into the distortion table and shows that the copy
    // doesn't stop at its first values.
    fisheye.lut_distort[499] = 0.25;
    core.setFisheyeCalibration(fisheye);
    EXPECT_EQ(in.deviceTable.at(1, 20), 11.0);
    EXPECT_EQ(core.fc[1], 310.0);
    EXPECT_EQ(core.lut_distort[499], 0.25f);
}

} // namespace
