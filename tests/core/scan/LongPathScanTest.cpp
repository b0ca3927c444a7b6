// Folders whose paths pass the kernel's path-length limit are scanned like any other.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "core/analysis/Filter.h"
#include "core/scan/FolderWalker.h"
#include "core/scan/ScanDriver.h"
#include "core/tree/ScanTree.h"
#include "tests/core/scan/WalkerTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// `levels` nested folders `name` under root, each holding one 10-byte file "f" (only the
// deepest when not `everyLevel`); made relative to each parent, since their full paths are too
// long for the kernel.
void makeChain(const std::string& root, int levels, const std::string& name = "folder-name-xx", bool everyLevel = true) {
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int level = 0; level <= levels; ++level) {
        if (level < levels ? everyLevel : !everyLevel) {
            const int file = openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ASSERT_EQ(write(file, "0123456789", 10), 10);
            close(file);
        }
        if (level == levels)
            break;
        ASSERT_EQ(mkdirat(dir, name.c_str(), 0755), 0);
        const int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        ASSERT_GE(next, 0);
        dir = next;
    }
    close(dir);
}

// What a RenamingReader does: renames folder `from` to `to` just before the walk lists its
// `at`-th folder, and notes the most folders the walk held open for the folders below them.
struct ChainWatch {
    std::string from, to;
    int at = 0;
    std::atomic<int> listed{0};
    std::atomic<int> mostHeld{0};
    const std::atomic<int32_t>* held = nullptr;
};

class RenamingReader : public scantest::ForwardingReader {
public:
    RenamingReader(svl::ReadMethod method, ChainWatch& watch) : ForwardingReader(method), m_watch(watch) {}
    ListResult list(int fd, svl::FolderListing& out, const StopTest& stop, int* error) override {
        if (++m_watch.listed == m_watch.at) {
            EXPECT_EQ(std::rename(m_watch.from.c_str(), m_watch.to.c_str()), 0);
        }
        for (int held = m_watch.held->load(), most = m_watch.mostHeld.load();
             held > most && !m_watch.mostHeld.compare_exchange_weak(most, held);) {
        }
        return m_real->list(fd, out, stop, error);
    }

private:
    ChainWatch& m_watch;
};

// Notes the longest path a folder is opened by, from the top and below a folder held open.
class PathLengthReader : public scantest::ForwardingReader {
public:
    PathLengthReader(svl::ReadMethod method, std::atomic<size_t>* most) : ForwardingReader(method), m_most(most) {}
    int open(const std::string& path) override { return note(0, path.size()), m_real->open(path); }
    int openBelow(int at, const char* path) override { return note(1, std::strlen(path)), m_real->openBelow(at, path); }

private:
    void note(int i, size_t length) {
        for (size_t was = m_most[i].load(); length > was && !m_most[i].compare_exchange_weak(was, length);) {
        }
    }
    std::atomic<size_t>* m_most;
};

// Folder `path` with "keep.txt" and "drop.tmp" and `depth` levels below: "l..." always, "s..."
// (ending soon) while `depth` > 1. Adds the paths but the .tmp ones to `kept`.
void makeComb(const std::string& path, int depth, std::set<std::string>& kept) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ASSERT_EQ(close(creat((path + "/keep.txt").c_str(), 0644)) | close(creat((path + "/drop.tmp").c_str(), 0644)), 0);
    kept.insert({path, path + "/keep.txt"});
    if (depth > 0)
        makeComb(path + "/" + std::string(100, 'l'), depth - 1, kept);
    if (depth > 1)
        makeComb(path + "/" + std::string(100, 's'), 1, kept);
}

}  // namespace

