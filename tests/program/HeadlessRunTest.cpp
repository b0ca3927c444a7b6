// End-to-end runs of the built hollowmere program without a window: a generated folder is
// scanned or a CSV imported, and the files written are compared byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <linux/close_range.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program/RunSupervisor.h"
#include "tests/support/FuseServer.h"
#include "tests/support/TestSupport.h"

using hmtest::shQuote;

namespace {

constexpr long long kTime = 1700000000;  // 2023/11/14 22:13:20 UTC

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

uint64_t allocatedOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

struct RunResult {
    int status = -1;
    std::string errors;
};

class HeadlessRun : public ::testing::Test {
protected:
    void SetUp() override {
        m_binary = hmtest::builtProgram();
        if (m_binary.empty())
            GTEST_SKIP() << "the hollowmere program is not built (HM_BINARY_DIR/hollowmere)";
        char* real = realpath(m_dir.path().c_str(), nullptr);
        m_root = real;
        std::free(real);
        for (const char* sub : {"home", "config", "runtime", "shared", "out"})
            ASSERT_EQ(mkdir((m_root + "/" + sub).c_str(), 0700), 0);
    }

    // Runs the program in the test folder with a clean environment, UTC and a private home.
    // `command` (shell words) runs instead of the program when given.
    RunResult run(const std::vector<std::string>& args, const std::string& prefix = "",
                  const std::string& command = "") {
        std::string line = commandLine(args, prefix, command);
        line += " 2>" + shQuote(m_root + "/stderr.txt");
        RunResult r;
        r.status = hmtest::sh(line);
        r.errors = readAll(m_root + "/stderr.txt");
        return r;
    }

    // The shell line that runs the program as run() does, its standard error left as it is.
    std::string commandLine(const std::vector<std::string>& args, const std::string& prefix = "",
                            const std::string& command = "") {
        // Without a runtime folder (root under sudo or cron) when m_runtimeDir is false.
        std::string line = "cd " + shQuote(m_root) + " && " + prefix + " env -i PATH=/usr/bin:/bin TZ=UTC LANG=C " +
                           "HOME=" + shQuote(m_root + "/home") + " XDG_CONFIG_HOME=" + shQuote(m_root + "/config") +
                           (m_runtimeDir ? " XDG_RUNTIME_DIR=" + shQuote(m_root + "/runtime") : std::string()) +
                           " ZRT_SHARED_DIR=" + shQuote(m_root + "/shared") + " ZRT_NO_UPDATE_CHECK=1 " +
                           hmtest::sanitizerOptions(m_leakCheck) + (command.empty() ? shQuote(m_binary) : command);
        for (const std::string& a : args)
            line += " " + shQuote(a);
        return line;
    }

    // data/: sizes, a sparse file, a hard link pair, a name with a comma and a double quote,
    // an empty folder and a hidden file, all with fixed times.
    void makeData() {
        const std::string d = m_root + "/data";
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((d + "/empty").c_str(), 0755), 0);
        hmtest::writeFile(d + "/big.qqx", std::string(10000, 'x'));
        ASSERT_EQ(hmtest::sh("truncate -s 1048576 " + shQuote(d + "/sparse.zzv")), 0);
        hmtest::writeFile(d + "/link1", "hi\n");
        ASSERT_EQ(link((d + "/link1").c_str(), (d + "/link2").c_str()), 0);
        hmtest::writeFile(d + "/a,b \"c\".qqt", "abc");
        hmtest::writeFile(d + "/.hidden", "12345");
        long long t = kTime;
        for (const char* name : {"big.qqx", "sparse.zzv", "link1", "a,b \"c\".qqt", ".hidden", "empty"})
            hmtest::setMtime(d + "/" + name, t++);
        hmtest::setMtime(d, kTime - 100);
    }

    // The export of data/ with the drive columns off; the first of the two hard-link names
    // the scan meets keeps the allocation, so either may carry the marker.
    std::vector<std::string> expectedScanExports() {
        const std::string d = m_root + "/data";
        auto a = [&](const char* name) { return std::to_string(allocatedOf(d + "/" + name)); };
        const uint64_t linkAllocated = allocatedOf(d + "/link1");
        const uint64_t rootAllocated = allocatedOf(d) + allocatedOf(d + "/empty") + allocatedOf(d + "/big.qqx") +
                                       allocatedOf(d + "/sparse.zzv") + linkAllocated +
                                       allocatedOf(d + "/a,b \"c\".qqt") + allocatedOf(d + "/.hidden");
        std::vector<std::string> out;
        for (int marked : {1, 2}) {
            std::string text = "File Name,Size,Allocated,Modified,Attributes,Files,Folders\n";
            text += "\"" + d + "/\",1058590," + std::to_string(rootAllocated) + ",2023/11/14 22:13:24,0,6,1\n";
            text += "\"" + d + "/.hidden\",5," + a(".hidden") + ",2023/11/14 22:13:24,2,0,0\n";
            text += "\"" + d + "/a,b \"\"c\"\".qqt\",3," + a("a,b \"c\".qqt") + ",2023/11/14 22:13:23,0,0,0\n";
            text += "\"" + d + "/big.qqx\",10000," + a("big.qqx") + ",2023/11/14 22:13:20,0,0,0\n";
            text += "\"" + d + "/empty/\",0," + a("empty") + ",2023/11/14 22:13:25,0,0,0\n";
            text += "\"" + d + "/link1\",3," + std::string(marked == 1 ? "0" : "") + std::to_string(linkAllocated) +
                    ",2023/11/14 22:13:22,0,0,0\n";
            text += "\"" + d + "/link2\",3," + std::string(marked == 2 ? "0" : "") + std::to_string(linkAllocated) +
                    ",2023/11/14 22:13:22,0,0,0\n";
            text += "\"" + d + "/sparse.zzv\",1048576," + a("sparse.zzv") + ",2023/11/14 22:13:21,0,0,0\n";
            out.push_back(text);
        }
        return out;
    }

    hmtest::TempDir m_dir{"hm-headless"};
    std::string m_root;
    bool m_runtimeDir = true;
    bool m_leakCheck = true;
    std::string m_binary;
};

}  // namespace

