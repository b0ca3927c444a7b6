// Failures inside the walk: a reader that throws, a listing error part-way through a folder,
// a folder that does not answer (also when cancelled), a full name pool, threads that cannot
// be started, an io_uring that cannot be set up, the extra-thread budget of statParallel, and
// descriptor 0 free. None may end the process, hang the walk or let an unwritten record reach
// the tree's readers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/scan/DirectoryReader.h"
#include "core/scan/FolderWalker.h"
#include "core/scan/IoUringStatx.h"
#include "core/scan/MountWatchDetail.h"
#include "core/scan/RootProbe.h"
#include "core/scan/ScanDriver.h"
#include "core/tree/ScanTree.h"
#include "tests/core/scan/ScanTestSupport.h"
#include "tests/core/scan/WalkerTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace svl::NodeFlag;
using scantest::nodeAt;

namespace {

// Wraps a real reader and misbehaves on folders whose path ends in a given name.
class FaultReader : public scantest::ForwardingReader {
public:
    // Hang: the open waits, watched on a mount of its own, until the walk leaves it behind or
    // `release` is set.
    enum class Fault { Throw, TruncateAfterTwo, Hang };
    FaultReader(svl::ReadMethod method, std::string victim, Fault fault, std::atomic<int>* hang = nullptr,
                std::atomic<bool>* release = nullptr)
        : ForwardingReader(method), m_victim(std::move(victim)), m_fault(fault),
          m_hang(hang), m_release(release) {}

    int open(const std::string& path) override {
        m_hit = path.size() >= m_victim.size() && path.compare(path.size() - m_victim.size(), m_victim.size(), m_victim) == 0;
        if (m_hit && m_fault == Fault::Hang) {
            if (m_hang)
                *m_hang = 1;
            try {
                svl::watchedOrThrow(~svl::MountKey(0) - 1, [this] {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (!svl::mountwatch_detail::threadAbandoned() && !(m_release && m_release->load()) &&
                           std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return 0;
                });
            } catch (const svl::CallGivenUp&) {
                if (m_hang)
                    *m_hang = 2;  // out of the call
                throw;
            }
            if (m_hang)
                *m_hang = 2;
        }
        return m_real->open(path);
    }
    ListResult list(int fd, svl::FolderListing& out, const StopTest& stop, int* error) override {
        const ListResult r = m_real->list(fd, out, stop, error);
        if (!m_hit || m_fault == Fault::Hang)
            return r;
        if (m_fault == Fault::Throw)
            throw std::bad_alloc();
        if (out.entries.size() > 2)
            out.entries.resize(2);
        *error = EIO;
        return ListResult::Truncated;
    }

private:
    std::string m_victim;
    Fault m_fault;
    std::atomic<int>* m_hang;  // for Hang: 1 in the call, 2 out of it
    std::atomic<bool>* m_release;
    bool m_hit = false;
};

struct FolderWalk {
    svl::ScanTree tree;
    svl::ScanOptions options;
    svl::ScanProgress progress;
    std::shared_ptr<svl::Shared> walk;

