// The scan drivers: roots that are missing, files or links, several roots under the virtual
// root, the exclusion filter, the remote-source hook, automatic thread counts and cancel.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/analysis/Filter.h"
#include "core/scan/MountWatchDetail.h"
#include "core/scan/FolderWalker.h"
#include "core/scan/RemoteSource.h"
#include "core/scan/RescanFolder.h"
#include "core/scan/RootProbe.h"
#include "core/scan/ScanDriver.h"
#include "core/scan/MountWatch.h"
#include "core/tree/ScanTree.h"
#include "tests/core/scan/ScanTestSupport.h"
#include "tests/support/FuseServer.h"
#include "tests/support/TestSupport.h"

using namespace svl::NodeFlag;
using scantest::nodeAt;

namespace {

std::string readLink(const std::string& p) {
    char buf[4096];
    const ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

struct statx statOf(const std::string& p) {
    struct statx st{};
    statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st);
    return st;
}

// A source whose walk always fails, and a provider that says every folder is on a share.
class FailingSource : public svl::RemoteSource {
public:
    int walk(const std::string&, const svl::RemoteVisitor&, const std::function<bool()>&, std::string& error) override {
        error = "could not connect or log in";
        return -1;
    }
};

// A share holding "sub/g" (20 bytes) and "f" (10 bytes) below the start folder.
class ListingSource : public svl::RemoteSource {
public:
    int walk(const std::string& start, const svl::RemoteVisitor& visitor, const std::function<bool()>& cancelled,
             std::string&) override {
        if (cancelled())
            return 0;
        svl::RemoteEntry top[2];
        top[0].name = "sub";
        top[0].isDir = true;
        top[1].name = "f";
        top[1].size = 10;
        top[1].allocated = 4096;
        top[1].mtime = 1600000000.5;
        unsigned char descend[2] = {1, 0};
        visitor(start, top, 2, descend, 0);
        if (descend[0]) {
            svl::RemoteEntry inner[1];
            inner[0].name = "g";
            inner[0].size = 20;
            inner[0].allocated = 4096;
            unsigned char none[1] = {0};
            visitor(start + "/sub", inner, 1, none, 0);
        }
        return 1;
    }
};

class FakeProvider : public svl::RemoteProvider {
public:
    explicit FakeProvider(std::chrono::milliseconds openDelay, bool works = false) : m_delay(openDelay), m_works(works) {}
    std::optional<svl::SmbMountInfo> findSmbMount(const std::string& path) override {
        asked.push_back(path);
        svl::SmbMountInfo m;
        m.server = "server";
        m.share = "share";
        m.path = "inside";
        m.mountPoint = path;
        return m;
    }
    std::unique_ptr<svl::RemoteSource> open(const svl::SmbMountInfo&) override {
        std::this_thread::sleep_for(m_delay);
        ++opened;
        if (onOpen)
            onOpen();
        if (m_works)
            return std::make_unique<ListingSource>();
        return std::make_unique<FailingSource>();
    }
    std::vector<std::string> asked;
    int opened = 0;
    std::function<void()> onOpen;

private:
    std::chrono::milliseconds m_delay;
    bool m_works;
};

}  // namespace

TEST(ScanSingle, MissingPathGivesNoNodesAndOneError) {
    hmtest::TempDir dir;
    svl::ScanProgress progress;
    auto tree = svl::scanSingle(dir / "does-not-exist", {}, &progress);
    EXPECT_EQ(tree->nodeCount, 0u);
    EXPECT_EQ(tree->errors, 1u);
    EXPECT_EQ(tree->seconds, 0.0);
    EXPECT_FALSE(tree->incomplete);
    EXPECT_TRUE(tree->newestTimes.empty());
}

TEST(ScanSingle, RegularFileGivesOneNode) {
    hmtest::TempDir dir;
    scantest::makeFile(dir / "f", 12345, 1600000000);
    svl::ScanProgress progress;
    auto tree = svl::scanSingle(dir / "f", {}, &progress);
    ASSERT_EQ(tree->nodeCount, 1u);
    const svl::ScanNode& root = tree->node(0);
    EXPECT_EQ(root.size, 12345u);
    EXPECT_EQ(root.allocated, statOf(dir / "f").stx_blocks * 512);
    EXPECT_EQ(root.modified, 1600000000);
    EXPECT_EQ(root.flags, 0);
    EXPECT_EQ(std::string(root.nameView()), dir / "f");
    EXPECT_EQ(tree->newestTimes[0], 1600000000);
    EXPECT_EQ(progress.fraction.load(), 1.0);
    EXPECT_EQ(tree->errors, 0u);
}

TEST(ScanSingle, SymlinkToFolderIsNamedByTheLinkAndReadsTheFolder) {
    hmtest::TempDir dir;
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(dir / "real/inner")), 0);
    scantest::makeFile(dir / "real/a", 10, 1600000000);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    auto tree = svl::scanSingle(dir / "link", {}, nullptr);
    ASSERT_EQ(tree->nodeCount, 3u);
    EXPECT_EQ(std::string(tree->node(0).nameView()), dir / "link");
    EXPECT_EQ(tree->node(0).flags, Folder);
    EXPECT_EQ(tree->node(0).modified, statOf(dir / "real").stx_mtime.tv_sec);
    EXPECT_NE(nodeAt(*tree, "a"), UINT32_MAX);
    EXPECT_NE(nodeAt(*tree, "inner"), UINT32_MAX);
    EXPECT_EQ(tree->node(0).size, 10u);
    // With descriptor 0 free, names are opened one at a time alternating onto it, so by the
    // parity of their steps the folder's, the link's or the target's descriptor may be 0.
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(dir / "x/y/real") + " && touch " + hmtest::shQuote(dir / "x/y/real/f")), 0);
    ASSERT_EQ(symlink((dir / "x/y").c_str(), (dir / "x/to-y").c_str()), 0);
    ASSERT_EQ(symlink((dir / "x/y/real").c_str(), (dir / "x/to-real").c_str()), 0);
    ASSERT_EQ(symlink((dir / "x/y").c_str(), (dir / "to-y").c_str()), 0);
    for (const std::string root : {"x/y", "x/y/real", "x/to-y", "x/to-real", "to-y", "link"}) {
        hmtest::StandardInputClosed closed;
        auto t = svl::scanSingle(dir / root, {}, nullptr);
        EXPECT_TRUE(t->unreachedRoots.empty()) << root;
        EXPECT_GE(t->nodeCount, 2u) << root;
        EXPECT_TRUE(hmtest::StandardInputClosed::stillFree()) << root;
    }
    // The examination's figures and the walk come from one descriptor: the folder's own path.
    const svl::ProbedRoot examined = svl::examineRoot(dir / "link");
    EXPECT_EQ(examined.top.walkPath, dir / "real");
    EXPECT_GE(examined.top.handle, 0);
    EXPECT_TRUE(S_ISDIR(examined.st.stx_mode));
}