TEST_F(HeadlessRun, ScanExportsAreByteExact) {
    makeData();
    const RunResult r = run({"--export=out/%d/scan.csv", "--exportdrivecapacity=0", "--exportfiletypes=out/types.csv",
                             "--sortbyfiletypes=3", "data"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
    const std::string csv = readAll(m_root + "/out/20" + hmtest::shOutput("date -u +%y%m%d").substr(0, 6) +
                                    "/scan.csv");
    const std::vector<std::string> expected = expectedScanExports();
    EXPECT_TRUE(csv == expected[0] || csv == expected[1]) << csv << "\nexpected:\n" << expected[0];

    const std::string d = m_root + "/data";
    const uint64_t linkAllocated = allocatedOf(d + "/link1");
    auto pct = [](uint64_t part, uint64_t total) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", double(part) * 100.0 / double(total));
        return std::string(text);
    };
    const uint64_t total = 1058590;
    const std::string types = "Extension,File Type,Percent,Size,Allocated,Files\n"
                              "\"\",\"(No Extension)\"," + pct(6, total) + ",6," + std::to_string(linkAllocated) +
                              ",2\n"
                              "\"hidden\",\"HIDDEN File\"," + pct(5, total) + ",5," +
                              std::to_string(allocatedOf(d + "/.hidden")) + ",1\n"
                              "\"qqt\",\"QQT File\"," + pct(3, total) + ",3," +
                              std::to_string(allocatedOf(d + "/a,b \"c\".qqt")) + ",1\n"
                              "\"qqx\",\"QQX File\"," + pct(10000, total) + ",10000," +
                              std::to_string(allocatedOf(d + "/big.qqx")) + ",1\n"
                              "\"zzv\",\"ZZV File\"," + pct(1048576, total) + ",1048576," +
                              std::to_string(allocatedOf(d + "/sparse.zzv")) + ",1\n";
    EXPECT_EQ(readAll(m_root + "/out/types.csv"), types);
}

// A mount whose server is gone inside the scanned folder, for root and for an ordinary user
// (whom the mount lets in, to wait like root): the run ends without asking it, the mount point
// is a row of its own with no size and no date, and everything else is as without it.
TEST_F(HeadlessRun, ADeadMountInsideIsListedAndTheRunEnds) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    makeData();
    const std::string d = m_root + "/data";
    ASSERT_EQ(mkdir((d + "/dead").c_str(), 0755), 0);
    hmtest::setMtime(d, kTime - 100);
    hmtest::FuseServer dead({});
    dead.addRule({hmtest::FuseOp::Any, "*", hmtest::FuseAction::Withhold});
    ASSERT_TRUE(dead.mount(d + "/dead")) << dead.error();
    std::vector<std::string> prefixes = {""};
    if (hmtest::testUserUid() != uid_t(-1) &&
        hmtest::sh("chown -R hmtest " + shQuote(m_root + "/home") + " " + shQuote(m_root + "/config") + " " +
                   shQuote(m_root + "/runtime") + " " + shQuote(m_root + "/shared") + " " + shQuote(m_root + "/out")) == 0)
        prefixes.push_back("setpriv --reuid=" + std::to_string(hmtest::testUserUid()) +
                           " --regid=" + std::to_string(hmtest::testUserGid()) + " --clear-groups");
    for (const std::string& prefix : prefixes) {
        const int asked = dead.requestsSeen(hmtest::FuseOp::Any);
        hmtest::DelayedAction letGo;  // a run that waits in the mount fails instead of hanging
        letGo.start(std::chrono::seconds(60), [&] { dead.failWithheld(EIO); });
        const RunResult r = run({"--export=out/scan.csv", "--exportdrivecapacity=0", "data"}, prefix);
        letGo.cancel();
        EXPECT_EQ(dead.requestsSeen(hmtest::FuseOp::Any), asked) << prefix;
        EXPECT_EQ(r.status, 0) << prefix << r.errors;
        const std::string csv = readAll(m_root + "/out/scan.csv");
        bool matched = false;
        for (std::string text : expectedScanExports()) {
            text.replace(text.find(",6,1\n"), 5, ",6,2\n");
            text.insert(text.find("\"" + d + "/empty/\""), "\"" + d + "/dead/\",0,0,1970/01/01 00:00:00,0,0,0\n");
            matched = matched || csv == text;
        }
        EXPECT_TRUE(matched) << prefix << csv;
        ::unlink((m_root + "/out/scan.csv").c_str());
    }
}