    void start(const std::string& root) {
        scantest::writeRoot(tree, root);
        walk = std::make_shared<svl::Shared>(tree, options, &progress);
    }
    void run(const std::string& root) {
        svl::WalkJob job;
        job.path = root;
        job.weight = 1.0;
        struct stat st {};
        if (stat(root.c_str(), &st) == 0)
            job.device = st.st_dev;  // where a walk that stays on one file system stays
        walk->queueJob(job);
        walk->runWorkers(options.threads);
        scantest::finishWalk(tree, *walk, &progress);
    }
};

// A tree of 10 folders with 10 files each, one of them named `special`.
void makeTenByTen(const std::string& root, const std::string& special) {
    mkdir(root.c_str(), 0755);
    for (int i = 0; i < 10; ++i) {
        const std::string folder = root + "/" + (i == 3 ? special : "d" + std::to_string(i));
        mkdir(folder.c_str(), 0755);
        for (int j = 0; j < 10; ++j)
            scantest::makeFile(folder + "/f" + std::to_string(j), 100, 1600000000);
    }
}

// A walk of two workers whose reader hangs in "/stuck" until released, held apart from the
// test's frame: a walk that never ends must not outlive what it uses, and its hooks hold no
// share of it (that would keep it for ever). Started on a thread of its own by runDetached.
struct StuckWalk {
    FolderWalk w;
    std::atomic<int> hang{0};
    std::atomic<bool> release{false};
    std::promise<void> ended;
};

std::shared_ptr<StuckWalk> stuckWalk(const std::string& root) {
    auto run = std::make_shared<StuckWalk>();
    run->w.options.threads = 2;
    run->w.start(root);
    run->w.walk->makeReader = [r = run.get()](svl::ReadMethod m) {
        return std::make_unique<FaultReader>(m, "/stuck", FaultReader::Fault::Hang, &r->hang, &r->release);
    };
    return run;
}

std::future<void> runDetached(const std::shared_ptr<StuckWalk>& run, const std::string& root) {
    std::future<void> end = run->ended.get_future();
    std::thread([run, root] {
        run->w.run(root);
        run->ended.set_value();
    }).detach();
    return end;
}

}  // namespace

TEST(WalkerFault, ThrowingReaderStopsTheWalkAndMarksItIncomplete) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    makeTenByTen(root, "poison");
    FolderWalk w;
    w.start(root);
    w.walk->makeReader = [](svl::ReadMethod m) {
        return std::make_unique<FaultReader>(m, "/poison", FaultReader::Fault::Throw);
    };
    w.run(root);
    EXPECT_TRUE(w.walk->workerFailed.load());
    EXPECT_TRUE(w.tree.incomplete);
    EXPECT_EQ(w.tree.node(nodeAt(w.tree, "poison")).childCount, 0u);
    scantest::expectWellFormed(w.tree);
}

// A listing that breaks off is no folder's content: the folder is unread, its error named.
TEST(WalkerFault, ListingErrorPartWayMarksTheFolderUnreadWithItsError) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    makeTenByTen(root, "broken");
    for (svl::ReadMethod method : {svl::ReadMethod::Readdir, svl::ReadMethod::Getdents, svl::ReadMethod::GetdentsIoUring}) {
        FolderWalk w;
        w.options.readMethod = uint32_t(method);
        w.start(root);
        w.walk->makeReader = [](svl::ReadMethod m) {
            return std::make_unique<FaultReader>(m, "/broken", FaultReader::Fault::TruncateAfterTwo);
        };
        w.run(root);
        const uint32_t broken = nodeAt(w.tree, "broken");
        EXPECT_EQ(w.tree.node(broken).childCount, 0u);
        EXPECT_EQ(w.tree.node(broken).flags, Folder | Unreadable);
        EXPECT_EQ(w.tree.failedFolders, (std::vector<svl::ScanTree::FailedFolder>{{broken, EIO}}));
        EXPECT_EQ(w.tree.errors, 1u);
        EXPECT_EQ(w.progress.errorCount.load(), 1u);
        EXPECT_FALSE(w.tree.incomplete);
        EXPECT_EQ(w.tree.nodeCount, 1u + 10 + 9 * 10);
        EXPECT_NEAR(w.progress.fraction.load(), 1.0, 1e-12);
        scantest::expectWellFormed(w.tree);
    }
}

