#pragma once
// Runs a program as a child process in a chosen working directory, with
// extra environment variables, and collects its output and exit status.
// RunningProcess lets a test interact with the child while it runs (wait
// for an output line, send a signal, write to its standard input); runProcess runs it to the end,
// optionally sending a signal once its standard output contains a given
// text. Header-only; POSIX, and Linux's /proc to see a child wait for input.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/PrivateSharedMemory.h"
#include "support/Sanitized.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
    // true (and closeStdin false): the pipe stays open, so a read of standard
    // input waits until RunningProcess::writeInput or closeInput.
    bool holdStdin = false;
    // When not empty: send `signal` once standard output contains this text.
    std::string signalAfter;
    int signal = 0;
    // A plain build's bound: sanitized builds stretch it (Sanitized.h).
    std::chrono::milliseconds timeout{30000};
    // Called with the child's process id once it runs (e.g. to watch its
    // memory from another thread while this call collects the output).
    std::function<void(pid_t)> started;
    // Set in the child's environment (replacing a variable of the same name).
    std::vector<std::pair<std::string, std::string>> environment;
    // When set: the largest file the child may write, in bytes (its
    // RLIMIT_FSIZE), as `ulimit -f` sets it; SIGXFSZ keeps its default
    // action, which would end a child that does not ignore it.
    std::optional<std::uint64_t> fileSizeLimit;
    // When set: the child gets a /dev/shm of its own, a tmpfs with these
    // mount options ("size=256k"), in a mount namespace of its own
    // (PrivateSharedMemory.h); without the privilege for it the child ends
    // with 126 at once.
    std::optional<std::string> privateSharedMemory;
    // A console nobody reads: standard output is not read until
    // RunningProcess::holdOutput(false) (or the child ended and wait() is
    // called). Its pipe holds one page, so it fills at once.
    bool holdOutput = false;
    // With holdOutput: the pipe is full before the child starts (the bytes
    // that fill it are not part of the output).
    bool fillOutput = false;
    // When set: standard output is closed after this many bytes were read,
    // as `| head -c N` does.
    std::optional<std::size_t> outputLimit;
    // When set: standard output is this file, created or emptied, as a
    // service's `> file` makes it. The file is read as it grows, so output()
    // and the waits see what the child wrote to it.
    std::optional<std::filesystem::path> outputFile;
    // The child runs as a shell's job on a terminal: in a session of its own
    // whose controlling terminal is a new pseudo-terminal (settings as the
    // kernel makes them: lines, echo, Ctrl+C sends SIGINT), which is its
    // standard input and output. writeInput types on it; the output is what
    // the terminal shows, echo and "\r\n" line ends included. Standard
    // error stays a pipe.
    bool terminal = false;
};

