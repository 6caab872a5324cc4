#pragma once
// Runs a program as a child process in a chosen working directory and
// collects its output and exit status; optionally sends it a signal once its
// standard output contains a given text. Header-only; POSIX.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kxtest {

struct ProcessResult {
    int exitCode = -1;  // exit status, or -1 when killed by a signal
    int termSignal = 0; // the signal that killed it, else 0
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // true: the child's standard input is closed; false: an empty pipe (EOF).
    bool closeStdin = false;
    // When not empty: send `signal` once standard output contains this text.
    std::string signalAfter;
    int signal = 0;
    std::chrono::milliseconds timeout{30000};
    // Called with the child's process id once it runs (e.g. to watch its
    // memory from another thread while this call collects the output).
    std::function<void(pid_t)> started;
};

inline ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const std::filesystem::path& workDir, const ProcessOptions& options = {})
{
    ProcessResult result;
    std::vector<std::string> argStore;
    argStore.push_back(program.string());
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string dir = workDir.string();

    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        return result;

    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        if (options.closeStdin)
            close(0);
        else
            dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(inPipe[1]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    if (options.started)
        options.started(pid);

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool signalled = options.signalAfter.empty();
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, 50) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const auto n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        if (!signalled && result.out.find(options.signalAfter) != std::string::npos) {
            signalled = true;
            kill(pid, options.signal);
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);

    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.termSignal = WTERMSIG(status);
    return result;
}

} // namespace kxtest