// The top is swapped while scans run, as a link retargeted and as two folders exchanged: the
// identity recorded for it is always that of the folder whose contents the tree shows at the top.
TEST(ScanSingle, TopSwappedDuringScansIsRecordedAsTheFolderItShows) {
    for (const bool link : {true, false}) {
        hmtest::TempDir dir;
        for (const std::string name : {"A", "B"}) {
            ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(dir / name + "/inner")), 0);
            scantest::makeFile(dir / name + "/only-" + name, 10, 1600000000);
            scantest::makeFile(dir / name + "/inner/in-" + name, 10, 1600000000);
        }
        if (link)
            ASSERT_EQ(symlink("A", (dir / "top").c_str()), 0);
        else
            ASSERT_EQ(rename((dir / "A").c_str(), (dir / "top").c_str()), 0);
        const uint64_t inodeA = statOf(link ? dir / "A" : dir / "top").stx_ino;
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            for (unsigned k = 0; !done; ++k) {
                if (link) {
                    (void)symlink(k % 2 ? "A" : "B", (dir / "next").c_str());
                    (void)rename((dir / "next").c_str(), (dir / "top").c_str());
                } else {
                    (void)renameat2(AT_FDCWD, (dir / "B").c_str(), AT_FDCWD, (dir / "top").c_str(), RENAME_EXCHANGE);
                }
            }
        });
        svl::ScanOptions options;
        options.threads = 1;
        int mismatches = 0;
        for (int run = 0; run < 400 && mismatches == 0; ++run) {
            // Every other run with descriptor 0 free (standard input closed): the top's may be 0.
            std::optional<hmtest::StandardInputClosed> closed;
            if (run % 2)
                closed.emplace();
            auto tree = svl::scanSingle(dir / "top", options, nullptr);
            const bool recordedA = tree->scannedTops.at(dir / "top").inode == inodeA;
            // Below the top the walk goes by path: a link's target stays put, a swapped folder does not.
            mismatches += nodeAt(*tree, recordedA ? "only-A" : "only-B") == UINT32_MAX ||
                          (link && nodeAt(*tree, recordedA ? "inner/in-A" : "inner/in-B") == UINT32_MAX) ||
                          (closed && !hmtest::StandardInputClosed::stillFree());
        }
        done = true;
        swapper.join();
        EXPECT_EQ(mismatches, 0) << (link ? "link" : "folder");
    }
}

TEST(ScanSingle, SymlinkToFileIsOneLinkNode) {
    hmtest::TempDir dir;
    scantest::makeFile(dir / "target", 500, 1600000000);
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    auto tree = svl::scanSingle(dir / "link", {}, nullptr);
    ASSERT_EQ(tree->nodeCount, 1u);
    EXPECT_EQ(tree->node(0).flags, Symlink);
    EXPECT_EQ(tree->node(0).size, readLink(dir / "link").size());

    // So is a link to a folder whose own path is longer than a path may be (two links of short
    // targets lead there): it has no path to walk by, and no cut-off one is walked.
    int fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string first, second;
    for (int i = 0; i < 22 && fd >= 0; ++i) {
        const std::string name(200, char('a' + i));
        (i < 11 ? first : second) += name + "/";
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::symlink((first + "next").c_str(), (dir / "long").c_str()), 0);
    ASSERT_EQ(::symlink(second.c_str(), (dir.path() + "/" + first + "next").c_str()), 0);
    auto longTree = svl::scanSingle(dir / "long", {}, nullptr);
    EXPECT_EQ(longTree->nodeCount, 1u);
    EXPECT_EQ(longTree->node(0).flags, Symlink);
    EXPECT_TRUE(longTree->unreachedRoots.empty());
}

TEST(ScanSingle, EmptyFolderAddsItsWholeWeight) {
    hmtest::TempDir dir;
    mkdir((dir / "e").c_str(), 0755);
    svl::ScanProgress progress;
    auto tree = svl::scanSingle(dir / "e", {}, &progress);
    ASSERT_EQ(tree->nodeCount, 1u);
    EXPECT_EQ(tree->node(0).childCount, 0u);
    EXPECT_EQ(progress.reachedFraction, 1.0);
    EXPECT_EQ(progress.fraction.load(), 1.0);
}

TEST(ScanSingle, ProgressCountsMatchTheTree) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    scantest::makeFixtureTree(root, dir / "outside");
    svl::ScanProgress progress;
    auto tree = svl::scanSingle(root, {}, &progress);
    const svl::ScanNode& r = tree->node(0);
    EXPECT_EQ(progress.files.load(), r.filesBelow);
    EXPECT_EQ(progress.folders.load(), r.foldersBelow);
    EXPECT_EQ(progress.allocatedBytes.load(), r.allocated - scantest::ownAllocated(*tree, 0));
    EXPECT_GT(tree->seconds, 0.0);
}

TEST(ScanSingle, ProgressCountsRiseWhileOneHugeFolderIsRead) {
    hmtest::TempDir dir;
    const std::string root = dir / "huge";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    constexpr uint64_t kFiles = 40000;
    ASSERT_TRUE(hmtest::makeEmptyFiles(root, int(kFiles)));
    // Entries examined one by one in inode order, and in batches by extra threads. The walk is
    // held where part of the folder has been counted, and the count read there.
    for (const int rotational : {1, 0}) {
        svl::ScanOptions options;
        options.rotational = rotational;
        svl::ScanProgress progress;
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, released = false, finished = false;
        options.afterPartialCount = [&] {
            std::unique_lock lock(mutex);
            if (held)
                return;
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        std::unique_ptr<svl::ScanTree> tree;
        std::thread scan([&] {
            tree = svl::scanSingle(root, options, &progress);
            std::lock_guard lock(mutex);
            finished = true;
            changed.notify_all();
        });
        uint64_t partial = 0;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return held || finished; });
            partial = held ? progress.files.load() : 0;
            released = true;
            changed.notify_all();
        }
        scan.join();
        EXPECT_GT(partial, 0u) << "rotational " << rotational;
        EXPECT_LT(partial, kFiles) << "rotational " << rotational;
        EXPECT_EQ(progress.files.load(), kFiles);
        EXPECT_EQ(tree->node(0).filesBelow, kFiles);
    }
}

