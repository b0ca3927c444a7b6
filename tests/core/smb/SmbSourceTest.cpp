// The SMB share crawler against a real Samba server on loopback (listing, login failures,
// walk controls, a symbolic-link loop, a folder under two names) and against canned helper
// streams (what a damaged or hostile helper or server sends).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <thread>

#include "core/scan/RescanFolder.h"
#include "core/scan/ScanDriver.h"
#include "core/smb/SmbSource.h"
#include "core/smb/SmbWire.h"
#include "core/tree/GraftRescans.h"
#include "core/tree/ScanTree.h"
#include "tests/support/FuseServer.h"
#include "tests/support/SambaServer.h"
#include "tests/support/SlowLink.h"
#include "tests/support/TestSupport.h"

using hmtest::SambaServer;

namespace {

// A deadline never meant to run out: what a test waits for comes well before it, and the
// test's bound below before that.
constexpr std::chrono::milliseconds kNoDeadline = std::chrono::minutes(10);
// Every wait of one test ends within this of its first: a fault that stalls a walk fails the
// test, naming what it waited for, instead of holding it to the suite's limit.
constexpr std::chrono::minutes kTestBound(2);

// What is left of the running test's bound.
std::chrono::milliseconds boundLeft() {
    using Clock = std::chrono::steady_clock;
    static const testing::TestInfo* test = nullptr;
    static Clock::time_point until;
    if (const testing::TestInfo* running = testing::UnitTest::GetInstance()->current_test_info(); running != test) {
        test = running;
        until = Clock::now() + kTestBound;
    }
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

// Work (a walk, a scan) run on a thread of its own and waited for within the test's bound. On
// overrun `cancel` is called and the test fails naming what it waited for and what had arrived;
// work that does not end even then ends the test process, so that no helper is left running.
class Bounded {
public:
    Bounded(const std::function<void()>& work, std::function<void()> cancel)
        : m_cancel(std::move(cancel)), m_thread([this, work] {
              work();
              m_done = true;
          }) {}
    ~Bounded() { finish("work left running"); }
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;

    // Waits for the work; false when it overran. `arrived` is asked only once the work has ended.
    bool finish(const std::string& what, const std::function<std::string()>& arrived = {}) {
        if (!m_thread.joinable())
            return !m_overran;
        if (!hmtest::waitFor([&] { return m_done.load(); }, boundLeft())) {
            m_overran = true;
            m_cancel();
            if (!hmtest::waitFor([&] { return m_done.load(); }, std::chrono::seconds(30))) {
                std::fprintf(stderr, "%s did not end within the test's bound nor 30 s after its cancel\n",
                             what.c_str());
                std::_Exit(1);
            }
        }
        m_thread.join();
        if (m_overran)
            ADD_FAILURE() << what << " had not ended within the test's bound of " << kTestBound.count()
                          << " minutes; then " << (arrived ? arrived() : std::string("nothing to tell"));
        return !m_overran;
    }

private:
    std::function<void()> m_cancel;
    std::atomic<bool> m_done{false};
    bool m_overran = false;
    std::thread m_thread;  // last: it runs at once
};

svl::SmbLogin loginFor(const SambaServer& server) {
    return svl::SmbLogin{server.address(), server.shareName(), SambaServer::user(), SambaServer::password(), ""};
}

struct Listed {
    std::function<void()> onListing;    // called first for each listing
    std::map<std::string, int> errors;  // folder -> error of its listing
    std::vector<std::string> order;
    std::map<std::string, svl::RemoteEntry> entries;  // path -> entry (name pointer not kept)

    // For a failure: how many folders were listed, and the last few with their errors.
    std::string told() const {
        std::string out = std::to_string(order.size()) + " folders listed";
        const size_t from = order.size() > 5 ? order.size() - 5 : 0;
        for (size_t i = from; i < order.size(); ++i)
            out += std::string(i == from ? ", the last: \"" : ", \"") + order[i] + "\" (" +
                   std::to_string(errors.at(order[i])) + ")";
        return out;
    }
};

// Walks with a visitor that records every listing; `keepOut` clears descend flags.
int walkNow(svl::RemoteSource& source, const std::string& start, Listed& listed, std::string& error,
            const std::function<bool()>& cancelled, bool keepOut = false) {
    return source.walk(
        start,
        [&](const std::string& folder, const svl::RemoteEntry* e, int count, unsigned char* descend, int err) {
            if (listed.onListing)
                listed.onListing();
            EXPECT_EQ(listed.errors.count(folder), 0u) << folder << " listed twice";
            listed.errors[folder] = err;
            listed.order.push_back(folder);
            if (err != 0)
                return;
            EXPECT_EQ(count == 0, e == nullptr);
            for (int i = 0; i < count; ++i) {
                EXPECT_EQ(descend[i] != 0, e[i].isDir);
                if (keepOut)
                    descend[i] = 0;
                svl::RemoteEntry copy = e[i];
                copy.name = nullptr;
                listed.entries[folder.empty() ? e[i].name : folder + "/" + e[i].name] = copy;
            }
        },
        cancelled, error);
}

// As walkNow, within the test's bound.
int walk(svl::RemoteSource& source, const std::string& start, Listed& listed, std::string& error,
         const std::function<bool()>& cancelled = {}, bool keepOut = false) {
    std::atomic<bool> stop{false};
    int result = -2;
    const std::function<bool()> stopped = [&] { return stop || (cancelled && cancelled()); };
    Bounded run([&] { result = walkNow(source, start, listed, error, stopped, keepOut); }, [&] { stop = true; });
    run.finish("the walk from \"" + start + "\"", [&] { return listed.told(); });
    return result;
}

// testSmbLogin within the test's bound.
bool boundedLogin(const svl::SmbLogin& login, std::string& error, const svl::SmbConnectOptions& options = {}) {
    std::atomic<bool> stop{false};
    bool ok = false;
    Bounded run([&] { ok = svl::testSmbLogin(login, error, options, [&] { return stop.load(); }); },
                [&] { stop = true; });
    run.finish("the login to " + login.server);
    return ok;
}

std::string progressText(const svl::ScanProgress& progress) {
    return std::to_string(progress.folders.load()) + " folders and " + std::to_string(progress.files.load()) +
           " files met";
}

// scanSingle and rescanFolder within the test's bound.
std::unique_ptr<svl::ScanTree> boundedScan(const std::string& path, const svl::ScanOptions& options,
                                           svl::ScanProgress* progress) {
    svl::ScanProgress own;
    svl::ScanProgress& p = progress ? *progress : own;
    std::unique_ptr<svl::ScanTree> tree;
    Bounded run([&] { tree = svl::scanSingle(path, options, &p); }, [&] { p.cancel = true; });
    run.finish("the scan of " + path, [&] { return progressText(p); });
    return tree;
}

std::unique_ptr<svl::ScanTree> boundedRescan(const std::string& path, const std::vector<std::string>& roots,
                                             const svl::ScanOptions& options, svl::ScanProgress* progress,
                                             const svl::ScanTree* earlier, uint32_t id) {
    svl::ScanProgress own;
    svl::ScanProgress& p = progress ? *progress : own;
    std::unique_ptr<svl::ScanTree> tree;
    Bounded run([&] { tree = svl::rescanFolder(path, roots, options, &p, earlier, id); }, [&] { p.cancel = true; });
    run.finish("the rescan of " + path, [&] { return progressText(p); });
    return tree;
}

// path below the root -> "F" or size and modification time, the folder totals included.
std::map<std::string, std::string> flatten(const svl::ScanTree& tree) {
    std::map<std::string, std::string> out;
    std::vector<std::string> paths(tree.nodeCount);
    for (uint32_t id = 1; id < tree.nodeCount; ++id) {
        const svl::ScanNode& n = tree.node(id);
        paths[id] = (n.parent == 0 ? std::string() : paths[n.parent] + "/") + std::string(n.nameView());
        out[paths[id]] = n.isFolder() ? "F " + std::to_string(n.size) + " files " + std::to_string(n.filesBelow) +
                                            " folders " + std::to_string(n.foldersBelow)
                                      : std::to_string(n.size) + " @" + std::to_string(n.modified);
    }
    return out;
}

// The entries that the scan over SMB and the local scan do not agree on, one a line.
std::string differences(const svl::ScanTree& overSmb, const svl::ScanTree& local) {
    const auto got = flatten(overSmb), want = flatten(local);
    std::string out;
    for (const auto& [path, text] : got)
        if (!want.count(path) || want.at(path) != text)
            out += "over SMB: " + path + " " + text + "\n";
    for (const auto& [path, text] : want)
        if (!got.count(path) || got.at(path) != text)
            out += "local: " + path + " " + text + "\n";
    return out;
}

class ShareProvider : public svl::RemoteProvider {
public:
    ShareProvider(std::string folder, svl::SmbLogin login, svl::SmbConnectOptions options = {})
        : m_folder(std::move(folder)), m_login(std::move(login)), m_options(std::move(options)) {}
    std::optional<svl::SmbMountInfo> findSmbMount(const std::string& path) override {
        if (path.rfind(m_folder, 0) != 0 || (path.size() > m_folder.size() && path[m_folder.size()] != '/'))
            return std::nullopt;
        const std::string inside = path.substr(std::min(path.size(), m_folder.size() + 1));
        return svl::SmbMountInfo{m_login.server, "", m_login.share, inside, m_folder, m_login.user, ""};
    }
    std::unique_ptr<svl::RemoteSource> open(const svl::SmbMountInfo&) override {
        return svl::makeSmbSource(m_login, m_options);
    }

private:
    std::string m_folder;
    svl::SmbLogin m_login;
    svl::SmbConnectOptions m_options;
};

}  // namespace

TEST(SmbSourceTest, ShareReadOverSmbEqualsTheLocalScanOfItsFolder) {
    // Unmangled names, so that a file name holding "?" (which SMB forbids) is listed as it
    // stands; a folder with "?" cannot be opened over SMB at all, so folders go without.
    SambaServer server("  mangled names = no\n  block size = 4096\n");
    HM_ASSERT_SET_UP(server);
    const std::string s = server.sharePath();
    for (const char* dir : {"a", "a/b c", "a/b c/deep", "odd %#&; name", "empty", "many", "ünï"})
        ASSERT_EQ(mkdir((s + "/" + dir).c_str(), 0755), 0);
    hmtest::writeFile(s + "/top.txt", "1");
    hmtest::writeFile(s + "/a/zero", "");
    hmtest::writeFile(s + "/a/b c/five k", std::string(5000, 'x'));
    hmtest::writeFile(s + "/a/b c/deep/70k;#.bin", std::string(70000, 'y'));
    hmtest::writeFile(s + "/odd %#&; name/100%&?.txt", std::string(123, 'z'));
    hmtest::writeFile(s + "/ünï/ßtraße €", "euro");
    // More entries than one helper frame carries.
    for (int i = 0; i < 1500; ++i)
        hmtest::writeFile(s + "/many/a fairly long file name to fill the frames " + std::to_string(i), std::to_string(i));
    hmtest::setMtime(s + "/a/b c/five k", 1500000000);
    server.chownShare();

    svl::ScanOptions local;
    const auto expected = svl::scanSingle(s, local, nullptr);
    ShareProvider provider(s, loginFor(server));
    svl::ScanOptions remote;
    remote.provider = &provider;
    svl::ScanProgress progress;
    const auto read = boundedScan(s, remote, &progress);
    ASSERT_TRUE(expected && read);
    EXPECT_TRUE(read->remote);
    EXPECT_EQ(read->errors, 0u);
    EXPECT_DOUBLE_EQ(progress.fraction.load(), 1.0);
    EXPECT_EQ(differences(*read, *expected), "");
    EXPECT_EQ(flatten(*read).size(), 1500u + 7 + 6);

    // Allocated sizes are the sizes rounded up to the share's allocation unit.
    const std::string top = s + "/top.txt";
    const int64_t topId = read->findPath(top.c_str(), top.size());
    ASSERT_GT(topId, 0);
    const uint64_t unit = read->node(uint32_t(topId)).allocated;
    EXPECT_EQ(unit, 4096u);
    for (uint32_t id = 1; id < read->nodeCount; ++id) {
        const svl::ScanNode& n = read->node(id);
        if (n.isFolder())
            continue;
        EXPECT_EQ(n.allocated % unit, 0u) << n.nameView();
        EXPECT_GE(n.allocated, n.size);
        EXPECT_LT(n.allocated, n.size + unit);
    }
}

TEST(SmbSourceTest, NestedFoldersThatLookAlikeAreAllRead) {
    // Folders holding one folder of the same name and time (mkdir -p, or an archive unpacked
    // with its times kept) list alike but are distinct folders on the server.
    SambaServer server;
    HM_ASSERT_SET_UP(server);
    const std::string s = server.sharePath();
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(s + "/q/q/q/q") + " " + hmtest::shQuote(s + "/r/r/r")), 0);
    hmtest::writeFile(s + "/q/q/q/q/z.txt", "z");
    for (const char* path : {"r", "r/r", "r/r/r"})
        hmtest::writeFile(s + "/" + path + "/same.txt", "same");
    for (const char* path : {"q", "q/q", "q/q/q", "q/q/q/q", "q/q/q/q/z.txt", "r", "r/r", "r/r/r", "r/same.txt",
                             "r/r/same.txt", "r/r/r/same.txt"})
        hmtest::setMtime(s + "/" + path, 1704067200);
    server.chownShare();

    svl::ScanOptions local;
    const auto expected = svl::scanSingle(s, local, nullptr);
    ShareProvider provider(s, loginFor(server));
    svl::ScanOptions remote;
    remote.provider = &provider;
    const auto read = boundedScan(s, remote, nullptr);
    ASSERT_TRUE(expected && read);
    EXPECT_TRUE(read->remote);
    EXPECT_EQ(read->errors, 0u);
    EXPECT_EQ(differences(*read, *expected), "");
    const std::string bottom = s + "/q/q/q/q/z.txt";
    EXPECT_GT(read->findPath(bottom.c_str(), bottom.size()), 0);
}

