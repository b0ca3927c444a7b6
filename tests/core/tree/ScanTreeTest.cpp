/*
 * Tests the ScanTree node store and its computeTotals pass. A small Builder appends nodes in id
 * order, links each to its parent's block of children, then publishes the node count and computes
 * totals. The tests check sums carried upward, file and folder counts, newest times, a large tree
 * checked against a plain backward pass under eight threads, reservation limits, and an empty
 * tree.
 */
#include "core/tree/ScanTree.h"

#include "core/analysis/Parallel.h"
#include "core/tree/Saturating.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <vector>

using svl::NodeFlag::ExtraHardLink;
using svl::NodeFlag::Folder;

namespace {

// Builds a tree the way a builder does: root first, then one block per folder.
struct Builder {
    svl::ScanTree tree;
    // Stores the name, claims one node and fills in its own values. The root (id 0) links to no
    // parent.
    uint32_t add(uint32_t parent, const char* name, uint16_t flags, uint64_t size, uint64_t alloc, int64_t mtime) {
        const char* n = tree.storeName(name);
        uint32_t id = tree.allocateNodes(1);
        svl::ScanNode& r = tree.node(id);
        r = svl::ScanNode{n, size, alloc, mtime, parent, 0, 0, 0, 0, uint16_t(std::strlen(name)), flags};
        if (id != 0) {
            svl::ScanNode& p = tree.node(parent);
            // A parent records only where its children start and how many there are, so all of its
            // children must be added back to back.
            if (p.childCount == 0)
                p.firstChild = id;
            ++p.childCount;
        }
        return id;
    }
    void finish() {
        // The count is published first because computeTotals works over nodeCount nodes.
        tree.finishNodeCount();
        tree.computeTotals();
    }
};

}  // namespace

TEST(ScanTree, TotalsAddFilesAndFoldersUpwards) {
    Builder b;
    b.add(0, "/root", Folder, 0, 4096, 100);
    uint32_t sub = b.add(0, "sub", Folder, 0, 4096, 500);  // newer than any file: must not raise the root
    b.add(0, "a", 0, 10, 4096, 200);
    b.add(sub, "b", 0, 7, 4096, 150);
    b.add(sub, "c", ExtraHardLink, 7, 4096, 160);
    b.finish();
    const auto& t = b.tree;
    ASSERT_EQ(t.nodeCount, 5u);
    // The sizes are 10 + 7 + 7: the hard link's bytes count toward size but not toward allocation.
    EXPECT_EQ(t.node(0).size, 24u);
    EXPECT_EQ(t.node(0).allocated, 4u * 4096);  // the hard link's blocks are not added
    EXPECT_EQ(t.node(0).filesBelow, 3u);
    EXPECT_EQ(t.node(0).foldersBelow, 1u);
    EXPECT_EQ(t.node(sub).allocated, 2u * 4096);
    // The root's own time is 100 and a's is 200. sub's files have 150 and 160, and sub's own 500
    // does not rise above sub.
    EXPECT_EQ(t.newestTimes[0], 200);
    EXPECT_EQ(t.newestTimes[sub], 500);  // own time newer than its files
}

TEST(ScanTree, NewestTimesCarryFileTimesUpThroughEveryFolder) {
    Builder b;
    b.add(0, "/root", Folder, 0, 0, 100);
    const uint32_t mid = b.add(0, "mid", Folder, 0, 0, 110);
    const uint32_t low = b.add(mid, "low", Folder, 0, 0, 900);  // its own time stays its own
    const uint32_t empty = b.add(mid, "empty", Folder, 0, 0, 120);
    b.add(low, "new", 0, 1, 0, 700);
    b.add(low, "old", 0, 1, 0, 50);
    b.finish();
    const auto& t = b.tree;
    EXPECT_EQ(t.newestTimes[low], 900);
    // mid gets new's 700 through low, while low's own 900 stays at low.
    EXPECT_EQ(t.newestTimes[mid], 700);
    EXPECT_EQ(t.newestTimes[0], 700);
    EXPECT_EQ(t.newestTimes[empty], 120);
}

TEST(ScanTree, RootOnlyAndOlderFile) {
    Builder b;
    b.add(0, "/x", Folder, 0, 0, 300);
    b.finish();
    // With no children, the newest time is the node's own time.
    EXPECT_EQ(b.tree.newestTimes[0], 300);

    Builder c;
    c.add(0, "/y", Folder, 0, 0, 300);
    c.add(0, "old", 0, 1, 0, 100);
    c.finish();
    // An older file does not lower the root's own 300.
    EXPECT_EQ(c.tree.newestTimes[0], 300);
}

