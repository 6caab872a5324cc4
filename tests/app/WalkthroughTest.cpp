// The README's walkthroughs of the simulated trackers, run as a user would:
// the commands of the section's first three sh blocks (one terminal each), in a copy of
// the example folder whose ports are moved to free ones, until kxlisten
// shows a tracked pose (Core packets in state 3).
#include "support/FreePort.h"
#include "support/ProcessRunner.h"
#include "support/ProgramSharedMemory.h"
#include "support/Sanitized.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace {

using kxtest::slowThreads;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The commands of a README section's sh blocks, block by block.
std::vector<std::vector<std::string>> sectionCommands(const std::string& readme, const std::string& heading)
{
    // The newline on both sides makes this match a whole heading line, so a longer heading that
    // merely starts the same is not taken.
    const auto start = readme.find("\n## " + heading + "\n");
    if (start == std::string::npos)
        return {};
    // The search starts one past the heading, or it would find that heading again. For the last
    // section end is npos, and the huge count then makes substr run to the end of the text.
    const auto end = readme.find("\n## ", start + 1);
    std::istringstream section(readme.substr(start, end - start));
    std::vector<std::vector<std::string>> blocks;
    bool inBlock = false;
    for (std::string line; std::getline(section, line);) {
        if (line.rfind("```", 0) == 0) {
            // A fence of another language leaves inBlock false, and so does its closing fence,
            // because a bare ``` is not ```sh. Within an sh block the next fence closes it.
            inBlock = !inBlock && line == "```sh";
            if (inBlock)
                blocks.emplace_back();
        } else if (inBlock && !line.empty() && line[0] != '#') {
            // Blank lines and shell comments are dropped here, so a block can end up empty and
            // still count as a block.
            blocks.back().push_back(line);
        }
    }
    return blocks;
}

// Splits at white space alone. Quotes mean nothing here, so a quoted argument with a space in it
// would come out as two words.
std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The example's ports in its settings, each moved to a free one.
std::map<std::string, std::string> movePorts(const fs::path& settings)
{
    std::string text = kxtest::readText(settings);
    std::map<std::string, std::string> moved;
    const std::regex udp(R"(localhost:(\d+))"), tcp(R"((tcpPort|inputPort)\s+(\d+))");
    // The old port is the key, so a port named twice in the settings gets one new number for both
    // places.
    for (std::sregex_iterator i(text.begin(), text.end(), udp), e; i != e; ++i)
        moved[(*i)[1]] = std::to_string(kxtest::freePort(SOCK_DGRAM));
    // The socket type follows the setting's name, because a port that is free for UDP may be taken
    // for TCP.
    for (std::sregex_iterator i(text.begin(), text.end(), tcp), e; i != e; ++i)
        moved[(*i)[2]] = std::to_string(kxtest::freePort((*i)[1] == "tcpPort" ? SOCK_STREAM : SOCK_DGRAM));
    // The word boundaries keep 9001 from matching inside 19001.
    for (const auto& [from, to] : moved)
        text = std::regex_replace(text, std::regex("\\b" + from + "\\b"), to);
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before a program opens it.
    std::ofstream(settings, std::ios::binary) << text;
    return moved;
}

struct Walkthrough {
    // Must equal the README's heading text after the two hash signs, or no blocks are found.
    const char* heading;
    // A folder under examples. The test's name is this text without its first six characters, so
    // the "kxsim-" prefix is needed.
    const char* example;
    std::vector<std::string> hubLines;  // what kxHub must have said
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Walkthrough. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Walkthrough& w, std::ostream* out)
{
    *out << w.example;
}

class ReadmeWalkthrough : public testing::TestWithParam<Walkthrough> {};