TEST(SmbSourceTest, FailedConnectionsGiveTheirTexts) {
    SambaServer server;
    HM_ASSERT_SET_UP(server);
    hmtest::SilentListener silent;
    const svl::SmbLogin good = loginFor(server);
    std::string error;
    EXPECT_TRUE(boundedLogin(good, error)) << error;
    svl::SmbLogin v6 = good;
    v6.server = "[::1]:" + std::to_string(server.port());
    EXPECT_TRUE(boundedLogin(v6, error)) << error;

    struct Case {
        const char* what;
        svl::SmbLogin login;
        std::string helper;
        std::string text;  // the whole text, or its start when it ends in ":"
        // Only the silent listener is meant to run out of time; the others' deadlines only
        // stop a hung test.
        std::chrono::milliseconds deadline;
    };
    svl::SmbLogin wrongPassword = good, noShare = good, closed = good, mute = good;
    wrongPassword.password = "wrong";
    noShare.share = "nosuchshare";
    closed.server = "127.0.0.1:" + std::to_string(hmtest::closedPort());
    mute.server = "127.0.0.1:" + std::to_string(silent.port());
    const Case cases[] = {
        {"wrong password", wrongPassword, "", svl::kSmbRefused, kNoDeadline},
        {"unknown share", noShare, "", std::string(svl::kSmbCouldNotConnect) + ":", kNoDeadline},
        {"closed port", closed, "", svl::kSmbRefused, kNoDeadline},
        {"silent listener", mute, "", svl::kSmbTimedOut, std::chrono::milliseconds(700)},
        {"no helper program", good, "/nonexistent/hollowmere-smb-helper", svl::kSmbSetupFailed,
         kNoDeadline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        svl::SmbConnectOptions options;
        options.connectDeadline = c.deadline;
        options.helperPath = c.helper;
        error.clear();
        EXPECT_FALSE(boundedLogin(c.login, error, options));
        auto source = svl::makeSmbSource(c.login, options);
        Listed listed;
        std::string walkError;
        EXPECT_EQ(walk(*source, "", listed, walkError), -1);
        EXPECT_TRUE(listed.order.empty());
        for (const std::string& text : {error, walkError}) {
            if (c.text.back() == ':')
                EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
            else
                EXPECT_EQ(text, c.text);
        }
    }

    // Cancelled once the silent server holds the connection: the walk ends as cancelled, not
    // timed out at the deadline.
    svl::SmbConnectOptions patient;
    patient.connectDeadline = kNoDeadline;
    auto source = svl::makeSmbSource(mute, patient);
    Listed listed;
    const int before = silent.connections();
    EXPECT_EQ(walk(*source, "", listed, error, [&] { return silent.connections() > before; }), 1);
}

TEST(SmbSourceTest, StartFolderDescendFlagsAndCancel) {
    SambaServer server;
    HM_ASSERT_SET_UP(server);
    const std::string s = server.sharePath();
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(s + "/x/y z/w") + " " + hmtest::shQuote(s + "/x/v")), 0);
    hmtest::writeFile(s + "/x/y z/f", "abc");
    server.chownShare();
    auto source = svl::makeSmbSource(loginFor(server));
    std::string error;

    Listed below;
    EXPECT_EQ(walk(*source, "x", below, error), 0) << error;
    EXPECT_EQ(below.order.front(), "x");
    EXPECT_EQ(below.errors, (std::map<std::string, int>{{"x", 0}, {"x/y z", 0}, {"x/y z/w", 0}, {"x/v", 0}}));
    EXPECT_EQ(below.entries.at("x/y z/f").size, 3u);

    Listed onlyStart;
    EXPECT_EQ(walk(*source, "", onlyStart, error, {}, true), 0);
    EXPECT_EQ(onlyStart.order, std::vector<std::string>{""});

    Listed missing;
    EXPECT_EQ(walk(*source, "no such folder", missing, error), 0);
    EXPECT_EQ(missing.errors.at("no such folder"), ENOENT);

    Listed cancelledAtOnce;
    EXPECT_EQ(walk(*source, "", cancelledAtOnce, error, [] { return true; }), 1);
    EXPECT_TRUE(cancelledAtOnce.order.empty());

    Listed cancelledLater;
    EXPECT_EQ(walk(*source, "", cancelledLater, error, [&] { return !cancelledLater.order.empty(); }), 1);
    EXPECT_LT(cancelledLater.order.size(), 5u);
}

