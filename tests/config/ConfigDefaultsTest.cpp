/*
 * Compares the program's table of built-in settings, configDefaults, with a second list kept here,
 * with what ConfigStore returns, and with the program's own source text. The first two tests check
 * keys, texts and order, then read the texts back through a store whose file holds nothing but a
 * version. The last two scan the sources with regular expressions, using programSources, to find
 * the keys the code names and the types it reads them as. A new setting or a changed read
 * therefore has to be matched in the table, and a change to the table has to be repeated in the
 * list here.
 */
#include "config/ConfigDefaults.h"
#include "config/ConfigStore.h"

#include "support/TempWorkDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// The catalogue of built-in defaults written out here on its own, so that a
// changed key, text or order in the program's table shows up.
struct Expected {
    const char* key;
    // Compared as text, not as a number: "0.50" and "0.5" would count as different.
    const char* text;
};

// The position counts too, because the entries are compared index by index.
const Expected expectedDefaults[] = {
    {"Version", "0"},
    {"General.appMode", "1"},
    {"General.numSensors", "4"},
    {"General.verbosity", "0"},
    {"General.trkMode", "3"},
    {"General.sensorType", "2"},
    {"General.initState", "1"},
    {"General.logData", "0"},
    {"Communication.serialPort", "auto"},
    {"Communication.imgTx", "0"},
    {"Communication.imgTxMode", "1"},
    {"Communication.tcpPort", "51717"},
    {"Communication.inputPort", "9004"},
    {"Communication.udpMeta", "localhost:9001"},
    {"Communication.udpCore", "localhost:9002"},
    {"Communication.udpNft", "localhost:9007"},
    {"Communication.udpImg", "localhost:9003"},
    {"Communication.udpNav", "localhost:9005"},
    {"Kavelo.omDataDiv", "5"},
    {"Kavelo.frameInterval", "50000"},
    {"Kavelo.manualExposure", "3500"},
    {"Kavelo.autoExposure", "1"},
    {"Kavelo.autoExposureMin", "100"},
    {"Kavelo.autoExposureMax", "10000"},
    {"Kavelo.autoExposureLum", "1280"},
    {"Kavelo.illuminator", "1"},
    {"ImgProc.whiteCenterEyes", "1"},
    {"ImgProc.filterFidMod", "1"},
    {"ImgProc.imProcDiv", "1"},
    {"ImgProc.undistort", "1"},
    {"VINS.outImgType", "1"},
    {"VINS.gpsAccuracy", "3"},
    {"VINS.frontUpdate", "1"},
    {"VINS.maxPraGDOP", "5"},
    {"VINS.maxPraFitErr", "0.003"},
    {"VINS.printTiming", "0"},
    {"FusionCore.ahDataPath", "Null"},
    {"FusionCore.ahStopCriteriaTau", "0.01"},
    {"FusionCore.loseLockDelayMotion", "3.0"},
    {"FusionCore.loseLockDelayFixed", "0.75"},
    {"FusionCore.maxPraError", "0.50"},
    {"FusionCore.isPlatformAHRS", "false"},
    {"FusionCore.profile", "8"},
    {"FusionCore.enhancement", "0"},
    {"FusionCore.AhStopCriteria.roll", "0.005"},
    {"FusionCore.AhStopCriteria.pitch", "0.005"},
    {"FusionCore.AhStopCriteria.yaw", "0.005"},
    {"FusionCore.AhExcessiveDriftCriteria.jump", "0.06"},
    {"FusionCore.AhExcessiveDriftCriteria.drift", "0.03"},
    {"FusionCore.OdopThreshold.state1", "5"},
    {"FusionCore.OdopThreshold.state2", "5"},
    {"FusionCore.OdopThreshold.state3", "15"},
    {"FusionCore.OdopThreshold.state4", "15"},
};

TEST(ConfigDefaults, FiftyThreeKeysWithTheirTextsInInsertionOrder)
{
    ASSERT_EQ(std::size(expectedDefaults), 53u);
    // Has to stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(configDefaults.size(), std::size(expectedDefaults));
    for (std::size_t i = 0; i < configDefaults.size(); ++i) {
        EXPECT_STREQ(configDefaults[i].key, expectedDefaults[i].key) << "entry " << i;
        EXPECT_STREQ(configDefaults[i].text, expectedDefaults[i].text) << expectedDefaults[i].key;
    }
}

TEST(ConfigDefaults, VersionOnlyFileReadsEveryDefaultText)
{
    kxtest::TempWorkDir dir("kx-defaults");
    dir.write("kxHub.info", "Version 2.08\n");
    ASSERT_TRUE(ConfigStore::instance().load(dir.path()));
    for (const auto& d : expectedDefaults) {
        // Version is the one key the file sets.
        if (std::string(d.key) == "Version")
            continue;
        // Index 1 asks for a tracker's value, yet the fallback and its message use the plain key.
        // The message has to be checked before the next read replaces it.
        EXPECT_EQ(ConfigStore::instance().get<std::string>(d.key, 1), d.text) << d.key;
        EXPECT_EQ(ConfigStore::instance().lastMessage(),
                  std::string(d.key) + " not found. Using default (" + d.text + ")");
    }
    // A few typed spot checks of texts that are not plain integers.
    auto& s = ConfigStore::instance();
    EXPECT_DOUBLE_EQ(s.get<double>("FusionCore.loseLockDelayMotion", 0), 3.0);
    EXPECT_DOUBLE_EQ(s.get<double>("VINS.maxPraFitErr", 0), 0.003);
    EXPECT_TRUE(s.get<bool>("VINS.frontUpdate", 0));
    EXPECT_FALSE(s.get<bool>("General.logData", 0));
    // 1280 does not fit in eight bits, so this also shows that the 16-bit read keeps the whole
    // value.
    EXPECT_EQ(s.get<std::uint16_t>("Kavelo.autoExposureLum", 0), 1280);
}

