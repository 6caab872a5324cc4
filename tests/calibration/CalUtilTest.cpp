/*
 * Checks how CalUtil fills SensorCalibration and FisheyeCalibration from XML files, and what it
 * reports when a file is missing, malformed or holds a bad value. The SensorCal tests start from
 * one fixture file: withElement edits its text, ScratchDir stores the result, and readError turns
 * the parser's exception into a string to compare. The Fisheye test builds its whole input with
 * numbers and checks it slot by slot. Several tests also pin which fields are already written when
 * a read fails, so the order in which keys are read is part of what is tested.
 */
#include "calibration/CalUtil.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// An absolute path from the build's definition, so the tests do not depend on the working
// directory.
const std::string fixturePath = std::string(KX_SOURCE_DIR) + "/tests/data/SensorCal.xml";

// A scratch folder unique to this process and test, removed afterwards.
class ScratchDir {
public:
    ScratchDir()
    {
        // The process id separates test programs running at once, the counter separates folders
        // within one: for process 4711 the names are kx_cal_4711_0, kx_cal_4711_1 and so on.
        static std::atomic<int> counter{0};
        path = fs::temp_directory_path() /
            ("kx_cal_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~ScratchDir() { fs::remove_all(path); }
    std::string write(const std::string& name, const std::string& text) const
    {
        const fs::path file = path / name;
        // Binary mode keeps the bytes as given, and the unnamed stream closes at the end of the
        // statement, so the file is complete when its path is returned.
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }
    fs::path path;
};

std::string fixtureText()
{
    // If the fixture cannot be opened the result is an empty string, which withElement then
    // rejects with its exception.
    std::ifstream in(fixturePath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The xml with one element's whole text replaced (or the element removed).
std::string withElement(std::string xml, const std::string& name, const std::string* text)
{
    // The closing bracket matters: "<theta_max>" does not match "<theta_max_data>". It also means
    // that an element with attributes is not found.
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    const auto begin = xml.find(open);
    const auto end = xml.find(close, begin);
    if (begin == std::string::npos || end == std::string::npos)
        throw std::logic_error("fixture lacks " + name);
    // For "<fc>1 2</fc>" begin is 0 and end is 7, so the replacement covers 7 - 0 - 4 = 3
    // characters, the text alone. Removal covers 7 + 5 - 0 = 12, the tags included.
    if (text)
        xml.replace(begin + open.size(), end - begin - open.size(), *text);
    else
        xml.erase(begin, end + close.size() - begin);
    return xml;
}

// Gives the exception's text, or a marker that equals none of the expected texts. Other exception
// types pass through and fail the test. cal is the caller's, so what was filled before the error
// can be inspected.
std::string readError(const std::string& path, SensorCalibration& cal)
{
    try {
        CalUtil::readSensorCal(path, cal);
    } catch (const CalUtil::ParserException& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(SensorCal, FixtureFillsEveryField)
{
    SensorCalibration c;
    CalUtil::readSensorCal(fixturePath, c);
    EXPECT_EQ(c.version, "1.2");
    EXPECT_EQ(c.calibration_date, "2017-11-20");
    EXPECT_EQ(c.camera_sn, "KV0042");
    EXPECT_EQ(c.ombrix_sn, "123456AB");
    EXPECT_EQ(c.model, 1);
    EXPECT_EQ(c.width, 640);
    EXPECT_EQ(c.height, 480);
    EXPECT_DOUBLE_EQ(c.timeshiftCamToIMU, -0.0025);
    EXPECT_EQ(c.fc, (std::array<double, 2>{600.5, 601.25}));
    EXPECT_EQ(c.cc, (std::array<double, 2>{319.75, 241.5}));
    EXPECT_EQ(c.kc, (std::array<double, 8>{-0.125, 0.0625, 0.001, -0.002, 0.0005, 0, 0, 0}));
    EXPECT_EQ(c.alpha_c, 0.0);
    EXPECT_DOUBLE_EQ(c.theta_max_data, 1.1);
    EXPECT_DOUBLE_EQ(c.theta_max, 1.25);
    EXPECT_EQ(c.Ric, (std::array<double, 9>{0, -1, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(c.Rsi, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(c.tic, (std::array<double, 3>{0.01, -0.02, 0.005}));
    EXPECT_EQ(c.descriptor_trans_ib, (std::array<double, 3>{0.1, 0.2, 0.3}));
    EXPECT_EQ(c.descriptor_Rib, (std::array<double, 9>{1, 0, 0, 0, 0, -1, 0, 1, 0}));
}

TEST(SensorCal, ErrorTextsAndPartialFill)
{
    const std::string lineBroken = "600.5\n601.25";
    const std::string pixels = "640px";
    const std::string notNumber = "1.x";
    struct Case {
        const char* element;
        const std::string* text; // nullptr removes the element
        std::string expected;
    };
    // A scalar gives "Invalid path" both when it is absent and when its text does not convert. A
    // list tells the two apart: a bad element is a "Bad lexical cast", a missing list an "Invalid
    // path". The broken fc has a newline where a space should separate its numbers.
    const Case cases[] = {
        {"fc", &lineBroken, "Bad lexical cast from path root.calibration.fc"},
        {"alpha_c", nullptr, "Invalid path - root.calibration.alpha_c"},
        {"width", &pixels, "Invalid path - root.calibration.width"},
        {"theta_max", &notNumber, "Invalid path - root.calibration.theta_max"},
        {"camera_sn", nullptr, "Invalid path - root.header.camera_sn"},
        {"Rsi", nullptr, "Invalid path - root.calibration.Rsi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        // A fresh folder and a fresh struct per case, so nothing carries over from the case
        // before.
        ScratchDir dir;
        SensorCalibration cal;
        EXPECT_EQ(readError(dir.write("SensorCal.xml", withElement(fixtureText(), c.element, c.text)), cal), c.expected);
    }

    // The keys before the failing one keep their new values, the rest stay put.
    ScratchDir dir;
    SensorCalibration cal;
    // The returned text is ignored, since the table above already checks it for this same edit.
    readError(dir.write("SensorCal.xml", withElement(fixtureText(), "alpha_c", nullptr)), cal);
    EXPECT_EQ(cal.camera_sn, "KV0042");
    EXPECT_EQ(cal.kc[0], -0.125);
    EXPECT_EQ(cal.theta_max, 0.0);
    // Slot 1 is chosen because the fixture has -1 there; slot 0 is 0 in the fixture and would
    // prove nothing.
    EXPECT_EQ(cal.Ric[1], 0.0);
}

TEST(SensorCal, MissingFileOrMalformedXmlGivesTheReaderText)
{
    ScratchDir dir;
    // One path fails at opening, the other at parsing, since its elements are never closed.
    for (const std::string& path : {(dir.path / "absent.xml").string(), dir.write("bad.xml", "<root><header>")}) {
        SCOPED_TRACE(path);
        std::string readerText;
        try {
            boost::property_tree::ptree tree;
            // Boost itself supplies the expected text, so the test does not depend on its wording.
            // The same path has to be used, as the message names the file.
            boost::property_tree::read_xml(path, tree);
        } catch (const boost::property_tree::xml_parser_error& e) {
            readerText = e.what();
        }
        // Makes sure that both inputs really are rejected by Boost, or the comparison below would
        // have nothing to compare.
        ASSERT_FALSE(readerText.empty());
        SensorCalibration cal;
        // A value of the test's own, to show that a failure in the XML reader comes before the
        // first field is written.
        cal.camera_sn = "untouched";
        EXPECT_EQ(readError(path, cal), readerText);
        EXPECT_EQ(cal.camera_sn, "untouched");
    }
}

TEST(SensorCal, ArrayLengthsAndWhiteSpace)
{
    struct Case {
        const char* element;
        std::string text;
    };
    // Short list, over-long list (extra elements ignored, even non-numeric
    // ones), runs of spaces, and white space around integers.
    const Case cases[] = {
        {"kc", "1 2 3 4 5"},
        {"fc", "  7.5   8.5 9.5 junk  "},
        {"width", " 640\n"},
    };
    // The edits pile up in one text, so a single read covers all three cases.
    std::string xml = fixtureText();
    for (const Case& c : cases)
        xml = withElement(xml, c.element, &c.text);
    ScratchDir dir;
    SensorCalibration cal;
    CalUtil::readSensorCal(dir.write("SensorCal.xml", xml), cal);
    // Five numbers fill slots 0 to 4 and the last three are 0; a short list is no error.
    EXPECT_EQ(cal.kc, (std::array<double, 8>{1, 2, 3, 4, 5, 0, 0, 0}));
    // Leading and doubled spaces produce no empty elements, and conversion ends after the second
    // slot, so "junk" is never converted.
    EXPECT_EQ(cal.fc, (std::array<double, 2>{7.5, 8.5}));
    EXPECT_EQ(cal.width, 640);
}

TEST(SensorCal, ArrayConversionStopsAtTheBadElement)
{
    boost::property_tree::ptree tree;
    // A space separates elements but a tab does not, so the second element is "2\t3", which is no
    // number.
    tree.put("a.b", "1 2\t3 4");
    // Nine does not occur in the input, so a slot that still holds it was not written.
    std::array<double, 4> values{9, 9, 9, 9};
    EXPECT_THROW(CalUtil::getDoubleArray(tree, "a.b", values), CalUtil::ParserException);
    // Slot 0 was stored before the failure, and nothing after it, not even the valid 4 at the end.
    EXPECT_EQ(values, (std::array<double, 4>{1, 9, 9, 9}));
}

namespace {

// Gives count consecutive values from first on, separated by single spaces: numbers(2, 200) is
// "200.000000 201.000000". Whole numbers survive the six decimals exactly, so they can be compared
// with plain equality.
std::string numbers(std::size_t count, double first)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += (i ? " " : "") + std::to_string(first + static_cast<double>(i));
    return text;
}

} // namespace

TEST(FisheyeCal, CompleteFileFillsEveryField)
{
    // Values are distinct per key so that a swapped key shows up.
    std::ostringstream xml;
    // The runs do not overlap: the two tables, for instance, hold 1000 to 1499 and 2000 to 2499.
    // The extra rows element and the type_id attribute check that the reader goes to the data
    // child and passes over its neighbours.
    xml << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
        << "<version>3.0</version><stand_mapped_date>d1</stand_mapped_date>"
        << "<data_acquired_date>d2</data_acquired_date><calibration_date>d3</calibration_date>"
        << "<camera_sn>BZ77</camera_sn><ombrix_sn>9988</ombrix_sn>"
        << "<model>4</model><width>1280</width><height>960</height>\n"
        << "<fc>" << numbers(4, 100) << "</fc><cc>" << numbers(2, 200) << "</cc>"
        << "<kc>" << numbers(8, 300) << "</kc><kc_error>" << numbers(8, 400) << "</kc_error>"
        << "<alpha_c>0.5</alpha_c><alpha_c_error>0.25</alpha_c_error>"
        << "<err_std>" << numbers(2, 500) << "</err_std>"
        << "<err_norm_max>1.5</err_norm_max><err_norm_mean>2.5</err_norm_mean>"
        << "<cam_trans_range>" << numbers(3, 600) << "</cam_trans_range>"
        << "<cam_trans_std>" << numbers(3, 700) << "</cam_trans_std>"
        << "<theta_max_data>3.5</theta_max_data><theta_max>4.5</theta_max>"
        << "<theta_edge>" << numbers(16, 800) << "</theta_edge>"
        << "<theta_n>" << numbers(16, 900) << "</theta_n>\n"
        << "<lut_undistort_max>5.5</lut_undistort_max>"
        << "<lut_undistort type_id=\"opencv-matrix\"><rows>1</rows><data>" << numbers(500, 1000)
        << "</data></lut_undistort>\n"
        << "<lut_distort_max>6.5</lut_distort_max>"
        << "<lut_distort><data>" << numbers(500, 2000) << "</data></lut_distort>\n"
        << "<v>" << numbers(3, 3000) << "</v>"
        << "<Ric><data>" << numbers(9, 3100) << "</data></Ric>"
        << "<Rsi><data>" << numbers(9, 3200) << "</data></Rsi>"
        << "<gs_mean>" << numbers(2, 3300) << "</gs_mean><gs_std>" << numbers(2, 3400) << "</gs_std>"
        << "<gs_norm_max>7.5</gs_norm_max><gs_norm_mean>8.5</gs_norm_mean>"
        << "<planefit_std>9.5</planefit_std><rotation_coverage>10.5</rotation_coverage>"
        << "<n_ima>11</n_ima><n_act>12</n_act>\n</opencv_storage>\n";
    ScratchDir dir;
    FisheyeCalibration c;
    CalUtil::readFisheyeCal(dir.write("Fisheye_calib.xml", xml.str()), c);

    EXPECT_EQ(c.version, "3.0");
    EXPECT_EQ(c.stand_mapped_date, "d1");
    EXPECT_EQ(c.data_acquired_date, "d2");
    EXPECT_EQ(c.calibration_date, "d3");
    EXPECT_EQ(c.camera_sn, "BZ77");
    EXPECT_EQ(c.ombrix_sn, "9988");
    EXPECT_EQ(c.model, 4);
    EXPECT_EQ(c.width, 1280);
    EXPECT_EQ(c.height, 960);
    // Loops over the field's own size, so a slot the reader failed to fill is caught. ASSERT_EQ
    // leaves just the lambda: a shifted table of 500 values reports one mismatch and the later
    // fields are still checked.
    auto expectRun = [](auto& values, double first) {
        for (std::size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(values[i], first + static_cast<double>(i)) << "slot " << i;
    };
    expectRun(c.fc, 100);
    expectRun(c.cc, 200);
    expectRun(c.kc, 300);
    expectRun(c.kc_error, 400);
    EXPECT_EQ(c.alpha_c, 0.5);
    EXPECT_EQ(c.alpha_c_error, 0.25);
    expectRun(c.err_std, 500);
    EXPECT_EQ(c.err_norm_max, 1.5);
    EXPECT_EQ(c.err_norm_mean, 2.5);
    expectRun(c.cam_trans_range, 600);
    expectRun(c.cam_trans_std, 700);
    EXPECT_EQ(c.theta_max_data, 3.5);
    EXPECT_EQ(c.theta_max, 4.5);
    expectRun(c.theta_edge, 800);
    expectRun(c.theta_n, 900);
    EXPECT_EQ(c.lut_undistort_max, 5.5);
    expectRun(c.lut_undistort, 1000);
    EXPECT_EQ(c.lut_distort_max, 6.5);
    expectRun(c.lut_distort, 2000);
    expectRun(c.v, 3000);
    expectRun(c.Ric, 3100);
    expectRun(c.Rsi, 3200);
    expectRun(c.gs_mean, 3300);
    expectRun(c.gs_std, 3400);
    EXPECT_EQ(c.gs_norm_max, 7.5);
    EXPECT_EQ(c.gs_norm_mean, 8.5);
    EXPECT_EQ(c.planefit_std, 9.5);
    EXPECT_EQ(c.rotation_coverage, 10.5);
    EXPECT_EQ(c.n_ima, 11.0);
    EXPECT_EQ(c.n_act, 12.0);

    // A table read from its nested data element: without it the path is missing.
    FisheyeCalibration other;
    std::string flat = xml.str();
    const auto at = flat.find("<Ric><data>");
    // Renames the data child of Ric to rows, so Ric exists but its data does not. Opening and
    // closing tags are changed together to keep the XML well formed, since otherwise the XML
    // reader would fail first.
    flat.replace(at, std::string("<Ric><data>").size(), "<Ric><rows>");
    flat.replace(flat.find("</data></Ric>"), std::string("</data></Ric>").size(), "</rows></Ric>");
    try {
        CalUtil::readFisheyeCal(dir.write("flat.xml", flat), other);
        // Without this a read that raises no error would let the test pass.
        ADD_FAILURE() << "no error";
    } catch (const CalUtil::ParserException& e) {
        EXPECT_STREQ(e.what(), "Invalid path - opencv_storage.Ric.data");
    }
}
