// Whole scans of loop-mounted ext2/3/4 volumes (root only): reading the metadata must give
// the tree the folder walk gives, and every refused volume must be walked with the reason
// kept as the tree's note.
#include "core/scan/ScanDriver.h"
#include "core/tree/ScanTree.h"
#include "tests/core/rawindex/Ext4Fixtures.h"

#include <map>

using ext4test::createFiles;
using hmtest::LoopMount;
using hmtest::sh;
using hmtest::shQuote;
using hmtest::TempDir;
namespace NodeFlag = svl::NodeFlag;

namespace {

// Both scans in a test go through this helper, so they differ only in allowRaw; rotational is
// pinned to 0 for both.
std::unique_ptr<svl::ScanTree> scan(const std::string& path, bool raw, svl::ScanProgress* progress = nullptr) {
    svl::ScanOptions options;
    options.allowRaw = raw ? 1 : 0;
    options.rotational = 0;
    return svl::scanSingle(path, options, progress);
}

// Node ids run from 0 to nodeCount-1, so each node is visited once. emplace keeps the first id
// when two nodes share a full path. A duplicated path would therefore shrink the map and fail the
// size check in expectSameTrees.
std::map<std::string, uint32_t> nodesByPath(const svl::ScanTree& tree) {
    std::map<std::string, uint32_t> paths;
    for (uint32_t id = 0; id < tree.nodeCount; ++id)
        paths.emplace(tree.fullPath(id), id);
    return paths;
}

// A folder's own allocated bytes: its total less what its children added.
uint64_t ownAllocated(const svl::ScanTree& tree, uint32_t id) {
    // A folder's allocated figure includes its children. Subtracting them leaves what the folder
    // itself takes. For example, 12288 total with children of 4096 and 2048 leaves 6144.
    const svl::ScanNode& folder = tree.node(id);
    uint64_t own = folder.allocated;
    // Children occupy the contiguous ids firstChild..firstChild+childCount-1. A child flagged
    // ExtraHardLink is skipped because its allocation was never added to the folder's total.
    for (uint32_t c = folder.firstChild; c < folder.firstChild + folder.childCount; ++c)
        if (!(tree.node(c).flags & NodeFlag::ExtraHardLink))
            own -= tree.node(c).allocated;
    return own;
}

// The two trees hold the same entries with the same figures. Which name of a hard-linked file
// is counted depends on the order the workers meet them, so only their number must agree.
void expectSameTrees(const svl::ScanTree& raw, const svl::ScanTree& walked) {
    // Both scans must report the same number of errors before any entry is compared.
    EXPECT_EQ(raw.errors, walked.errors);
    const auto a = nodesByPath(raw);
    const auto b = nodesByPath(walked);
    // Equal sizes, plus every walked path being found in the raw map, make the two path sets
    // identical.
    ASSERT_EQ(a.size(), b.size());
    int extraRaw = 0, extraWalked = 0;
    for (const auto& [path, id] : b) {
        auto it = a.find(path);
        ASSERT_NE(it, a.end()) << path;
        const svl::ScanNode& r = raw.node(it->second);
        const svl::ScanNode& w = walked.node(id);
        // The ExtraHardLink flag may land on a different name in each tree. So it is only counted
        // here, and the totals are compared after the loop.
        extraRaw += (r.flags & NodeFlag::ExtraHardLink) ? 1 : 0;
        extraWalked += (w.flags & NodeFlag::ExtraHardLink) ? 1 : 0;
        // Every other flag must match exactly, so the ExtraHardLink bit is masked out of both
        // sides.
        EXPECT_EQ(r.flags & ~NodeFlag::ExtraHardLink, w.flags & ~NodeFlag::ExtraHardLink) << path;
        EXPECT_EQ(r.size, w.size) << path;
        EXPECT_EQ(r.modified, w.modified) << path;
        EXPECT_EQ(r.childCount, w.childCount) << path;
        // newestTimes is indexed by node id. at() throws if either vector is shorter than the ids
        // it is asked for.
        EXPECT_EQ(raw.newestTimes.at(it->second), walked.newestTimes.at(id)) << path;
        // A folder's total allocation depends on which name of a hard-linked file below it was
        // counted. Its own allocation does not, so folders are compared by that instead.
        if (r.isFolder()) {
            EXPECT_EQ(ownAllocated(raw, it->second), ownAllocated(walked, id)) << path;
        } else {
            EXPECT_EQ(r.allocated, w.allocated) << path;
        }
    }
    EXPECT_EQ(extraRaw, extraWalked);
    // Only one name of each hard-linked file adds allocation, and all of them lie under the root.
    // So the root's totals must agree whichever names the workers picked.
    EXPECT_EQ(raw.node(0).allocated, walked.node(0).allocated);
    EXPECT_EQ(raw.node(0).filesBelow, walked.node(0).filesBelow);
    EXPECT_EQ(raw.node(0).foldersBelow, walked.node(0).foldersBelow);
}

// Adds a folder of 5200 long names, so its entries span many blocks. It also adds a third name for
// a/b/zeros, an mtime before 1970 and one after 2038. The raw scan reads the device rather than
// the folders, so sync -f pushes all of this to disk first.
void populate(const std::string& top) {
    ext4test::populateMixed(top);
    ::mkdir((top + "/hashed").c_str(), 0755);
    createFiles(top + "/hashed", "entry-with-a-name-long-enough-to-need-indirection-", 5200);
    std::string q = shQuote(top);
    sh("cd " + q + " && ln a/b/zeros hashed/third-name && touch -d '1960-02-03 UTC' a/b/c/sparse"
                   " && touch -d '2200-01-01 UTC' hashed/entry-with-a-name-long-enough-to-need-indirection-9 && sync -f .");
}

class Ext4ScanFixture : public ::testing::Test {
protected:
    // Loop devices need root, so every test in this fixture is skipped for other users.
    void SetUp() override {
        if (!hmtest::isRoot())
            GTEST_SKIP() << "needs root for loop devices";
        // Opens the temporary directory to other users. The scan run as the test user in the
        // refusal test has to pass through it to reach the mount point.
        sh("chmod 755 " + shQuote(m_dir.path()));
    }
    TempDir m_dir{"ext4scan"};
};

}  // namespace