// A cancel before the start gives each root alone and unread, whether its examination answered
// at once or is held by a served mount that withholds every request.
TEST(ScanSingle, CancelBeforeTheStartGivesIncompleteTree) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    scantest::makeFixtureTree(root, dir / "outside");
    std::vector<std::string> paths{root};
    std::unique_ptr<hmtest::FuseServer> held;
    if (hmtest::isRoot()) {
        held = std::make_unique<hmtest::FuseServer>(std::vector<hmtest::FuseEntry>{{"f", hmtest::FuseEntry::Kind::File, 1}});
        ASSERT_TRUE(held->mount(dir / "held")) << held->error();
        held->addRule({hmtest::FuseOp::Any, "*", hmtest::FuseAction::Withhold});
        paths.push_back(dir / "held");
    } else {
        std::cerr << "not root: no mount to hold the examination, only the one that answers at once is cancelled\n";
    }
    for (const std::string& path : paths) {
        for (const bool several : {false, true}) {
            SCOPED_TRACE(path + (several ? ", one of several" : ""));
            svl::ScanProgress progress;
            progress.cancel = true;
            auto tree = several ? svl::scanMultiple({path}, {}, &progress) : svl::scanSingle(path, {}, &progress);
            ASSERT_EQ(tree->nodeCount, several ? 2u : 1u);
            const svl::ScanNode& top = tree->node(several ? 1 : 0);
            EXPECT_EQ(top.nameView(), path);
            EXPECT_EQ(top.flags, Folder | Unreadable);
            EXPECT_EQ(top.childCount, 0u);
            EXPECT_TRUE(tree->incomplete);
            EXPECT_EQ(tree->errors + tree->unreachedRoots.size(), 0u);
            EXPECT_LT(progress.fraction.load(), 1.0);
        }
    }
    if (held) {
        EXPECT_TRUE(hmtest::waitFor([&] { return held->withheldCount() > 0; }, std::chrono::seconds(60)))
            << "the examination was never held";
    }
}

TEST(ScanSingle, NegativeOrZeroThreadsChooseAutomatically) {
    EXPECT_EQ(svl::Shared::workerCount(-3, false, false, 8), 64);
    EXPECT_EQ(svl::Shared::workerCount(0, false, false, 8), 64);
    EXPECT_EQ(svl::Shared::workerCount(0, false, false, 96), 96);
    EXPECT_EQ(svl::Shared::workerCount(-1, false, true, 96), 2);
    EXPECT_EQ(svl::Shared::workerCount(0, true, false, 12), 12);
    EXPECT_EQ(svl::Shared::workerCount(0, true, true, 12), 12);
    EXPECT_EQ(svl::Shared::workerCount(0, true, false, 0), 1);
    EXPECT_EQ(svl::Shared::workerCount(5, true, false, 12), 5);
    EXPECT_EQ(svl::Shared::workerCount(5, false, true, 12), 5);

    hmtest::TempDir dir;
    const std::string root = dir / "root";
    scantest::makeFixtureTree(root, dir / "outside");
    svl::ScanOptions o;
    o.threads = -7;
    auto tree = svl::scanSingle(root, o, nullptr);
    scantest::expectMatchesFindAndDu(*tree, root);
}

// The automatic count: one worker per processor and at least 64, two on a rotating disk; under
// a fresh login's open-file limit (1024) fewer, so that each keeps the descriptors it needs.
TEST(ScanSingle, WalkerStartsTheAutomaticCount) {
    hmtest::TempDir dir;
    scantest::makeFile(dir / "f", 1, 1600000000);
    svl::ScanTree tree;
    const char* name = tree.storeName(dir.path());
    ASSERT_EQ(tree.allocateNodes(1), 0u);
    tree.node(0) = svl::ScanNode{name, 0, 0, 0, 0, 0, 0, 0, 0, uint16_t(dir.path().size()), Folder};
    const auto started = [&](unsigned hw, bool rotational) {
        svl::ScanOptions o;
        o.hardwareThreads = hw;
        o.threads = -1;
        auto owned = std::make_shared<svl::Shared>(tree, o, nullptr);
        svl::Shared& walk = *owned;
        walk.rotational = rotational;
        svl::WalkJob job;
        job.path = dir.path();
        job.weight = 1;
        walk.queueJob(job);
        walk.runWorkers(o.threads);
        tree.node(0).firstChild = tree.node(0).childCount = 0;
        return walk.workersStarted;
    };
    {
        hmtest::FileLimit fresh(1024);
        ASSERT_TRUE(fresh.ok()) << "the hard limit of open files is below 1024";
        EXPECT_EQ(started(3, false), 64);
        const int fitted = started(100, false);
        EXPECT_LT(fitted, 100);
        EXPECT_GE(fitted, 32);
        EXPECT_EQ(started(100, true), 2);
    }
    hmtest::FileLimit roomy(4096);
    if (!roomy.ok())
        GTEST_SKIP() << "the hard limit of open files is below 4096 and cannot be raised here";
    EXPECT_EQ(started(3, false), 64);
    EXPECT_EQ(started(100, false), 100);
    EXPECT_EQ(started(100, true), 2);
}