TEST(SmbSourceTest, LinkBackUpTheTreeDoesNotMakeTheWalkEndless) {
    // Samba follows links that stay inside the share.
    SambaServer server("  follow symlinks = yes\n");
    HM_ASSERT_SET_UP(server);
    const std::string s = server.sharePath();
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(s + "/top/mid") + " && ln -s .. " +
                         hmtest::shQuote(s + "/top/mid/up")),
              0);
    server.chownShare();
    auto source = svl::makeSmbSource(loginFor(server));
    Listed listed;
    std::string error;
    EXPECT_EQ(walk(*source, "", listed, error), 0) << error;
    ASSERT_TRUE(listed.entries.count("top/mid/up"));
    EXPECT_TRUE(listed.entries.at("top/mid/up").isDir);
    // The link's target is listed once more at most, then the repeated folder is refused.
    EXPECT_LE(listed.order.size(), 6u);
    int loops = 0;
    for (const auto& [folder, err] : listed.errors)
        loops += err == 40;
    EXPECT_EQ(loops, 1);

    // A link back to the start folder is refused at once: the start is not listed again.
    ASSERT_EQ(hmtest::sh("ln -s .. " + hmtest::shQuote(s + "/top/up")), 0);
    server.chownShare();
    Listed again;
    EXPECT_EQ(walk(*source, "", again, error), 0) << error;
    ASSERT_TRUE(again.errors.count("top/up"));
    EXPECT_EQ(again.errors.at("top/up"), 40);
    EXPECT_FALSE(again.entries.count("top/up/top"));
}