TEST_F(Ext4ScanFixture, Ext4ScanReadRawEqualsTheWalk) {
    // The layouts cover 4096- and 1024-byte blocks, a volume without extents or 64bit, and ext3
    // and ext2 formats. Volumes without extents keep block maps, so both ways of locating file
    // data are read.
    const char* layouts[] = {
        "mkfs.ext4 -q -F -b 4096",
        "mkfs.ext4 -q -F -b 1024",
        "mkfs.ext4 -q -F -O ^extent,^64bit -b 1024",
        "mkfs.ext4 -q -F -t ext3 -b 4096",
        "mkfs.ext4 -q -F -t ext2 -b 1024",
    };
    for (const char* mkfs : layouts) {
        SCOPED_TRACE(mkfs);
        // Each layout gets a fresh volume object that lives only for one pass of the loop.
        LoopMount volume(m_dir.path(), mkfs, 64);
        ASSERT_TRUE(volume.ok()) << volume.error();
        populate(volume.mountPoint());
        svl::ScanProgress progress;
        auto raw = scan(volume.mountPoint(), true, &progress);
        // When the raw read is refused, rawNote holds the reason, so it is printed on failure.
        ASSERT_TRUE(raw->raw) << raw->rawNote;
        // rfind with a start position of 0 can only match at the very beginning, so this is a
        // starts-with test.
        EXPECT_EQ(raw->rawNote.rfind("ext4: read ", 0), 0u) << raw->rawNote;
        EXPECT_NE(raw->rawNote.find(" from " + volume.device() + ": "), std::string::npos) << raw->rawNote;
        EXPECT_FALSE(raw->rawNeedsAdmin);
        EXPECT_FALSE(raw->incomplete);
        // A complete raw scan must leave the progress fraction at exactly 1.0.
        EXPECT_EQ(progress.fraction.load(), 1.0);
        auto walked = scan(volume.mountPoint(), false);
        EXPECT_FALSE(walked->raw);
        expectSameTrees(*raw, *walked);
        // More than 5200 nodes shows the large hashed folder was read in full.
        EXPECT_GT(raw->nodeCount, 5200u);
    }
}