// A folder that does not answer costs only itself: a new worker takes the place of the one
// left behind in it, even when that was the only one.
TEST(WalkerFault, FolderThatDoesNotAnswerIsNamedAndTheRestRead) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    makeTenByTen(root, "stuck");
    makeTenByTen(root + "/d0", "e3");  // queued after every top folder, so after "stuck" too
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    (void)svl::probeRoots({dir.path()});  // the watch's own thread is there before counting
    const auto before = hmtest::runningThreads();
    FolderWalk w;
    w.options.threads = 1;
    w.start(root);
    w.walk->makeReader = [](svl::ReadMethod m) {
        return std::make_unique<FaultReader>(m, "/stuck", FaultReader::Fault::Hang);
    };
    w.run(root);
    const uint32_t stuck = nodeAt(w.tree, "stuck");
    EXPECT_EQ(w.tree.failedFolders, (std::vector<svl::ScanTree::FailedFolder>{{stuck, ETIMEDOUT}}));
    EXPECT_EQ(w.progress.errorCount.load(), 1u);
    EXPECT_NEAR(w.progress.fraction.load(), 1.0, 1e-12);
    EXPECT_EQ(w.tree.nodeCount, 1u + 10 + 9 * 10 + 10 + 10 * 10);
    EXPECT_EQ(w.tree.node(nodeAt(w.tree, "d0/e3")).childCount, 10u);
    EXPECT_FALSE(w.tree.incomplete);
    // The thread left behind is gone before the walk it used is.
    EXPECT_TRUE(hmtest::waitFor([&] { return hmtest::runningThreads() <= before; }, std::chrono::seconds(10)));
}

// A cancel leaves a worker stuck in its call behind, once the call has lasted the driver's
// patience on the mount watch's clock (moved here by hand), and blames no folder; the walk ends
// also when that call ends just as it is left (the worker then stops at its next check).
TEST(WalkerFault, CancelEndsTheWalkAndBlamesNoFolderWhereAWorkerIsStuck) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    makeTenByTen(root, "stuck");
    svl::mountwatch_detail::ManualWatch clock;
    for (const bool callEndsFirst : {false, true}) {
        SCOPED_TRACE(callEndsFirst ? "the call ends as it is left" : "still in the call");
        const std::shared_ptr<StuckWalk> run = stuckWalk(root);
        if (callEndsFirst)
            run->w.walk->beforeCancelGiveUp = [r = run.get()] {
                r->release = true;
                hmtest::waitFor([&] { return r->hang.load() == 2; }, std::chrono::seconds(10));
            };
        std::future<void> end = runDetached(run, root);
        // Cancelled once the other nine folders are read and only the stuck one is pending.
        ASSERT_TRUE(hmtest::waitFor([&] { return run->hang.load() == 1 && run->w.progress.files.load() >= 90; },
                                    std::chrono::seconds(10)));
        run->w.progress.cancel = true;
        // The driver dates the call when it first looks after the cancel, which the test cannot
        // see: the clock moves on in steps until the walk has ended.
        ASSERT_TRUE(hmtest::waitFor(
            [&] {
                clock.advance(std::chrono::milliseconds(100));
                return end.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            std::chrono::seconds(30)))
            << "the walk did not end on the cancel";
        EXPECT_TRUE(run->w.tree.incomplete);
        EXPECT_EQ(run->w.tree.node(nodeAt(run->w.tree, "stuck")).childCount, 0u);
        EXPECT_TRUE(run->w.tree.failedFolders.empty());
        EXPECT_EQ(run->w.tree.errors, 0u);
        run->release = true;
        EXPECT_TRUE(hmtest::waitFor([&] { return run->hang.load() == 2; }, std::chrono::seconds(10)));
    }
}