TEST(SmbSourceTest, FolderSeenUnderTwoNamesIsReadOnceUnderTheSameNameEveryTime) {
    SambaServer server("  follow symlinks = yes\n");
    HM_ASSERT_SET_UP(server);
    const std::string s = server.sharePath();
    ASSERT_EQ(hmtest::sh("cd " + hmtest::shQuote(s) +
                         " && mkdir -p zz/m/real/sub aa sib/y/x sib/x sib/.h && ln -s ../zz/m/real aa/link && "
                         "ln -s ../../x sib/y/x/xl"),
              0);
    hmtest::writeFile(s + "/zz/m/real/sub/data.bin", std::string(5000, 'd'));
    hmtest::writeFile(s + "/sib/x/f", "seven b");
    server.chownShare();

    std::string first;
    for (const int connections : {1, 0}) {
        svl::SmbConnectOptions count;
        count.connections = connections;
        ShareProvider provider(s, loginFor(server), count);
        svl::ScanOptions options;
        options.provider = &provider;
        std::shared_ptr<svl::ScanTree> tree;
        for (int run = 0; run < 8; ++run) {
            SCOPED_TRACE("connections " + std::to_string(connections) + ", scan " + std::to_string(run));
            svl::ScanProgress progress;
            tree = boundedScan(s, options, &progress);
            ASSERT_TRUE(tree && tree->remote);
            EXPECT_EQ(tree->errors, 0u);
            EXPECT_EQ(tree->node(0).size, 5007u);
            EXPECT_EQ(tree->node(0).filesBelow, 2u);
            EXPECT_DOUBLE_EQ(progress.fraction.load(), 1.0);
            // The shallowest name holds the contents; the others are folders counted elsewhere,
            // naming that one.
            constexpr uint16_t kNotEntered = svl::NodeFlag::BindMount | svl::NodeFlag::OtherDevice;
            for (const auto& [name, holder] : {std::pair<std::string, std::string>{"/zz/m/real", "/aa/link"},
                                               {"/sib/y/x/xl", "/sib/x"}}) {
                const std::string path = s + name;
                const int64_t id = tree->findPath(path.c_str(), path.size());
                ASSERT_GT(id, 0);
                EXPECT_EQ(tree->node(uint32_t(id)).flags & (kNotEntered | svl::NodeFlag::Unreadable), kNotEntered);
                EXPECT_EQ(tree->node(uint32_t(id)).childCount, 0u);
                EXPECT_EQ(tree->bindSources[uint32_t(id)], s + holder);
            }
            std::string all;
            for (const auto& [path, what] : flatten(*tree)) {
                const std::string full = s + "/" + path;
                const int64_t id = tree->findPath(full.c_str(), full.size());
                all += path + " " + what + " flags " + std::to_string(tree->node(uint32_t(id)).flags) + "\n";
            }
            if (first.empty())
                first = all;
            EXPECT_EQ(all, first);
        }
        // A rescan of "zz" leaves "zz/m/real" to "aa/link"; one of "aa" still enters it. Every
        // figure of a rescanned folder, its own included (no allocated bytes, the share's time and
        // attributes: ".h" is hidden), is the full scan's, also rescanned again.
        const auto figures = [](const svl::ScanTree& t, const std::string& path) {
            const svl::ScanNode& n = t.node(uint32_t(t.findPath(path.c_str(), path.size())));
            return std::to_string(n.size) + " " + std::to_string(n.allocated) + " files " +
                   std::to_string(n.filesBelow) + " folders " + std::to_string(n.foldersBelow) + " items " +
                   std::to_string(n.childCount) + " @" + std::to_string(n.modified) + " flags " +
                   std::to_string(n.flags);
        };
        std::vector<svl::RescanRecord> records;
        for (const std::string name : {"zz", "aa", "sib/.h"}) {
            SCOPED_TRACE("connections " + std::to_string(connections) + ", rescan of " + name);
            std::shared_ptr<const svl::ScanTree> spliced = tree;
            for (int again = 0; again < 2; ++again) {
                const uint32_t id = uint32_t(spliced->findPath((s + "/" + name).c_str(), s.size() + 1 + name.size()));
                const svl::RescanRecord rescan{
                    id, boundedRescan(s + "/" + name, {s}, options, nullptr, spliced.get(), id)};
                EXPECT_EQ(rescan.fresh->errors, 0u);
                EXPECT_EQ(figures(*rescan.fresh, s + "/" + name), figures(*tree, s + "/" + name));
                spliced = svl::graftRescans(*spliced, {rescan});
                EXPECT_EQ(figures(*spliced, s), figures(*tree, s));
                if (again == 0)
                    records.push_back(rescan);
            }
        }
        EXPECT_TRUE(tree->node(uint32_t(tree->findPath((s + "/sib/.h").c_str(), s.size() + 7))).flags &
                    svl::NodeFlag::Hidden);
        const std::string real = s + "/zz/m/real";
        const int64_t other = records[0].fresh->findPath(real.c_str(), real.size());
        ASSERT_GT(other, 0);
        EXPECT_EQ(records[0].fresh->bindSources.at(uint32_t(other)), s + "/aa/link");
        EXPECT_EQ(records[1].fresh->node(0).size, 5000u);
        EXPECT_EQ(svl::graftRescans(*tree, records)->node(0).size, 5007u);

        // A link made in "zz" since the scan to a folder entered outside it, shallower than
        // that name: the rescan leaves the folder counted there.
        const std::string link = s + "/zz/new";
        ASSERT_EQ(hmtest::sh("ln -s ../aa/link/sub " + hmtest::shQuote(link)), 0);
        const svl::RescanRecord linked{records[0].oldId, boundedRescan(s + "/zz", {s}, options, nullptr,
                                                                           tree.get(), records[0].oldId)};
        const int64_t at = linked.fresh->findPath(link.c_str(), link.size());
        ASSERT_GT(at, 0);
        EXPECT_EQ(linked.fresh->bindSources.count(uint32_t(at)) ? linked.fresh->bindSources.at(uint32_t(at)) : "",
                  s + "/aa/link/sub");
        EXPECT_EQ(svl::graftRescans(*tree, {linked})->node(0).size, 5007u);
        ASSERT_EQ(hmtest::sh("rm " + hmtest::shQuote(link)), 0);

        // A rescan whose server takes the logins past the connect deadline reads nothing: a walk
        // through the mount instead counted "zz/m/real" in "zz" again (5002 bytes, no error).
        svl::SmbConnectOptions held = count;
        held.connectDeadline = std::chrono::milliseconds(300);
        ShareProvider slow(s, loginFor(server), held);
        svl::ScanOptions slowOptions;
        slowOptions.provider = &slow;
        ASSERT_TRUE(server.freeze(true));
        const auto unread = boundedRescan(s + "/zz", {s}, slowOptions, nullptr, tree.get(), records[0].oldId);
        server.freeze(false);
        EXPECT_EQ(unread->nodeCount, 0u);
        EXPECT_EQ(unread->errors, 1u);
    }
}

