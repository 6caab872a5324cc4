#pragma once
// Runs the command blocks of README.md as a new user runs them, and finds
// the blocks that show a file of the checkout. A block that
// a test runs is marked by the line "<!-- test: NAME -->" right before its
// fence. In a block with lines that begin "$ ", those lines are the commands
// and the lines after each are what the command prints ("..." stands for any
// text); in any other block every line is a command. Commands run in bash
// from the top of a scratch checkout: its build/ is this build tree, its
// examples/ a copy of the source tree's (commands write there), the rest
// links to the source tree. The fixed ports of the examples' settings and of
// the commands are moved to free ones, and moved back in what the commands
// print, so runs never collide. Header-only; POSIX.
#include "support/FreePort.h"
#include "support/ProcessRunner.h"
#include "support/TempWorkDir.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kxtest {

struct ReadmeStep {
    std::string command;
    std::vector<std::string> expected; // lines the command prints, in order
};

struct ReadmeBlock {
    std::string name;
    int line = 0; // of the opening fence in README.md
    std::vector<ReadmeStep> steps;
};

inline std::map<std::string, ReadmeBlock> readmeBlocks(const std::filesystem::path& readme)
{
    std::ifstream in(readme);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    static const std::regex marker(R"(^<!-- test: ([A-Za-z0-9_-]+) -->\s*$)");
    std::map<std::string, ReadmeBlock> blocks;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, marker) || lines[i + 1].rfind("```", 0) != 0)
            continue;
        ReadmeBlock block{m[1], static_cast<int>(i + 2), {}};
        std::vector<std::string> body;
        for (std::size_t j = i + 2; j < lines.size() && lines[j].rfind("```", 0) != 0; ++j)
            body.push_back(lines[j]);
        const bool transcript =
            std::any_of(body.begin(), body.end(), [](const std::string& l) { return l.rfind("$ ", 0) == 0; });
        for (const std::string& l : body) {
            if (transcript && l.rfind("$ ", 0) == 0)
                block.steps.push_back({l.substr(2), {}});
            else if (transcript && !block.steps.empty())
                block.steps.back().expected.push_back(l);
            else if (!transcript && l.find_first_not_of(" \t") != std::string::npos)
                block.steps.push_back({l, {}});
        }
        if (!blocks.emplace(block.name, block).second)
            throw std::runtime_error("README.md: two blocks named " + block.name);
    }
    return blocks;
}

// The blocks marked "<!-- file: PATH -->": PATH (relative to the checkout)
// and the block's text.
inline std::map<std::string, std::string> readmeFileBlocks(const std::filesystem::path& readme)
{
    std::ifstream in(readme);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    static const std::regex marker(R"(^<!-- file: (\S+) -->\s*$)");
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, marker) || lines[i + 1].rfind("```", 0) != 0)
            continue;
        std::string text;
        for (std::size_t j = i + 2; j < lines.size() && lines[j].rfind("```", 0) != 0; ++j)
            text += lines[j] + "\n";
        files[m[1]] = text;
    }
    return files;
}

