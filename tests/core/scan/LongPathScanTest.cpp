// Folders whose paths pass the kernel's path-length limit are scanned like any other.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>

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
    const std::pair<svl::ReadMethod, int32_t> cases[] = {{svl::ReadMethod::Readdir, svl::Shared::kMaxAnchors},
                                                         {svl::ReadMethod::Getdents, svl::Shared::kMaxAnchors},
                                                         {svl::ReadMethod::GetdentsIoUring, svl::Shared::kMaxAnchors},
                                                         {svl::ReadMethod::Getdents, 1}};
    for (const auto& [method, maxAnchors] : cases) {
        SCOPED_TRACE(testing::Message() << "method " << int(method) << ", at most " << maxAnchors << " held");
        svl::ScanTree tree;
        svl::ScanOptions options;
        options.readMethod = uint32_t(method);
        svl::ScanProgress progress;
        scantest::writeRoot(tree, root);
        auto walk = std::make_shared<svl::Shared>(tree, options, &progress);
        walk->maxAnchors = maxAnchors;
        ChainWatch watch{root + "/" + name, root + "/moved", 1500};
        watch.held = &walk->anchorsHeld;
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
        EXPECT_EQ(walk->anchorsHeld.load(), 0);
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