// The program's own sources (no tests, tools or benchmarks), by path.
std::map<std::string, std::string> programSources()
{
    const std::filesystem::path root = KX_SOURCE_DIR;
    const std::set<std::string> skipDirs = {"tests", "bench", "tools", "build", "examples", "cmake", ".git"};
    std::map<std::string, std::string> sources;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        const auto& p = it->path();
        if (it->is_directory()) {
            const std::string name = p.filename().string();
            // Only folders directly under the root are skipped; one called tests further down is
            // still searched. The prefix test also covers names such as build-debug.
            if (it.depth() == 0 && (skipDirs.count(name) || name.rfind("build", 0) == 0 || name[0] == '.'))
                it.disable_recursion_pending();
            continue;
        }
        const auto ext = p.extension();
        if (ext != ".cpp" && ext != ".h" && ext != ".hpp")
            continue;
        // Being listed in that header does not mean that a key is used, so it does not count as a
        // source.
        if (p.filename() == "ConfigDefaults.h")
            continue;
        std::ifstream in(p);
        std::stringstream text;
        text << in.rdbuf();
        // Relative paths keep the failure messages short, and the map sorts them, so the order
        // does not depend on the file system.
        sources[std::filesystem::relative(p, root).string()] = text.str();
    }
    return sources;
}

// Every configuration key named anywhere in the program's sources must have
// a built-in default, or a read of it would fail when the file lacks it.
TEST(ConfigDefaults, EveryKeyTheSourcesNameHasADefault)
{
    std::set<std::string> known;
    for (const auto& d : configDefaults)
        known.insert(d.key);

    // No closing quote is required, so the beginning of a key that the code completes at run time
    // matches as well.
    const std::regex keyLiteral(R"re("((?:General|Communication|Kavelo|ImgProc|VINS|FusionCore)\.[A-Za-z0-9_.]+)")re");
    // Turns "General.S2.trkMode" and "General.Master.trkMode" both into "General.trkMode", the
    // form the table uses.
    const std::regex trackerForm(R"re(\.(?:S[0-9]+|Master)\.)re");
    const auto sources = programSources();
    // Guards against a pass for want of input: with no sources found, the loop would check
    // nothing.
    EXPECT_GT(sources.size(), 0u);
    for (const auto& [path, src] : sources) {
        for (std::sregex_iterator m(src.begin(), src.end(), keyLiteral), end; m != end; ++m) {
            // Tracker and shared forms name the same setting.
            const std::string key = std::regex_replace(std::string((*m)[1]), trackerForm, ".");
            if (key.back() == '.')
                continue; // a prefix that code completes, such as "FusionCore."
            EXPECT_TRUE(known.count(key)) << key << " in " << path << " has no built-in default";
        }
    }
}

// The types the table gives (which the start-up check and the README use)
// are the types the program's reads take, both ways, for every read that
// names its key; and a setting the table calls unread is read nowhere.
TEST(ConfigDefaults, ReadTypesAreTheTypesTheSourcesRead)
{
    // Keyed by the type's spelling in the sources. A read spelled in another way stops the test at
    // the lookup below, so it cannot slip by unchecked.
    const std::map<std::string, SettingType> types = {
        {"std::int32_t", SettingType::Int},   {"std::uint32_t", SettingType::Unsigned},
        {"std::uint8_t", SettingType::UInt8}, {"std::uint16_t", SettingType::UInt16},
        {"float", SettingType::Float},        {"double", SettingType::Double},
        {"bool", SettingType::Bool},          {"std::string", SettingType::Text},
    };
    // Matches a read whose key is a literal right after the parenthesis, also across a line break.
    // Reads through a variable do not match.
    const std::regex typedRead(R"re(get<([A-Za-z0-9_:]+)>\(\s*"([A-Za-z0-9_.]+)")re");
    std::map<std::string, std::set<SettingType>> read;
    for (const auto& [path, src] : programSources()) {
        for (std::sregex_iterator m(src.begin(), src.end(), typedRead), end; m != end; ++m) {
            ASSERT_TRUE(types.count((*m)[1])) << (*m)[0] << " in " << path;
            read[(*m)[2]].insert(types.at((*m)[1]));
        }
    }
    // A floor that fails if the pattern stops matching the way the sources write their reads; with
    // nothing found, most table entries would be passed over.
    EXPECT_GT(read.size(), 40u);
    for (const ConfigDefault& d : configDefaults) {
        const auto it = read.find(d.key);
        if (d.type == SettingType::NotRead) {
            EXPECT_EQ(it, read.end()) << d.key;
            continue;
        }
        if (it == read.end())
            continue; // read through a key the code builds
        // The sets must be equal, so it fails both ways: a type that is read but not listed, and a
        // listed type that no read uses. An entry with a second type needs reads of both.
        std::set<SettingType> listed{d.type};
        if (d.alsoReadAs != SettingType::None)
            listed.insert(d.alsoReadAs);
        EXPECT_EQ(it->second, listed) << d.key;
    }
}

} // namespace