// A call that comes back after the watch gave it up but before the walk was told: the worker
// hands its folder back itself (named as not answering) and the walk ends.
TEST(WalkerFault, CallReturningBetweenGiveUpAndNoticeEndsItsFolder) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    makeTenByTen(root, "stuck");
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    const std::shared_ptr<StuckWalk> run = stuckWalk(root);
    // On the watchdog's thread, between the give-up and the walk's notice; it may still be
    // here when the walk has ended.
    svl::mountwatch_detail::setAfterGiveUpBeforeNotice([weak = std::weak_ptr<StuckWalk>(run)](svl::GiveUpSink&) {
        const std::shared_ptr<StuckWalk> r = weak.lock();
        if (!r)
            return;
        r->release = true;
        hmtest::waitFor([&] { return r->hang.load() == 2 && r->w.progress.errorCount.load() == 1; },
                        std::chrono::seconds(10));
    });
    std::future<void> end = runDetached(run, root);
    const bool ended = end.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    svl::mountwatch_detail::setAfterGiveUpBeforeNotice(nullptr);
    ASSERT_TRUE(ended) << "the walk waits for a job never finished";
    const uint32_t stuck = nodeAt(run->w.tree, "stuck");
    EXPECT_EQ(run->w.tree.failedFolders, (std::vector<svl::ScanTree::FailedFolder>{{stuck, ETIMEDOUT}}));
    EXPECT_EQ(run->w.tree.errors, 1u);
    EXPECT_NEAR(run->w.progress.fraction.load(), 1.0, 1e-12);
    EXPECT_EQ(run->w.tree.nodeCount, 1u + 10 + 9 * 10);
    EXPECT_FALSE(run->w.tree.incomplete);
}

// With standard input closed a folder may be listed through descriptor 0: a mount entered
// from it is still known by its identity, and a mount point gone is told as such.
TEST(WalkerFault, MountsSeenFromAFolderListedThroughDescriptorZero) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "needs root for a bind mount";
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(root + "/dst") + " " + hmtest::shQuote(dir / "src")), 0);
    ASSERT_EQ(hmtest::sh("mount --bind " + hmtest::shQuote(dir / "src") + " " + hmtest::shQuote(root + "/dst")), 0);
    struct stat bound {};
    EXPECT_EQ(stat((root + "/dst").c_str(), &bound), 0);
    FolderWalk w;
    w.options.threads = 1;
    w.options.readMethod = uint32_t(svl::ReadMethod::Getdents);
    w.start(root);
    {
        hmtest::StandardInputClosed closed;
        w.run(root);  // the root, opened by path, gets descriptor 0
        EXPECT_TRUE(hmtest::StandardInputClosed::stillFree());
    }
    hmtest::sh("umount " + hmtest::shQuote(root + "/dst"));
    const uint32_t dst = nodeAt(w.tree, "dst");
    ASSERT_EQ(w.tree.enteredMounts.count(dst), 1u);
    EXPECT_EQ(w.tree.enteredMounts.at(dst).device, bound.st_dev);
    EXPECT_EQ(w.tree.enteredMounts.at(dst).inode, bound.st_ino);

    // Staying on one file system: a name the mount table listed that is no mount point any
    // more (unmounted during the scan) is read as a folder.
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(root + "/t")), 0);
    scantest::makeFile(root + "/t/under", 100, 1600000000);
    ASSERT_EQ(hmtest::sh("mount -t tmpfs none " + hmtest::shQuote(root + "/t")), 0);
    FolderWalk one;
    one.options.threads = 1;
    one.options.readMethod = uint32_t(svl::ReadMethod::Getdents);
    one.options.oneFileSystem = true;
    one.start(root);
    one.walk->boundaries().prepare({root}, one.options.oneFileSystem, one.options.detectBindMounts);
    ASSERT_EQ(hmtest::sh("umount " + hmtest::shQuote(root + "/t")), 0);
    {
        hmtest::StandardInputClosed closed;
        one.run(root);
        EXPECT_TRUE(hmtest::StandardInputClosed::stillFree());
    }
    EXPECT_EQ(one.tree.node(nodeAt(one.tree, "t")).flags, Folder);
    EXPECT_NE(nodeAt(one.tree, "t/under"), UINT32_MAX);
}

