#include "config/ConfigDefaults.h"
#include "config/ConfigStore.h"

#include "support/TempWorkDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(ConfigDefaults, FiftyThreeKeysInSectionOrder)
{
    ASSERT_EQ(configDefaults.size(), 53u);
    EXPECT_STREQ(configDefaults.front().key, "Version");
    EXPECT_STREQ(configDefaults.back().key, "FusionCore.OdopThreshold.state4");
    // Sections come in one block each, in this order.
    const std::vector<std::string> order = {"Version", "General", "Communication", "Kavelo", "ImgProc", "VINS",
                                            "FusionCore"};
    std::vector<std::string> seen;
    std::set<std::string> keys;
    for (const auto& d : configDefaults) {
        const std::string key = d.key;
        EXPECT_TRUE(keys.insert(key).second) << "duplicate " << key;
        const std::string section = key.substr(0, key.find('.'));
        if (seen.empty() || seen.back() != section)
            seen.push_back(section);
    }
    EXPECT_EQ(seen, order);
}

TEST(ConfigDefaults, VersionOnlyFileReadsEveryDefaultText)
{
    kxtest::TempWorkDir dir("kx-defaults");
    dir.write("kxHub.info", "Version 2.08\n");
    ASSERT_TRUE(ConfigStore::instance().load(dir.path()));
    for (const auto& d : configDefaults) {
        if (std::string(d.key) == "Version")
            continue;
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
    EXPECT_EQ(s.get<std::uint16_t>("Kavelo.autoExposureLum", 0), 1280);
}

// Every configuration key named anywhere in the program's sources must have
// a built-in default, or a read of it would fail when the file lacks it.
TEST(ConfigDefaults, EveryKeyTheSourcesNameHasADefault)
{
    std::set<std::string> known;
    for (const auto& d : configDefaults)
        known.insert(d.key);

    const std::filesystem::path root = KX_SOURCE_DIR;
    const std::regex keyLiteral(R"re("((?:General|Communication|Kavelo|ImgProc|VINS|FusionCore)\.[A-Za-z0-9_.]+)")re");
    const std::regex trackerForm(R"re(\.(?:S[0-9]+|Master)\.)re");
    const std::set<std::string> skipDirs = {"tests", "bench", "tools", "build", "examples", "cmake", ".git"};
    int filesScanned = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        const auto& p = it->path();
        if (it->is_directory()) {
            const std::string name = p.filename().string();
            if (it.depth() == 0 && (skipDirs.count(name) || name.rfind("build", 0) == 0 || name[0] == '.'))
                it.disable_recursion_pending();
            continue;
        }
        const auto ext = p.extension();
        if (ext != ".cpp" && ext != ".h" && ext != ".hpp")
            continue;
        if (p.filename() == "ConfigDefaults.h")
            continue;
        ++filesScanned;
        std::ifstream in(p);
        std::stringstream text;
        text << in.rdbuf();
        const std::string src = text.str();
        for (std::sregex_iterator m(src.begin(), src.end(), keyLiteral), end; m != end; ++m) {
            // Tracker and shared forms name the same setting.
            const std::string key = std::regex_replace(std::string((*m)[1]), trackerForm, ".");
            if (key.back() == '.')
                continue; // a prefix that code completes, such as "FusionCore."
            EXPECT_TRUE(known.count(key)) << key << " in " << std::filesystem::relative(p, root).string()
                                          << " has no built-in default";
        }
    }
    EXPECT_GT(filesScanned, 0);
}

} // namespace