// Roots that cannot be reached, alone or beside a readable folder: each is named with its own
// reason, the run ends without waiting for an answer past its limit, exits 1 and writes only
// what the others give.
TEST_F(HeadlessRun, UnreachableRootsAreNamedWithTheirReasons) {
    if (!hmtest::isRoot() || hmtest::testUserUid() == uid_t(-1))
        GTEST_SKIP() << "mounting FUSE file systems and running as the test account need root";
    makeData();
    // Q's inner folder and P itself may not be read by the test account.
    ASSERT_EQ(hmtest::sh("mkdir -p " + shQuote(m_root + "/q/inner") + " " + shQuote(m_root + "/p") + " " +
                         shQuote(m_root + "/dead") + " && chmod 700 " + shQuote(m_root + "/q") + " " +
                         shQuote(m_root + "/p") + " && chown -R hmtest " + shQuote(m_root + "/home") + " " +
                         shQuote(m_root + "/config") + " " + shQuote(m_root + "/runtime") + " " +
                         shQuote(m_root + "/shared") + " " + shQuote(m_root + "/out")),
              0);
    hmtest::DeadFuseMount dead(m_root + "/dead", true);
    HM_ASSERT_SET_UP(dead);
    dead.abortAfter(std::chrono::seconds(180));  // a run that waits in the mount fails instead of hanging
    // A server that reads every request and answers none: its caller waits past every signal.
    hmtest::FuseServer held({});
    held.addRule({hmtest::FuseOp::Any, "*", hmtest::FuseAction::Withhold});
    ASSERT_TRUE(held.mount(m_root + "/held")) << held.error();
    ASSERT_EQ(::symlink((m_root + "/dead").c_str(), (m_root + "/deadlink").c_str()), 0);
    // Servers that answer, but slowly, or all but one request, or one with an error late.
    using Kind = hmtest::FuseEntry::Kind;
    const std::vector<hmtest::FuseEntry> served = {{"a/sub/g", Kind::File, 300}, {"a/f1", Kind::File, 100}};
    std::map<std::string, std::unique_ptr<hmtest::FuseServer>> servers;
    for (const char* name : {"slow", "noreaddir", "nosub", "eio", "nostatfs"}) {
        servers[name] = std::make_unique<hmtest::FuseServer>(served);
        hmtest::FuseServer& s = *servers[name];
        if (std::string(name) == "slow")
            s.setAnswerDelay(std::chrono::milliseconds(300));
        if (std::string(name) == "noreaddir")
            s.addRule({hmtest::FuseOp::Readdir, "", hmtest::FuseAction::Withhold});
        if (std::string(name) == "nosub")
            s.addRule({hmtest::FuseOp::Opendir, "a/sub", hmtest::FuseAction::Withhold});
        if (std::string(name) == "eio") {
            s.setAnswerDelay(std::chrono::milliseconds(1000));
            s.addRule({hmtest::FuseOp::Readdir, "", hmtest::FuseAction::Fail, EIO});
        }
        if (std::string(name) == "nostatfs")
            s.addRule({hmtest::FuseOp::Statfs, "", hmtest::FuseAction::Withhold});
        ASSERT_TRUE(s.mount(m_root + "/" + name)) << s.error();
    }
    hmtest::StoppedFuseMount stopped(m_root);
    HM_ASSERT_SET_UP(stopped);
    hmtest::writeFile(stopped.mountPoint() + "/seen", "x");
    stopped.stop(std::chrono::seconds(180));  // a run that waits in the mount fails instead of hanging
    m_leakCheck = false;  // the run leaves a thread waiting on the stopped daemon
    const std::string stoppedPoint = stopped.mountPoint().substr(m_root.size() + 1);
    const std::string asUser = "setpriv --reuid=" + std::to_string(hmtest::testUserUid()) +
                               " --regid=" + std::to_string(hmtest::testUserGid()) + " --clear-groups";
    const auto line = [&](const std::string& root, const char* reason) {
        return "Hollowmere: couldn't scan " + m_root + "/" + root + " - " + reason + ".\n";
    };
    const auto unread = [&](const std::string& folder, const char* reason) {
        return "Hollowmere: couldn't read " + m_root + "/" + folder + " - " + reason + ".\n";
    };
    struct Case {
        std::vector<std::string> roots;
        bool ordinaryUser;
        std::string errors;
        bool writesData;  // the export holds data/'s rows
        std::vector<std::string> alsoWritten = {};  // rows of other roots it holds; with neither, nothing is written
        int status = 1;
        hmtest::FuseServer* holds = nullptr;  // its request is still held when the run has ended
    };
    const std::vector<Case> cases = {
        {{"dead"}, false, line("dead", "does not answer"), false},
        {{"data", "dead"}, false, line("dead", "does not answer"), true},
        // The run's look at it stays in the kernel after the outputs are written.
        {{"data", "held"}, false, line("held", "does not answer"), true, {}, 1, &held},
        // ntfs-3g drives a local disk: the local limit.
        {{stoppedPoint}, false, line(stoppedPoint, "does not answer"), false},
        {{"data", stoppedPoint}, false, line(stoppedPoint, "does not answer"), true},
        {{"data", "p"}, true, line("p", "permission denied"), true},
        {{"p"}, true, line("p", "permission denied"), false},
        {{"data", "q/inner", "gone"}, true, line("gone", "does not exist") + line("q/inner", "permission denied"), true},
        // A link is charged to the mount it leads into, not to the disk it lies on.
        {{"deadlink", "data", "q"}, false, line("deadlink", "does not answer"), true, {"\"" + m_root + "/q/inner/\""}},
        // Slow is not dead: every answer 300 ms late, the walk longer than the limit.
        {{"data", "slow"}, false, "", true, {"\"" + m_root + "/slow/a/sub/g\",300,"}, 0},
        // A listing or a subfolder that never answers: named after its limit, the rest written.
        {{"data", "noreaddir"}, true, unread("noreaddir", "does not answer"), true, {"\"" + m_root + "/noreaddir/\","},
         1, servers["noreaddir"].get()},
        {{"data", "nosub"}, true, unread("nosub/a/sub", "does not answer"), true, {"\"" + m_root + "/nosub/a/f1\",100,"},
         1, servers["nosub"].get()},
        // A listing that fails after a second is an unread folder, not an empty one read well.
        {{"data", "eio"}, false, unread("eio", "Input/output error"), true, {"\"" + m_root + "/eio/\","}},
        // Read well but its drive figures never answered: written without them, and a success.
        {{"nostatfs"}, false, "", false, {"\"" + m_root + "/nostatfs/a/f1\",100,"}, 0,
         servers["nostatfs"].get()},
    };
    const std::vector<std::string> expected = expectedScanExports();
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--export=out/o.csv", "--exportdrivecapacity=0"};
        args.insert(args.end(), c.roots.begin(), c.roots.end());
        hmtest::DelayedAction letGo;  // a run held by the mount fails instead of hanging
        if (c.holds)
            letGo.start(std::chrono::seconds(60), [&] { c.holds->failWithheld(EIO); });
        const RunResult r = run(args, c.ordinaryUser ? asUser : "");
        letGo.cancel();
        if (c.holds) {
            EXPECT_GT(c.holds->withheldCount(), 0) << c.errors << "the run waited for the mount's answer";
        }
        EXPECT_EQ(r.status, c.status) << c.errors;
        EXPECT_EQ(r.errors, c.errors);
        const std::string csv = readAll(m_root + "/out/o.csv");
        if (c.writesData && c.alsoWritten.empty()) {
            EXPECT_NE(std::find(expected.begin(), expected.end(), csv), expected.end()) << c.errors << csv;
        } else if (c.writesData || !c.alsoWritten.empty()) {
            // Beside rows of other roots: every row of data/ but the hard links' (either may be
            // marked), and the others' rows named.
            std::vector<std::string> rows = c.alsoWritten;
            std::istringstream dataRows(c.writesData ? expected[0] : std::string());
            for (std::string row; std::getline(dataRows, row);)
                if (row.find("/data/link") == std::string::npos)
                    rows.push_back(row + "\n");
            for (const std::string& row : rows)
                EXPECT_NE(csv.find(row), std::string::npos) << c.errors << row << "\n" << csv;
        } else
            EXPECT_FALSE(exists(m_root + "/out/o.csv")) << c.errors << csv;
        ::unlink((m_root + "/out/o.csv").c_str());
    }
}