class RunningProcess {
public:
    // Starts the program; pid() is -1 when that failed (wait() then gives an
    // empty result with exit code -1).
    RunningProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& workDir, const ProcessOptions& options = {})
    {
        std::vector<std::string> argStore;
        argStore.push_back(program.string());
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        // The environment is built before fork: the child may only make
        // async-signal-safe calls.
        std::vector<std::string> envStore;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            bool replaced = false;
            for (const auto& [name, value] : options.environment)
                replaced = replaced || entry.rfind(name + "=", 0) == 0;
            if (!replaced)
                envStore.push_back(entry);
        }
        for (const auto& [name, value] : options.environment)
            envStore.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string dir = workDir.string();
        rlimit fileSize{};
        if (options.fileSizeLimit) {
            getrlimit(RLIMIT_FSIZE, &fileSize);
            fileSize.rlim_cur = std::min<rlim_t>(*options.fileSizeLimit, fileSize.rlim_max);
        }

        // The terminal's master stands in for the input's writing end and the
        // output's reading end; the child gets its slave for both.
        int inPipe[2], outPipe[2], errPipe[2];
        if (options.terminal) {
            if (!openTerminal(inPipe, outPipe))
                return;
        } else {
            // A held standard input is a socket, so that writing to a child
            // that ended fails with an error instead of raising SIGPIPE here.
            const bool hold = options.holdStdin && !options.closeStdin;
            if ((hold ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPipe) : pipe2(inPipe, O_CLOEXEC)) ||
                (options.outputFile ? !openOutputFile(*options.outputFile, outPipe) : pipe2(outPipe, O_CLOEXEC) != 0))
                return;
            outputTailed = options.outputFile.has_value();
        }
        if (pipe2(errPipe, O_CLOEXEC))
            return;
        const bool hold = options.terminal || (options.holdStdin && !options.closeStdin);
        outputHeld = options.holdOutput;
        outputLimit = options.outputLimit;
        if (options.holdOutput) {
            fcntl(outPipe[1], F_SETPIPE_SZ, 4096);
            if (options.fillOutput)
                fillBytes = fill(outPipe[1]);
        }
        childPid = fork();
        if (childPid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            if (options.terminal && (setsid() < 0 || ioctl(inPipe[0], TIOCSCTTY, 0) != 0))
                _exit(127);
            if (options.closeStdin && !options.terminal)
                close(0);
            else
                dup2(inPipe[0], 0);
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            if (options.fileSizeLimit && setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
                _exit(127);
            if (options.privateSharedMemory && !mountPrivateSharedMemory(options.privateSharedMemory->c_str()))
                _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(inPipe[0]);
        if (hold && childPid > 0) {
            inputFd = inPipe[1];
            inputIsTerminal = options.terminal;
        } else {
            close(inPipe[1]);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        if (childPid < 0) {
            close(outPipe[0]);
            close(errPipe[0]);
            return;
        }
        if (options.started)
            options.started(childPid);
        collector = std::thread([this, out = outPipe[0], err = errPipe[0]] { collect(out, err); });
    }

    ~RunningProcess()
    {
        closeInput();
        if (childPid > 0 && !finished())
            kill(childPid, SIGKILL);
        outputHeld = false;
        if (collector.joinable())
            collector.join();
    }
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    pid_t pid() const { return childPid; }

    void signal(int sig)
    {
        if (childPid > 0 && !finished())
            kill(childPid, sig);
    }

    // With holdStdin: writes to the child's standard input; false when that
    // failed (the child closed it or ended).
    bool writeInput(std::string_view bytes)
    {
        while (inputFd >= 0 && !bytes.empty()) {
            const auto n = inputIsTerminal ? ::write(inputFd, bytes.data(), bytes.size())
                                           : ::send(inputFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return inputFd >= 0;
    }

    // With ProcessOptions::holdOutput: stops or resumes reading standard
    // output (a console that stalls and goes on). Stopping returns once
    // nothing more is read.
    void holdOutput(bool held)
    {
        const std::uint64_t seen = collectorCycles.load();
        outputHeld = held;
        // The cycle after the one under way reads nothing.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held && collectorCycles.load() < seen + 2 && !collectorEnded.load() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void closeInput()
    {
        if (inputFd >= 0)
            close(inputFd);
        inputFd = -1;
    }

    // True once the child's main thread is blocked waiting for its standard
    // input (a read on descriptor 0, or a poll of descriptors that include
    // 0, as the kernel reports it in /proc); false when the bound passed or
    // the child ended first.
    bool waitUntilReadingInput(std::chrono::milliseconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        const std::string path = "/proc/" + std::to_string(childPid) + "/syscall";
        while (childPid > 0 && !finished()) {
            std::FILE* f = std::fopen(path.c_str(), "r");
            char line[256] = {};
            const bool got = f != nullptr && std::fgets(line, sizeof line, f) != nullptr;
            if (f != nullptr)
                std::fclose(f);
            if (got && waitsForInput(line))
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    bool finished() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }

    // Standard output and error so far.
    std::string output() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return result.out;
    }
    std::string errors() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return result.err;
    }

    // True once standard output contains text (from byte `from` on); false
    // when the bound passed or the process ended without it.
    bool waitForText(const std::string& text, std::chrono::milliseconds bound, std::size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, bound, [&] {
            return result.out.find(text, from) != std::string::npos || done;
        }) && result.out.find(text, from) != std::string::npos;
    }

    // True once at least `occurrence` complete lines of standard output
    // contain text.
    bool waitForLine(const std::string& text, std::chrono::milliseconds bound, std::size_t occurrence = 1)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto enough = [&] { return countLinesLocked(text) >= occurrence; };
        return changed.wait_for(lock, bound, [&] { return enough() || done; }) && enough();
    }

    // Complete lines of standard output so far that contain text.
    std::size_t countLines(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return countLinesLocked(text);
    }

    // Waits for the end; after the bound the child is killed and the result
    // says timedOut.
    ProcessResult wait(std::chrono::milliseconds bound)
    {
        if (childPid <= 0)
            return result;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!changed.wait_for(lock, bound, [&] { return done; })) {
                result.timedOut = true;
                kill(childPid, SIGKILL);
            }
        }
        // Whatever the ended child left in a held pipe is read now.
        outputHeld = false;
        collector.join();
        std::lock_guard<std::mutex> lock(mutex);
        return result;
    }