TEST(SmbSourceTest, SlowListingIsWaitedForPastAShorterRequestLimit) {
    SambaServer server;
    HM_ASSERT_SET_UP(server);
    // "slow" in the share is a FUSE folder whose listing the test holds back.
    hmtest::FuseServer fuse({{"kept.bin", hmtest::FuseEntry::Kind::File, 4096}});
    fuse.addRule({hmtest::FuseOp::Readdir, "", hmtest::FuseAction::Withhold});
    ASSERT_TRUE(fuse.mount(server.sharePath() + "/slow")) << fuse.error();
    svl::SmbConnectOptions patient;
    patient.connections = 1;
    patient.requestTimeout = std::chrono::hours(1);
    auto source = svl::makeSmbSource(loginFor(server), patient);
    Listed listed;
    std::string error;
    int result = -2;
    std::atomic<bool> stop{false};
    Bounded walker([&] { result = walkNow(*source, "slow", listed, error, [&] { return stop.load(); }); },
                   [&] { stop = true; });
    const bool held = hmtest::waitFor([&] { return fuse.withheldCount() == 1; }, boundLeft());

    // Meanwhile a login with a short request limit, against a server that never answers,
    // runs out of that limit long before its connect deadline.
    if (held) {
        hmtest::SilentListener silent;
        svl::SmbConnectOptions quick;
        quick.requestTimeout = std::chrono::milliseconds(300);
        quick.connectDeadline = std::chrono::hours(1);
        svl::SmbLogin mute = loginFor(server);
        mute.server = "127.0.0.1:" + std::to_string(silent.port());
        std::string quickError;
        EXPECT_FALSE(boundedLogin(mute, quickError, quick));
        EXPECT_EQ(quickError, svl::kSmbTimedOut);
        // Only now does the server answer: the held listing arrives whole.
        fuse.clearRules();
        fuse.releaseWithheld();
    } else {
        ADD_FAILURE() << "the listing never reached the server";
        fuse.abort();
    }
    walker.finish("the walk of the held folder", [&] { return listed.told(); });
    EXPECT_EQ(result, 0) << error;
    EXPECT_EQ(listed.errors, (std::map<std::string, int>{{"slow", 0}}));
    ASSERT_EQ(listed.entries.count("slow/kept.bin"), 1u);
    EXPECT_EQ(listed.entries.at("slow/kept.bin").size, 4096u);
}

