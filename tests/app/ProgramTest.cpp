// The program run end to end as a process in a scratch working directory.
#include "support/ProcessRunner.h"
#include "support/Sanitized.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

namespace {

// Starts the built kxHub binary as a child process and compares its exit code and console output
// with what each case expects. Most tests write a settings file through Program, call run(), and
// compare the whole output, which works because run() first strips a warning that depends on the
// user's rights. Tests that must act while the program is alive drive a RunningProcess in the same
// scratch directory instead. Fixed output is compared as plain text; output with timestamps goes
// through expectMatch, its literal parts escaped first with escapeRegex.
const std::string banner = "\r--------------- kxHub v5.06 -- Dec  8 2017 ---------------\n";
// A pattern, unlike the banner: "[ 12.345] " fits it. Join it into patterns as it stands;
// escapeRegex would turn it into literal text.
const std::string timestamp = R"(\[ +[0-9]+\.[0-9]{3} \] )";

std::filesystem::path program()
{
    return std::filesystem::path(KX_BINARY_DIR) / "bin" / "kxHub";
}

// Without root the priority cannot be raised; that warning is not what these
// tests look at.
std::string withoutPriorityWarning(std::string out)
{
    // Repeats the timestamp pattern, so the two must change together. The newline belongs to the
    // match: the whole line goes and no blank line stays behind to upset exact comparisons.
    static const std::regex warning(R"(\[ +[0-9]+\.[0-9]{3} \] Warning: Failed to set process priority\n)");
    return std::regex_replace(out, warning, "");
}

// Runs of one object share its directory, so whatever one run leaves there the next one finds.
struct Program {
    kxtest::TempWorkDir dir{"kx-program"};

    // The default settings use appMode 0, with which the program ends by itself after the banner,
    // so a plain run() needs no signal.
    explicit Program(const std::string& info = "Version 2.08\nGeneral { appMode 0 }\n")
    {
        // Empty text means no settings file at all, not an empty one; the missing-file tests rely
        // on this.
        if (!info.empty())
            dir.write("kxHub.info", info);
    }
    // Messages are expected to name the directory with symbolic links resolved; dir.path() could
    // differ where the temporary directory is reached through a link.
    std::string workDir() const { return std::filesystem::canonical(dir.path()).string(); }

    // Only standard output is filtered; r.err stays as the process wrote it.
    kxtest::ProcessResult run(const std::vector<std::string>& args, kxtest::ProcessOptions options = {}) const
    {
        auto r = kxtest::runProcess(program(), args, dir.path(), options);
        r.out = withoutPriorityWarning(r.out);
        return r;
    }
};

// regex_match must cover the whole text, so an extra line before or after fails, and patterns have
// to spell out the final newline.
void expectMatch(const std::string& text, const std::string& pattern)
{
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "output: [" << text << "]\npattern: " << pattern;
}

std::string escapeRegex(const std::string& text)
{
    // Puts a backslash before each special character ("$&" is the matched one): "v5.06" becomes
    // "v5\.06", whose dot no longer fits just any character.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

TEST(ProgramConfig, MissingFileIsAnErrorEvenForVersion)
{
    Program p("");
    for (const bool closeStdin : {false, true}) {
        // The settings load before the command line is handled, so "--version" fails just like a
        // plain start.
        for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--version"}}) {
            kxtest::ProcessOptions options;
            options.closeStdin = closeStdin;
            const auto r = p.run(args, options);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.exitCode, 1);
            expectMatch(r.out, timestamp + "Error loading kxHub\\.info: " + escapeRegex(p.workDir()) +
                                   "/kxHub\\.info: cannot open file for reading\n");
        }
    }
}

// With standard input open the program stays blocked reading it after the
// message, until one character comes.
TEST(ProgramConfig, FailedLoadWaitsForOneInputCharacter)
{
    Program p("");
    kxtest::ProcessOptions options;
    options.holdStdin = true;
    kxtest::RunningProcess process(program(), {}, p.dir.path(), options);
    ASSERT_TRUE(process.waitForLine("Error loading kxHub.info: ", std::chrono::seconds(30))) << process.output();
    // Waiting until the program really reads shows that it blocks; input sent earlier could
    // already be there when it came to read.
    ASSERT_TRUE(process.waitUntilReadingInput(std::chrono::seconds(30)));
    ASSERT_TRUE(process.writeInput("x"));
    const auto r = process.wait(std::chrono::seconds(30));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
}