// A child held in the kernel by a mount after the outputs are written keeps none of the
// caller's descriptors: readers of the program's standard output and error and of another
// descriptor it was given see their end when it returns, while the child is still held, as
// `cmd | cat` and `$(cmd)` need. What the child writes to standard output is passed on.
TEST_F(HeadlessRun, AHeldChildLetsGoOfTheCallersDescriptors) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    using Kind = hmtest::FuseEntry::Kind;
    hmtest::FuseServer server({{"a/sub", Kind::Folder}, {"a/f1", Kind::File, 100}});
    server.addRule({hmtest::FuseOp::Opendir, "a/sub", hmtest::FuseAction::Withhold});
    ASSERT_TRUE(server.mount(m_root + "/share")) << server.error();
    m_leakCheck = false;  // the held child is ended by the server's answer, not by its own exit
    std::array<int, 2> pipes[3];
    for (auto& p : pipes)
        ASSERT_EQ(::pipe2(p.data(), O_CLOEXEC), 0);
    const std::string line = commandLine({"--export=/dev/stdout", "--exportdrivecapacity=0", "share"});
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        for (int fd = 0; fd < 3; ++fd)
            ::dup2(pipes[fd][1], fd + 1);  // standard output, standard error and descriptor 3
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string read[3];
    bool ended[3] = {};
    for (int fd = 0; fd < 3; ++fd)
        ::close(pipes[fd][1]);
    // Read while it runs, so that no pipe fills; the program's return is the shell's.
    int status = -1;
    while (::waitpid(shell, &status, WNOHANG) == 0) {
        pollfd ready[3];
        for (int fd = 0; fd < 3; ++fd)
            ready[fd] = {ended[fd] ? -1 : pipes[fd][0], POLLIN, 0};
        if (::poll(ready, 3, 100) <= 0)
            continue;
        for (int fd = 0; fd < 3; ++fd) {
            char buffer[4096];
            if (ready[fd].revents) {
                const ssize_t n = ::read(pipes[fd][0], buffer, sizeof buffer);
                ended[fd] = ended[fd] || n == 0;
                read[fd].append(buffer, size_t(std::max<ssize_t>(n, 0)));
            }
        }
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // Still held: its request has not been answered.
    EXPECT_GT(server.withheldCount(), 0);
    for (int fd = 0; fd < 3; ++fd) {
        ::fcntl(pipes[fd][0], F_SETFL, O_NONBLOCK);
        char buffer[4096];
        ssize_t n = 0;
        while (!ended[fd] && (n = ::read(pipes[fd][0], buffer, sizeof buffer)) > 0)
            read[fd].append(buffer, size_t(n));
        EXPECT_TRUE(ended[fd] || n == 0) << "descriptor " << fd + 1 << " is still open in the held child";
        ::close(pipes[fd][0]);
    }
    EXPECT_EQ(read[1], "Hollowmere: couldn't read " + m_root + "/share/a/sub - does not answer.\n");
    EXPECT_NE(read[0].find("\"" + m_root + "/share/a/f1\",100,"), std::string::npos) << read[0];
    EXPECT_EQ(read[2], "");
    server.failWithheld(EIO);
}

// A root whose server answers slowly and then stops, after the root was examined and while its
// listing goes on: the run gives the mount up once and asks it nothing after that; its drive
// figures, asked beside the scan, are not asked again (a second wait of the whole limit).
TEST_F(HeadlessRun, AMountThatStopsDuringTheScanCostsOneLimit) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    using Kind = hmtest::FuseEntry::Kind;
    std::vector<hmtest::FuseEntry> tree;
    for (int i = 0; i < 30; ++i)
        tree.push_back({"d" + std::to_string(i) + "/f", Kind::File, 10});
    hmtest::FuseServer server(tree);
    server.setAnswerDelay(std::chrono::milliseconds(400));
    server.setReaddirChunk(4);  // the root's listing takes several answers
    ASSERT_TRUE(server.mount(m_root + "/share")) << server.error();
    m_leakCheck = false;  // the run leaves threads waiting on the stopped server
    // Stopped in the root's listing: every request read from then on is held.
    std::atomic<bool> runEnded{false};
    int statfsAtStop = -1;
    std::thread stopper([&] {
        if (hmtest::waitFor([&] { return runEnded || server.requestsSeen(hmtest::FuseOp::Readdir) >= 3; },
                            std::chrono::seconds(120)) &&
            !runEnded) {
            server.addRule({hmtest::FuseOp::Any, "*", hmtest::FuseAction::Withhold});
            statfsAtStop = server.requestsSeen(hmtest::FuseOp::Statfs);
        }
    });
    const RunResult r = run({"--export=out/o.csv", "share"});
    runEnded = true;
    stopper.join();
    ASSERT_GE(statfsAtStop, 0) << "the scan ended before the server stopped" << r.errors;
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_NE(r.errors.find(" - does not answer.\n"), std::string::npos) << r.errors;
    EXPECT_EQ(server.requestsSeen(hmtest::FuseOp::Statfs), statfsAtStop) << "the mount given up was asked again";
    // The figures answered before the stop are the export's: 2^20 blocks of 4 KiB.
    const std::string csv = readAll(m_root + "/out/o.csv");
    EXPECT_NE(csv.find(",4294967296,"), std::string::npos) << csv;
    server.failWithheld(EIO);
}