// A chain hundreds of times deeper than the path-length limit is read whole. Each folder of it
// is opened relative to a folder held open a little above it, not by its path from the top,
// so its top being renamed while the walk is deep down changes nothing. With the limit on the
// folders held open reached, the walk opens folders from the last one held, in pieces.
TEST(LongPathScan, ChainsFarPastTheLimitAreReadWholeFromFoldersHeldOpenAboveThem) {
    hmtest::TempDir dir("deepchain");
    const std::string root = dir / "chain";
    constexpr int kLevels = 2000;
    const std::string name(150, 'n');  // the chain's paths reach 300 KB
    makeChain(root, kLevels, name, false);
    const std::pair<svl::ReadMethod, int32_t> cases[] = {{svl::ReadMethod::Readdir, svl::WalkQueue::kMaxAnchors},
                                                         {svl::ReadMethod::Getdents, svl::WalkQueue::kMaxAnchors},
                                                         {svl::ReadMethod::GetdentsIoUring, svl::WalkQueue::kMaxAnchors},
                                                         {svl::ReadMethod::Getdents, 1}};
    for (const auto& [method, maxAnchors] : cases) {
        SCOPED_TRACE(testing::Message() << "method " << int(method) << ", at most " << maxAnchors << " held");
        svl::ScanTree tree;
        svl::ScanOptions options;
        options.readMethod = uint32_t(method);
        svl::ScanProgress progress;
        scantest::writeRoot(tree, root);
        auto walk = std::make_shared<svl::Shared>(tree, options, &progress);
        walk->queue().maxAnchors = maxAnchors;
        ChainWatch watch{root + "/" + name, root + "/moved", 1500};
        watch.held = &walk->queue().anchorsHeld;
        walk->makeReader = [&](svl::ReadMethod m) { return std::make_unique<RenamingReader>(m, watch); };
        svl::WalkJob job;
        job.path = root;
        job.weight = 1.0;
        walk->queueJob(std::move(job));
        walk->runWorkers(0);
        scantest::finishWalk(tree, *walk, &progress);
        ASSERT_EQ(std::rename(watch.to.c_str(), watch.from.c_str()), 0);

        EXPECT_EQ(tree.errors, 0u);
        EXPECT_FALSE(tree.incomplete);
        EXPECT_EQ(tree.node(0).foldersBelow, uint32_t(kLevels));
        EXPECT_EQ(tree.node(0).filesBelow, 1u);
        EXPECT_EQ(tree.node(0).size, 10u);
        EXPECT_GE(watch.mostHeld.load(), 1);
        EXPECT_LE(watch.mostHeld.load(), maxAnchors);
        EXPECT_EQ(walk->queue().anchorsHeld.load(), 0);
        // The file, at the bottom.
        ASSERT_EQ(tree.nodeCount, uint32_t(kLevels + 2));
        const uint32_t file = tree.node(tree.nodeCount - 2).isFolder() ? tree.nodeCount - 1 : tree.nodeCount - 2;
        EXPECT_EQ(tree.node(file).nameView(), "f");
        int depth = 0;
        for (uint32_t id = file; id != 0; id = tree.node(id).parent)
            ++depth;
        EXPECT_EQ(depth, kLevels + 1);
    }
}

TEST(LongPathScan, FoldersPastThePathLengthLimitAreRead) {
    hmtest::TempDir dir("longpath");
    const std::string root = dir / "chain";
    constexpr int kLevels = 400;  // about 6,000 bytes of path at the bottom
    makeChain(root, kLevels);
    for (svl::ReadMethod method : {svl::ReadMethod::Readdir, svl::ReadMethod::Getdents, svl::ReadMethod::GetdentsIoUring}) {
        svl::ScanOptions options;
        options.readMethod = uint32_t(method);
        const auto tree = svl::scanSingle(root, options, nullptr);
        EXPECT_EQ(tree->errors, 0u);
        EXPECT_EQ(tree->node(0).foldersBelow, uint32_t(kLevels));
        EXPECT_EQ(tree->node(0).filesBelow, uint32_t(kLevels));
        EXPECT_EQ(tree->node(0).size, 10u * kLevels);
        uint32_t deepest = 0;
        for (uint32_t id = 0; id < tree->nodeCount; ++id)
            if (tree->node(id).isFolder())
                deepest = std::max(deepest, id);
        const std::string path = tree->fullPath(deepest);
        EXPECT_GT(path.size(), size_t(PATH_MAX));
        EXPECT_EQ(tree->findPath(path.data(), path.size()), int64_t(deepest));
    }
    // A root reached through links whose folder has no path within the limit is refused.
    std::string mid = "chain", deep = "mid";
    for (int level = 0; level < 250; ++level)
        mid += "/folder-name-xx";
    for (int level = 250; level < kLevels; ++level)
        deep += "/folder-name-xx";
    ASSERT_EQ(symlink(mid.c_str(), (dir / "mid").c_str()) | symlink(deep.c_str(), (dir / "deep").c_str()), 0);
    const auto tree = svl::scanSingle(dir / "deep", {}, nullptr);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->node(0).filesBelow, 0u);
}