// A stop signal ends the wait for a key after a failed settings load (the
// program then ends on its error) and after "logs folder not found".
TEST(ProgramConfig, StopSignalsEndTheWaitsForAKey)
{
    struct Case {
        const char* info;
        const char* shown;
        int exitCode;
    };
    // The first case has no settings file and keeps the load's exit code 1; the second loads,
    // finds no logs folder and ends with 0.
    const Case cases[] = {
        {"", "Error loading kxHub.info: ", 1},
        {"Version 2.08\nGeneral { appMode 2 }\n", "logs folder not found", 0},
    };
    for (const Case& c : cases) {
        const Program p(c.info);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.shown) + ", signal " + std::to_string(sig));
            kxtest::ProcessOptions options;
            options.holdStdin = true;
            kxtest::RunningProcess process(program(), {}, p.dir.path(), options);
            ASSERT_TRUE(process.waitForLine(c.shown, std::chrono::seconds(30))) << process.output();
            ASSERT_TRUE(process.waitUntilReadingInput(std::chrono::seconds(30)));
            process.signal(sig);
            const auto r = process.wait(std::chrono::seconds(10) * kxtest::slowdown);
            EXPECT_FALSE(r.timedOut);
            // Zero means the program caught the signal and exited by itself, rather than being
            // killed by it.
            EXPECT_EQ(r.termSignal, 0);
            EXPECT_EQ(r.exitCode, c.exitCode);
        }
    }
}

TEST(ProgramConfig, WrongOrMissingVersion)
{
    // A version that is merely close (2.081) and one that is absent give the same message, which
    // shows the number with six decimals and no file path.
    for (const char* info : {"Version 2.081\n", "General { appMode 0 }\n"}) {
        Program p(info);
        const auto r = p.run({"--version"});
        EXPECT_EQ(r.exitCode, 1);
        expectMatch(r.out, timestamp + "Error loading kxHub\\.info: Version 2\\.080000 required\n");
    }
}

TEST(ProgramConfig, MalformedFile)
{
    Program p("Version 2.08\nGeneral\n{\n  appMode 0\n");
    const auto r = p.run({});
    EXPECT_EQ(r.exitCode, 1);
    // The line number and the parser's wording are left open, but the report must stay on one
    // line.
    expectMatch(r.out, timestamp + "Error loading kxHub\\.info: " + escapeRegex(p.workDir()) +
                           "/kxHub\\.info\\([0-9]+\\): [^\n]+\n");
}

// Windows editors put a byte-order mark before the text: the file loads as
// without it, and the mark is no setting.
TEST(ProgramConfig, AFileSavedWithAByteOrderMarkLoads)
{
    // In the second text the mark stands right before a comment, which must still be recognised as
    // one.
    for (const std::string text : {"Version 2.08\nGeneral { appMode 0 }\n", "; settings\nVersion 2.08\n"}) {
        Program p(kxtest::utf8Mark + text);
        const auto r = p.run({"--version"});
        EXPECT_EQ(r.exitCode, 0) << text;
        EXPECT_EQ(r.out, "kxHub v5.06\nBuilt Dec  8 2017\n") << text;
    }
}

// "Unicode" as Windows saves it is refused, and the line says why.
TEST(ProgramConfig, Utf16FileIsRefusedWithItsReason)
{
    for (const bool bigEndian : {false, true}) {
        Program p(kxtest::utf16Text("Version 2.08\nGeneral { appMode 0 }\n", bigEndian));
        const auto r = p.run({"--version"});
        EXPECT_EQ(r.exitCode, 1);
        expectMatch(r.out, timestamp + "Error loading kxHub\\.info: " + escapeRegex(p.workDir()) +
                               "/kxHub\\.info: UTF-16 text; save it as UTF-8\n");
    }
}

// Settings mistakes are told once at start, before the command line is
// handled; the defaults then stand: "numSensors four" builds the default
// four slots.
TEST(ProgramConfig, SettingsMistakesAreReportedAndDefaultsStand)
{
    Program p("Version 2.08\n"
              "General\n{\n  numSensors four\n  Master { sensorType 9 }\n  sensorType 1\n}\n"
              "Genral { appMode 0 }\n");
    const std::string reports =
        timestamp + R"(kxHub\.info\(4\): Invalid General\.numSensors \(four\): not an unsigned integer\. )" +
        R"(Using default \(4\)\n)" + timestamp +
        R"(kxHub\.info\(6\): Unknown setting General\.sensorType: read per tracker, in General\.Master or )" +
        R"(General\.S1 to General\.S4\n)" + timestamp + R"(kxHub\.info\(8\): Unknown section Genral\n)";

    kxtest::ProcessOptions options;
    options.signalAfter = "(X)S1 (X)S2 (X)S3 (X)S4\n";
    options.signal = SIGINT;
    const auto r = p.run({}, options);
    EXPECT_EQ(r.exitCode, 0);
    std::string slots;
    // These messages count slots from 0, the status line from S1. All four slots take type 9 from
    // Master.
    for (int i = 0; i < 4; ++i)
        slots += timestamp + "Invalid sensor type for sensor " + std::to_string(i) + " \\(9\\)\n";
    // The reports come before the banner, the slot messages after it.
    expectMatch(r.out, reports + escapeRegex(banner) + slots +
                           "\\(X\\)S1 \\(X\\)S2 \\(X\\)S3 \\(X\\)S4\nStopping sensors\\.\\.\\.done\n");

    const auto version = p.run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    expectMatch(version.out, reports + "kxHub v5\\.06\nBuilt Dec  8 2017\n");
}

