/*
 * Pins down how ConfigStore loads kxHub.info, looks up values, converts them and accepts changes.
 * The tests share the one store instance, so each first loads its own text, which replaces what
 * the previous test left. A read with a tracker index tries that tracker's key, then the Master
 * key, then the built-in default; a read without an index uses the plain key and the default.
 * lastMessage tells what happened last, so it is checked before another call can change it. Writes
 * succeed only where a matching key was loaded.
 */
#include "config/ConfigStore.h"

#include "support/TempWorkDir.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

ConfigStore& store()
{
    return ConfigStore::instance();
}

// Loads a "kxHub.info" holding the given text in a fresh directory.
bool loadText(const std::string& text)
{
    // The directory object ends with this function, so later reads rest on what load() has taken
    // into memory.
    kxtest::TempWorkDir dir("kx-config");
    dir.write("kxHub.info", text);
    return store().load(dir.path());
}

// A failed ASSERT_TRUE leaves this helper but not the calling test, which goes on with its own
// checks.
void loadWith(const std::string& body)
{
    ASSERT_TRUE(loadText("Version 2.08\n" + body)) << store().lastMessage();
}

TEST(ConfigKeyForms, TrackerAndMasterFormsGoAfterTheFirstDot)
{
    struct Case {
        const char* key;
        // Counted from 0, while the names count from 1: index 3 gives S4 and index 11 gives S12.
        int index;
        const char* sensor;
        const char* master;
    };
    // Just the first dot counts, so the rest of a longer key such as AhStopCriteria.roll stays
    // together. A key without a dot gets the form put in front.
    const Case cases[] = {
        {"General.trkMode", 0, "General.S1.trkMode", "General.Master.trkMode"},
        {"General.trkMode", 3, "General.S4.trkMode", "General.Master.trkMode"},
        {"FusionCore.AhStopCriteria.roll", 0, "FusionCore.S1.AhStopCriteria.roll",
         "FusionCore.Master.AhStopCriteria.roll"},
        {"Version", 0, "S1.Version", "Master.Version"},
        {"Kavelo.omDataDiv", 11, "Kavelo.S12.omDataDiv", "Kavelo.Master.omDataDiv"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConfigStore::sensorKey(c.key, c.index), c.sensor);
        EXPECT_EQ(ConfigStore::masterKey(c.key), c.master);
    }
}

TEST(ConfigLoad, VersionOnlyFileLoadsAndEveryReadFallsBack)
{
    loadWith("");
    // A successful load leaves an empty message.
    EXPECT_EQ(store().lastMessage(), "");
    EXPECT_EQ(store().get<std::uint32_t>("General.numSensors"), 4u);
    EXPECT_EQ(store().lastMessage(), "General.numSensors not found. Using default (4)");
    EXPECT_EQ(store().get<std::uint32_t>("General.sensorType", 0), 2u);
    EXPECT_EQ(store().get<std::string>("Communication.udpMeta", 2), "localhost:9001");
    EXPECT_EQ(store().lastMessage(), "Communication.udpMeta not found. Using default (localhost:9001)");
    EXPECT_DOUBLE_EQ(store().get<double>("FusionCore.maxPraError", 1), 0.5);
    // The message quotes the default's text, "0.50", not the converted number.
    EXPECT_EQ(store().lastMessage(), "FusionCore.maxPraError not found. Using default (0.50)");
}

