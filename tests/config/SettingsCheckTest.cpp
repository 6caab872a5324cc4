/*
 * Writes settings texts to a kxHub.info in a scratch directory, loads that directory into the
 * ConfigStore singleton and compares the lines from checkSettingsFile with the expected ones.
 * Loading comes before the check in every test. A single text goes through check(), while the
 * tests with an include write their own pair of files because the text must hold the second file's
 * path. Reports start with the file and line and come in the order of the text, and an empty list
 * means there is nothing to report.
 */
#include "config/SettingsCheck.h"
#include "config/ConfigStore.h"

#include "support/TempWorkDir.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed load is recorded as a
// failure with the store's message and the check still runs.
Lines check(const std::string& text)
{
    kxtest::TempWorkDir dir("kx-settings-check");
    dir.write("kxHub.info", text);
    // Only files that load are checked at start.
    EXPECT_TRUE(ConfigStore::instance().load(dir.path())) << ConfigStore::instance().lastMessage();
    return checkSettingsFile(dir.path());
}

TEST(SettingsCheck, EachMistakeGivesOneLineWithItsPlace)
{
    struct Case {
        const char* text;
        Lines lines;
    };
    const Case cases[] = {
        {"Version 2.08\nGeneral\n{\n  Master\n  {\n    trkMod 3\n  }\n}\n",
         {"kxHub.info(6): Unknown setting General.Master.trkMod"}},
        // A misspelt section is one line, whatever it holds.
        {"Version 2.08\nComunication { Master { udpMeta \"h:1\"\n udpCore \"h:2\" } }\n",
         {"kxHub.info(2): Unknown section Comunication"}},
        {"Version 2.08\nGeneral { Mastr { trkMode 3 } }\n", {"kxHub.info(2): Unknown section General.Mastr"}},
        {"Version 2.08\nGeneral { S5 { trkMode 3 } }\n", {"kxHub.info(2): Unknown section General.S5"}},
        {"Version 2.08\nGenral.verbosity 1\nverbosity 1\n",
         {"kxHub.info(2): Unknown setting Genral.verbosity", "kxHub.info(3): Unknown setting verbosity"}},
        // Known settings in the wrong form do nothing either; say where they go.
        {"Version 2.08\nGeneral\n{\n  sensorType 1\n}\n",
         {"kxHub.info(4): Unknown setting General.sensorType: read per tracker, in General.Master or "
          "General.S1 to General.S4"}},
        {"Version 2.08\nGeneral { Master { verbosity 2 } }\n",
         {"kxHub.info(2): Unknown setting General.Master.verbosity: read only as General.verbosity"}},
        {"Version 2.08\nGeneral { Master { trkMode three } }\n",
         {"kxHub.info(2): Invalid General.Master.trkMode (three): not an unsigned integer. Using default (3)"}},
        {"Version 2.08\nGeneral { S2 { trkMode 9 } }\n",
         {"kxHub.info(2): Invalid General.S2.trkMode (9): tracking modes are 1 to 5"}},
        {"Version 2.08\nGeneral { numSensors 1.5\n Master { logData true } }\n",
         {"kxHub.info(2): Invalid General.numSensors (1.5): not an unsigned integer. Using default (4)",
          "kxHub.info(3): Invalid General.Master.logData (true): not 0 or 1. Using default (0)"}},
        // The second reader of the setting takes it as 8 bits.
        {"Version 2.08\nVINS { Master { outImgType 70000 } }\n",
         {"kxHub.info(2): Invalid VINS.Master.outImgType (70000): not an 8-bit unsigned integer. Using default (1)"}},
        {"Version 2.08\nFusionCore { S1 { isPlatformAHRS true\n maxPraError 0.5m } }\n",
         {"kxHub.info(2): Invalid FusionCore.S1.isPlatformAHRS (true): not an 8-bit unsigned integer. Using "
          "default (false)",
          "kxHub.info(3): Invalid FusionCore.S1.maxPraError (0.5m): not a number. Using default (0.50)"}},
        // An empty value reads as missing, unless another entry gives one.
        {"Version 2.08\nCommunication { Master { udpNft \"\"\n udpImg \"\"\n udpImg \"h:3\" } }\n",
         {"kxHub.info(2): Invalid Communication.Master.udpNft (): no value. Using default (localhost:9007)"}},
        // A stream without a port sends to port 0, which reaches nobody; the
        // unused udpNav is no stream.
        {"Version 2.08\nCommunication\n{\n  Master { udpMeta \"localhost\"\n udpCore \"localhost:\"\n"
         " udpNft \"127.0.0.1:9007\"\n udpNav \"localhost\" }\n  S2 { udpImg \"*\" }\n}\n",
         {"kxHub.info(4): Invalid Communication.Master.udpMeta (localhost): no port",
          "kxHub.info(5): Invalid Communication.Master.udpCore (localhost:): no port",
          "kxHub.info(8): Invalid Communication.S2.udpImg (*): no port"}},
        {"Version 2.08\nGeneral { Master { trkMode 1 } }\nGeneral { Master { trkMode 2 } }\n",
         {"kxHub.info(3): Duplicate setting General.Master.trkMode: the value in line 2 is used"}},
        // In file order, across kinds.
        {"Version 2.08\nGeneral\n{\n  Master\n  {\n    trkMode 7\n    trkMod 3\n  }\n  Master { trkMode 2 }\n}\n",
         {"kxHub.info(6): Invalid General.Master.trkMode (7): tracking modes are 1 to 5",
          "kxHub.info(7): Unknown setting General.Master.trkMod",
          "kxHub.info(9): Duplicate setting General.Master.trkMode: the value in line 6 is used"}},
    };
    // Whole lists are compared, so a surplus report or a wrong order fails as well as a missing
    // one.
    for (const Case& c : cases)
        EXPECT_EQ(check(c.text), c.lines) << c.text;
}