// No shell takes part: the test itself carries out cd, environment prefixes and program lookup. It
// starts the programs of the current build, while their working folders lie in the copy.
TEST_P(ReadmeWalkthrough, EndsWithPosesInTheListener)
{
    const Walkthrough& w = GetParam();
    // This and the folder are declared before the processes, so they are destroyed after them.
    kxtest::ProgramSharedMemory shm;
    kxtest::TempWorkDir checkout("kx-walkthrough");
    const fs::path example = fs::path("examples") / w.example;
    fs::create_directories(checkout.path() / example.parent_path());
    fs::copy(fs::path(KX_SOURCE_DIR) / example, checkout.path() / example, fs::copy_options::recursive);
    const auto ports = movePorts(checkout.path() / example / "kxHub.info");
    const fs::path bin = kxtest::programPath().parent_path();

    // The first three blocks: the simulator, kxHub and kxlisten, a terminal each.
    auto blocks = sectionCommands(kxtest::readText(fs::path(KX_SOURCE_DIR) / "README.md"), w.heading);
    // An assertion that ends the test, since resize(3) would otherwise pad a short list with empty
    // blocks. An unknown heading gives no blocks and stops here too.
    ASSERT_GE(blocks.size(), 3u);
    blocks.resize(3);
    std::vector<std::unique_ptr<kxtest::RunningProcess>> terminals;
    // Non-owning pointers. They stay valid while terminals grows because the vector moves the
    // unique_ptrs, not the processes.
    std::map<std::string, kxtest::RunningProcess*> byProgram;
    for (const auto& block : blocks) {
        // Every block starts again at the top of the checkout, as a new terminal would; a cd lasts
        // until the end of its block.
        fs::path cwd = checkout.path();
        for (const std::string& line : block) {
            auto argv = words(line);
            ASSERT_FALSE(argv.empty());
            // Paths under /tmp stay in the test's own folder.
            for (std::string& a : argv) {
                // With "x=/tmp/a", at is 2 and substr(at + 4) is "/a", giving
                // "x=<checkout>/tmp/a". Environment assignments are still part of argv here, so
                // they are rewritten as well.
                if (const auto at = a.find("/tmp/"); at != std::string::npos)
                    a = a.substr(0, at) + (checkout.path() / "tmp").string() + a.substr(at + 4);
                // The whole argument has to be the port number; a port inside a longer word stays
                // as it is.
                if (const auto p = ports.find(a); p != ports.end())
                    a = p->second;
            }
            if (argv[0] == "cd") {
                cwd /= argv.at(1);
                continue;
            }
            kxtest::ProcessOptions options;
            // "A=1 B=2 prog x" puts two entries in the environment and leaves "prog x". The split
            // is at the first equals sign, so a value may contain more of them.
            while (argv.front().find('=') != std::string::npos) {
                const auto eq = argv.front().find('=');
                options.environment.emplace_back(argv.front().substr(0, eq), argv.front().substr(eq + 1));
                argv.erase(argv.begin());
            }
            const std::string program = fs::path(argv.front()).filename();
            // Checks the path as the README writes it, seen from the block's folder: from
            // examples/kxsim-kavelo, "../../build/bin/kxHub" reduces to build/bin/kxHub. The
            // comparison is on text alone, so the copy needs no build folder.
            ASSERT_EQ((cwd / argv.front()).lexically_normal(), checkout.path() / "build" / "bin" / program)
                << "a program of the build: " << line;
            argv.erase(argv.begin());
            terminals.push_back(std::make_unique<kxtest::RunningProcess>(bin / program, argv, cwd, options));
            byProgram[program] = terminals.back().get();
            kxtest::RunningProcess& p = *terminals.back();
            // Each program must report that it is ready before the next command runs, since the
            // later ones depend on the earlier.
            if (program == "kxsim") {
                ASSERT_TRUE(p.waitForLine("simulated; Ctrl+C ends it.", 60s * kxtest::slowdown))
                    << p.output() << p.errors();
            } else if (program == "kxHub") {
                ASSERT_TRUE(p.waitForLine("Streaming on", 60s * kxtest::slowdown)) << p.output();
            } else if (program == "kxlisten") {
                // A ThreadSanitizer build's image processing cannot keep a live
                // camera's pace: there the packets are enough.
                EXPECT_TRUE(p.waitForText(slowThreads ? " Core tick=" : " state=3 ", 120s * kxtest::slowdown))
                    << p.output() << p.errors();
            } else {
                FAIL() << "not a program of the walkthrough: " << line;
            }
        }
    }
    // A program started twice would fill one map entry and leave the size below three.
    ASSERT_EQ(byProgram.size(), 3u);
    const std::string said = byProgram.at("kxHub")->output();
    for (const std::string& line : w.hubLines)
        EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
    EXPECT_EQ(said.find("Image dropped"), std::string::npos) << said;
    EXPECT_EQ(said.find("Fiducial tracking needs"), std::string::npos) << said;

    // Ctrl+C in each terminal, the last one first.
    for (auto t = terminals.rbegin(); t != terminals.rend(); ++t) {
        (*t)->signal(SIGINT);
        // Waiting here keeps the stops in sequence. Exit code 0 shows that the program handled the
        // signal, as the default action of SIGINT would have killed it.
        const auto r = (*t)->wait(30s * kxtest::slowdown);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
}

// ./run.sh without arguments: the recording it generates (with its own
// kxgen command), replayed in the demo folder, shows fiducial tracking.
TEST(Demo, ReplayTracksTheFiducials)
{
    kxtest::ProgramSharedMemory shm;
    kxtest::TempWorkDir demo("kx-demo");
    fs::copy(fs::path(KX_SOURCE_DIR) / "examples" / "demo", demo.path(), fs::copy_options::recursive);
    // A recording that came along with the copy must go, so that the replay can use nothing but
    // what kxgen makes below.
    fs::remove_all(demo.path() / "recording");
    const auto ports = movePorts(demo.path() / "kxHub.info");
    const fs::path bin = kxtest::programPath().parent_path();

    const std::string script = kxtest::readText(fs::path(KX_SOURCE_DIR) / "run.sh");
    // Includes the closing quote and the space after the program's path, so the arguments begin
    // right behind it.
    const std::string call = "/build/bin/kxgen\" ";
    const auto at = script.find(call);
    ASSERT_NE(at, std::string::npos);
    auto args = words(script.substr(at + call.size(), script.find('\n', at) - at - call.size()));
    ASSERT_FALSE(args.empty());
    // Puts the output in the demo folder under the name that the replay's -r argument uses.
    args.front() = "recording";
    kxtest::ProcessOptions generate;
    generate.timeout = 240s;  // a sanitizer build renders slowly
    const auto generated = kxtest::runProcess(bin / "kxgen", args, demo.path(), generate);
    ASSERT_EQ(generated.exitCode, 0) << generated.out << generated.err;

    // Started before the replay, because UDP packets sent while nobody is bound to the port are
    // lost. The lookup throws if the example's settings do not name port 9002.
    kxtest::RunningProcess listener(bin / "kxlisten", {ports.at("9002")}, demo.path());
    // Bound once it says so.
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Ends on the text, on an early exit or after 30 seconds; the assertion after it tells success
    // from the other two.
    while (listener.errors().find("listening") == std::string::npos && !listener.finished() &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(listener.errors().find("listening"), std::string::npos) << listener.errors();
    kxtest::ProcessOptions replay;
    replay.timeout = 240s;
    const auto r = kxtest::runProcess(kxtest::programPath(), {"-r", "recording"}, demo.path(), replay);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Playback complete"), std::string::npos) << r.out;
    // The replay has already ended, so this wait covers just the listener's remaining output.
    EXPECT_TRUE(listener.waitForText(" state=3 ", 30s)) << listener.output();
    listener.signal(SIGINT);
    EXPECT_EQ(listener.wait(30s).exitCode, 0);
}

// The generator turns "kxsim-kavelo" into "kavelo". GoogleTest allows no hyphen in a parameter
// name, so the prefix has to go, and the names left must differ.
INSTANTIATE_TEST_SUITE_P(
    Simulated, ReadmeWalkthrough,
    testing::Values(Walkthrough{"A simulated Kavelo tracker", "kxsim-kavelo", {"Kavelo detected: ", "Streaming on"}},
                    Walkthrough{"A simulated Brenza tracker",
                                "kxsim-brenza",
                                {"Brenza connected (", "Fetched devicePSEs.cfg", "Fetched Fisheye_calib.xml",
                                 "Fetched kxTxVersion.inf"}}),
    [](const auto& info) { return std::string(info.param.example).substr(6); });

} // namespace
