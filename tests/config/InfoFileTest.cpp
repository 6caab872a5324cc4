// The INFO reader of the settings files against Boost's read_info, which
// defines the format and the error texts: the same tree or the same error
// for every text, and the same again for the text saved with a byte-order
// mark, in the file itself or in a file it includes. UTF-16 is refused.
#include "config/InfoFile.h"

#include "support/TempWorkDir.h"
#include "support/TextFiles.h"

#include <boost/property_tree/info_parser.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace pt = boost::property_tree;

// The tree, or the error's text.
struct Outcome {
    pt::ptree tree;
    std::string error;
};

// When read_info throws, it leaves its target as it was, so a refused text gives an empty tree and
// the message in error.
Outcome byBoost(const std::string& path)
{
    Outcome out;
    try {
        pt::read_info(path, out.tree);
    } catch (const pt::info_parser_error& e) {
        out.error = e.what();
    }
    return out;
}

// If readTree throws, the assignment never happens and the tree stays empty as in byBoost, so two
// failures compare equal when their messages do.
Outcome byReader(const std::string& path)
{
    Outcome out;
    try {
        out.tree = infofile::readTree(path);
    } catch (const pt::info_parser_error& e) {
        out.error = e.what();
    }
    return out;
}

// ptree's == compares data, keys and the order of children through the whole tree. A mismatch
// prints only that the comparison was false, so the callers name the input with SCOPED_TRACE.
void expectSame(const Outcome& ours, const Outcome& boost)
{
    EXPECT_EQ(ours.error, boost.error);
    EXPECT_TRUE(ours.tree == boost.tree);
}

TEST(InfoFile, ReadsEveryTextAsReadInfoDoes)
{
    kxtest::TempWorkDir dir("kx-info-file");
    const std::string more = dir.write("more.info", "Inner\n{\n  x 1\n}\nlast 2\n").string();
    // The path is put together before the file exists, because the text written next has to name
    // the file itself. Its includes never come to an end, so reading it can only finish with an
    // error.
    const std::string self = (dir.path() / "self.info").string();
    dir.write("self.info", "#include \"" + self + "\"\n");
    const std::string include = "#include \"" + more + "\"";
    const std::vector<std::string> texts = {
        "",
        "Version 2.08\n",
        "; settings\nVersion 2.08\nGeneral\n{\n  appMode 1\n  Master { trkMode 3 }\n}\n",
        "a b c d\n",
        "a { b 1 } c 2\n",
        "a 7\n{\n  b 1\n}\n",
        "key\n{\n}\n",
        "a \"multi\" \\\n  \"line\" \\\n\n  \"s\"\n",
        "\"quoted key\" \"va;lue\" ; comment\n",
        "a \"esc\\t\\\"x\\\\\"\n",
        "a 1\r\nb 2\r\n",
        "a.b.c 1\na 2\na 3\n",
        "General\n" + include + "\n{\n  y 2\n}\n",
        "General\n{\n" + include + "\n}\n",
        "#include \"" + self + "\"\n",
        "{\n",
        "}\n",
        "a\n{\nb 1\n",
        "a { { b 1 } }\n",
        "a \"open\n",
        "a \"x\" \\\nb\n",
        "a \"x\" \\ y\n",
        "\"x\" \\\n",
        "a \\q\n",
        "a b\\\n",
        "#define x\n",
        "#\n",
        "#include\n",
        "#include \"/nonexistent/more.info\"\n",
        include + " junk\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::string path = dir.write("kxHub.info", text).string();
        // Boost's result has to be taken before the file is written again with the mark, which
        // Boost would read as part of the text. One path serves all three reads because the error
        // messages carry the file name.
        const Outcome boost = byBoost(path);
        expectSame(byReader(path), boost);
        dir.write("kxHub.info", kxtest::utf8Mark + text);
        expectSame(byReader(path), boost);
    }
    // Neither path gives a text: the first file does not exist and the second path is the
    // directory itself.
    for (const std::string& path : {(dir.path() / "missing.info").string(), dir.path().string()}) {
        SCOPED_TRACE(path);
        expectSame(byReader(path), byBoost(path));
    }
}

TEST(InfoFile, IncludedFilesMayCarryTheMark)
{
    kxtest::TempWorkDir dir("kx-info-file");
    const std::string included = "General\n{\n  numSensors 1\n}\n";
    const std::string plain = dir.write("plain.info", included).string();
    const std::string marked = dir.write("marked.info", kxtest::utf8Mark + included).string();
    const std::string path = (dir.path() / "kxHub.info").string();
    dir.write("kxHub.info", "Version 2.08\n#include \"" + plain + "\"\n");
    const pt::ptree expected = infofile::readTree(path);
    // Two trees that both lacked the included section would also be equal, so this makes sure that
    // the include was followed.
    EXPECT_EQ(expected.get<int>("General.numSensors"), 1);
    dir.write("kxHub.info", kxtest::utf8Mark + "Version 2.08\n#include \"" + marked + "\"\n");
    EXPECT_TRUE(infofile::readTree(path) == expected);

    // Nodes keep their files and lines, the mark's line counted as line 1.
    const infofile::Node root = infofile::read(path, "kxHub.info");
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children.front().file, "kxHub.info");
    EXPECT_EQ(root.children.front().line, 1u);
    EXPECT_EQ(root.children.back().file, marked);
    EXPECT_EQ(root.children.back().line, 1u);
    EXPECT_EQ(root.children.back().children.front().line, 3u);
}

TEST(InfoFile, Utf16IsRefusedWithItsReason)
{
    kxtest::TempWorkDir dir("kx-info-file");
    const std::string path = (dir.path() / "kxHub.info").string();
    const std::string included = (dir.path() / "more.info").string();
    struct Case {
        std::string file;     // kxHub.info
        std::string more;     // more.info, which it may include
        std::string refused;  // the file the error names
    };
    // In the last case only the included file is UTF-16, so the error has to name that file and
    // not the one that includes it.
    const Case cases[] = {
        {kxtest::utf16Text("Version 2.08\n"), "", path},
        {kxtest::utf16Text("Version 2.08\n", true), "", path},
        {"Version 2.08\nGeneral\n{\n#include \"" + included + "\"\n}\n", kxtest::utf16Text("appMode 1\n"), included},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        dir.write("kxHub.info", c.file);
        dir.write("more.info", c.more);
        // A read that returns without throwing would otherwise pass unnoticed, so reaching the
        // line after it is itself a failure.
        try {
            infofile::read(path);
            ADD_FAILURE() << "read";
        } catch (const infofile::EncodingError& e) {
            EXPECT_EQ(std::string(e.what()), c.refused + ": UTF-16 text; save it as UTF-8");
        }
    }
}

} // namespace
