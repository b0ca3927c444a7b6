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

// `levels` nested folders "folder-name-xx" under root, each holding one 10-byte file;
// made relative to each parent, since their full paths are too long for the kernel.
void makeChain(const std::string& root, int levels) {
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int level = 0; level < levels; ++level) {
        const int file = openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, "0123456789", 10), 10);
        close(file);
        ASSERT_EQ(mkdirat(dir, "folder-name-xx", 0755), 0);
        const int next = openat(dir, "folder-name-xx", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        ASSERT_GE(next, 0);
        dir = next;
    }
    close(dir);
}

// A real reader that renames folder `from` to `to` just before it lists the `at`-th folder.
class RenamingReader : public svl::DirectoryReader {
public:
    RenamingReader(svl::ReadMethod method, std::atomic<int>& listed, int at, std::string from, std::string to)
        : DirectoryReader(method), m_real(svl::makeDirectoryReader(method)), m_listed(listed), m_at(at),
          m_from(std::move(from)), m_to(std::move(to)) {}
    int open(const std::string& path) override { return m_real->open(path); }
    ListResult list(int fd, svl::FolderListing& out, const StopTest& stop, int* error) override {
        if (++m_listed == m_at) {
            EXPECT_EQ(std::rename(m_from.c_str(), m_to.c_str()), 0);
        }
        return m_real->list(fd, out, stop, error);
    }
    bool examineBatch(int fd, const svl::FolderListing& listing, size_t begin, size_t end,
                      svl::EntryStat* out) override {
        return m_real->examineBatch(fd, listing, begin, end, out);
    }
    void close(int fd) override { m_real->close(fd); }

private:
    std::unique_ptr<svl::DirectoryReader> m_real;
    std::atomic<int>& m_listed;
    int m_at;
    std::string m_from, m_to;
};

}  // namespace

// A chain hundreds of times deeper than the path-length limit is read whole; each folder of it
// is opened from a folder held open a little above it, not by its path from the top, which
// its top being renamed while the walk is deep down does not change.
TEST(LongPathScan, ChainsFarPastTheLimitAreReadWholeFromFoldersHeldOpenAboveThem) {
    hmtest::TempDir dir("deepchain");
    const std::string root = dir / "chain";
    constexpr int kLevels = 2000;
    const std::string name(150, 'n');  // the chain's paths reach 300 KB
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    int level = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(level, 0);
    for (int k = 0; k < kLevels && level >= 0; ++k) {
        const int next = mkdirat(level, name.c_str(), 0755) == 0 ? openat(level, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(level);
        level = next;
    }
    ASSERT_GE(level, 0);
    const int file = openat(level, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(level);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, std::string(1000, 'x').data(), 1000), 1000);
    close(file);

    for (svl::ReadMethod method : {svl::ReadMethod::Readdir, svl::ReadMethod::Getdents, svl::ReadMethod::GetdentsIoUring}) {
        SCOPED_TRACE(int(method));
        svl::ScanTree tree;
        svl::ScanOptions options;
        options.readMethod = uint32_t(method);
        svl::ScanProgress progress;
        scantest::writeRoot(tree, root);
        auto walk = std::make_shared<svl::Shared>(tree, options, &progress);
        std::atomic<int> listed{0};
        walk->makeReader = [&](svl::ReadMethod m) {
            return std::make_unique<RenamingReader>(m, listed, 1500, root + "/" + name, root + "/moved");
        };
        svl::WalkJob job;
        job.path = root;
        job.weight = 1.0;
        struct stat st {};
        ASSERT_EQ(stat(root.c_str(), &st), 0);
        job.device = st.st_dev;
        walk->queueJob(std::move(job));
        walk->runWorkers(0);
        scantest::finishWalk(tree, *walk, &progress);
        ASSERT_EQ(std::rename((root + "/moved").c_str(), (root + "/" + name).c_str()), 0);

        EXPECT_EQ(tree.errors, 0u);
        EXPECT_FALSE(tree.incomplete);
        const svl::ScanNode& top = tree.node(0);
        EXPECT_EQ(top.foldersBelow, uint32_t(kLevels));
        EXPECT_EQ(top.filesBelow, 1u);
        EXPECT_EQ(top.size, 1000u);
        ASSERT_EQ(tree.nodeCount, uint32_t(kLevels + 2));
        // The file, at the bottom of the chain.
        uint32_t bottom = 0;
        for (uint32_t id = 1; id < tree.nodeCount; ++id)
            if (!tree.node(id).isFolder())
                bottom = id;
        ASSERT_NE(bottom, 0u);
        EXPECT_EQ(std::string(tree.node(bottom).name, tree.node(bottom).nameLength), "bottom");
        EXPECT_EQ(tree.node(bottom).size, 1000u);
        int depth = 0;
        for (uint32_t id = bottom; id != 0; id = tree.node(id).parent)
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