TEST_F(HeadlessRun, ExportImportExportRoundTripAndThreadCounts) {
    makeData();
    RunResult r = run({"--export=out/first.csv", "data"});
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::string first = readAll(m_root + "/out/first.csv");

    // A run that succeeds is made once: its export, a FIFO here, has one writer.
    const std::string fifo = m_root + "/out/once.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::vector<std::string> written;
    std::thread reader([&] {
        for (;;) {  // each writer's bytes, until the empty one that ends the test
            const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            std::string bytes;
            char buffer[4096];
            for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                bytes.append(buffer, size_t(n));
            if (fd >= 0)
                ::close(fd);
            if (fd < 0 || bytes.empty())
                return;
            written.push_back(bytes);
        }
    });
    r = run({"--export=out/once.csv", "data"});
    int end = -1;  // opened once the reader waits again
    ASSERT_TRUE(hmtest::waitFor([&] { return (end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                                std::chrono::seconds(60)));
    ::close(end);
    reader.join();
    EXPECT_EQ(r.status, 0) << r.errors;
    ASSERT_EQ(written.size(), 1u);  // the free space may differ from the first export's
    EXPECT_EQ(std::count(written[0].begin(), written[0].end(), '\n'), std::count(first.begin(), first.end(), '\n'));
    // The drive figures of the scanned folder's volume are on the root row.
    const size_t rowStart = first.find('\n') + 1;
    const std::string rootRow = first.substr(rowStart, first.find('\n', rowStart) + 1 - rowStart);
    EXPECT_EQ(std::count(rootRow.begin(), rootRow.end(), ','), 10);
    EXPECT_NE(rootRow.find(",0\n"), std::string::npos) << rootRow;

    r = run({"--export=out/second.csv", "out/first.csv"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(readAll(m_root + "/out/second.csv"), first);
    // One processor or all of them: the same bytes.
    if (hmtest::haveTool("taskset")) {
        r = run({"--export=out/third.csv", "out/second.csv"}, "taskset -c 0");
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(readAll(m_root + "/out/third.csv"), first);
    }
    // A TSV export reads back too.
    r = run({"--export=out/tab.TSV", "--exportdrivecapacity=0", "out/first.csv"});
    ASSERT_EQ(r.status, 0) << r.errors;
    r = run({"--export=out/back.csv", "--exportdrivecapacity=0", "out/tab.TSV"});
    ASSERT_EQ(r.status, 0) << r.errors;
    std::string tab = readAll(m_root + "/out/tab.TSV");
    std::replace(tab.begin(), tab.end(), '\t', ',');
    EXPECT_EQ(readAll(m_root + "/out/back.csv"), tab);
}

TEST_F(HeadlessRun, DriveColumnsTakeTheFreeSpaceOrdinaryUsersHave) {
    // A volume whose reserve for the administrator is a fifth of it.
    hmtest::LoopMount volume(m_root, "mkfs.ext4 -q -F -m 20", 32);
    HM_ASSERT_SET_UP(volume);
    hmtest::writeFile(volume.mountPoint() + "/f", "x");
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(volume.mountPoint().c_str(), &vfs), 0);
    ASSERT_GT(vfs.f_bfree, vfs.f_bavail);
    const std::string capacity = std::to_string(uint64_t(vfs.f_blocks) * vfs.f_frsize);
    const std::string available = std::to_string(uint64_t(vfs.f_bavail) * vfs.f_frsize);
    RunResult r = run({"--export=out/v.csv", volume.mountPoint()});
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::string csv = readAll(m_root + "/out/v.csv");
    const size_t rowStart = csv.find('\n') + 1;
    const std::string rootRow = csv.substr(rowStart, csv.find('\n', rowStart) + 1 - rowStart);
    const std::string used = std::to_string(uint64_t(vfs.f_blocks - vfs.f_bavail) * vfs.f_frsize);
    EXPECT_NE(rootRow.find("," + capacity + "," + available + "," + used + ",0\n"), std::string::npos) << rootRow;
    // Imported again, the same figures come back.
    r = run({"--export=out/again.csv", "out/v.csv"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(readAll(m_root + "/out/again.csv"), csv);
}

TEST_F(HeadlessRun, SourceChoiceAndFilters) {
    makeData();
    hmtest::writeFile(m_root + "/a.CSV", "\"/a/\",0,0,,0\n\"/a/one\",1,0,,0\n");
    hmtest::writeFile(m_root + "/b.csv", "\"/b/\",0,0,,0\n\"/b/two\",2,0,,0\n");
    hmtest::writeFile(m_root + "/c.txt", "\"/c/\",0,0,,0\n");
    RunResult r = run({"--export=out/x.csv", "--exportdrivecapacity=0", "b.csv", "c.txt", "a.CSV"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(readAll(m_root + "/out/x.csv"), "File Name,Size,Allocated,Modified,Attributes,Files,Folders\n"
                                              "\"/b/\",2,0,1970/01/01 00:00:00,0,1,0\n"
                                              "\"/b/two\",2,0,1970/01/01 00:00:00,0,0,0\n");
    // A folder wins over a CSV file, and then no drive figures are taken.
    r = run({"--export=out/y.csv", "--filter='*.qqx' | 'link1'", "--filterexclude=link2", "b.csv", "data"});
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::string y = readAll(m_root + "/out/y.csv");
    EXPECT_NE(y.find("/data/\",10003,"), std::string::npos) << y;
    EXPECT_NE(y.find("/data/big.qqx\""), std::string::npos) << y;
    EXPECT_NE(y.find("/data/link1\""), std::string::npos) << y;
    EXPECT_EQ(y.find("/data/link2\""), std::string::npos) << y;
    EXPECT_NE(y.find(",0,2,0,,,,\n"), std::string::npos) << y;
    // Without a duplicate index no file has copies: these keep every row.
    const std::vector<std::string> everyRow = expectedScanExports();
    for (const char* filter : {"--filter=!=dups", "--filter=DUPCOUNT=0"}) {
        r = run({"--export=out/d.csv", "--exportdrivecapacity=0", filter, "data"});
        ASSERT_EQ(r.status, 0) << r.errors;
        const std::string d = readAll(m_root + "/out/d.csv");
        EXPECT_NE(std::find(everyRow.begin(), everyRow.end(), d), everyRow.end()) << filter << "\n" << d;
    }
}

TEST_F(HeadlessRun, FailuresAreOneLineAndExitCodeOne) {
    makeData();
    RunResult r = run({"--export=out/none.csv", "missing", "also-missing.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Hollowmere: no valid folder path given to scan.\n");
    EXPECT_FALSE(exists(m_root + "/out/none.csv"));

    r = run({"--export=out/rows.csv", "--exportfiles=0", "--exportfolders=0", "--exportfiletypes=out/t.csv", "data"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Hollowmere: couldn't write out/rows.csv - Either one or both of \"Export Files\" and "
                        "\"Export Folders\" must be selected.\n");
    EXPECT_TRUE(exists(m_root + "/out/t.csv"));

    r = run({"--export=/dev/full", "--exportfiletypes=/dev/full", "data"});
    EXPECT_EQ(r.status, 1);
    const std::string full = std::strerror(ENOSPC);
    EXPECT_EQ(r.errors, "Hollowmere: couldn't write /dev/full - Couldn't write the file. " + full +
                            "\nHollowmere: couldn't write /dev/full - " + full + "\n");

    // The work runs in a child of the program (an output nobody reads holds it): a child that is
    // killed is a failure named on standard error; SIGTERM to the program ends both by it, also
    // when the launcher ignored it, and the work is gone when the program returns. A SIGINT that
    // came ignored, as in a script's background job, stays so: the run ends well.
    ASSERT_EQ(mkfifo((m_root + "/out/fifo.csv").c_str(), 0644), 0);
    const auto parentOf = [](pid_t pid) {
        const std::string stat = hmtest::readText("/proc/" + std::to_string(pid) + "/stat");
        const size_t end = stat.rfind(')');
        return end == std::string::npos ? pid_t(-1) : pid_t(std::atoi(stat.c_str() + end + 4));
    };
    // Whether `pid` has taken `signal`: no longer pending, or the process ended by it.
    const auto signalTaken = [](pid_t pid, int signal) {
        const std::string status = hmtest::readText("/proc/" + std::to_string(pid) + "/status");
        if (status.empty() || status.find("State:\tZ") != std::string::npos)
            return true;
        for (const std::string key : {"SigPnd:\t", "ShdPnd:\t"}) {
            const size_t at = status.find(key);
            if (at != std::string::npos && (std::strtoull(status.c_str() + at + key.size(), nullptr, 16) >> (signal - 1)) & 1)
                return false;
        }
        return true;
    };
    // Dispositions the program may inherit from its launcher (an ignored one survives exec).
    const std::string ignoringChld = "perl -e '$SIG{CHLD} = \"IGNORE\"; exec @ARGV' --";
    struct SignalCase {
        int signal;
        std::string root;
        bool toWork;  // else to the program
        std::string prefix = "";
        bool drain = false;  // the output is read after the signal, so that the work can end
    };
    std::vector<SignalCase> cases = {
        {SIGKILL, "data", true},
        {SIGTERM, "data", false},
        {SIGTERM, "data", false, "trap '' TERM;"},
        {SIGINT, "data", false, "trap '' INT;", true},
        // The program killed, the work that cannot report still ends.
        {SIGKILL, "data", false, "trap '' PIPE;", true},
    };
    // As root also a child held in the kernel by a server that read its request and never
    // answers: no signal ends it, and the program ends by SIGTERM all the same.
    std::unique_ptr<hmtest::FuseServer> held;
    if (hmtest::isRoot()) {
        held = std::make_unique<hmtest::FuseServer>(std::vector<hmtest::FuseEntry>{});
        held->addRule({hmtest::FuseOp::Any, "*", hmtest::FuseAction::Withhold});
        if (held->mount(m_root + "/held"))
            cases.push_back({SIGTERM, "held", false});
        m_leakCheck = false;  // the held child is ended by the server's answer, not by its own exit
    }
    const std::string fifo = m_root + "/out/fifo.csv";
    std::string drained;  // what a drained run wrote
    for (const SignalCase& c : cases) {
        // Only this test's runs (its binary, its working folder): other suites may run the program at once.
        const auto fifoRuns = [&] {
            return hmtest::processesWhere([&](pid_t pid, const std::vector<std::string>& a) {
                std::error_code ignored;
                return a.size() == 3 && a[0] == m_binary && a[1] == "--export=out/fifo.csv" &&
                       std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ignored) == m_root;
            });
        };
        std::thread killer([&] {
            // Once the work runs (on the held mount: once it waits there).
            pid_t target = -1;
            hmtest::waitFor([&] {
                const std::vector<pid_t> runs = fifoRuns();
                for (const pid_t pid : runs)
                    if (std::find(runs.begin(), runs.end(), parentOf(pid)) != runs.end() &&
                        (c.root != "held" || held->withheldCount() > 0))
                        target = c.toWork ? pid : parentOf(pid);
                return target > 0;
            }, std::chrono::seconds(60));
            if (target <= 0)
                return;
            ::kill(target, c.signal);
            if (c.drain) {
                // The program has taken the signal before the work ends.
                hmtest::waitFor([&] { return signalTaken(target, c.signal); }, std::chrono::seconds(60));
                const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                pollfd ready{fd, POLLIN, 0};
                char buffer[4096];
                for (ssize_t n; ::poll(&ready, 1, -1) > 0 && (n = ::read(fd, buffer, sizeof buffer)) != 0;)
                    drained.append(buffer, size_t(std::max<ssize_t>(n, 0)));
                ::close(fd);
            }
        });
        drained.clear();
        r = run({"--export=out/fifo.csv", c.root}, c.prefix);
        killer.join();
        // A signal passed on: the work has ended when the program returns, nothing written after.
        if (c.signal != SIGKILL && c.root != "held") {
            EXPECT_TRUE(fifoRuns().empty()) << "the work outlived the program" << c.prefix;
        }
        if (c.root == "held")
            held->failWithheld(EIO);
        hmtest::waitFor([&] { return fifoRuns().empty(); }, std::chrono::seconds(60));
        EXPECT_TRUE(fifoRuns().empty()) << "the work was left behind" << c.prefix;
        for (const pid_t left : fifoRuns())  // so that the next case sees its own alone
            ::kill(left, SIGKILL);
        if (c.signal == SIGINT) {
            EXPECT_EQ(r.status, 0) << r.errors;
            const std::string whole = expectedScanExports()[0];
            EXPECT_EQ(std::count(drained.begin(), drained.end(), '\n'), std::count(whole.begin(), whole.end(), '\n'))
                << drained;
            continue;
        }
        EXPECT_EQ(r.status, c.toWork ? 1 : 128 + c.signal) << c.signal << c.root << c.prefix;
        if (c.toWork)
            EXPECT_EQ(r.errors, "Hollowmere: the run ended on signal 9 (Killed).\n") << c.prefix;
        else
            EXPECT_EQ(r.errors.find("Hollowmere"), std::string::npos) << r.errors;  // the shell may say so
    }
    // Killed while it ends, after it reported success, the work is a failure all the same.
    std::string preload = "LD_PRELOAD=" + shQuote(HM_KILLED_AT_EXIT) + " ";
    if (const char* asan = std::getenv("ASAN_OPTIONS"))  // its runtime is then not the first library
        preload = "ASAN_OPTIONS=" + shQuote(std::string(asan) + ":verify_asan_link_order=0") + " " + preload;
    for (const std::string& prefix : {std::string(), ignoringChld}) {
        r = run({"--export=out/k.csv", "data"}, prefix, preload + shQuote(m_binary));
        EXPECT_EQ(r.status, 1) << prefix;
        EXPECT_EQ(r.errors, "Hollowmere: the run ended on signal 9 (Killed).\n") << prefix;
    }

    hmtest::writeFile(m_root + "/junk.csv", std::string("\x00\x01\"\n,,\n\"", 8));
    r = run({"--export=out/j.csv", "junk.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Hollowmere: couldn't import " + m_root +
                            "/junk.csv - No rows found. This doesn't look like a Sorvale CSV file.\n");

    // Record signatures every 1024 bytes and noise between them: no root folder, no export.
    std::string noise(16384, '\0');
    std::minstd_rand random(3);
    for (size_t at = 0; at < noise.size(); ++at)
        noise[at] = at % 1024 < 4 ? "FILE"[at % 1024] : char(random());
    hmtest::writeFile(m_root + "/noise.mft", noise);
    r = run({"--export=out/n.csv", "noise.mft"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Hollowmere: couldn't read " + m_root + "/noise.mft - the MFT holds no root folder record\n");
    EXPECT_FALSE(exists(m_root + "/out/n.csv"));
}

// The supervisor called directly, each row in a forked helper so that this process keeps its
// own limits and handlers: {what the helper does and ends with, the end expected}.
TEST(HeadlessRunSupervisor, RunsInPlaceWithoutAPipeAndHandsTheReportedCodeBack) {
    const std::vector<std::pair<std::function<int()>, int>> rows = {
        // No descriptor left for the report pipe: the run goes on in this process, with no child.
        {[] {
             rlimit limit{};
             ::getrlimit(RLIMIT_NOFILE, &limit);
             limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 64);
             ::setrlimit(RLIMIT_NOFILE, &limit);
             while (::dup(2) >= 0) {
             }
             const pid_t self = ::getpid();
             const int code = superviseWindowlessRun();
             if (::getpid() != self)
                 ::_exit(3);
             return code == -1 && ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? 0 : 1;
         },
         0},
        // A report made with errno left at EINTR by an earlier call is made once.
        {[] {
             const int code = superviseWindowlessRun();
             if (code == -1) {
                 errno = EINTR;
                 ::_exit(reportRunCode(5));
             }
             return code;
         },
         5},
    };
    for (size_t row = 0; row < rows.size(); ++row) {
        const pid_t helper = ::fork();
        ASSERT_GE(helper, 0);
        if (helper == 0)
            ::_exit(rows[row].first());
        int status = 0;
        pid_t done = 0;
        hmtest::waitFor([&] { return (done = ::waitpid(helper, &status, WNOHANG)) != 0; }, std::chrono::seconds(60));
        if (done == 0) {
            ::kill(helper, SIGKILL);
            ::waitpid(helper, &status, 0);
        }
        EXPECT_EQ(done, helper) << "row " << row << " never ended";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == rows[row].second) << "row " << row << " " << status;
    }
}

// Open-file limits from the floor the README gives (10, one more per further path) up read the
// tree whole, also chains deeper than the path limit that need folders held open, with every
// output; below it the run names the limit in one line. Descriptors the test process holds are
// kept from the runs: each one open would count against the limit.
TEST_F(HeadlessRun, LowOpenFileLimitsReadWholeAndOneBelowTheFloorIsNamed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime opens files of its own to check and report, which the fewest descriptors leave it no room for";
#endif
    constexpr int kFloor = 10, kChains = 12, kLevels = 40;  // 40 names of 120 bytes: 4,840 deep
    ASSERT_EQ(mkdir((m_root + "/one").c_str(), 0755), 0);
    hmtest::writeFile(m_root + "/one/f.qqx", "abc");
    ASSERT_EQ(mkdir((m_root + "/chains").c_str(), 0755), 0);
    for (int chain = 0; chain < kChains; ++chain) {
        int dir = ::open((m_root + "/chains").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; dir >= 0 && level <= kLevels; ++level) {
            const std::string name = level == 0 ? "c" + std::to_string(chain) : std::string(120, char('a' + level % 26));
            const int below = ::mkdirat(dir, name.c_str(), 0755) == 0
                                  ? ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : -1;
            ::close(dir);
            dir = below;
        }
        ASSERT_GE(dir, 0);
        const int file = ::openat(dir, "bottom.qqx", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(::write(file, "0123456789", 10), 10);
        ::close(file);
        ::close(dir);
    }
    // None of this process's descriptors reaches the runs (dup2 into a child clears the flag).
    ASSERT_EQ(::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC), 0);
    // Set for the program alone: the shell's own redirection wants descriptors above 10.
    const auto limited = [](int limit) { return "prlimit --nofile=" + std::to_string(limit) + " --"; };
    const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    // The root, each chain's folders and its file, and the header.
    constexpr long kRows = 1 + kChains * (kLevels + 2) + 1;
    RunResult r = run({"--export=out/c.csv", "--exportfiletypes=out/ct.csv", "--treemapimagefile=out/c.png", "chains"},
                      limited(kFloor));
    EXPECT_EQ(r.status, 0) << r.errors.substr(0, 2000);
    EXPECT_EQ(r.errors.substr(0, 2000), "");
    EXPECT_EQ(lines(readAll(m_root + "/out/c.csv")), kRows);
    EXPECT_NE(readAll(m_root + "/out/ct.csv").find(",120,"), std::string::npos) << readAll(m_root + "/out/ct.csv");
    EXPECT_EQ(readAll(m_root + "/out/c.png").substr(0, 4), "\x89PNG");
    // A further root waits for a descriptor; however many roots, the floor stays.
    r = run({"--exportfiletypes=out/two.csv", "chains", "one"}, limited(kFloor));
    EXPECT_EQ(r.status, 0) << r.errors.substr(0, 2000);
    EXPECT_NE(readAll(m_root + "/out/two.csv").find(",123,"), std::string::npos) << readAll(m_root + "/out/two.csv");

    for (const auto& [limit, roots] : {std::pair{kFloor - 1, std::vector<std::string>{"one"}},
                                       std::pair{kFloor - 1, std::vector<std::string>{"chains", "one"}}}) {
        std::vector<std::string> args = {"--exportfiletypes=out/low.csv"};
        args.insert(args.end(), roots.begin(), roots.end());
        r = run(args, limited(limit));
        EXPECT_EQ(r.status, 1) << limit;
        EXPECT_EQ(r.errors, "Hollowmere: the open-file limit (ulimit -n) of " + std::to_string(limit) +
                                " is too low; at least " + std::to_string(kFloor) +
                                " are needed.\n");
        EXPECT_FALSE(exists(m_root + "/out/low.csv"));
    }
}

TEST_F(HeadlessRun, SeveralRootsAreApartAndThereAndNamesKeepTheirBytes) {
    makeData();
    // Roots that are one folder, or one inside the other, by name, through a link or a bind
    // mount: {inputs, inner, outer} (inputs are read in sorted order).
    ASSERT_EQ(symlink("data", (m_root + "/via-link").c_str()), 0);
    std::vector<std::array<std::string, 4>> nested = {{"data/./empty", "data", "data/empty", "data"},
                                                      {"data", "via-link", "data", "via-link"},
                                                      {"via-link/empty", "data", "via-link/empty", "data"}};
    hmtest::Mounts mounts;
    if (hmtest::isRoot()) {
        ASSERT_EQ(mkdir((m_root + "/bm").c_str(), 0755), 0);
        ASSERT_TRUE(mounts.bind(m_root + "/data", m_root + "/bm"));
        nested.push_back({"data", "bm", "bm", "data"});
        nested.push_back({"bm/empty", "data", "bm/empty", "data"});
        nested.push_back({"data/empty", "bm", "data/empty", "bm"});
    }
    for (const auto& [first, second, inner, outer] : nested) {
        const RunResult r = run({"--export=out/nested.csv", first, second});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors, "Hollowmere: \"" + m_root + "/" + inner + "\" is included within \"" + m_root + "/" + outer +
                                "\" They cannot both be selected.\n");
        EXPECT_FALSE(exists(m_root + "/out/nested.csv"));
    }

    // A missing root is named and costs only itself, as with du.
    RunResult r = run({"--export=out/missing.csv", "--exportdrivecapacity=0", "data", "gone", "gone2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Hollowmere: couldn't scan " + m_root + "/gone - does not exist.\nHollowmere: couldn't scan " +
                            m_root + "/gone2 - does not exist.\n");
    const std::vector<std::string> expected = expectedScanExports();
    EXPECT_NE(std::find(expected.begin(), expected.end(), readAll(m_root + "/out/missing.csv")), expected.end());
    // So is one below a folder the ordinary user may not enter.
    if (hmtest::isRoot() && hmtest::testUserUid() != uid_t(-1)) {
        ASSERT_EQ(hmtest::sh("cd " + shQuote(m_root) + " && mkdir -p locked/inner && chown -R hmtest: . && "
                             "chown root: locked && chmod 700 locked"),
                  0);
        r = run({"--export=out/denied.csv", "--exportdrivecapacity=0", "data", "locked/inner"}, "runuser -u hmtest --");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors, "Hollowmere: couldn't scan " + m_root + "/locked/inner - permission denied.\n");
        EXPECT_NE(std::find(expected.begin(), expected.end(), readAll(m_root + "/out/denied.csv")), expected.end());
    }
    // With one root left, the outputs are that root's alone: its drive columns too.
    r = run({"--export=out/one-left.csv", "data", "gone"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Hollowmere: couldn't scan " + m_root + "/gone - does not exist.\n");
    r = run({"--export=out/alone.csv", "data"});
    EXPECT_EQ(r.status, 0);
    // The free space may move between the runs; the header and the rows below the root may not.
    const auto withoutRootRow = [](const std::string& csv) {
        const size_t row = csv.find('\n') + 1;
        return csv.substr(0, row) + csv.substr(csv.find('\n', row));
    };
    const std::string oneLeft = readAll(m_root + "/out/one-left.csv");
    EXPECT_NE(oneLeft.find(",DRIVECAPACITY,"), std::string::npos) << oneLeft;
    EXPECT_EQ(withoutRootRow(oneLeft), withoutRootRow(readAll(m_root + "/out/alone.csv")));

    const std::string bad = "bad\xff" "name";
    ASSERT_EQ(mkdir((m_root + "/" + bad).c_str(), 0755), 0);
    hmtest::writeFile(m_root + "/" + bad + "/x", "abc");
    r = run({"--export=out/bad.csv", "--exportdrivecapacity=0", bad});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(readAll(m_root + "/out/bad.csv").find("\"" + m_root + "/" + bad + "/x\",3,"), std::string::npos);
}

TEST_F(HeadlessRun, AReaderOfTheErrorsThatStopsEarlyEndsTheRunLikeAnyFilter) {
    makeData();
    // Far more error lines than the pipes hold: the run is still writing when `head` leaves.
    std::vector<std::string> args{"--export=out/e.csv", "data"};
    for (int i = 0; i < 6000; ++i) {
        const std::string number = std::to_string(i);
        args.push_back("gone-" + std::string(5 - number.size(), '0') + number);
    }
    const std::string status = m_root + "/status.txt", first = m_root + "/first.txt";
    // A shell cannot give back a SIGPIPE ignored by whoever started this test.
    std::signal(SIGPIPE, SIG_DFL);
    ASSERT_EQ(hmtest::sh("(" + commandLine(args) + " 2>&1 >/dev/null; echo $? >" + shQuote(status) + ") | head -1 >" +
                         shQuote(first)),
              0);
    EXPECT_EQ(readAll(first), "Hollowmere: couldn't scan " + m_root + "/gone-00000 - does not exist.\n");
    EXPECT_EQ(readAll(status), std::to_string(128 + SIGPIPE) + "\n");
}

TEST_F(HeadlessRun, LibraryMessagesStayOffStandardError) {
    hmtest::writeFile(m_root + "/small.csv", "\"/s/\",0,0,,0\n\"/s/f\",1,0,,0\n");
    m_runtimeDir = false;
    RunResult r = run({"--export=out/s.csv", "--treemapimagefile=out/s.png", "small.csv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    // The PNG library's own complaint about the full device stays out; the program's line stays in.
    ASSERT_EQ(symlink("/dev/full", (m_root + "/out/full.png").c_str()), 0);
    r = run({"--treemapimagefile=out/full.png", "small.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "Hollowmere: couldn't write out/full.png - " + std::string(std::strerror(ENOSPC)) + "\n");
}

TEST_F(HeadlessRun, ImportRunningOutOfMemoryIsAnError) {
    if (!hmtest::haveTool("bash"))
        GTEST_SKIP() << "needs bash for ulimit";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot reserve its shadow memory under an address-space limit";
#endif
    hmtest::writeFile(m_root + "/small.csv", "\"/s/\",0,0,,0\n\"/s/f\",1,0,,0\n");
    // Too little address space for the tree's reservations: an error, not an abort.
    const RunResult r = run({"--export=out/s.csv", "small.csv"}, "ulimit -v 1200000 &&");
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_NE(r.errors.find("Hollowmere: couldn't import " + m_root + "/small.csv - Out of memory."),
              std::string::npos)
        << r.errors;
}

TEST_F(HeadlessRun, TreemapImage) {
    makeData();
    const RunResult r = run({"--treemapimagefile=out/pics/map-%d.jpg", "--treemapimagewidth=0",
                             "--treemapimageheight=40", "data"});
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::string png =
        readAll(m_root + "/out/pics/map-20" + hmtest::shOutput("date -u +%y%m%d").substr(0, 6) + ".png");
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), 1u);
    EXPECT_EQ(be32(20), 40u);
}

// The README's report command passes its other keys on and reads a relative folder from
// where the user stands.
TEST_F(HeadlessRun, ReportScriptPassesKeysOnAndReadsTheFolderWhereTheUserStands) {
    makeData();
    const std::string script = std::string(getenv("HM_TEST_SOURCE_DIR")) + "/scripts/run.sh";
    const RunResult r = run({"--report", "--filter=*.qqx", "data"}, "",
                            "HOLLOWMERE_PROGRAM=" + shQuote(m_binary) + " bash " + shQuote(script));
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::string csv = readAll(m_root + "/hollowmere-output/scan.csv");
    EXPECT_NE(csv.find("\"" + m_root + "/data/big.qqx\""), std::string::npos) << csv;
    EXPECT_EQ(csv.find("/data/link1\""), std::string::npos) << csv;
    EXPECT_TRUE(exists(m_root + "/hollowmere-output/filetypes.csv"));
    EXPECT_TRUE(exists(m_root + "/hollowmere-output/treemap.png"));
}