TEST(ScanSingle, ExclusionFilterLeavesEntriesOutButCopiesAllNames) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(root + "/mixed") + " " + hmtest::shQuote(root + "/allgone") + " " +
                         hmtest::shQuote(root + "/skipped.log/inner")),
              0);
    scantest::makeFile(root + "/mixed/a.log", 100, 1600000000);
    scantest::makeFile(root + "/mixed/b.txt", 200, 1600000000);
    scantest::makeFile(root + "/allgone/c.log", 300, 1600000000);
    scantest::makeFile(root + "/allgone/d.log", 400, 1600000000);
    scantest::makeFile(root + "/skipped.log/inner/e.txt", 500, 1600000000);
    const svl::Filter filter = svl::decodeFilterText("*.log", false, nullptr);
    ASSERT_FALSE(filter.empty());
    svl::ScanOptions o;
    o.exclude = &filter;
    svl::ScanProgress progress;
    auto tree = svl::scanSingle(root, o, &progress);
    scantest::expectWellFormed(*tree);
    EXPECT_EQ(nodeAt(*tree, "mixed/a.log"), UINT32_MAX);
    EXPECT_NE(nodeAt(*tree, "mixed/b.txt"), UINT32_MAX);
    EXPECT_EQ(nodeAt(*tree, "skipped.log"), UINT32_MAX);
    const uint32_t allGone = nodeAt(*tree, "allgone");
    ASSERT_NE(allGone, UINT32_MAX);
    EXPECT_EQ(tree->node(allGone).childCount, 0u);
    EXPECT_EQ(tree->node(allGone).firstChild, 0u);
    EXPECT_EQ(tree->node(0).size, 200u);
    EXPECT_EQ(tree->nodeCount, 4u);  // root, mixed, allgone, b.txt
    // Name pool: the root's name, the root folder's whole listing (skipped.log included),
    // mixed's whole listing (a.log included); nothing for allgone.
    const uint64_t expected = (root.size() + 1) + (6 + 8 + 12) + (6 + 6);
    EXPECT_EQ(tree->nameUsed.load(), expected);
    EXPECT_EQ(progress.files.load(), 1u);
    EXPECT_EQ(progress.fraction.load(), 1.0);
}

TEST(ScanSingle, RemoteSourceThatFailsFallsBackAndLoginTimeIsNotCounted) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    scantest::makeFixtureTree(root, dir / "outside");
    FakeProvider provider(std::chrono::milliseconds(400));
    svl::ScanOptions o;
    o.provider = &provider;
    const auto t = std::chrono::steady_clock::now();
    auto tree = svl::scanSingle(root, o, nullptr);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    EXPECT_EQ(provider.opened, 1);
    ASSERT_EQ(provider.asked.size(), 1u);
    EXPECT_EQ(provider.asked[0], root);  // the real path
    EXPECT_FALSE(tree->remote);
    scantest::expectMatchesFindAndDu(*tree, root);
    EXPECT_LE(tree->seconds, wall - 0.4);
}

TEST(ScanMultiple, EmptyListGivesNoNodes) {
    auto tree = svl::scanMultiple({}, {}, nullptr);
    EXPECT_EQ(tree->nodeCount, 0u);
    EXPECT_EQ(tree->errors, 0u);
}

TEST(ScanMultiple, MissingPathIsUnreadableChild) {
    hmtest::TempDir dir;
    svl::ScanProgress progress;
    auto tree = svl::scanMultiple({dir / "missing"}, {}, &progress);
    ASSERT_EQ(tree->nodeCount, 2u);
    EXPECT_EQ(std::string(tree->node(0).nameView()), "Select Multiple");
    EXPECT_EQ(tree->node(0).flags, VirtualRoot | Folder);
    EXPECT_EQ(tree->node(0).firstChild, 1u);
    EXPECT_EQ(tree->node(0).childCount, 1u);
    EXPECT_EQ(tree->node(1).flags, Folder | Unreadable);
    EXPECT_EQ(std::string(tree->node(1).nameView()), dir / "missing");
    EXPECT_EQ(tree->errors, 1u);
    EXPECT_EQ(progress.errorCount.load(), 1u);
    EXPECT_EQ(progress.fraction.load(), 1.0);
    EXPECT_FALSE(tree->incomplete);
    EXPECT_EQ(tree->unreachedRoots, (std::vector<std::pair<uint32_t, svl::RootReach>>{{1, svl::RootReach::Missing}}));
}

