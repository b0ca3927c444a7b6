/*
 * Mounts FuseServer under a temporary folder and checks it through ordinary system calls (stat,
 * lstat, readlink, opendir and readdir, read, statvfs), as root only. The helpers turn each call
 * into an errno value, so a case compares one number, and inChild runs a call in a forked process.
 * Every server is destroyed before the next pass mounts, and the held-call cases check afterwards
 * that the mount point is gone from /proc/self/mountinfo.
 */
#include "tests/support/FuseServer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>

#include "tests/support/TestSupport.h"

namespace {

using hmtest::FuseAction;
using hmtest::FuseEntry;
using hmtest::FuseOp;
using hmtest::FuseServer;
using namespace std::chrono_literals;

// "a" is never listed itself: it exists because "a/sub" needs it as a parent.
std::vector<FuseEntry> smallTree() {
    std::vector<FuseEntry> tree = {{"a/sub", FuseEntry::Kind::Folder},
                                   {"b.txt", FuseEntry::Kind::File, 5000},
                                   {"l", FuseEntry::Kind::Link, 0, "a/f1"}};
    // Files a/f1 to a/f20 of 100 to 2000 bytes, so "a" lists 23 names: the 20 files, sub, "." and
    // "..".
    for (int i = 1; i <= 20; ++i)
        tree.push_back({"a/f" + std::to_string(i), FuseEntry::Kind::File, 100u * i});
    return tree;
}

// The names of a folder's entries ("." and ".." included); errno's value at the end in `error`.
std::set<std::string> listing(const std::string& path, int* error = nullptr) {
    std::set<std::string> names;
    // Cleared first because readdir returns null both at the end and on an error, and only errno
    // tells them apart: still 0 means the listing ended normally.
    errno = 0;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(dir))
            names.insert(e->d_name);
        if (error)
            *error = errno;
        ::closedir(dir);
    } else if (error) {
        *error = errno;
    }
    return names;
}

int statError(const std::string& path) {
    struct stat st;
    // 0 on success, else the errno, so a case can compare against ENOENT or EPERM directly.
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// fn's result from a forked child (which holds a copy of the server's device), -1 after 30 s.
int inChild(const std::function<int()>& fn) {
    // The child's result travels as its exit status, so only 0 to 255 come through, which errno
    // values such as ECONNABORTED fit; _exit skips the exit handlers and static destructors of the
    // copied test process.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(fn());
    int status = 0;
    // 3000 polls at 10 ms apart give the 30 s bound; a child killed by a signal also yields -1.
    for (int i = 0; i < 3000; ++i, std::this_thread::sleep_for(10ms))
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return -1;
}

class FuseServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hmtest::isRoot())
            GTEST_SKIP() << "needs root to mount a FUSE file system";
    }
    hmtest::TempDir m_dir{"hmfuse"};
};

