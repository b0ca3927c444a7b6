#include "program/RunSupervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/scan/MountWatch.h"
#include "program/CliAutomation.h"

namespace {

// How long a child has to end after its report or after a passed-on signal; a run that ends
// normally is gone within milliseconds, so only a held child costs this.
constexpr int kGraceMs = 2000;

// The signals passed on to the child. SIGTERM always; the others unless the launcher had them
// ignored, as a script does for its background jobs (SIGINT, SIGQUIT) and nohup (SIGHUP): the
// run then keeps the ignore, in both processes, and runs to its end.
constexpr int kPassedSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

bool inheritedIgnored(int signal) {
    struct sigaction current {};
    return signal != SIGTERM && ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

int g_reportFd = -1;
// In the child: the descriptors it had at the fork besides its own pipes, let go of once
// the outputs are written.
std::vector<int>* g_inherited = nullptr;
volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_passedOn = 0;

void passOn(int signal) {
    g_passedOn = signal;
    if (g_child > 0)
        ::kill(pid_t(g_child), signal);
}

// Waits for the child's end, at most `ms` milliseconds (no limit when negative).
bool waitForChild(pid_t child, int ms, int* status) {
    for (int waited = 0;; waited += 10) {
        const pid_t done = ::waitpid(child, status, ms < 0 ? 0 : WNOHANG);
        if (done == child)
            return true;
        if (done < 0 && errno != EINTR)
            return false;
        if (ms >= 0 && waited >= ms)
            return false;
        if (ms >= 0)
            ::usleep(10000);
    }
}

[[noreturn]] void endBy(int signal) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

// A pipe, or -1s; the parent's ends close on exec.
bool makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) == 0)
        return true;
    fds[0] = fds[1] = -1;
    return false;
}

void closeAll(std::initializer_list<int> fds) {
    for (const int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

// Standard input, output and error closed by the launcher would be taken by the pipes.
void openMissingStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // takes the lowest free number: fd
}

// The descriptors open now besides 0 to 2 and `keep`.
std::vector<int> openDescriptors(int keep) {
    std::vector<int> found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return found;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own && fd != keep)
            found.push_back(int(fd));
    }
    ::closedir(dir);
    return found;
}

// Writes all of `size` bytes; false when `fd` no longer takes them (EPIPE and the like).
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// One of the child's output pipes and where the parent passes it on.
struct Relay {
    int from;
    int to;
};

}  // namespace