TEST(WalkerFault, FullNamePoolStopsTheWalkWithOnlyWrittenRecords) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    makeTenByTen(root, "d3");
    for (uint64_t room : {uint64_t(10), uint64_t(100), uint64_t(300)}) {
        FolderWalk w;
        w.options.threads = 4;
        w.start(root);
        w.tree.nameUsed = w.tree.nameReserved - room;
        w.run(root);
        EXPECT_TRUE(w.tree.incomplete) << room;
        EXPECT_TRUE(w.walk->workerFailed.load());
        EXPECT_LT(w.tree.nodeCount, 1u + 10 + 100);
        // Every record below nodeCount was written; names were claimed before records.
        EXPECT_EQ(w.tree.nodeUsed.load(), uint64_t(w.tree.nodeCount) * sizeof(svl::ScanNode));
        scantest::expectWellFormed(w.tree);
    }
}

TEST(WalkerFault, ScanCompletesWhenNoThreadCanBeStarted) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "needs root to switch to the test user";
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    scantest::makeFixtureTree(root, dir / "outside");
    // A folder large enough for the extra stat threads.
    mkdir((root + "/big").c_str(), 0755);
    for (int i = 0; i < 9000; ++i)
        close(open((root + "/big/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
    const uint64_t expectedAllocated = scantest::duAllocated(root);
    const size_t expectedNodes = 1 + scantest::findPrintf(root).size();
    const int rc = hmtest::runAsTestUser([&] {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            return 2;
        svl::ScanProgress progress;
        auto tree = svl::scanSingle(root, {}, &progress);
        EXPECT_FALSE(tree->incomplete);
        EXPECT_EQ(tree->nodeCount, expectedNodes);
        EXPECT_EQ(tree->node(0).allocated, expectedAllocated);
        EXPECT_EQ(tree->node(nodeAt(*tree, "big")).childCount, 9000u);
        EXPECT_EQ(tree->errors, 0u);
        EXPECT_EQ(progress.fraction.load(), 1.0);
        scantest::expectWellFormed(*tree);

        FolderWalk w;
        w.start(root);
        w.run(root);
        EXPECT_EQ(w.walk->workersStarted, 1);
        EXPECT_EQ(w.tree.nodeCount, expectedNodes);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(WalkerFault, IoUringThatCannotBeSetUpFallsBackToStatx) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    scantest::makeFixtureTree(root, dir / "outside");
    struct stat rootStat;
    ASSERT_EQ(stat(root.c_str(), &rootStat), 0);
    // The walk's root record has no blocks of its own here (the driver would set them).
    const uint64_t expectedAllocated = scantest::duAllocated(root) - uint64_t(rootStat.st_blocks) * 512;
    const size_t expectedNodes = 1 + scantest::findPrintf(root).size();
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // As in containers whose system-call filter refuses io_uring.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{uint16_t(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(2);
        svl::IoUringStatx ring;
        const bool ready = ring.ensureReady();
        const bool failedOnce = ring.state() == svl::IoUringStatx::State::Failed && !ring.ensureReady();
        FolderWalk w;
        w.options.readMethod = uint32_t(svl::ReadMethod::GetdentsIoUring);
        w.options.threads = 1;
        w.start(root);
        w.run(root);
        const bool ok = !ready && failedOnce && w.tree.nodeCount == expectedNodes &&
                        w.tree.node(0).allocated == expectedAllocated && w.tree.errors == 0 && !w.tree.incomplete;
        if (!ok)
            std::fprintf(stderr, "ready %d failedOnce %d nodes %u/%zu allocated %llu/%llu errors %llu incomplete %d\n",
                         ready, failedOnce, w.tree.nodeCount, expectedNodes,
                         (unsigned long long)w.tree.node(0).allocated, (unsigned long long)expectedAllocated,
                         (unsigned long long)w.tree.errors, w.tree.incomplete);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WalkerFault, IoUringResultsEqualStatx) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    scantest::makeFixtureTree(root, dir / "outside");
    for (int i = 0; i < 700; ++i)  // more entries than the ring holds
        close(open((root + "/n" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
    auto reader = svl::makeDirectoryReader(svl::ReadMethod::Getdents);
    const int fd = reader->open(root);
    ASSERT_GE(fd, 0);
    svl::FolderListing listing;
    int error = 0;
    ASSERT_EQ(reader->list(fd, listing, {}, &error), svl::DirectoryReader::ListResult::Complete);
    listing.append("missing-entry", 13, 0);
    // Another file system's mount point is never asked (its server may be gone).
    listing.append("mount-point", 11, 0);
    listing.entries.back().foreignMount = 1;
    std::vector<svl::EntryStat> viaRing(listing.entries.size());
    svl::IoUringStatx ring;
    if (!ring.ensureReady())
        GTEST_SKIP() << "io_uring is not available here";
    ASSERT_TRUE(ring.examine(fd, listing, 0, listing.entries.size(), viaRing.data()));
    EXPECT_EQ(viaRing.back().result, svl::EntryStat::kNotExamined);
    // A batch of nothing but such mount points waits for nothing (in a child: a wait would not end).
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        svl::IoUringStatx own;
        std::vector<svl::EntryStat> stats(listing.entries.size());
        const size_t last = listing.entries.size() - 1;
        _exit(own.ensureReady() && own.examine(fd, listing, last, last + 1, stats.data()) &&
                      stats[last].result == svl::EntryStat::kNotExamined
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    viaRing.pop_back();
    listing.entries.pop_back();
    for (size_t i = 0; i < listing.entries.size(); ++i) {
        svl::EntryStat direct;
        svl::statEntry(fd, listing.name(listing.entries[i]), direct);
        EXPECT_EQ(viaRing[i].result, direct.result) << listing.name(listing.entries[i]);
        EXPECT_EQ(viaRing[i].size, direct.size);
        EXPECT_EQ(viaRing[i].blocks, direct.blocks);
        EXPECT_EQ(viaRing[i].mtime, direct.mtime);
        EXPECT_EQ(viaRing[i].mode, direct.mode);
        EXPECT_EQ(viaRing[i].ino, direct.ino);
        EXPECT_EQ(viaRing[i].dev, direct.dev);
        EXPECT_EQ(viaRing[i].nlink, direct.nlink);
    }
    EXPECT_EQ(viaRing.back().result, -ENOENT);
    reader->close(fd);
}

TEST(WalkerFault, StatParallelKeepsWithinTheWalksBudget) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    mkdir(root.c_str(), 0755);
    for (int i = 0; i < 300; ++i)
        close(open((root + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
    auto reader = svl::makeDirectoryReader(svl::ReadMethod::Getdents);
    const int fd = reader->open(root);
    svl::FolderListing listing;
    int error = 0;
    ASSERT_EQ(reader->list(fd, listing, {}, &error), svl::DirectoryReader::ListResult::Complete);
    svl::ScanTree tree;
    svl::ScanOptions options;
    auto owned = std::make_shared<svl::Shared>(tree, options, nullptr);
    svl::Shared& walk = *owned;
    listing.entries[7].foreignMount = 1;  // another file system's mount point: never asked
    std::vector<svl::EntryStat> out(listing.entries.size());
    walk.statThreadsInUse = 255;  // one left: not enough
    EXPECT_EQ(svl::statParallel(walk, fd, listing, out.data(), 8), 0);
    EXPECT_EQ(out[0].result, svl::EntryStat::kNotExamined);
    walk.statThreadsInUse = 250;  // six left
    EXPECT_EQ(svl::statParallel(walk, fd, listing, out.data(), 8), 1);
    EXPECT_EQ(walk.statThreadsInUse.load(), 250);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i].result, i == 7 ? svl::EntryStat::kNotExamined : 0) << i;
    reader->close(fd);
}

TEST(WalkerFault, HardLinkShardsRememberFirstNames) {
    svl::ScanTree tree;
    svl::ScanOptions options;
    svl::Shared walk(tree, options, nullptr);
    EXPECT_FALSE(walk.seenHardLink(1, 42));
    EXPECT_TRUE(walk.seenHardLink(1, 42));
    EXPECT_FALSE(walk.seenHardLink(2, 42));  // another device
    EXPECT_FALSE(walk.seenHardLink(1, 43));
}