// Lines of output, split at line ends and carriage returns (progress bars).
inline std::vector<std::string> outputLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::string current;
    for (const char c : output) {
        if (c == '\n' || c == '\r') {
            lines.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        lines.push_back(current);
    return lines;
}

// "..." stands for any text, and a console time stamp for any time.
inline std::regex expectedLinePattern(std::string expected)
{
    static const std::regex timestamp(R"(\[ +[0-9]+\.[0-9]{3} \])");
    expected = std::regex_replace(expected, timestamp, "[...]");
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    std::size_t from = 0;
    for (std::size_t at; (at = expected.find("...", from)) != std::string::npos; from = at + 3)
        pattern += std::regex_replace(expected.substr(from, at - from), special, R"(\$&)") + ".*";
    pattern += std::regex_replace(expected.substr(from), special, R"(\$&)");
    return std::regex(pattern);
}

// Empty when every expected line matches a line of output, in order;
// otherwise the first one that does not.
inline std::string missingLine(const std::vector<std::string>& expected, const std::string& output)
{
    const auto lines = outputLines(output);
    auto next = lines.begin();
    for (const std::string& e : expected) {
        const std::regex pattern = expectedLinePattern(e);
        next = std::find_if(next, lines.end(), [&](const std::string& l) { return std::regex_match(l, pattern); });
        if (next == lines.end())
            return e;
        ++next;
    }
    return {};
}

class ReadmeCheckout {
public:
    ReadmeCheckout()
    {
        namespace fs = std::filesystem;
        const fs::path source = KX_SOURCE_DIR;
        for (const auto& entry : fs::directory_iterator(source)) {
            const std::string name = entry.path().filename().string();
            if (name == "examples" || name == ".git" || name.rfind("build", 0) == 0)
                continue;
            fs::create_symlink(entry.path(), dir.path() / name);
        }
        fs::create_symlink(KX_BINARY_DIR, dir.path() / "build");
        // What a fresh checkout has: no recordings or logs made by earlier runs.
        for (auto it = fs::recursive_directory_iterator(source / "examples"); it != fs::recursive_directory_iterator();
             ++it) {
            const fs::path target = dir.path() / fs::relative(it->path(), source);
            const std::string name = it->path().filename().string();
            if (it->is_directory() && (name == "recording" || name == "logs" || name == "outdoor")) {
                it.disable_recursion_pending();
            } else if (it->is_directory()) {
                fs::create_directories(target);
            } else if (it->path().extension() == ".info") {
                std::ifstream in(it->path());
                std::stringstream text;
                text << in.rdbuf();
                std::ofstream(target) << adapt(text.str());
            } else {
                fs::copy_file(it->path(), target);
            }
        }
    }

    const std::filesystem::path& root() const { return dir.path(); }

    // A command or settings text as run here: each fixed port moved.
    std::string adapt(std::string text) const
    {
        for (const auto& [fixed, free] : ports)
            text = std::regex_replace(text, std::regex("\\b" + std::to_string(fixed) + "\\b"), std::to_string(free));
        // The listener's own defaults are the streams' fixed ports.
        static const std::regex bareListener(R"((kxlisten(?: --count [0-9]+)?)[ \t]*(#.*)?$)");
        return std::regex_replace(text, bareListener,
                                  "$1 " + std::to_string(ports.at(9001)) + " " + std::to_string(ports.at(9002)) + " " +
                                      std::to_string(ports.at(9007)) + " " + std::to_string(ports.at(9003)) + " $2");
    }

    // What a command printed, as it reads with the fixed ports.
    std::string restore(std::string text) const
    {
        for (const auto& [fixed, free] : ports)
            text = std::regex_replace(text, std::regex("\\b" + std::to_string(free) + "\\b"), std::to_string(fixed));
        return text;
    }

    struct Run {
        ProcessResult result;
        std::vector<std::string> outputs; // per step, standard output and error together
    };

    // Every step in one shell, in order, each to its end; the shell stops at
    // the first that fails. Settings files a step writes under examples/ (a
    // recording's own) get their ports moved as the shipped ones did.
    Run run(const ReadmeBlock& block, std::chrono::milliseconds bound) const
    {
        std::string script = "set -e\n" + settingsAdapter();
        for (std::size_t i = 0; i < block.steps.size(); ++i)
            script += "printf '\\036" + std::to_string(i) + "\\n'\nkx_settings_before\n{ " +
                      adapt(block.steps[i].command) + "\n} 2>&1\nkx_settings_written\n";
        ProcessOptions options;
        options.timeout = bound;
        Run run{runProcess("/bin/bash", {"-c", script}, root(), options), {}};
        std::istringstream out(restore(run.result.out));
        for (std::string line; std::getline(out, line);) {
            if (!line.empty() && line[0] == '\036')
                run.outputs.emplace_back();
            else if (!run.outputs.empty())
                run.outputs.back() += line + "\n";
        }
        return run;
    }

    // For commands that run until Ctrl+C: the block's steps in one shell,
    // the last one in the shell's place, so that a signal reaches it;
    // standard error joins standard output.
    std::unique_ptr<RunningProcess> start(const ReadmeBlock& block) const
    {
        std::string script = "exec 2>&1\n";
        for (std::size_t i = 0; i < block.steps.size(); ++i)
            script += (i + 1 == block.steps.size() ? "exec " : "") + adapt(block.steps[i].command) + "\n";
        return std::make_unique<RunningProcess>("/bin/bash", std::vector<std::string>{"-c", script}, root());
    }

private:
    // Shell functions: kx_settings_before notes the settings files under
    // examples/, kx_settings_written moves the fixed ports in those that are
    // new or changed since.
    std::string settingsAdapter() const
    {
        std::string moves;
        for (const auto& [fixed, free] : ports)
            moves += "s/\\b" + std::to_string(fixed) + "\\b/" + std::to_string(free) + "/g;";
        const std::string root = "'" + dir.path().string() + "'";
        const std::string list = "(cd " + root + " && find examples -name '*.info' -exec md5sum {} + | sort)";
        return "kx_settings_before() { " + list + " > " + root + "/.kx-settings; }\n"
               "kx_settings_written() { " + list + " | comm -13 " + root + "/.kx-settings - | cut -c35- |\n"
               "  while IFS= read -r f; do sed -i -E '" + moves + "' " + root + "/\"$f\"; done; }\n";
    }

    TempWorkDir dir{"kx-readme"};
    // The fixed ports of the examples and the README: UDP streams, GPS input
    // and the TCP command port.
    const std::map<int, int> ports{{9001, freePort(SOCK_DGRAM)}, {9002, freePort(SOCK_DGRAM)},
                                   {9003, freePort(SOCK_DGRAM)}, {9004, freePort(SOCK_DGRAM)},
                                   {9005, freePort(SOCK_DGRAM)}, {9007, freePort(SOCK_DGRAM)},
                                   {51717, freePort(SOCK_STREAM)}};
};

} // namespace kxtest