TEST_F(Ext4ScanFixture, Ext4ScanWalksRefusedVolumesWithTheReason) {
    // Each case pairs a mkfs option the raw reader refuses with the exact note the tree must
    // carry.
    struct Case {
        const char* mkfs;
        const char* note;
    } cases[] = {
        {"mkfs.ext4 -q -F -O inline_data", "ext4 features this doesn't read (incompat 0x8000)"},
        {"mkfs.ext4 -q -F -O bigalloc", "bigalloc"},
        {"mkfs.ext4 -q -F -O ^filetype", "folder entries without file types"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mkfs);
        LoopMount volume(m_dir.path(), c.mkfs, 32);
        ASSERT_TRUE(volume.ok()) << volume.error();
        // A small tree gives the fallback walk something to count.
        sh("cd " + shQuote(volume.mountPoint()) + " && mkdir -p x/y && echo small > x/y/z && sync -f .");
        auto tree = scan(volume.mountPoint(), true);
        EXPECT_FALSE(tree->raw);
        EXPECT_EQ(tree->rawNote, c.note);
        EXPECT_FALSE(tree->incomplete);
        auto walked = scan(volume.mountPoint(), false);
        // A refused volume is walked instead, so its node count and root size match a plain walk.
        EXPECT_EQ(tree->nodeCount, walked->nodeCount);
        EXPECT_EQ(tree->node(0).size, walked->node(0).size);
    }

    LoopMount volume(m_dir.path(), "mkfs.ext4 -q -F", 32);
    ASSERT_TRUE(volume.ok()) << volume.error();
    const std::string top = volume.mountPoint();
    sh("cd " + shQuote(top) + " && mkdir -p sub/inner && echo x > sub/inner/f && sync -f .");
    // A subfolder is not a whole filesystem, so the raw read is refused. The walk finds sub, inner
    // and f, which makes 3 nodes.
    auto sub = scan(top + "/sub", true);
    EXPECT_FALSE(sub->raw);
    EXPECT_EQ(sub->rawNote, "not a whole ext2/3/4 or NTFS filesystem");
    EXPECT_EQ(sub->nodeCount, 3u);

    // An ordinary user who can't read the device gets the walk and the offer of rights.
    const std::string device = volume.device();
    // The lambda's return value is the test user's verdict: 0 passes, and 1, 2 and 3 identify
    // which check failed.
    int asUser = hmtest::runAsTestUser([&]() {
        auto tree = scan(top, true);
        if (tree->raw || !tree->rawNeedsAdmin)
            return 1;
        if (tree->rawNote != "reading " + device + " takes administrator rights")
            return 2;
        return tree->nodeCount >= 4 ? 0 : 3;  // root, lost+found, sub, inner, f
    });
    EXPECT_EQ(asUser, 0);

    // A tmpfs mounted over the volume is what the folder shows; it is walked.
    ASSERT_EQ(sh("mount -t tmpfs tmpfs " + shQuote(top)), 0);
    auto covered = scan(top, true);
    // Unmounting before the checks uncovers the volume whatever the checks report.
    sh("umount " + shQuote(top));
    EXPECT_FALSE(covered->raw);
    EXPECT_EQ(covered->rawNote, "not a whole ext2/3/4 or NTFS filesystem");
    EXPECT_EQ(covered->nodeCount, 1u);
}

// Cancel is set before scanning starts. The raw read therefore stops before loading, notes
// "cancelled", marks the tree incomplete, and leaves the flag raised.
TEST_F(Ext4ScanFixture, Ext4ScanCancelledBeforeTheLoadIsIncomplete) {
    LoopMount volume(m_dir.path(), "mkfs.ext4 -q -F", 32);
    ASSERT_TRUE(volume.ok()) << volume.error();
    sh("cd " + shQuote(volume.mountPoint()) + " && mkdir -p a/b && sync -f .");
    svl::ScanProgress progress;
    progress.cancel = true;
    auto tree = scan(volume.mountPoint(), true, &progress);
    EXPECT_FALSE(tree->raw);
    EXPECT_EQ(tree->rawNote, "cancelled");
    EXPECT_TRUE(tree->incomplete);
    EXPECT_TRUE(progress.cancel.load());
}