TEST(ScanTree, LargeTreesAddUpAsOneBackwardPassWould) {
    // Large enough to be split between threads, with runs of siblings across the slices, byte
    // counts that saturate at the top, hard links and times in every order.
    Builder b;
    std::mt19937_64 rng(7);
    b.add(0, "/big", Folder, 0, 4096, 5);
    std::deque<uint32_t> folders{0};
    // The loop stops at about 300000 nodes, measured in bytes used. Taking folders from the front
    // adds each folder's children in one run, which keeps every child block contiguous.
    while (!folders.empty() && b.tree.nodeUsed.load() / sizeof(svl::ScanNode) < 300000) {
        const uint32_t parent = folders.front();
        folders.pop_front();
        const int children = int(rng() % 60);
        for (int i = 0; i < children; ++i) {
            const int64_t mtime = int64_t(rng() % 1000000);
            if (rng() % 8 == 0) {
                folders.push_back(b.add(parent, "d", Folder, 0, 4096, mtime));
                continue;
            }
            // About one file in a thousand is 2^62 bytes, so sums near the top pass UINT64_MAX and
            // must saturate.
            const uint64_t size = rng() % 1000 == 0 ? uint64_t(1) << 62 : rng() % 100000;
            b.add(parent, "f", rng() % 50 == 0 ? ExtraHardLink : 0, size, size / 512 * 512, mtime);
        }
    }
    svl::ScanTree& t = b.tree;
    t.finishNodeCount();
    ASSERT_GT(t.nodeCount, 250000u);
    // The unsummed nodes are copied before computeTotals runs, to serve as input to the reference
    // pass.
    std::vector<svl::ScanNode> want(t.nodes, t.nodes + t.nodeCount);
    std::vector<int64_t> newest(t.nodeCount, std::numeric_limits<int64_t>::min());
    // Ids are walked downward. Every child has a higher id than its parent, so a child's totals
    // are complete before they are added to the parent.
    for (uint32_t id = t.nodeCount; id-- > 1;) {
        const svl::ScanNode& c = want[id];
        svl::ScanNode& p = want[c.parent];
        const int64_t gathered = newest[id];
        newest[id] = std::max(c.modified, gathered);
        // A folder passes up only what it gathered from below, and a file passes up its own time,
        // which matches the rules checked above.
        newest[c.parent] = std::max(newest[c.parent], c.isFolder() ? gathered : c.modified);
        p.size = svl::saturatingAdd(p.size, c.size);
        if (!(c.flags & ExtraHardLink))
            p.allocated = svl::saturatingAdd(p.allocated, c.allocated);
        p.filesBelow += c.isFolder() ? c.filesBelow : 1;
        p.foldersBelow += c.isFolder() ? c.foldersBelow + 1 : 0;
    }
    // The loop never reaches id 0, so the root's own time is folded in here.
    newest[0] = std::max(want[0].modified, newest[0]);

    const svl::ScopedHardwareThreads eight(8);  // sliced as on an eight-core machine
    t.computeTotals();
    ASSERT_EQ(t.newestTimes.size(), t.nodeCount);
    EXPECT_EQ(t.node(0).size, UINT64_MAX);
    for (uint32_t id = 0; id < t.nodeCount; ++id) {
        const svl::ScanNode& n = t.node(id);
        ASSERT_EQ(n.size, want[id].size) << id;
        ASSERT_EQ(n.allocated, want[id].allocated) << id;
        ASSERT_EQ(n.filesBelow, want[id].filesBelow) << id;
        ASSERT_EQ(n.foldersBelow, want[id].foldersBelow) << id;
        ASSERT_EQ(t.newestTimes[id], newest[id]) << id;
    }
}

TEST(ScanTree, ClaimsPastTheReservationThrowAndNeverCountUnwrittenRecords) {
    svl::ScanTree t;
    // The reservation's capacity, counted in nodes.
    const uint32_t room = uint32_t(t.nodeReserved / sizeof(svl::ScanNode));
    ASSERT_GT(room, 10u);
    uint32_t first = t.allocateNodes(3);
    EXPECT_EQ(first, 0u);
    // Together with the 3 already claimed, this request passes the reservation.
    EXPECT_THROW((void)t.allocateNodes(room), std::bad_alloc);
    EXPECT_THROW((void)t.allocateNodes(1), std::bad_alloc);  // the counter stays advanced
    t.finishNodeCount();
    // Only the 3 nodes claimed before the failure are counted.
    EXPECT_EQ(t.nodeCount, 3u);
    EXPECT_THROW((void)t.allocateNames(t.nameReserved + 1), std::bad_alloc);
}

TEST(ScanTree, EmptyTreeHasNoNodes) {
    svl::ScanTree t;
    t.finishNodeCount();
    t.computeTotals();
    EXPECT_EQ(t.nodeCount, 0u);
    EXPECT_TRUE(t.newestTimes.empty());
    EXPECT_FALSE(t.incomplete);
}