TEST(ProgramCommandLine, Version)
{
    Program p;
    // "--version" wins over arguments that would not do alone, such as "-s" without "-r".
    for (const auto& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"--version", "--replay"},
                             std::vector<std::string>{"-s", "1", "--version"}}) {
        const auto r = p.run(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "kxHub v5.06\nBuilt Dec  8 2017\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(ProgramCommandLine, RejectedCommandLineRunsTheConfiguredMode)
{
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    };
    // The first fault from the left is the one reported: in the second case "-x" comes before the
    // repeated "--version", which is not acted on either.
    const Case cases[] = {
        {{"-x"}, "Invalid parameter: -x\n"},
        {{"--version", "1", "-x", "2", "--version"}, "Invalid parameter: -x\n"},
        {{"-r", "a", "-r", "b"}, "Duplicate parameter: -r\n"},
        {{"--replay", "x", "--replay"}, "Duplicate parameter: --replay\n"},
        {{"version"}, "Invalid parameter: version\n"},
    };
    Program p; // appMode 0: the banner, then nothing
    for (const auto& c : cases) {
        const auto r = p.run(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.firstLine;
        EXPECT_EQ(r.out, c.firstLine + banner);
    }
}

TEST(ProgramCommandLine, SpeedWithoutReplayFolder)
{
    Program p;
    // A bare "-s" gives the same error as one with a value.
    for (const auto& args : {std::vector<std::string>{"-s", "2"}, std::vector<std::string>{"-s"}}) {
        const auto r = p.run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "Error: '-s' switch requires '-r' first\n");
    }
}

TEST(ProgramCommandLine, InvalidOrEmptyLogPath)
{
    Program p;
    std::filesystem::create_directories(p.dir.path() / "empty");
    std::filesystem::create_directories(p.dir.path() / "a&b\"c");
    const std::string wd = p.workDir();
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Paths are printed in quotes with "&" as the escape character, so a&b"c shows as a&&b&"c. A
    // bad speed is reported first, wherever "-s" stands, and does not end the program by itself:
    // the path error follows. "2x" passes without a speed message.
    const Case cases[] = {
        {{"-r", "missing"}, "Invalid or empty log path: \"" + wd + "/missing\"\n"},
        {{"-r", "empty"}, "Invalid or empty log path: \"" + wd + "/empty\"\n"},
        {{"-r"}, "Invalid or empty log path: \"" + wd + "\"\n"},
        {{"-r", "a&b\"c"}, "Invalid or empty log path: \"" + wd + "/a&&b&\"c\"\n"},
        // An absolute value is still taken below the working directory.
        {{"-r", "/tmp"}, "Invalid or empty log path: \"" + wd + "/tmp\"\n"},
        {{"-s", "abc", "-r", "missing"},
         "Invalid replay speed: abc\nInvalid or empty log path: \"" + wd + "/missing\"\n"},
        {{"-r", "missing", "-s", "nan"},
         "Invalid replay speed: nan\nInvalid or empty log path: \"" + wd + "/missing\"\n"},
        {{"-r", "missing", "-s", "1e50"},
         "Invalid replay speed: 1e50\nInvalid or empty log path: \"" + wd + "/missing\"\n"},
        {{"-r", "missing", "-s", "2x"}, "Invalid or empty log path: \"" + wd + "/missing\"\n"},
    };
    for (const auto& c : cases) {
        const auto r = p.run(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.out;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(ProgramModes, OtherAppModesEndAfterTheBanner)
{
    for (const char* mode : {"0", "7", "-1"}) {
        Program p(std::string("Version 2.08\nGeneral { appMode ") + mode + " }\n");
        const auto r = p.run({});
        EXPECT_EQ(r.exitCode, 0) << mode;
        EXPECT_EQ(r.out, banner) << mode;
    }
}

// Run mode with two slots of unknown tracker types: both stay empty and the
// status line shows it.
TEST(ProgramModes, StopSignalsEndRunModeCleanly)
{
    // S2's own sensorType overrides Master's, so slot 0 reports 9 and slot 1 reports 5.
    Program p("Version 2.08\nGeneral\n{\n  numSensors 2\n  Master { sensorType 9 }\n  S2 { sensorType 5 }\n}\n");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const bool closeStdin : {false, true}) {
            kxtest::ProcessOptions options;
            options.closeStdin = closeStdin;
            // The signal waits for the status line, so it arrives once run mode is up. With
            // standard input closed the program must still get that far.
            options.signalAfter = "(X)S1 (X)S2\n";
            options.signal = sig;
            const auto r = p.run({}, options);
            SCOPED_TRACE(sig);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.termSignal, 0);
            EXPECT_EQ(r.exitCode, 0);
            expectMatch(r.out, escapeRegex(banner) + timestamp + "Invalid sensor type for sensor 0 \\(9\\)\n" +
                                   timestamp + "Invalid sensor type for sensor 1 \\(5\\)\n" +
                                   "\\(X\\)S1 \\(X\\)S2\nStopping sensors\\.\\.\\.done\n");
        }
    }
}

} // namespace