// Server processes stop once the start folder is listed: each connection is given up after one
// request timeout and every folder left is reported as not answering, or the others list the rest.
TEST(SmbSourceTest, ServerThatStopsAnsweringHoldsTheWalkForAboutOneTimeout) {
    SambaServer server;
    HM_ASSERT_SET_UP(server);
    if (!hmtest::haveTool("pgrep"))
        GTEST_SKIP() << "pgrep is missing (install procps)";
    ASSERT_EQ(hmtest::sh("cd " + hmtest::shQuote(server.sharePath()) + " && mkdir $(seq -f d%03g 300)"), 0);
    server.chownShare();
    svl::SmbConnectOptions options;
    options.requestTimeout = std::chrono::seconds(2);
    for (const auto& [connections, oneStopped] : {std::pair{3, true}, {1, false}, {3, false}}) {
        SCOPED_TRACE(std::to_string(connections) + (oneStopped ? " connections, one stopped" : " connections"));
        options.connections = connections;
        Listed listed;
        std::chrono::steady_clock::time_point stopped;
        listed.onListing = [&] {
            if (listed.order.empty() && server.freeze(true, oneStopped))
                stopped = std::chrono::steady_clock::now();
        };
        std::string error;
        EXPECT_EQ(walk(*svl::makeSmbSource(loginFor(server), options), "", listed, error), 0) << error;
        const auto held = std::chrono::steady_clock::now() - stopped;
        server.freeze(false);
        std::map<int, size_t> byError;
        for (const auto& [folder, err] : listed.errors)
            ++byError[err];
        // Each connection ends on the one listing it timed out on; what no connection is left
        // to list is an I/O error.
        const auto expected = oneStopped ? std::map<int, size_t>{{0, 300}, {ETIMEDOUT, 1}}
                                         : std::map<int, size_t>{{0, 1}, {ETIMEDOUT, size_t(connections)},
                                                                 {EIO, 300 - size_t(connections)}};
        EXPECT_EQ(byError, expected);
        EXPECT_GE(held, options.requestTimeout);
        EXPECT_LT(held, 100 * options.requestTimeout);  // one timeout per folder would be 300
    }
}