// A root that finds no descriptor free under the open-file limit is named for that, never as a
// mount that does not answer; with descriptors free again the same roots are read. In a child,
// so that this process keeps its limit.
TEST(ScanMultiple, RootsThatFindNoDescriptorAreNamedForTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime opens files of its own to check and report, which the fewest descriptors leave it no room for";
#endif
    hmtest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
    scantest::makeFile(dir / "a/f", 100, 1600000000);
    scantest::makeFile(dir / "b/g", 200, 1600000000);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(120);  // a child that hangs fails instead
        const rlimit limit{64, 64};
        std::vector<int> taken;
        for (int fd; setrlimit(RLIMIT_NOFILE, &limit) == 0 && (fd = ::dup(0)) >= 0;)
            taken.push_back(fd);
        ::close(taken.back());  // one left: a root's examination needs two at once
        taken.pop_back();
        using Reached = std::vector<std::pair<uint32_t, svl::RootReach>>;
        const Reached none = {{1, svl::RootReach::NoDescriptors}, {2, svl::RootReach::NoDescriptors}};
        const auto single = svl::scanSingle(dir / "a", {}, nullptr);
        const auto both = svl::scanMultiple({dir / "a", dir / "b"}, {}, nullptr);
        for (const int fd : taken)
            ::close(fd);
        const auto again = svl::scanMultiple({dir / "a", dir / "b"}, {}, nullptr);
        std::fprintf(stderr, "single %zu (%d), both %zu, again %zu, %" PRIu64 " bytes\n", single->unreachedRoots.size(),
                     single->unreachedRoots.empty() ? -1 : int(single->unreachedRoots[0].second),
                     both->unreachedRoots.size(), again->unreachedRoots.size(), again->node(0).size);
        _exit(single->unreachedRoots == Reached{{0, svl::RootReach::NoDescriptors}} && both->unreachedRoots == none &&
                      again->unreachedRoots.empty() && again->node(0).size == 300
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Modes only hold for an ordinary user: the scan runs in a child with the test user's ids.
TEST(ScanMultiple, RootsTheUserMayNotReadAreDeniedNotMissing) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "needs root to switch to the test user";
    hmtest::TempDir dir;
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(dir / "open") + " " + hmtest::shQuote(dir / "closed") + " " +
                         hmtest::shQuote(dir / "private/inner")),
              0);
    scantest::makeFile(dir / "open/f", 100, 1600000000);
    scantest::makeFile(dir / "closed/hidden", 8192, 1600000000);
    hmtest::setMtime(dir / "closed", 1500000000);
    const struct statx closed = statOf(dir / "closed");
    chmod((dir / "closed").c_str(), 0000);
    chmod((dir / "private").c_str(), 0700);
    ASSERT_EQ(symlink((dir / "private/inner").c_str(), (dir / "to-private").c_str()), 0);
    const std::vector<std::string> roots{dir / "open", dir / "closed", dir / "private/inner", dir / "missing",
                                         dir / "to-private"};
    const int rc = hmtest::runAsTestUser([&] {
        auto tree = svl::scanMultiple(roots, {}, nullptr);
        EXPECT_EQ(tree->node(1).flags, Folder);
        EXPECT_EQ(tree->node(2).flags, Folder | Unreadable | AccessDenied);
        // Its own figures are there to read, though not its contents.
        EXPECT_EQ(tree->node(2).allocated, closed.stx_blocks * 512);
        EXPECT_EQ(tree->node(2).modified, 1500000000);
        EXPECT_EQ(tree->node(3).flags, Folder | Unreadable | AccessDenied) << "not reachable through its parent";
        EXPECT_EQ(tree->node(4).flags, Folder | Unreadable);
        EXPECT_EQ(tree->errors, 4u);
        EXPECT_EQ(tree->unreachedRoots, (std::vector<std::pair<uint32_t, svl::RootReach>>{
                                            {2, svl::RootReach::Denied},
                                            {3, svl::RootReach::Denied},
                                            {4, svl::RootReach::Missing},
                                            {5, svl::RootReach::Denied}}));
        // Alone, a folder that may not be listed is its root only, flagged denied and named.
        auto single = svl::scanSingle(roots[1], {}, nullptr);
        EXPECT_EQ(single->nodeCount, 1u);
        EXPECT_EQ(single->node(0).flags, Folder | Unreadable | AccessDenied);
        EXPECT_EQ(single->unreachedRoots, (std::vector<std::pair<uint32_t, svl::RootReach>>{{0, svl::RootReach::Denied}}));
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
}

// A mount in every state a server can leave it in (slow but answering, a listing or a
// subfolder or one file that never answers, a listing that fails late, a server that never
// started, a link into that, an ntfs-3g daemon stopped), as the only root and beside a readable
// folder, as root and as the test account: what does not answer is named and costs only
// itself; what answers, however slowly, is read to the end.
TEST(ScanMultiple, MountsThatStopAnsweringCostOnlyWhatDoesNotAnswer) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    constexpr auto kLimit = std::chrono::milliseconds(1500);
    hmtest::ShortAnswerLimits limits(kLimit, kLimit);  // the stopped ntfs-3g daemon drives a local disk
    hmtest::TempDir dir;
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(dir / "open") + " && chmod 755 " + hmtest::shQuote(dir.path())), 0);
    scantest::makeFile(dir / "open/f", 100, 1600000000);
    using Kind = hmtest::FuseEntry::Kind;
    std::vector<hmtest::FuseEntry> served = {
        {"a/sub/g", Kind::File, 300}, {"a/f1", Kind::File, 100}, {"a/f2", Kind::File, 200}, {"b", Kind::File, 1000}};
    for (int i = 0; i < 120; ++i)  // enough to be examined by extra threads
        served.push_back({"big/" + std::to_string(i), Kind::File, 1});
    const auto withhold = [](hmtest::FuseOp op, const char* path) {
        return [op, path](hmtest::FuseServer& s) { s.addRule({op, path, hmtest::FuseAction::Withhold}); };
    };
    struct Case {
        const char* name;
        std::function<void(hmtest::FuseServer&)> serve;  // null: a server that never starts
        bool throughLink;
        bool stoppedDaemon;  // instead: ntfs-3g on a loop image, stopped after mounting (root only)
        // What the scan shows of the mount: its files, the folders it could not read (path
        // relative to the mount, and errno) or the root's reach when it was not reached.
        std::string seen;
    };
    const std::vector<Case> cases = {
        // Each answer late, the walk longer than the limit; one call (an open) may wait on a few answers.
        {"slow", [](hmtest::FuseServer& s) { s.setAnswerDelay(std::chrono::milliseconds(100)); }, false, false, "files 124"},
        {"listing never answers", withhold(hmtest::FuseOp::Readdir, ""), false, false, "files 0, unread /:ETIMEDOUT"},
        {"listing fails late",
         [](hmtest::FuseServer& s) {
             s.setAnswerDelay(std::chrono::milliseconds(300));
             s.addRule({hmtest::FuseOp::Readdir, "", hmtest::FuseAction::Fail, EIO});
         },
         false, false, "files 0, unread /:EIO"},
        {"subfolder never opens", withhold(hmtest::FuseOp::Opendir, "a/sub"), false, false, "files 123, unread a/sub:ETIMEDOUT"},
        {"one file never looked up", withhold(hmtest::FuseOp::Lookup, "a/f2"), false, false, "files 121, unread a:ETIMEDOUT"},
        {"one file of a big folder never looked up", withhold(hmtest::FuseOp::Lookup, "big/7"), false, false,
         "files 4, unread big:ETIMEDOUT"},
        {"never started", nullptr, false, false, "no answer"},
        {"link into a mount that never started", nullptr, true, false, "no answer"},
        {"daemon stopped", nullptr, false, true, "no answer"},
    };
    const auto seen = [](const svl::ScanTree& tree, uint32_t top, svl::RootReach reach) {
        if (reach != svl::RootReach::Reached)
            return std::string(reach == svl::RootReach::NoAnswer ? "no answer" : "other reach");
        std::string text = "files " + std::to_string(tree.node(top).filesBelow);
        std::vector<std::string> unread;
        const std::string prefix = top == 0 ? std::string() : scantest::relPath(tree, top) + "/";
        for (const auto& folder : tree.failedFolders) {
            const std::string path = folder.id == top ? "/" : scantest::relPath(tree, folder.id).substr(prefix.size());
            unread.push_back(path + ":" + (folder.error == ETIMEDOUT ? "ETIMEDOUT" : folder.error == EIO ? "EIO" : "other"));
        }
        std::sort(unread.begin(), unread.end());
        for (size_t i = 0; i < unread.size(); ++i)
            text += (i == 0 ? ", unread " : " ") + unread[i];
        return text;
    };
    const auto reachOf = [](const svl::ScanTree& tree, uint32_t id) {
        for (const auto& [root, reach] : tree.unreachedRoots)
            if (root == id)
                return reach;
        return svl::RootReach::Reached;
    };
    for (const Case& c : cases) {
        // A root that is not reached is looked at alone too; the slow mount only by root.
        const bool rootState = c.seen == "no answer";
        std::vector<std::pair<bool, bool>> runs = {{false, true}};  // (as the test account, beside a folder)
        if (rootState)
            runs.push_back({false, false});
        if (!c.stoppedDaemon && c.seen != "files 124")
            runs.push_back({true, true});
        // Each run a mount of its own: a mount given up in one run is refused in the next.
        for (const auto& [ordinaryUser, beside] : runs) {
            const std::string where = std::string(c.name) + (beside ? ", beside a folder" : ", alone") +
                                      (ordinaryUser ? ", as the test account" : "");
            std::unique_ptr<hmtest::FuseServer> server;
            std::unique_ptr<hmtest::DeadFuseMount> dead;
            std::unique_ptr<hmtest::StoppedFuseMount> stopped;
            std::string mounted = dir / "m";
            if (c.stoppedDaemon) {
                stopped = std::make_unique<hmtest::StoppedFuseMount>(dir.path());
                HM_ASSERT_SET_UP(*stopped);
                mounted = stopped->mountPoint();
                hmtest::writeFile(mounted + "/f", "x");
                stopped->stop(std::chrono::seconds(60));
            } else if (c.serve) {
                server = std::make_unique<hmtest::FuseServer>(served);
                c.serve(*server);
                ASSERT_TRUE(server->mount(dir / "m")) << server->error();
            } else {
                dead = std::make_unique<hmtest::DeadFuseMount>(dir / "m", true);
                ASSERT_TRUE(dead->ok()) << dead->error();
                dead->abortAfter(std::chrono::seconds(60));
            }
            ::unlink((dir / "link").c_str());
            ASSERT_EQ(::symlink(mounted.c_str(), (dir / "link").c_str()), 0);
            const std::string point = c.throughLink ? dir / "link" : mounted;
            const auto scan = [&]() -> std::string {
                std::unique_ptr<svl::ScanTree> tree = beside ? svl::scanMultiple({dir / "open", point}, {}, nullptr)
                                                             : svl::scanSingle(point, {}, nullptr);
                std::string text = seen(*tree, beside ? 2 : 0, reachOf(*tree, beside ? 2 : 0));
                if (beside && (tree->node(1).filesBelow != 1 || reachOf(*tree, 1) != svl::RootReach::Reached))
                    text += ", the folder beside it not read";
                return text;
            };
            if (!ordinaryUser) {
                if (rootState && !beside) {
                    // Cancelled while it is examined, a scan is incomplete and blames nothing on it.
                    svl::ScanProgress cancelled;
                    cancelled.cancel = true;
                    for (const bool several : {false, true}) {
                        const auto cut = several ? svl::scanMultiple({dir / "open", point}, {}, &cancelled)
                                                 : svl::scanSingle(point, {}, &cancelled);
                        EXPECT_TRUE(cut->incomplete) << where;
                        EXPECT_EQ(cut->unreachedRoots.size() + cut->errors, 0u) << where;
                    }
                }
                EXPECT_EQ(scan(), c.seen) << where;
                if (rootState && !beside) {
                    // Its examination is still stuck: asked again, it does not answer again.
                    EXPECT_EQ(svl::probeRoots({point})[0].reach, svl::RootReach::NoAnswer) << where;
                }
                continue;
            }
            // The test account's process ends only once the requests it left held are answered:
            // they are ended as soon as it has told what it saw.
            int told[2];
            ASSERT_EQ(::pipe(told), 0);
            // Started before the fork and seen waiting first: a thread still starting then may
            // hold a lock the child needs.
            std::atomic<bool> waiting{false};
            std::thread release([&] {
                char byte;
                waiting = true;
                (void)!::read(told[0], &byte, 1);
                if (server)
                    server->abort();
            });
            while (!waiting)
                std::this_thread::yield();
            // The watch's own thread stands still over the fork: caught mid-tick it would hold
            // the allocator's lock in the child for ever. The child goes back to the real clock.
            std::optional<svl::mountwatch_detail::ManualWatch> still(std::in_place);
            const int rc = hmtest::runAsTestUser([&] {
                svl::mountwatch_detail::setEnv(nullptr);
                const std::string text = scan();
                std::fprintf(stderr, "%s: %s\n", where.c_str(), text.c_str());
                (void)!::write(told[1], "x", 1);
                return text == c.seen ? 0 : 1;
            });
            still.reset();
            (void)!::write(told[1], "x", 1);
            release.join();
            ::close(told[0]);
            ::close(told[1]);
            EXPECT_EQ(rc, 0) << where << " (what it saw is on standard error)";
        }
    }
}