TEST(SettingsCheck, EveryFormTheStoreReadsIsClean)
{
    // The forms include dotted keys, a quoted section name, an empty section and several settings
    // on one line. The two quoted pieces of udpMeta join to host:9001, so the port is there
    // although the first piece ends at the colon. trkMode 5 is the highest mode allowed, and inf
    // passes as a number.
    const char* text = "; comment\n"
                       "Version 2.08\n"
                       "General.verbosity 1\n"
                       "General { appMode 1\n numSensors 2 }\n"
                       "General.Master { trkMode 5 }\n"
                       "\"Communication\" { Master { udpMeta \"host:\" \\\n \"9001\"\n imgTxMode 1\n udpNav x } }\n"
                       "FusionCore { S4 { AhStopCriteria { roll 1e-3 } }\n Master { isPlatformAHRS 1 } }\n"
                       "Kavelo { }\n"
                       "VINS { S1 { gpsAccuracy inf } }\n";
    EXPECT_EQ(check(text), Lines{});
}

TEST(SettingsCheck, IncludedFileLinesNameTheirFile)
{
    kxtest::TempWorkDir dir("kx-settings-include");
    const std::string included = (dir.path() / "more.info").string();
    dir.write("more.info", "\nGeneral { Master { trkMod 3 } }\n");
    dir.write("kxHub.info", "Version 2.08\n#include \"" + included + "\"\nGeneral { Master { logData 2 } }\n");
    ASSERT_TRUE(ConfigStore::instance().load(dir.path()));
    // The parentheses around the list are needed because the preprocessor would otherwise split
    // the macro's arguments at the comma between the two strings.
    EXPECT_EQ(checkSettingsFile(dir.path()),
              (Lines{included + "(2): Unknown setting General.Master.trkMod",
                     "kxHub.info(3): Invalid General.Master.logData (2): not 0 or 1. Using default (0)"}));
}

// A byte-order mark before the text, or before an included file's, is no
// setting, and the lines stay where they are.
TEST(SettingsCheck, AByteOrderMarkIsNoSetting)
{
    for (const std::string text : {"; settings\nVersion 2.08\nGeneral { Master { trkMod 3 } }\n",
                                   "Version 2.08\n\nGeneral { Master { trkMod 3 } }\n"})
        EXPECT_EQ(check(kxtest::utf8Mark + text), Lines{"kxHub.info(3): Unknown setting General.Master.trkMod"})
            << text;

    kxtest::TempWorkDir dir("kx-settings-include");
    const std::string included = (dir.path() / "more.info").string();
    dir.write("more.info", kxtest::utf8Mark + "; more\nGeneral { Master { trkMod 3 } }\n");
    dir.write("kxHub.info", kxtest::utf8Mark + "Version 2.08\n#include \"" + included + "\"\n");
    ASSERT_TRUE(ConfigStore::instance().load(dir.path())) << ConfigStore::instance().lastMessage();
    EXPECT_EQ(checkSettingsFile(dir.path()), Lines{included + "(2): Unknown setting General.Master.trkMod"});
}

// The settings the README and the examples give a user must not draw a report.
TEST(SettingsCheck, ShippedSettingsFilesAreClean)
{
    // Counted so that a walk which finds no settings file fails at the end instead of passing with
    // nothing checked.
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(KX_SOURCE_DIR) /
                                                                           "examples")) {
        if (entry.path().filename() != "kxHub.info")
            continue;
        ++files;
        // The store loads a directory, not a file, hence parent_path. A file that does not load
        // ends the test, while a report only marks a failure and the walk goes on.
        ASSERT_TRUE(ConfigStore::instance().load(entry.path().parent_path())) << entry.path();
        EXPECT_EQ(checkSettingsFile(entry.path().parent_path()), Lines{}) << entry.path();
    }
    EXPECT_GT(files, 0);
}

} // namespace