TEST(ConfigLoad, VersionMustBeExactly208)
{
    struct Case {
        const char* file;
        bool loads;
    };
    // The version is compared as a number, so 2.080, +2.08 and a quoted value pass. A wrong,
    // unreadable, empty or absent version is refused with one and the same message.
    const Case cases[] = {
        {"Version 2.08\n", true},
        {"Version 2.080\n", true},
        {"Version +2.08\n", true},
        {"Version \"2.08\"\n", true},
        {"Version 2.081\n", false},
        {"Version 2\n", false},
        {"Version abc\n", false},
        {"Version \"\"\n", false},
        {"General { verbosity 1 }\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(loadText(c.file), c.loads);
        EXPECT_EQ(store().lastMessage(), c.loads ? "" : "Version 2.080000 required");
    }
}

TEST(ConfigLoad, MissingFileReportsTheReader)
{
    kxtest::TempWorkDir dir("kx-config");
    EXPECT_FALSE(store().load(dir.path()));
    const std::string msg = store().lastMessage();
    // There is no line number here, in contrast to the syntax errors below, which put one in
    // parentheses after the path.
    EXPECT_EQ(msg, (dir.path() / "kxHub.info").string() + ": cannot open file for reading");
    // Nothing of an earlier load survives.
    EXPECT_EQ(store().get<std::int32_t>("General.verbosity"), 0);
}

TEST(ConfigLoad, SyntaxErrorReportsFileAndLine)
{
    kxtest::TempWorkDir dir("kx-config");
    // The General block is never closed, so the error shows up at the end of the file.
    dir.write("kxHub.info", "Version 2.08\nGeneral {\n  verbosity 2\n");
    EXPECT_FALSE(store().load(dir.path()));
    const std::string msg = store().lastMessage();
    EXPECT_EQ(msg.rfind((dir.path() / "kxHub.info").string() + "(", 0), 0u) << msg;
    EXPECT_NE(msg.find("): "), std::string::npos) << msg;

    dir.write("kxHub.info", "Version 2.08\n}\n");
    EXPECT_FALSE(store().load(dir.path()));
    EXPECT_NE(store().lastMessage().find("kxHub.info(2): "), std::string::npos) << store().lastMessage();
}

// Windows editors put a byte-order mark before the text: the file loads as
// it would without it.
TEST(ConfigLoad, AFileSavedWithAByteOrderMarkLoadsAsWithout)
{
    // The texts put a key, a comment and a section name right after the mark, since a mark left in
    // place would become part of whichever comes first.
    for (const std::string text : {"Version 2.08\nGeneral { verbosity 2\n Master { trkMode 4 } }\n",
                                   "; settings\nVersion 2.08\nGeneral { verbosity 2\n Master { trkMode 4 } }\n",
                                   "General { verbosity 2\n Master { trkMode 4 } }\nVersion 2.08\n"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(loadText(kxtest::utf8Mark + text)) << store().lastMessage();
        EXPECT_EQ(store().get<std::int32_t>("General.verbosity"), 2);
        EXPECT_EQ(store().get<std::uint32_t>("General.trkMode", 0), 4u);
    }
}

// "Unicode" as Windows saves it is not read: the load says why.
TEST(ConfigLoad, Utf16IsRefusedWithItsReason)
{
    // Both byte orders must be recognised.
    for (const bool bigEndian : {false, true}) {
        kxtest::TempWorkDir dir("kx-config");
        dir.write("kxHub.info", kxtest::utf16Text("Version 2.08\nGeneral { verbosity 2 }\n", bigEndian));
        EXPECT_FALSE(store().load(dir.path()));
        EXPECT_EQ(store().lastMessage(), (dir.path() / "kxHub.info").string() + ": UTF-16 text; save it as UTF-8");
        // The file says 2, so the default 0 shows that nothing of it was loaded.
        EXPECT_EQ(store().get<std::int32_t>("General.verbosity"), 0);
    }
}

TEST(ConfigLoad, FlatteningRules)
{
    loadWith("General.verbosity 1\n"          // dotted name at top level
             "General\n{\n"
             "  verbosity 2\n"                // later duplicate: ignored
             "  appMode 3\n"
             "  appMode 4\n"
             "  numSensors \"\"\n"            // empty value reads as missing
             "}\n"
             "Kavelo 7\n{\n  omDataDiv 9\n}\n" // value and children: value only
    );
    // The first definition wins, and a dotted name counts as the same key as the nested form, so 1
    // stays and 2 is ignored.
    EXPECT_EQ(store().get<std::int32_t>("General.verbosity"), 1);
    EXPECT_EQ(store().get<std::uint32_t>("General.appMode"), 3u);
    EXPECT_EQ(store().get<std::uint32_t>("General.numSensors"), 4u);
    EXPECT_EQ(store().lastMessage(), "General.numSensors not found. Using default (4)");
    // Because Kavelo has a value of its own, the 9 among its children is dropped and the default 5
    // is returned.
    EXPECT_EQ(store().get<std::uint8_t>("Kavelo.omDataDiv", 0), 5);
    EXPECT_EQ(store().lastMessage(), "Kavelo.omDataDiv not found. Using default (5)");
}

TEST(ConfigGet, TrackerReadsUseSnThenMasterNeverThePlainKey)
{
    // Plain, S2 and Master hold three different values, so each result shows which form was used.
    loadWith("General\n{\n  trkMode 1\n  S2\n  {\n    trkMode 4\n  }\n  Master\n  {\n    trkMode 5\n  }\n}\n"
             "FusionCore\n{\n  S3\n  {\n    OdopThreshold\n    {\n      state3 7.5\n    }\n  }\n}\n"
             "Communication\n{\n  S1\n  {\n    tcpPort 0\n  }\n}\n");
    EXPECT_EQ(store().get<std::uint32_t>("General.trkMode", 1), 4u);
    for (int i : {0, 2, 3})
        EXPECT_EQ(store().get<std::uint32_t>("General.trkMode", i), 5u) << i;
    // A negative index reads the plain key, just as leaving the index out does.
    EXPECT_EQ(store().get<std::uint32_t>("General.trkMode", -1), 1u);
    EXPECT_DOUBLE_EQ(store().get<double>("FusionCore.OdopThreshold.state3", 2), 7.5);
    // S2 has no such key and there is no Master form, so the default 15 applies; the value of S3
    // is not borrowed.
    EXPECT_DOUBLE_EQ(store().get<double>("FusionCore.OdopThreshold.state3", 1), 15.0);
    // A loaded zero is a value, not a missing one.
    EXPECT_EQ(store().get<std::uint32_t>("Communication.tcpPort", 0), 0u);
    EXPECT_EQ(store().get<std::uint32_t>("Communication.tcpPort", 1), 51717u);
}

// Reads text through the plain form of key; conversion failure gives the default.
template <typename T>
T readAs(const char* key, const std::string& text)
{
    // The quotes keep leading and trailing spaces in the value, which several rows depend on. An
    // empty text counts as a missing key.
    EXPECT_TRUE(loadText("Version 2.08\n" + std::string(key) + " \"" + text + "\"\n"));
    return store().get<T>(key);
}

template <typename T>
void expectTable(const char* key, const std::vector<std::pair<std::string, T>>& rows)
{
    // Each row loads the store anew, so the rows do not affect one another.
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(readAs<T>(key, text), expected) << key << " = \"" << text << "\"";
}

// Rows that expect 8 are rejected texts: out of range by one, a decimal point, spaces around the
// number, hexadecimal or letters. No accepted row has the value 8, so the two cannot be confused.
TEST(ConfigGet, SignedConversions)
{
    // Default of FusionCore.profile is 8.
    expectTable<std::int32_t>("FusionCore.profile",
        {{"12", 12}, {"+7", 7}, {"-3", -3}, {"2147483647", 2147483647},
         {"-2147483648", std::numeric_limits<std::int32_t>::min()}, {"2147483648", 8}, {"3.0", 8},
         {" 5", 8}, {"5 ", 8}, {"0x10", 8}, {"abc", 8}});
}

// A minus sign is accepted and wraps around: -1 becomes 4294967295 in 32 bits and 65535 in 16
// bits. A number too large for the type does not wrap but gives the default.
TEST(ConfigGet, UnsignedConversions)
{
    // Default of Communication.tcpPort is 51717, of Communication.inputPort 9004.
    expectTable<std::uint32_t>("Communication.tcpPort",
        {{"1", 1u}, {"+5", 5u}, {"-1", 4294967295u}, {"-2", 4294967294u}, {"4294967295", 4294967295u},
         {"4294967296", 51717u}, {"3.0", 51717u}, {"", 51717u}, {"x1", 51717u}});
    // The literal with the byte \xd3 is split in two because a hex escape would otherwise swallow
    // the digits that follow.
    expectTable<std::uint16_t>("Communication.inputPort",
        {{"65535", 65535}, {"-1", 65535}, {"-0", 0}, {"+0012", 12}, {"65536", 9004}, {"70000", 9004},
         {"12 ", 9004}, {"", 9004}, {"-", 9004}, {"+-1", 9004}, {"\xd3" "12345", 9004},
         {"99999999999", 9004}});
}

// 260 fits in sixteen bits and keeps its low byte, 260 - 256 = 4; 300 gives 44 and -1 goes through
// 65535 to 255. 70000 does not fit in sixteen bits, so it gives the default.
TEST(ConfigGet, EightBitValuesAreReadAsSixteenBitsThenTruncated)
{
    // Default of Kavelo.omDataDiv is 5.
    expectTable<std::uint8_t>("Kavelo.omDataDiv",
        {{"7", 7}, {"255", 255}, {"256", 0}, {"260", 4}, {"300", 44}, {"-1", 255}, {"65535", 255},
         {"70000", 5}, {"a", 5}, {"1.5", 5}});
}

// The whole text must be a number, so "1e", "2-" and " 1" fail. 1e50 is beyond the range of float,
// as 1e400 is beyond that of double, and both give the default. Infinity is accepted when written
// as a word.
TEST(ConfigGet, FloatingConversions)
{
    // Default of VINS.gpsAccuracy is 3, of VINS.maxPraGDOP 5.
    expectTable<float>("VINS.gpsAccuracy",
        {{"2.5", 2.5f}, {"-1e2", -100.0f}, {".5", 0.5f}, {"1.", 1.0f}, {"1e50", 3.0f}, {"1e", 3.0f},
         {"1e+", 3.0f}, {"2-", 3.0f}, {" 1", 3.0f}, {"inf", std::numeric_limits<float>::infinity()}});
    // Checked apart from the table because NaN is not equal to itself.
    EXPECT_TRUE(std::isnan(readAs<float>("VINS.gpsAccuracy", "nan")));
    expectTable<double>("VINS.maxPraGDOP",
        {{"0.003", 0.003}, {"+2.08", 2.08}, {"1E3", 1000.0}, {"1e400", 5.0}, {"5.0x", 5.0},
         {"-infinity", -std::numeric_limits<double>::infinity()}});
}

// Only integer spellings of 0 and 1 convert. The words do not: "false" yields true here because
// the default is true, and "true" yields false in the second table because the default there is
// false.
TEST(ConfigGet, BoolConversions)
{
    // Default of Kavelo.illuminator is 1 (true).
    expectTable<bool>("Kavelo.illuminator",
        {{"0", false}, {"1", true}, {"001", true}, {"+1", true}, {"-0", false}, {"00", false},
         {"true", true}, {"false", true}, {"yes", true}, {"2", true}, {"-1", true}});
    // Default of General.logData is 0 (false).
    expectTable<bool>("General.logData", {{"1", true}, {"true", false}, {"1 ", false}});
}

// Spaces survive, and percent signs are not taken as format directives.
TEST(ConfigGet, TextIsReturnedUnchanged)
{
    expectTable<std::string>("Communication.serialPort",
        {{"COM3", "COM3"}, {" /dev/ttyUSB0 ", " /dev/ttyUSB0 "}, {"%s%d", "%s%d"}});
}

// The default text of this key is "false", which is no number, so the fallback itself fails and
// the read gives 0. The loaded "true" fails as well and ends at the same 0; a loaded 1 converts.
TEST(ConfigGet, UnconvertibleDefaultReadsAsZero)
{
    loadWith("");
    EXPECT_EQ(store().get<std::uint8_t>("FusionCore.isPlatformAHRS", 0), 0);
    loadWith("FusionCore { Master { isPlatformAHRS true } }\n");
    EXPECT_EQ(store().get<std::uint8_t>("FusionCore.isPlatformAHRS", 0), 0);
    loadWith("FusionCore { Master { isPlatformAHRS 1 } }\n");
    EXPECT_EQ(store().get<std::uint8_t>("FusionCore.isPlatformAHRS", 0), 1);
}

TEST(ConfigGet, ConversionFailureKeepsTheLastMessage)
{
    loadWith("General { verbosity x }\n");
    // This read is here for its message, which the failed conversion below must leave in place.
    store().get<std::int32_t>("General.appMode");
    EXPECT_EQ(store().get<std::int32_t>("General.verbosity"), 0);
    EXPECT_EQ(store().lastMessage(), "General.appMode not found. Using default (1)");
}

TEST(ConfigGet, KeyWithoutDefault)
{
    // Extra is not among the built-in keys, so a read of it has nothing to fall back on. A loaded
    // value still works.
    loadWith("Extra { value 12 }\n");
    EXPECT_EQ(store().get<std::int32_t>("Extra.value"), 12);
    EXPECT_THROW(store().get<std::int32_t>("Extra.missing"), std::out_of_range);
    // A loaded value that does not convert falls back to the (absent) default.
    loadWith("Extra { value x }\n");
    EXPECT_THROW(store().get<std::int32_t>("Extra.value"), std::out_of_range);
    // The store stays usable after the error.
    EXPECT_EQ(store().get<std::int32_t>("General.verbosity"), 0);
}

TEST(ConfigSet, PlainWritesNeedTheLoadedPlainKey)
{
    loadWith("General { verbosity 1 }\n");
    EXPECT_TRUE(store().set("General.verbosity", std::int32_t{-5}));
    EXPECT_EQ(store().get<std::string>("General.verbosity"), "-5");
    // A successful write reports nothing.
    EXPECT_EQ(store().lastMessage(), "");

    // appMode has a default but is not in the file, and a default is not enough to make a key
    // writable.
    EXPECT_FALSE(store().set("General.appMode", std::int32_t{2}));
    EXPECT_EQ(store().lastMessage(), "Failed to set General.appMode: Key not found");
    EXPECT_EQ(store().get<std::uint32_t>("General.appMode"), 1u);
}

TEST(ConfigSet, TrackerWritesNeedTheMasterForm)
{
    loadWith("General { S1 { trkMode 4 } }\n");
    // S1 is loaded, but without a Master form the write is refused, and the value of S1 stays as
    // it was.
    EXPECT_FALSE(store().setTrackingModeValue("General.trkMode", TrackingMode::Fiducials6Dof, 0));
    EXPECT_EQ(store().lastMessage(), "Failed to set General.trkMode: Key not found");
    EXPECT_EQ(store().get<std::uint32_t>("General.trkMode", 0), 4u);

    loadWith("General { S1 { trkMode 4 } Master { trkMode 3 } }\n");
    EXPECT_TRUE(store().setTrackingModeValue("General.trkMode", TrackingMode::Fiducials6Dof, 0));
    // The mode is stored as its number in decimal text.
    EXPECT_EQ(store().get<std::string>("General.trkMode", 0), "2");
    EXPECT_TRUE(store().set("General.trkMode", std::int32_t{5}, 2)); // creates S3
    EXPECT_EQ(store().get<std::uint32_t>("General.trkMode", 2), 5u);
    // The write for index 2 went to S3 alone, so a tracker without its own entry still gets the
    // Master value.
    EXPECT_EQ(store().get<std::uint32_t>("General.trkMode", 1), 3u);
    EXPECT_EQ(store().get<std::uint32_t>("General.trkMode", -1), 3u); // plain: default
}

TEST(ConfigSet, ValuesAreWrittenAsDecimalText)
{
    loadWith("Communication { Master { imgTx 0 } }\nKavelo { Master { autoExposureLum 1 omDataDiv 1 } }\n");
    EXPECT_TRUE(store().set("Communication.imgTx", true, 1));
    // Flags are stored as digits, which the bool conversion can read back; it does not accept the
    // words.
    EXPECT_EQ(store().get<std::string>("Communication.imgTx", 1), "1");
    EXPECT_TRUE(store().set("Communication.imgTx", false, 1));
    EXPECT_EQ(store().get<std::string>("Communication.imgTx", 1), "0");
    EXPECT_TRUE(store().set("Kavelo.omDataDiv", std::uint8_t{200}, 0));
    // An eight-bit value has to be written as a number, not as the single character a stream would
    // make of it.
    EXPECT_EQ(store().get<std::string>("Kavelo.omDataDiv", 0), "200");
    EXPECT_TRUE(store().set("Kavelo.autoExposureLum", std::uint16_t{65535}, 0));
    EXPECT_EQ(store().get<std::string>("Kavelo.autoExposureLum", 0), "65535");
    EXPECT_EQ(store().get<std::uint16_t>("Kavelo.autoExposureLum", 0), 65535);
}

TEST(ConfigStoreThreads, ReadsAndWritesFromManyThreads)
{
    loadWith("General { Master { trkMode 3 } }\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, since the loop variable changes while the threads run. Each
        // thread works on its own tracker index but shares the store and its last message with the
        // others.
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                const auto mode = ConfigStore::instance().get<std::uint32_t>("General.trkMode", t);
                EXPECT_GE(mode, 1u);
                EXPECT_LE(mode, 5u);
                // Not in the loaded text, so each of these reads writes the shared message while
                // other threads read and write settings.
                ConfigStore::instance().get<float>("VINS.gpsAccuracy", t);
                if (i % 100 == 0)
                    ConfigStore::instance().set("General.trkMode", std::int32_t{1 + i % 5}, t);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Known whatever the order of the threads: trkMode is found through Master, so gpsAccuracy is
    // the one key here that falls back to its default. The threads have to be joined first.
    EXPECT_EQ(store().lastMessage(), "VINS.gpsAccuracy not found. Using default (3)");
}

} // namespace