// A root on a network or FUSE mount is told so by the mount that holds it.
TEST(ScanMultiple, NetworkMountsGetTheShortLimit) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    // A root is told by the mount that holds it (a link's by its target's); a user-space
    // driver is local only over a device.
    hmtest::TempDir dir;
    EXPECT_FALSE(svl::probeRoots({dir.path()})[0].network);
    struct Row {
        const char* subtype;
        const char* source;
        bool network;
    };
    int n = 0;
    for (const Row& row : {Row{"hmfuse", "hmfuse", true}, Row{"ntfs-3g", "/dev/hm-none", false},
                           Row{"hmfuse", "/dev/hm-none", true}}) {
        hmtest::FuseServer server({{"f", hmtest::FuseEntry::Kind::File, 1}});
        server.setSubtype(row.subtype);
        server.setSource(row.source);
        const std::string point = dir / ("m" + std::to_string(n++));
        ASSERT_TRUE(server.mount(point)) << server.error();
        const std::string link = point + "-link";
        ASSERT_EQ(symlink(point.c_str(), link.c_str()), 0);
        const auto probed = svl::probeRoots({point, link});
        EXPECT_EQ(probed[0].network, row.network) << row.subtype << " " << row.source;
        EXPECT_EQ(probed[1].network, row.network) << row.subtype << " " << row.source << " through a link";
    }
}