private:
    // A new pseudo-terminal: its master (inPipe[1], and a duplicate in
    // outPipe[0]) and its slave (inPipe[0], and a duplicate in outPipe[1]).
    // The slave is open before the child starts, so the master's reader never
    // finds it closed before the child ends.
    static bool openTerminal(int inPipe[2], int outPipe[2])
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
            if (master >= 0)
                close(master);
            return false;
        }
        const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        const int masterReader = fcntl(master, F_DUPFD_CLOEXEC, 0);
        const int slaveWriter = slave < 0 ? -1 : fcntl(slave, F_DUPFD_CLOEXEC, 0);
        if (slave < 0 || masterReader < 0 || slaveWriter < 0) {
            for (const int fd : {master, slave, masterReader, slaveWriter})
                if (fd >= 0)
                    close(fd);
            return false;
        }
        inPipe[0] = slave;
        inPipe[1] = master;
        outPipe[0] = masterReader;
        outPipe[1] = slaveWriter;
        return true;
    }

    // The file made empty for the child to write (outPipe[1]) and read by
    // the collector (outPipe[0]).
    static bool openOutputFile(const std::filesystem::path& path, int outPipe[2])
    {
        outPipe[1] = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        outPipe[0] = outPipe[1] < 0 ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (outPipe[0] >= 0)
            return true;
        if (outPipe[1] >= 0)
            close(outPipe[1]);
        return false;
    }

    // A /proc/<pid>/syscall line of a wait for descriptor 0: a read of it, or
    // a poll whose descriptors (read from the child's memory) include it.
    bool waitsForInput(const char* line) const
    {
        char* rest = nullptr;
        const long number = std::strtol(line, &rest, 10);
        const std::uint64_t first = std::strtoull(rest, &rest, 16);
        const std::uint64_t count = std::strtoull(rest, &rest, 16);
        if (number == SYS_read)
            return first == 0;
        bool polling = number == SYS_ppoll;
#ifdef SYS_poll
        polling = polling || number == SYS_poll;
#endif
        if (!polling || count == 0 || count > 16)
            return false;
        pollfd fds[16] = {};
        const std::string mem = "/proc/" + std::to_string(childPid) + "/mem";
        const int fd = open(mem.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const auto size = static_cast<std::size_t>(count) * sizeof(pollfd);
        const bool read = pread(fd, fds, size, static_cast<off_t>(first)) == static_cast<ssize_t>(size);
        close(fd);
        return read && std::any_of(fds, fds + count, [](const pollfd& p) { return p.fd == 0 && (p.events & POLLIN); });
    }

    std::size_t countLinesLocked(const std::string& text) const
    {
        std::size_t count = 0;
        std::size_t begin = 0;
        for (std::size_t end; (end = result.out.find('\n', begin)) != std::string::npos; begin = end + 1) {
            if (std::string_view(result.out).substr(begin, end - begin).find(text) != std::string_view::npos)
                ++count;
        }
        return count;
    }

    // Writes into the pipe until it is full; the bytes written. The
    // description is the child's too: its blocking mode comes back.
    static std::size_t fill(int fd)
    {
        const int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const std::string page(4096, 'x');
        std::size_t filled = 0;
        for (ssize_t n; (n = ::write(fd, page.data(), page.size())) > 0;)
            filled += static_cast<std::size_t>(n);
        fcntl(fd, F_SETFL, flags);
        return filled;
    }

    void collect(int outFd, int errFd)
    {
        int fds[2] = {outFd, errFd};
        std::size_t outRead = 0;
        bool reaped = false;
        for (;; ++collectorCycles) {
            const bool held = outputHeld.load();
            // A held output's end cannot be seen: the child has ended once
            // its standard error has.
            if (!reaped && fds[1] < 0 && (fds[0] < 0 || held)) {
                reap();
                reaped = true;
            }
            if (fds[0] < 0 && fds[1] < 0)
                break;
            // A file is always readable: it is read after each wait instead.
            pollfd polled[2] = {{held || outputTailed ? -1 : fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
            if (poll(polled, 2, 50) < 0)
                continue;
            if (outputTailed && fds[0] >= 0) {
                // Once standard error has ended, so has the child, and all it
                // wrote is in the file.
                const bool last = fds[1] < 0;
                tail(fds[0]);
                if (last) {
                    close(fds[0]);
                    fds[0] = -1;
                }
            }
            for (int i = 0; i < 2; ++i) {
                if (polled[i].fd < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[4096];
                std::size_t want = sizeof buf;
                if (i == 0 && outputLimit)
                    want = std::min(want, fillBytes + *outputLimit - outRead);
                const auto n = read(fds[i], buf, want);
                if (n > 0) {
                    std::size_t skip = 0;
                    if (i == 0) {
                        skip = std::min<std::size_t>(fillBytes > outRead ? fillBytes - outRead : 0,
                                                     static_cast<std::size_t>(n));
                        outRead += static_cast<std::size_t>(n);
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    (i == 0 ? result.out : result.err).append(buf + skip, static_cast<std::size_t>(n) - skip);
                    changed.notify_all();
                }
                const bool limitReached = i == 0 && outputLimit && outRead >= fillBytes + *outputLimit;
                if (n <= 0 || limitReached) {
                    close(fds[i]);
                    fds[i] = -1;
                }
            }
        }
        if (!reaped)
            reap();
        collectorEnded = true;
    }

    // What the file holds beyond what was read of it.
    void tail(int fd)
    {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            std::lock_guard<std::mutex> lock(mutex);
            result.out.append(buf, static_cast<std::size_t>(n));
            changed.notify_all();
        }
    }

    void reap()
    {
        int status = 0;
        waitpid(childPid, &status, 0);
        std::lock_guard<std::mutex> lock(mutex);
        if (WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.termSignal = WTERMSIG(status);
        done = true;
        changed.notify_all();
    }

    pid_t childPid = -1;
    int inputFd = -1;  // write end of the child's standard input (holdStdin, terminal)
    bool inputIsTerminal = false;
    bool outputTailed = false;  // standard output is a file (ProcessOptions::outputFile)
    std::atomic<bool> outputHeld{false};
    std::atomic<std::uint64_t> collectorCycles{0};
    std::atomic<bool> collectorEnded{false};
    std::optional<std::size_t> outputLimit;
    std::size_t fillBytes = 0;  // put in the output pipe before the child started
    mutable std::mutex mutex;  // guards result and done
    std::condition_variable changed;
    ProcessResult result;
    bool done = false;
    std::thread collector;
};

inline ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const std::filesystem::path& workDir, const ProcessOptions& options = {})
{
    RunningProcess process(program, args, workDir, options);
    const auto deadline = std::chrono::steady_clock::now() + options.timeout * slowdown;
    const auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    if (!options.signalAfter.empty() && process.waitForText(options.signalAfter, left()))
        process.signal(options.signal);
    return process.wait(left());
}

} // namespace kxtest