// A share behind a slow link (a network namespace of its own, 500 kbit/s): a listing that takes
// several request timeouts to arrive is read whole while data keeps coming, and one that the
// server stops sending in is given up as not answering.
TEST(SmbSourceTest, ListingOverASlowLinkIsWaitedForWhileDataArrives) {
    // A short queue: a long one adds its wait to every round trip, and a lost packet is then
    // sent again only after seconds of silence, longer than the short request timeout below.
    hmtest::SlowLink link(500, std::chrono::milliseconds(200));
    HM_ASSERT_SET_UP(link);
    SambaServer server("", "", &link);
    HM_ASSERT_SET_UP(server);
    constexpr int kFiles = 7000;  // about 840 kB of listing: some 14 s over the link
    ASSERT_EQ(mkdir((server.sharePath() + "/big").c_str(), 0755), 0);
    ASSERT_TRUE(hmtest::makeEmptyFiles(server.sharePath() + "/big", kFiles));
    server.chownShare();
    svl::SmbConnectOptions options;
    options.connections = 1;
    options.requestTimeout = std::chrono::seconds(3);
    auto source = svl::makeSmbSource(loginFor(server), options);

    Listed listed;
    std::string error;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(walk(*source, "big", listed, error), 0) << error;
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(listed.errors, (std::map<std::string, int>{{"big", 0}}));
    EXPECT_EQ(listed.entries.size(), size_t(kFiles));
    // Else the link was not slow enough for this test to show anything.
    EXPECT_GT(took, 3 * options.requestTimeout);

    // The server stops once some of the listing has come.
    Listed stopped;
    std::atomic<bool> stop{false};
    int result = -2;
    const unsigned long long before = link.bytesReceived();
    Bounded walker([&] { result = walkNow(*source, "big", stopped, error, [&] { return stop.load(); }); },
                   [&] { stop = true; });
    EXPECT_TRUE(hmtest::waitFor([&] { return link.bytesReceived() > before + 60000; }, boundLeft()))
        << "the listing did not start arriving";
    EXPECT_TRUE(server.freeze(true));
    walker.finish("the walk of the folder the server stopped in", [&] { return stopped.told(); });
    server.freeze(false);
    EXPECT_EQ(result, 0) << error;
    EXPECT_EQ(stopped.errors, (std::map<std::string, int>{{"big", ETIMEDOUT}}));
}

namespace {

using namespace svl::smbwire;

std::string frame(Message type, const std::function<void(FrameWriter&)>& fill = {}) {
    std::string out;
    FrameWriter w(out, type);
    if (fill)
        fill(w);
    EXPECT_TRUE(w.finish());
    return out;
}

WireEntry entry(std::string_view name, bool dir = false, uint64_t size = 0) {
    WireEntry e;
    e.name = name;
    e.isDir = dir;
    e.size = size;
    return e;
}

}  // namespace