TEST(ScanMultiple, FoldersFileAndLinkUnderTheVirtualRoot) {
    hmtest::TempDir dir;
    scantest::makeFixtureTree(dir / "one", dir / "outside");
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(dir / "two/x")), 0);
    scantest::makeFile(dir / "two/x/y", 4096 * 3, 1600000000);
    scantest::makeFile(dir / "file", 777, 1500000000);
    ASSERT_EQ(symlink((dir / "two").c_str(), (dir / "linked").c_str()), 0);
    svl::ScanProgress progress;
    const std::vector<std::string> paths{dir / "one", dir / "two", dir / "file", dir / "linked"};
    auto tree = svl::scanMultiple(paths, {}, &progress);
    scantest::expectWellFormed(*tree);
    ASSERT_EQ(tree->node(0).childCount, 4u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::string(tree->node(i + 1).nameView()), paths[i]);
    EXPECT_EQ(tree->node(3).flags, 0);
    EXPECT_EQ(tree->node(3).size, 777u);
    EXPECT_EQ(tree->node(4).flags, Folder);
    EXPECT_EQ(tree->node(4).filesBelow, 1u);
    EXPECT_EQ(tree->node(4).size, 4096u * 3);
    EXPECT_EQ(tree->node(0).size, tree->node(1).size + tree->node(2).size + 777 + tree->node(4).size);
    EXPECT_EQ(tree->node(0).modified, 0);
    EXPECT_EQ(tree->node(0).allocated, tree->node(1).allocated + tree->node(2).allocated + tree->node(3).allocated +
                                           tree->node(4).allocated);
    EXPECT_EQ(tree->node(1).allocated, scantest::duAllocated(dir / "one"));
    EXPECT_EQ(progress.fraction.load(), 1.0);
    EXPECT_NEAR(progress.reachedFraction, 1.0, 1e-9);
    EXPECT_FALSE(tree->incomplete);
    EXPECT_EQ(tree->errors, 0u);
    EXPECT_TRUE(tree->unreachedRoots.empty());
    auto missing = svl::scanSingle(dir / "missing", {}, nullptr);
    EXPECT_EQ(missing->nodeCount, 0u);
    EXPECT_EQ(missing->unreachedRoots, (std::vector<std::pair<uint32_t, svl::RootReach>>{{0, svl::RootReach::Missing}}));
}

TEST(ScanMultiple, RemoteFallbackWalksTheResolvedPath) {
    hmtest::TempDir dir;
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(dir / "real/sub")), 0);
    scantest::makeFile(dir / "real/sub/f", 99, 1600000000);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "via-link").c_str()), 0);
    FakeProvider provider(std::chrono::milliseconds(0));
    svl::ScanOptions o;
    o.provider = &provider;
    svl::ScanProgress progress;
    auto tree = svl::scanMultiple({dir / "via-link"}, o, &progress);
    EXPECT_EQ(provider.opened, 1);
    scantest::expectWellFormed(*tree);
    ASSERT_EQ(tree->nodeCount, 4u);
    EXPECT_EQ(tree->node(1).flags, Folder);
    EXPECT_EQ(tree->node(1).size, 99u);
    EXPECT_EQ(tree->errors, 0u);
    EXPECT_FALSE(tree->incomplete);
    EXPECT_EQ(progress.fraction.load(), 1.0);
}

// Cancelled while its share is opened, a root whose remote walk gave nothing is left unread, not blamed.
TEST(ScanMultiple, ACancelBeforeTheFallbackWalkBlamesNoRoot) {
    hmtest::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    svl::ScanProgress progress;
    FakeProvider provider(std::chrono::milliseconds(0));
    provider.onOpen = [&progress] { progress.cancel = true; };
    svl::ScanOptions o;
    o.provider = &provider;
    auto tree = svl::scanMultiple({dir / "real"}, o, &progress);
    EXPECT_EQ(tree->node(1).flags, Folder | Unreadable);
    EXPECT_EQ(tree->errors + tree->unreachedRoots.size(), 0u);
    EXPECT_TRUE(tree->incomplete);
}

TEST(ScanMultiple, CancelledScanIsIncomplete) {
    hmtest::TempDir dir;
    scantest::makeFixtureTree(dir / "one", dir / "outside");
    svl::ScanProgress progress;
    progress.cancel = true;
    auto tree = svl::scanMultiple({dir / "one", dir / "outside"}, {}, &progress);
    EXPECT_TRUE(tree->incomplete);
    EXPECT_EQ(tree->nodeCount, 3u);
    EXPECT_LT(progress.fraction.load(), 1.0);
}

