// The start of a text file a user may have saved on Windows: a UTF-8 mark is
// read past, UTF-16 is told, and every other start is left for the reader.
#include "platform/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "support/TempWorkDir.h"
#include "support/TextFiles.h"

namespace {

using platform::TextStart;

std::string rest(std::istream& in)
{
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char* nameOf(TextStart start)
{
    switch (start) {
    case TextStart::plain: return "plain";
    case TextStart::utf8Mark: return "UTF-8 mark";
    default: return "UTF-16";
    }
}

TEST(TextEncoding, TheMarkIsReadPastAndNothingElseTaken)
{
    struct Case {
        std::string text;
        TextStart start;
        std::string rest;
    };
    const std::string mark = kxtest::utf8Mark;
    const Case cases[] = {
        {"Version 2.08\n", TextStart::plain, "Version 2.08\n"},
        {mark + "Version 2.08\n", TextStart::utf8Mark, "Version 2.08\n"},
        {mark + "; comment\n", TextStart::utf8Mark, "; comment\n"},
        {mark, TextStart::utf8Mark, ""},
        {"", TextStart::plain, ""},
        {"x", TextStart::plain, "x"},
        // Only the whole mark at the start counts.
        {mark + mark + "a", TextStart::utf8Mark, mark + "a"},
        {"\xEF\xBB", TextStart::plain, "\xEF\xBB"},
        {"\xEF\xBB" "A", TextStart::plain, "\xEF\xBB" "A"},
        {"\xEF" "AB", TextStart::plain, "\xEF" "AB"},
        {" " + mark, TextStart::plain, " " + mark},
        {kxtest::utf16Text("Version 2.08\n"), TextStart::utf16, kxtest::utf16Text("Version 2.08\n")},
        {kxtest::utf16Text("V", true), TextStart::utf16, kxtest::utf16Text("V", true)},
        {"\xFF\xFE", TextStart::utf16, "\xFF\xFE"},
        {"\xFF", TextStart::plain, "\xFF"},
        {"\xFE" "A", TextStart::plain, "\xFE" "A"},
    };
    kxtest::TempWorkDir dir("kx-text-encoding");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        std::istringstream text(c.text);
        EXPECT_EQ(nameOf(platform::skipByteOrderMark(text)), nameOf(c.start));
        EXPECT_EQ(rest(text), c.rest);
        EXPECT_FALSE(text.bad());

        // A file as the readers open it, in text mode.
        std::ifstream file(dir.write("text.info", c.text));
        EXPECT_EQ(nameOf(platform::skipByteOrderMark(file)), nameOf(c.start));
        EXPECT_EQ(rest(file), c.rest);
    }
}

// A folder opens as a stream whose reads fail: the failure is left to the
// reader's first read.
TEST(TextEncoding, AStreamThatCannotBeReadIsLeftToTheReader)
{
    kxtest::TempWorkDir dir("kx-text-encoding");
    std::ifstream folder(dir.path());
    ASSERT_TRUE(folder.is_open());
    EXPECT_EQ(nameOf(platform::skipByteOrderMark(folder)), nameOf(TextStart::plain));
    EXPECT_TRUE(folder.good());
    std::string line;
    std::getline(folder, line);
    EXPECT_TRUE(folder.bad());
}

TEST(TextEncoding, Utf16IsRefusedWithItsReason)
{
    EXPECT_EQ(std::string(platform::utf16Reason), "UTF-16 text; save it as UTF-8");
    EXPECT_EQ(platform::utf16Error().message(), platform::utf16Reason);
    EXPECT_TRUE(platform::utf16Error());
}

} // namespace