int superviseWindowlessRun() {
    openMissingStandardDescriptors();
    int report[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const bool piped = makePipe(report) && makePipe(out) && makePipe(err);
    if (!piped) {
        closeAll({report[0], report[1], out[0], out[1]});
        return -1;
    }
    // An ignored SIGCHLD, inherited from the launcher, would reap the child unseen: its end and
    // how it ended could not be had.
    std::signal(SIGCHLD, SIG_DFL);
    // Held back until the parent passes them on: one that came between the fork and the
    // handlers would end the parent alone and leave the child running. A mask inherited from
    // the launcher does not hold them back afterwards: a signal passed on must end the child.
    sigset_t passed, before, after;
    sigemptyset(&passed);
    for (const int signal : kPassedSignals)
        if (!inheritedIgnored(signal))
            sigaddset(&passed, signal);
    ::sigprocmask(SIG_BLOCK, &passed, &before);
    after = before;
    for (const int signal : kPassedSignals)
        if (sigismember(&passed, signal))
            sigdelset(&after, signal);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child <= 0) {
        closeAll({report[0], out[0], err[0]});
        if (child == 0) {
            // What the parent passes on ends the child, also a SIGTERM the launcher ignored.
            for (const int signal : kPassedSignals)
                if (sigismember(&passed, signal))
                    std::signal(signal, SIG_DFL);
            ::sigprocmask(SIG_SETMASK, &after, nullptr);
            // Its output goes through the parent, so a child held in the kernel keeps none of
            // the caller's pipes open.
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            closeAll({out[1], err[1]});
            g_reportFd = report[1];
            g_inherited = new std::vector<int>(openDescriptors(g_reportFd));
        } else {
            ::sigprocmask(SIG_SETMASK, &before, nullptr);
            closeAll({report[1], out[1], err[1]});
        }
        return -1;
    }
    closeAll({report[1], out[1], err[1]});
    g_child = child;
    struct sigaction action {};
    action.sa_handler = passOn;
    sigemptyset(&action.sa_mask);
    for (const int signal : kPassedSignals)
        if (sigismember(&passed, signal))
            ::sigaction(signal, &action, nullptr);
    // A reader of this process's output that went away is told to the child by closing its pipe.
    std::signal(SIGPIPE, SIG_IGN);
    ::sigprocmask(SIG_SETMASK, &after, nullptr);

    // Until the child's end: the report (the code and whether a thread stays held, or the end
    // of the pipe when the child ended without one) and what it writes, passed on as it comes. After the report
    // or a passed-on signal the child has the grace to end; a held child's pipes never reach
    // their end, and the parent leaves them then.
    using Clock = std::chrono::steady_clock;
    int reported = -1;
    bool held = false;  // the child said it leaves a thread in a given-up call: no grace
    int reportFd = report[0];
    Relay relays[2] = {{out[0], STDOUT_FILENO}, {err[0], STDERR_FILENO}};
    bool outputBroke = false;
    bool limited = false;
    Clock::time_point deadline;
    char buffer[65536];
    for (;;) {
        if (!limited && (g_passedOn || reported >= 0)) {
            limited = true;
            deadline = Clock::now() + std::chrono::milliseconds(held && !g_passedOn ? 0 : kGraceMs);
        }
        pollfd ready[3];
        nfds_t count = 0;
        for (const int fd : {reportFd, relays[0].from, relays[1].from})
            if (fd >= 0)
                ready[count++] = {fd, POLLIN, 0};
        if (count == 0)
            break;  // the child let go of every pipe: it has ended
        // Past the deadline what is already in the pipes is still passed on: the lines written
        // before the report may come after it.
        int timeout = -1;
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < -kGraceMs)
                break;  // a child that goes on writing
            timeout = int(std::max<decltype(left)>(left, 0));
        }
        const int n = ::poll(ready, count, timeout);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (nfds_t i = 0; i < count; ++i) {
            if (!ready[i].revents)
                continue;
            if (ready[i].fd == reportFd) {
                unsigned char code[2] = {};
                const ssize_t got = ::read(reportFd, code, sizeof code);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got >= 1)
                    reported = code[0];
                held = got == 2 && code[1] != 0;
                ::close(reportFd);
                reportFd = -1;
                continue;
            }
            for (Relay& relay : relays) {
                if (relay.from != ready[i].fd)
                    continue;
                const ssize_t got = ::read(relay.from, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR)
                    break;
                if (got > 0 && writeAll(relay.to, buffer, size_t(got)))
                    break;
                // `to` takes no more: the pipe is closed so that the child learns it too.
                outputBroke = outputBroke || got > 0;
                ::close(relay.from);
                relay.from = -1;
            }
        }
    }
    closeAll({reportFd, relays[0].from, relays[1].from});

    // Its pipes all ended, the child is ending; else the grace is over (or there was none).
    int waitMs = -1;
    if (limited)
        waitMs = std::max(0, int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    int status = 0;
    const bool ended = waitForChild(child, waitMs, &status);
    if (!ended && g_passedOn) {
        // Not ended by the signal within the grace: killed, so that nothing is written once the
        // program has returned. A child held in the kernel by a mount ends on its way out of
        // the call, writing nothing more; it is not waited for past a second grace.
        ::kill(child, SIGKILL);
        waitForChild(child, kGraceMs, &status);
        endBy(g_passedOn);
    }
    if (ended && WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == g_passedOn || (signal == SIGPIPE && outputBroke))
            endBy(signal);
        cliautomation::printError("the run ended on signal " + std::to_string(signal) + " (" +
                                  std::string(strsignal(signal)) + ").");
        return 1;
    }
    if (g_passedOn)
        endBy(g_passedOn);
    if (ended && WIFEXITED(status))
        return WEXITSTATUS(status);
    return reported >= 0 ? reported : 1;
}

int reportRunCode(int code) {
    if (g_inherited) {
        // A thread held in the kernel keeps the descriptor table, and with it whatever is open.
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::close(null);
        }
        for (const int fd : *g_inherited)
            ::close(fd);
        delete g_inherited;
        g_inherited = nullptr;
    }
    if (g_reportFd >= 0) {
        // The code, and whether a thread stays in a call given up: the parent then need not
        // wait for an end that only the mount's answer brings.
        const unsigned char bytes[2] = {static_cast<unsigned char>(code), svl::givenUpCallsOutstanding()};
        while (::write(g_reportFd, bytes, sizeof bytes) < 0 && errno == EINTR) {
        }
        ::close(g_reportFd);
        g_reportFd = -1;
    }
    return code;
}