// A scan cancelled while a listing or a look-up never answers ends once the call has outlasted
// the driver's patience and leaves behind only the threads the kernel holds, none of its idle
// workers; one cancelled while a slow server answers within it waits for the call under way and
// leaves nothing. The patience runs on the mount watch's clock, which the test moves.
TEST(ScanSingle, ACancelLeavesBehindOnlyTheThreadTheMountHolds) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    struct Row {
        const char* what;
        std::function<void(hmtest::FuseServer&)> serve;
        int big;  // files in a folder "big" (past 100 examined by extra threads)
        std::function<bool(const hmtest::FuseServer&)> underWay;  // the walk is where it is to be cancelled
        int left;                // threads left behind at most
        std::chrono::milliseconds settle;  // for them to be gone
        bool patienceRunsOut;    // the clock moves on after the cancel
    };
    const auto readdirs = [](int count) {
        return [count](const hmtest::FuseServer& s) { return s.requestsSeen(hmtest::FuseOp::Readdir) >= count; };
    };
    // The slow one first: the thread the other leaves behind ends while the next row counts.
    const Row rows[] = {
        {"a server that answers after 400 ms", [](hmtest::FuseServer& s) { s.setAnswerDelay(std::chrono::milliseconds(400)); },
         0, readdirs(2), 0, std::chrono::milliseconds(100), false},
        {"a listing that never answers",
         [](hmtest::FuseServer& s) { s.addRule({hmtest::FuseOp::Readdir, "", hmtest::FuseAction::Withhold}); }, 0,
         readdirs(1), 1, std::chrono::seconds(2), true},
        // The worker waits for the extra thread stuck in the lookup: both are left.
        {"one look-up in a big folder that never answers",
         [](hmtest::FuseServer& s) { s.addRule({hmtest::FuseOp::Lookup, "big/7", hmtest::FuseAction::Withhold}); }, 120,
         [](const hmtest::FuseServer& s) { return s.withheldCount() > 0; }, 2, std::chrono::seconds(2), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        hmtest::TempDir dir;
        std::vector<hmtest::FuseEntry> entries = {{"a/f", hmtest::FuseEntry::Kind::File, 1}, {"b/f", hmtest::FuseEntry::Kind::File, 1}};
        for (int i = 0; i < row.big; ++i)
            entries.push_back({"big/" + std::to_string(i), hmtest::FuseEntry::Kind::File, 1});
        hmtest::FuseServer server(entries);
        row.serve(server);
        ASSERT_TRUE(server.mount(dir / "m")) << server.error();
        svl::mountwatch_detail::ManualWatch clock(svl::readMountInfo());  // the scan's time is the test's
        (void)svl::probeRoots({dir.path()});  // the watch's own thread is there before counting
        const auto before = hmtest::runningThreads();
        // Held apart from the test's frame: a scan that never ends must not outlive what it uses.
        auto progress = std::make_shared<svl::ScanProgress>();
        auto ended = std::make_shared<std::promise<void>>();
        std::future<void> end = ended->get_future();
        std::thread([progress, ended, path = dir / "m"] {
            const auto tree = svl::scanSingle(path, {}, progress.get());
            ended->set_value();
        }).detach();
        // Cancelled as the first request that only the walk makes has come in: its call has its
        // whole wait ahead of it. The driver dates the call when it first looks after the cancel,
        // which the test cannot see: the clock moves on in steps until the scan has ended.
        ASSERT_TRUE(hmtest::waitFor([&] { return row.underWay(server); }, std::chrono::seconds(5)));
        progress->cancel = true;
        ASSERT_TRUE(hmtest::waitFor(
            [&] {
                if (row.patienceRunsOut)
                    clock.advance(std::chrono::milliseconds(100));
                return end.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            std::chrono::seconds(30)))
            << "the scan did not end on the cancel";
        EXPECT_TRUE(hmtest::waitFor([&] { return hmtest::runningThreads() <= before + row.left; }, row.settle))
            << hmtest::runningThreads() - before << " threads more than before";
    }
}

// What a walk asks of file systems before it starts (the real paths of its roots, the devices
// of mount points) is watched: a rescan in a scan one of whose roots lies on a mount that
// stopped answering reads its folder, and the silent mount is the one charged.
TEST(ScanSingle, TheBoundariesOfAWalkAreAskedInWatchedCalls) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(300));
    hmtest::TempDir dir;
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(dir / "open/sub") + " " + hmtest::shQuote(dir / "dead")), 0);
    scantest::makeFile(dir / "open/sub/f", 100, 1600000000);
    hmtest::DeadFuseMount dead(dir / "dead");
    ASSERT_TRUE(dead.ok()) << dead.error();
    dead.abortAfter(std::chrono::seconds(60));
    svl::ScanOptions options;
    options.oneFileSystem = true;
    options.detectBindMounts = true;
    const auto tree = svl::rescanFolder(dir / "open/sub", {dir / "open", dir / "dead/x"}, options, nullptr);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->node(0).filesBelow, 1u);
    const int top = ::open((dir / "dead").c_str(), O_PATH | O_CLOEXEC);  // crosses without asking
    EXPECT_TRUE(svl::mountwatch_detail::mountGivenUp(svl::mountOfDescriptor(top)));
    ::close(top);
}

TEST(ScanSingle, FolderOnAShareIsReadThroughTheRemoteSource) {
    hmtest::TempDir dir;
    mkdir((dir / "mounted").c_str(), 0755);
    FakeProvider provider(std::chrono::milliseconds(0), true);
    svl::ScanOptions o;
    o.provider = &provider;
    svl::ScanProgress progress;
    auto tree = svl::scanSingle(dir / "mounted", o, &progress);
    EXPECT_TRUE(tree->remote);
    EXPECT_FALSE(tree->incomplete);
    scantest::expectWellFormed(*tree);
    ASSERT_EQ(tree->nodeCount, 4u);
    EXPECT_EQ(tree->node(nodeAt(*tree, "sub")).flags, Folder);
    EXPECT_EQ(tree->node(nodeAt(*tree, "sub/g")).size, 20u);
    EXPECT_EQ(tree->node(nodeAt(*tree, "f")).modified, 1600000000);
    EXPECT_EQ(tree->node(0).size, 30u);
    EXPECT_EQ(tree->node(0).filesBelow, 2u);
    EXPECT_EQ(progress.fraction.load(), 1.0);
}

TEST(ScanMultiple, RemoteRootReadBesideALocalOne) {
    hmtest::TempDir dir;
    mkdir((dir / "mounted").c_str(), 0755);
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(dir / "local/x")), 0);
    scantest::makeFile(dir / "local/x/y", 7, 1600000000);
    struct OneShare : FakeProvider {
        explicit OneShare(std::string p) : FakeProvider(std::chrono::milliseconds(0), true), share(std::move(p)) {}
        std::optional<svl::SmbMountInfo> findSmbMount(const std::string& path) override {
            if (path != share)
                return std::nullopt;
            return FakeProvider::findSmbMount(path);
        }
        std::string share;
    } provider(dir / "mounted");
    svl::ScanOptions o;
    o.provider = &provider;
    svl::ScanProgress progress;
    auto tree = svl::scanMultiple({dir / "local", dir / "mounted"}, o, &progress);
    EXPECT_TRUE(tree->remote);
    EXPECT_FALSE(tree->incomplete);
    scantest::expectWellFormed(*tree);
    EXPECT_EQ(tree->node(1).size, 7u);
    EXPECT_EQ(tree->node(2).size, 30u);
    EXPECT_EQ(tree->node(2).childCount, 2u);
    EXPECT_EQ(tree->errors, 0u);
    EXPECT_EQ(progress.fraction.load(), 1.0);
}
