// The README's walkthroughs run as they are written (support/ReadmeRunner.h),
// and its settings table checked against the program's table of defaults.
#include "config/ConfigDefaults.h"
#include "support/ProgramSharedMemory.h"
#include "support/ReadmeRunner.h"
#include "support/Sanitized.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>

namespace {

using namespace std::chrono_literals;

const std::filesystem::path readme = std::filesystem::path(KX_SOURCE_DIR) / "README.md";

const kxtest::ReadmeBlock& block(const std::string& name)
{
    static const auto blocks = kxtest::readmeBlocks(readme);
    const auto it = blocks.find(name);
    if (it == blocks.end())
        throw std::runtime_error("README.md has no block marked test: " + name);
    return it->second;
}

std::string place(const kxtest::ReadmeBlock& b)
{
    return "README.md:" + std::to_string(b.line) + " (" + b.name + ")";
}

void expectPrinted(const kxtest::ReadmeBlock& b, std::size_t step, const std::string& output)
{
    EXPECT_EQ(kxtest::missingLine(b.steps[step].expected, output), "")
        << place(b) << ", after: " << b.steps[step].command << "\nprinted:\n" << output;
}

// Runs a block to its end: every step must succeed and print its lines.
void expectRuns(const kxtest::ReadmeCheckout& checkout, const std::string& name, std::chrono::milliseconds bound)
{
    const kxtest::ReadmeBlock& b = block(name);
    const auto run = checkout.run(b, bound);
    ASSERT_FALSE(run.result.timedOut) << place(b) << "\n" << run.result.out;
    const std::string failedAt = run.outputs.empty() ? "(before the first)" : b.steps[run.outputs.size() - 1].command;
    ASSERT_EQ(run.result.exitCode, 0) << place(b) << ": failed at: " << failedAt << "\n"
                                      << run.result.out << run.result.err;
    ASSERT_EQ(run.outputs.size(), b.steps.size());
    for (std::size_t i = 0; i < b.steps.size(); ++i)
        expectPrinted(b, i, run.outputs[i]);
}

// A block whose last command runs until Ctrl+C, started and seen to print
// `ready`.
std::unique_ptr<kxtest::RunningProcess> startBlock(const kxtest::ReadmeCheckout& checkout, const std::string& name,
                                                   const std::string& ready)
{
    auto process = checkout.start(block(name));
    EXPECT_TRUE(process->waitForText(ready, 60s)) << place(block(name)) << "\n" << process->output();
    return process;
}

// Ctrl+C, then the lines the last command of the block prints.
void expectStopsAfterPrinting(const kxtest::ReadmeCheckout& checkout, kxtest::RunningProcess& process,
                              const std::string& name)
{
    process.signal(SIGINT);
    const auto r = process.wait(60s);
    EXPECT_FALSE(r.timedOut) << place(block(name));
    EXPECT_EQ(r.exitCode, 0) << place(block(name)) << "\n" << r.out;
    const kxtest::ReadmeBlock& b = block(name);
    expectPrinted(b, b.steps.size() - 1, checkout.restore(r.out));
}

// Two terminals: the block `beside` runs until Ctrl+C (started and seen to
// print `ready`) while the block `main` runs to its end in the same checkout.
void expectRunsBeside(const std::string& beside, const std::string& ready, const std::string& main,
                      std::chrono::milliseconds bound)
{
    kxtest::ProgramSharedMemory sharedMemory;
    kxtest::ReadmeCheckout checkout;
    auto process = startBlock(checkout, beside, ready);
    expectRuns(checkout, main, bound);
    expectStopsAfterPrinting(checkout, *process, beside);
}

TEST(Readme, DemoReplayWithTheListener)
{
    expectRunsBeside("listener", "kxlisten: listening on UDP", "demo", 300s);
}

TEST(Readme, OutdoorSceneReplayedWithItsOwnSettings)
{
    expectRunsBeside("outdoor-listener", "kxlisten: listening on UDP", "outdoor", 300s * kxtest::slowdown);
}

TEST(Readme, PlaybackMenu)
{
    kxtest::ProgramSharedMemory sharedMemory;
    kxtest::ReadmeCheckout checkout;
    expectRuns(checkout, "playback-menu", 300s);
}

TEST(Readme, CommandPortWorkedExample)
{
    expectRunsBeside("run-mode", "(S)S1", "tcp-example", 60s);
}

TEST(Readme, SettingsMistakesAreReported)
{
    kxtest::ReadmeCheckout checkout;
    expectRuns(checkout, "settings-mistakes", 60s);
}

TEST(Readme, ShownFilesAreTheFiles)
{
    const auto files = kxtest::readmeFileBlocks(readme);
    EXPECT_FALSE(files.empty());
    for (const auto& [path, text] : files) {
        std::ifstream in(std::filesystem::path(KX_SOURCE_DIR) / path);
        ASSERT_TRUE(in) << path;
        std::stringstream file;
        file << in.rdbuf();
        EXPECT_EQ(file.str(), text) << path;
    }
}

// Every setting of the program's table is a row of the README's, with the
// same default, form and read types, and the README lists no other.
TEST(Readme, SettingsTableIsTheProgramsTable)
{
    const std::map<SettingType, std::string> typeNames = {
        {SettingType::NotRead, "not read"}, {SettingType::Int, "int"},       {SettingType::Unsigned, "unsigned"},
        {SettingType::UInt8, "8-bit"},      {SettingType::UInt16, "16-bit"}, {SettingType::Float, "float"},
        {SettingType::Double, "double"},    {SettingType::Bool, "bool"},     {SettingType::Text, "text"},
    };
    // | `key` | form | read as | `default` | ...
    const std::regex row(R"(^\| `([A-Za-z][A-Za-z0-9.]*)` \| ([a-z ]+) \| ([a-z0-9; -]+) \| `([^`]*)` \|.*)");
    std::map<std::string, std::string> rows;
    std::ifstream in(readme);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row))
            continue;
        const std::string columns = std::string(m[2]) + " | " + std::string(m[3]) + " | " + std::string(m[4]);
        EXPECT_TRUE(rows.emplace(m[1], columns).second) << "twice in README.md: " << m[1];
    }
    for (const ConfigDefault& d : configDefaults) {
        std::string types = typeNames.at(d.type);
        if (d.alsoReadAs != SettingType::None)
            types += "; " + typeNames.at(d.alsoReadAs);
        const std::string expected =
            std::string(d.form == SettingForm::Plain ? "plain" : "per tracker") + " | " + types + " | " + d.text;
        const auto it = rows.find(d.key);
        if (it == rows.end()) {
            ADD_FAILURE() << "README.md has no row for " << d.key << ": | `" << d.key << "` | " << expected;
            continue;
        }
        EXPECT_EQ(it->second, expected) << d.key;
        rows.erase(it);
    }
    for (const auto& [key, rest] : rows)
        ADD_FAILURE() << "README.md lists " << key << ", which the program does not know";
}

} // namespace