TEST_F(FuseServerTest, AnswersWhatTheTreeHolds) {
    // Chunk 0 lets a READDIR answer carry as many entries as fit; 3 forces many small answers.
    for (const int chunk : {0, 3}) {
        SCOPED_TRACE("readdir chunk " + std::to_string(chunk));
        // A fresh server and mount point per pass, since a server mounts only once.
        FuseServer server(smallTree());
        server.setReaddirChunk(chunk);
        const std::string m = m_dir / ("m" + std::to_string(chunk));
        ASSERT_TRUE(server.mount(m)) << server.error();
        struct stat file, again, folder, link;
        ASSERT_EQ(::stat((m + "/b.txt").c_str(), &file), 0);
        // The second stat checks that inode and mtime stay the same from one answer to the next.
        ASSERT_EQ(::stat((m + "/b.txt").c_str(), &again), 0);
        EXPECT_EQ(file.st_size, 5000);
        // st_blocks counts 512-byte units: 16 is 8192 bytes, which is 5000 rounded up to whole
        // 4096-byte blocks, the block size statvfs reports below.
        EXPECT_EQ(file.st_blocks, 16);
        EXPECT_EQ(file.st_mode, S_IFREG | 0644);
        EXPECT_EQ(file.st_ino, again.st_ino);
        EXPECT_EQ(file.st_uid, 0u);
        EXPECT_EQ(file.st_mtime, again.st_mtime);
        ASSERT_EQ(::stat((m + "/a").c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode, S_IFDIR | 0755);
        // A folder's link count is 2 plus one per subfolder; "a" has only sub, so 3.
        EXPECT_EQ(folder.st_nlink, 3u);
        ASSERT_EQ(::lstat((m + "/l").c_str(), &link), 0);
        char target[64] = {};
        // readlink adds no terminator; the zeroed buffer and the size less one leave one, so
        // "a/f1" (4 bytes) compares as a string.
        EXPECT_EQ(::readlink((m + "/l").c_str(), target, sizeof target - 1), 4);
        EXPECT_STREQ(target, "a/f1");
        EXPECT_EQ(statError(m + "/a/missing"), ENOENT);

        std::set<std::string> expected = {".", "..", "sub"};
        for (int i = 1; i <= 20; ++i)
            expected.insert("f" + std::to_string(i));
        EXPECT_EQ(listing(m + "/a"), expected);
        EXPECT_EQ(listing(m), (std::set<std::string>{".", "..", "a", "b.txt", "l"}));
        // With chunk 3, the 23 names of "a" take 8 answers (seven of three, one of two) plus the
        // empty one that ends the listing, 9; with chunk 0, one answer plus the end, 2. At least,
        // because listing the root adds more.
        EXPECT_GE(server.requestsSeen(FuseOp::Readdir), chunk ? 9 : 2);  // 23 entries in threes, then the end

        // The buffer is larger than the file and filled with 'x', so the read must stop at 5000
        // and overwrite that part with zero bytes.
        std::string content(6000, 'x');
        const int fd = ::open((m + "/b.txt").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::read(fd, content.data(), content.size()), 5000);
        ::close(fd);
        EXPECT_EQ(content.substr(0, 5000), std::string(5000, '\0'));
        struct statvfs fs;
        EXPECT_EQ(::statvfs(m.c_str(), &fs), 0);
        EXPECT_EQ(fs.f_bsize, 4096u);
    }
}

TEST_F(FuseServerTest, ADelayedServerIsSlowButAnswersManyAtOnce) {
    std::vector<FuseEntry> tree;
    for (int i = 0; i < 100; ++i)
        tree.push_back({"many/f" + std::to_string(i), FuseEntry::Kind::File, 1});
    FuseServer server(tree);
    ASSERT_TRUE(server.mount(m_dir / "m")) << server.error();
    // Looked up before the delay is set, so only the requests of the next stat are slowed.
    ASSERT_EQ(statError(m_dir / "m/many"), 0);
    server.setAnswerDelay(300ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(statError(m_dir / "m/many/f0"), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    // Each stat asks five times (getattr of each folder on the way, lookups, getattr): one
    // after another, 100 would take minutes.
    start = std::chrono::steady_clock::now();
    std::vector<std::future<int>> stats;
    for (int i = 0; i < 100; ++i)
        stats.push_back(std::async(std::launch::async, [&, i] { return statError(m_dir / ("m/many/f" + std::to_string(i))); }));
    for (auto& s : stats)
        EXPECT_EQ(s.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// A call on a thread of its own that the server holds until the case lets it go.
TEST_F(FuseServerTest, HeldCallsEndAsTheServerLetsThemGo) {
    const std::string m = m_dir / "m";
    // Yields the errno of opening or of reading "a", so a withheld OPENDIR and a withheld READDIR
    // both surface here.
    const std::function<int()> opendirA = [&] { int e = 0; listing(m + "/a", &e); return e; };
    const std::function<int()> statFile = [&] { return statError(m + "/a/f1"); };
    struct Case {
        const char* name;
        std::function<void(FuseServer&)> hold;
        std::function<int()> call;
        // A null release means the call ends without a step from the test: by an immediate failure
        // or by the server's own timer.
        bool counted;  // the request is held by a rule (else never read)
        std::function<void(std::unique_ptr<FuseServer>&)> release;
        int expected;
        bool holdBeforeMount = false;  // a server that never answered INIT
        std::chrono::milliseconds endsAfter{0};  // ended by the server's own timer, no sooner
    };
    const Case cases[] = {
        {"opendir withheld, failed with EIO", [](FuseServer& s) { s.addRule({FuseOp::Opendir, "a", FuseAction::Withhold}); },
         opendirA, true, [](auto& s) { s->failWithheld(EIO); }, EIO},
        {"listing withheld, failed later on its own",
         [](FuseServer& s) {
             s.addRule({FuseOp::Readdir, "a", FuseAction::Withhold});
             s.failWithheldAfter(500ms, ENXIO);
         },
         opendirA, true, nullptr, ENXIO, false, 500ms},
        {"lookup withheld after a first look, then released",
         [&](FuseServer& s) {
             ASSERT_EQ(statFile(), 0);
             s.addRule({FuseOp::Lookup, "a/f1", FuseAction::Withhold});
         },
         statFile, true, [](auto& s) { s->releaseWithheld(); }, 0},
        {"a failing rule answers at once", [](FuseServer& s) { s.addRule({FuseOp::Getattr, "*", FuseAction::Fail, EPERM}); },
         statFile, false, nullptr, EPERM},
        {"not read, then read again", [](FuseServer& s) { s.stopReading(); }, statFile, false,
         [](auto& s) { s->resumeReading(); }, 0},
        {"withheld, ended by teardown", [](FuseServer& s) { s.addRule({FuseOp::Any, "*", FuseAction::Withhold}); },
         statFile, true, [](auto& s) { s.reset(); }, ECONNABORTED},
        {"withheld from a child process, ended by teardown",
         [](FuseServer& s) { s.addRule({FuseOp::Getattr, "a/f1", FuseAction::Withhold}); },
         [&] { return inChild(statFile); }, true, [](auto& s) { s.reset(); }, ECONNABORTED},
        // The kernel ends a call it has queued one way, a call still waiting for INIT another.
        {"not read, ended by teardown", [](FuseServer& s) { s.stopReading(); }, statFile, false,
         [](auto& s) { s.reset(); }, ECONNABORTED},
        {"never started, ended by teardown", [](FuseServer& s) { s.stopReading(); }, statFile, false,
         [](auto& s) { s.reset(); }, ENOTCONN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held in a unique_ptr so a release can destroy the server mid-case; the later checks on
        // server are skipped then.
        auto server = std::make_unique<FuseServer>(smallTree());
        // Before mount the stopped reader holds even INIT, so every later call on the mount waits
        // for a connection that never starts.
        if (c.holdBeforeMount)
            c.hold(*server);
        ASSERT_TRUE(server->mount(m)) << server->error();
        // Taken before hold, which starts failWithheldAfter's timer, so endsAfter is measured from
        // no later than that timer's start.
        const auto held = std::chrono::steady_clock::now();
        if (!c.holdBeforeMount)
            c.hold(*server);
        // On a thread of its own because the call blocks until the server lets it go.
        std::future<int> call = std::async(std::launch::async, c.call);
        if (c.release) {
            if (c.counted) {
                // For rule-held cases, waits until the request has actually been read and
                // withheld, so the release cannot come before it.
                EXPECT_TRUE(hmtest::waitFor([&] { return server->withheldCount() > 0; }, 60s));
            }
            // Nothing but the release ends these calls.
            EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout);
            if (c.counted) {
                // The blocked call has one request in flight, so exactly one is held.
                EXPECT_EQ(server->withheldCount(), 1);
            }
            c.release(server);
        }
        // A server that is already reset has nothing left to abort.
        if (call.wait_for(20s) != std::future_status::ready && server)
            server->abort();  // a fault of the server: end the call rather than hang the test
        EXPECT_EQ(call.get(), c.expected);
        // Only the timer case sets endsAfter: its call must not end before the 500 ms have passed.
        EXPECT_GE(std::chrono::steady_clock::now() - held, c.endsAfter);
        if (server) {
            EXPECT_EQ(server->withheldCount(), 0);
        }
        server.reset();
        // A mountinfo line holds the mount point followed by a space, so this checks that
        // destruction detached the mount before the next case reuses m.
        EXPECT_EQ(hmtest::readText("/proc/self/mountinfo").find(m + " "), std::string::npos);
    }
}

TEST_F(FuseServerTest, AnOrdinaryAccountListsItOnlyWhenOthersAreAllowed) {
    for (const bool allow : {true, false}) {
        SCOPED_TRACE(allow ? "allow_other" : "root only");
        FuseServer server(smallTree());
        server.setAllowOther(allow);
        const std::string m = m_dir / (allow ? "m1" : "m2");
        ASSERT_TRUE(server.mount(m)) << server.error();
        // The count taken before the ordinary account's calls, to show that the refused calls
        // reach the server not at all.
        const int seen = server.requestsSeen(FuseOp::Any);
        const int result = hmtest::runAsTestUser([&] {
            int error = 0;
            const std::size_t names = listing(m + "/a", &error).size();
            // 0 only when "a" lists all 23 names and b.txt can be stat'ed; a listing error gives
            // its errno, anything else 1.
            return error ? error : names == 23 && statError(m + "/b.txt") == 0 ? 0 : 1;
        });
        // Without allow_other the kernel refuses the account with EACCES.
        EXPECT_EQ(result, allow ? 0 : EACCES);
        if (!allow) {
            EXPECT_EQ(server.requestsSeen(FuseOp::Any), seen);  // refused by the kernel alone
        }
    }
}

}  // namespace
