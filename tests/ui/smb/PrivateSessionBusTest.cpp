// The private bus and keyring the tests start leave no process behind: not when they end as
// they should, not when the test process dies without a word.
#include "tests/ui/smb/PrivateSessionBus.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool running(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

std::string described(pid_t pid) {
    std::string name = hmtest::readText("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name + " " + std::to_string(pid);
}

// The processes this one has adopted or started and not yet reaped.
std::vector<pid_t> children() {
    const std::string self = std::to_string(::getpid());
    std::istringstream list(hmtest::readText("/proc/" + self + "/task/" + self + "/children"));
    std::vector<pid_t> pids;
    for (pid_t pid; list >> pid;)
        pids.push_back(pid);
    return pids;
}

// Set in this program's environment, it has the program, before any test, play a test process
// that dies by the signal it names.
constexpr char kDieBy[] = "HM_TEST_DIE_BY_SIGNAL";

// Run in this program started again, a process that no other thread has run in: it adopts what
// its own child leaves, and that one starts the bus and the keyring and dies by `signal`. Says on
// `report` what outlived it (then killed) and returns whether nothing did.
bool nothingOutlivesATestThatDies(int signal, FILE* report) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(report, "cannot adopt orphans here\n");
        return false;
    }
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0)
        return false;
    const pid_t dying = ::fork();
    if (dying == 0) {
        ::close(told[0]);
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        bustest::PrivateSessionBus bus;
        std::vector<pid_t> started;
        if (!bus.address().isEmpty() && bus.startKeyring())
            started = bus.processes();
        (void)!::write(told[1], started.data(), started.size() * sizeof(pid_t));
        if (signal == SIGKILL)
            ::raise(SIGKILL);
        std::abort();
    }
    ::close(told[1]);
    std::vector<pid_t> started(8);
    size_t bytes = 0;
    for (ssize_t got; (got = ::read(told[0], reinterpret_cast<char*>(started.data()) + bytes,
                                     started.size() * sizeof(pid_t) - bytes)) != 0;) {
        if (got < 0 && errno != EINTR)
            break;
        bytes += got > 0 ? size_t(got) : 0;
    }
    ::close(told[0]);
    started.resize(bytes / sizeof(pid_t));
    int status = 0;
    ::waitpid(dying, &status, 0);
    bool ok = true;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != signal) {
        std::fprintf(report, "the test process ended with status %#x\n", status);
        ok = false;
    }
    if (started.size() != 4) {
        std::fprintf(report, "the bus and the keyring did not both start\n");
        ok = false;
    }
    // Its daemons and their watchers are this process's children now.
    std::vector<pid_t> left = started;
    hmtest::waitFor(
        [&] {
            std::erase_if(left, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
            return left.empty();
        },
        std::chrono::seconds(60));
    const auto end = [&](pid_t pid) {
        std::fprintf(report, "%s outlived the test process that started it by a minute\n", described(pid).c_str());
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    };
    for (const pid_t pid : left)
        end(pid);
    // So is whatever else it left, such as its temporary folder's watch, which ends once it has
    // let go of the folder.
    const bool rest = hmtest::waitFor(
        [] {
            pid_t reaped;
            while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
            }
            return reaped < 0 && errno == ECHILD;
        },
        std::chrono::seconds(60));
    if (!rest)
        for (const pid_t pid : children())
            end(pid);
    return ok && left.empty() && rest;
}

}  // namespace

TEST(PrivateSessionBus, EndingOrRestartingTheKeyringLeavesNoProcess) {
    std::vector<pid_t> all;
    {
        bustest::PrivateSessionBus bus;
        HM_ASSERT_KEYRING(!bus.address().isEmpty() && bus.startKeyring());
        all = bus.processes();  // the bus, the keyring, their watchers
        ASSERT_EQ(all.size(), 4u);
        ASSERT_TRUE(bus.startKeyring());
        for (const pid_t old : {all[1], all[3]})
            EXPECT_FALSE(running(old)) << described(old);
        const std::vector<pid_t> now = bus.processes();
        ASSERT_EQ(now.size(), 4u);
        all.insert(all.end(), {now[1], now[3]});
    }
    for (const pid_t pid : all)
        EXPECT_FALSE(running(pid)) << described(pid);
}

// Before the tests run: the test process that dies, when this program is started for that.
const bool g_dyingTest = [] {
    if (const char* signal = std::getenv(kDieBy)) {
        const bool passed = nothingOutlivesATestThatDies(std::atoi(signal), stdout);
        std::fflush(stdout);
        std::_Exit(passed ? 0 : 1);
    }
    return false;
}();

TEST(PrivateSessionBus, DaemonsEndWithATestProcessThatDies) {
    if (bustest::keyringToolsMissing())
        GTEST_SKIP() << "needs dbus-daemon, gnome-keyring-daemon and secret-tool (scripts/setup.sh)";
    for (const int signal : {SIGKILL, SIGABRT}) {
        // A fresh process: one forked from this, where the bus's library has run, could hang in it.
        QProcess helper;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kDieBy), QString::number(signal));
        helper.setProcessEnvironment(env);
        helper.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")), {});
        // Its waits have bounds of their own; this one only ends a fault in it.
        ASSERT_TRUE(helper.waitForFinished(600000)) << "the helper has not ended in ten minutes";
        EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(helper.exitCode(), 0) << strsignal(signal) << ":\n"
                                        << helper.readAllStandardOutput().toStdString()
                                        << helper.readAllStandardError().toStdString();
    }
}