// A helper program that plays a recorded stream and then stays or leaves.
TEST(SmbSourceTest, DamagedOrHostileHelperStreamsEndTheWalkCleanly) {
    hmtest::TempDir dir("hm-smbfake");
    // The helper sends what follows a mark only after it has read the crawler's login (and, for
    // the second, its request for the start folder).
    const std::string kAfterLogin = "--after-login--", kAfterRequest = "--after-request--";
    std::string login;
    ASSERT_TRUE(appendLogin(login, Login{"h", 0, "s", "u", "p", ""}));
    const std::string askedForStart = login + frame(Message::List, [](FrameWriter& w) { w.u32(1).bytes(""); });
    const std::string ioError = std::string(svl::kSmbCouldNotConnect) + ": " + std::strerror(EIO);
    const std::string connected = frame(Message::Connected, [](FrameWriter& w) { w.u64(4096); });
    const std::string hostileNames =
        frame(Message::Entries, [](FrameWriter& w) {
            w.u32(1).entry(entry("")).entry(entry("../../../home/u", true)).entry(entry(std::string_view("n\0ul", 4)));
            w.entry(entry(".")).entry(entry("ok", false, 4097)).entry(entry("huge", false, UINT64_MAX));
        }) +
        frame(Message::ListEnd, [](FrameWriter& w) { w.u32(1).u32(0); });
    struct Case {
        const char* what;
        std::string stream;
        bool stays;
        int result;
        int rootError;          // -1: root not listed
        size_t entries;
        unsigned long dropped;
        std::string error;  // of a walk that could not connect
    };
    const Case cases[] = {
        {"names that would leave the folder are dropped and counted", connected + kAfterRequest + hostileNames, true, 0,
         0, 2, 3, ""},
        {"helper leaves mid-walk", connected + kAfterRequest, false, 0, 5, 0, 0, ""},
        {"length past the limit", connected + kAfterRequest + std::string("\xff\xff\xff\x7f" "E", 5), true, 0, 5, 0, 0,
         ""},
        {"listing of a folder never asked for",
         connected + kAfterRequest + frame(Message::ListEnd, [](FrameWriter& w) { w.u32(9).u32(0); }), true, 0, 5,
         0, 0, ""},
        {"truncated entry", connected + kAfterRequest + frame(Message::Entries, [](FrameWriter& w) { w.u32(1).u8(1).u32(0); }),
         true, 0, 5, 0, 0, ""},
        {"failed listing", connected + kAfterRequest + frame(Message::ListEnd, [](FrameWriter& w) { w.u32(1).u32(13); }), true, 0,
         13, 0, 0, ""},
        {"never answers the login", "", true, -1, -1, 0, 0, svl::kSmbTimedOut},
        {"refuses the login", frame(Message::ConnectFailed, [](FrameWriter& w) { w.u32(13); }), true, -1, -1, 0, 0,
         svl::kSmbRefused},
        {"garbage instead of a reply", std::string("\x03\x00\x00\x00Cxy", 7), true, -1, -1, 0, 0, ioError},
        // Told at once as a failed login: no deadline ran out.
        {"dies while logging in", kAfterLogin, false, -1, -1, 0, 0, ioError},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stream = dir / ("stream" + std::to_string(n));
        const std::string helper = dir / ("helper" + std::to_string(n++) + ".sh");
        size_t mark = c.stream.find(kAfterRequest), markSize = kAfterRequest.size(), awaited = askedForStart.size();
        if (mark == std::string::npos) {
            mark = c.stream.find(kAfterLogin);
            markSize = kAfterLogin.size();
            awaited = login.size();
        }
        hmtest::writeFile(stream + "a", c.stream.substr(0, mark));
        hmtest::writeFile(stream + "b", mark == std::string::npos ? "" : c.stream.substr(mark + markSize));
        const std::string waitForRequest =
            mark == std::string::npos ? "" : "head -c " + std::to_string(awaited) + " <&3 >/dev/null\n";
        hmtest::writeFile(helper, "#!/bin/sh\ncat " + hmtest::shQuote(stream + "a") + " >&3\n" + waitForRequest +
                                      "cat " + hmtest::shQuote(stream + "b") + " >&3\n" +
                                      (c.stays ? "exec sleep infinity\n" : "exit 0\n"));
        chmod(helper.c_str(), 0755);
        svl::SmbConnectOptions options;
        options.connections = 1;
        options.helperPath = helper;
        // Only the helper that never answers the login is meant to run out of time. A helper
        // that stays stays until it is killed: the walk must not wait for it to leave.
        options.connectDeadline = c.stream.empty() ? std::chrono::milliseconds(500) : kNoDeadline;
        svl::SmbSource source(svl::SmbLogin{"h", "s", "u", "p", ""}, options);
        Listed listed;
        std::string error;
        EXPECT_EQ(walk(source, "", listed, error), c.result) << error;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(listed.errors.count("") ? listed.errors.at("") : -1, c.rootError);
        EXPECT_EQ(listed.entries.size(), c.entries);
        EXPECT_EQ(source.droppedEntries(), c.dropped);
        if (c.entries == 2) {
            EXPECT_EQ(listed.entries.at("ok").size, 4097u);
            EXPECT_EQ(listed.entries.at("ok").allocated, 8192u);
            EXPECT_EQ(listed.entries.at("huge").allocated, UINT64_MAX);
        }
        if (c.dropped > 0) {
            // The scan counts the dropped names as errors.
            hmtest::TempDir mounted("hm-smbfakemount");
            char* real = realpath(mounted.path().c_str(), nullptr);
            ShareProvider provider(real, svl::SmbLogin{"h", "s", "u", "p", ""}, options);
            free(real);
            svl::ScanOptions scan;
            scan.provider = &provider;
            const auto tree = boundedScan(mounted.path(), scan, nullptr);
            ASSERT_TRUE(tree && tree->remote);
            EXPECT_EQ(tree->errors, c.dropped);
            EXPECT_EQ(tree->nodeCount, 3u);
        }
    }

    // Helpers that connect and then never answer: a cancel still ends the walk, here once the
    // start folder was asked of one of them (so every helper started has connected).
    // Asked for 100 connections, the crawler starts 32.
    const std::string silent = dir / "silent.sh", asked = dir / "asked";
    hmtest::writeFile(dir / "connected", connected);
    hmtest::writeFile(silent, "#!/bin/sh\necho started >> " + hmtest::shQuote(dir / "started") + "\ncat " +
                                  hmtest::shQuote(dir / "connected") + " >&3\nhead -c " +
                                  std::to_string(askedForStart.size()) + " <&3 >/dev/null && touch " +
                                  hmtest::shQuote(asked) + "\nexec sleep infinity\n");
    chmod(silent.c_str(), 0755);
    svl::SmbConnectOptions options;
    options.connections = 100;
    options.helperPath = silent;
    options.connectDeadline = kNoDeadline;
    svl::SmbSource source(svl::SmbLogin{"h", "s", "u", "p", ""}, options);
    Listed listed;
    std::string error;
    EXPECT_EQ(walk(source, "", listed, error, [&] { return ::access(asked.c_str(), F_OK) == 0; }), 1);
    EXPECT_TRUE(listed.order.empty());
    EXPECT_EQ(hmtest::shOutput("wc -l < " + hmtest::shQuote(dir / "started")), "32\n");

    // Without a cancel, the silent helpers are given up after the listing deadline.
    options.connections = 2;
    options.listingDeadline = std::chrono::milliseconds(400);
    svl::SmbSource patient(svl::SmbLogin{"h", "s", "u", "p", ""}, options);
    Listed givenUp;
    EXPECT_EQ(walk(patient, "", givenUp, error), 0);
    EXPECT_EQ(givenUp.errors, (std::map<std::string, int>{{"", 5}}));
    // Or, sooner, after the request timeout as not answering: this side keeps that time too.
    options.listingDeadline = std::chrono::seconds(20);
    options.requestTimeout = std::chrono::milliseconds(400);
    svl::SmbSource unanswered(svl::SmbLogin{"h", "s", "u", "p", ""}, options);
    Listed timedOut;
    EXPECT_EQ(walk(unanswered, "", timedOut, error), 0);
    EXPECT_EQ(timedOut.errors, (std::map<std::string, int>{{"", ETIMEDOUT}}));
}