// A full-path exclusion sees every deep folder's whole path, in branches that share the
// pieces of the path above them and end at different times: what matches from the top is
// left out, exactly, and every node's path is the one on disk.
TEST(LongPathScan, FullPathExclusionSeesWholePathsInBranchesFarDown) {
    hmtest::TempDir dir("deepcomb");
    std::set<std::string> kept;  // paths on disk but the .tmp files
    std::string stem = dir / "top";
    ASSERT_EQ(mkdir(stem.c_str(), 0755), 0);
    for (int level = 0; level < 22; ++level) {  // past the 2,048 bytes where held folders begin
        stem += "/" + std::string(100, char('a' + level));
        ASSERT_EQ(mkdir(stem.c_str(), 0755), 0);
        kept.insert(stem);
    }
    makeComb(stem + "/" + std::string(100, 'l'), 12, kept);
    const svl::Filter filter = svl::decodeFilterText("*/top/*.tmp", true, nullptr);
    svl::ScanOptions options;
    options.exclude = &filter;
    const auto tree = svl::scanSingle(dir / "top", options, nullptr);
    std::set<std::string> scanned;
    for (uint32_t id = 1; id < tree->nodeCount; ++id)
        scanned.insert(tree->fullPath(id));
    EXPECT_EQ(scanned.size(), kept.size());
    EXPECT_TRUE(scanned == kept);
}

// Hundreds of chains past the limit. With room to hold only two folders open, a chain hands
// its held folder down to the next, and one that has none waits until one is free: every
// folder is opened by a short path and the tree is whole. With a low descriptor limit the
// walk is slower, not short of folders.
TEST(LongPathScan, ManyChainsStayCheapAndWholeWithFewFoldersHeldOrFewDescriptors) {
    hmtest::TempDir dir("chains");
    const std::string root = dir / "chains";
    constexpr int kChains = 200, kLevels = 30;  // 3,000 bytes deep
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (int i = 0; i < kChains; ++i)
        makeChain(root + "/c" + std::to_string(i), kLevels, std::string(100, 'n'), false);
    constexpr uint32_t kFolders = kChains * (kLevels + 1);
    svl::ScanTree tree;
    svl::ScanOptions options;
    options.threads = 8;
    scantest::writeRoot(tree, root);
    auto walk = std::make_shared<svl::Shared>(tree, options, nullptr);
    walk->queue().maxAnchors = 2;
    std::atomic<size_t> most[2] = {0, 0};  // from the top, below a held folder
    walk->makeReader = [&](svl::ReadMethod m) { return std::make_unique<PathLengthReader>(m, most); };
    svl::WalkJob job;
    job.path = root;
    job.weight = 1.0;
    walk->queueJob(std::move(job));
    walk->runWorkers(options.threads);
    scantest::finishWalk(tree, *walk, nullptr);
    EXPECT_EQ(tree.errors, 0u);
    EXPECT_EQ(tree.node(0).foldersBelow, kFolders);
    EXPECT_LT(most[0].load(), svl::kAnchorDepth + 256);
    EXPECT_LT(most[1].load(), svl::kAnchorSpan + 256);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{64, 64};
        options = {};
        options.readMethod = uint32_t(svl::ReadMethod::GetdentsIoUring);  // a descriptor more per worker
        const bool limited = setrlimit(RLIMIT_NOFILE, &limit) == 0;
        const auto low = svl::scanSingle(root, options, nullptr);
        std::fprintf(stderr, "%" PRIu64 " errors, %u folders\n", low->errors, low->node(0).foldersBelow);
        _exit(limited && low->errors == 0 && low->node(0).foldersBelow == kFolders ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
