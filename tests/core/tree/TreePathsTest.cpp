/*
 * Tests path handling on ScanTree and SavedPaths. fullPath joins names up from the root. The find
 * helper and findChildPath turn path text back into ids, including under a virtual root that holds
 * several roots. directFilesSummary, markRemoved and rename each change or report on nodes.
 * SavedPaths records paths from one tree and resolves them in another. Each test builds small
 * trees with the TreeBuilder helpers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/tree/TreePaths.h"
#include "tests/core/tree/TreeBuilder.h"

using namespace treetest;
using svl::NodeFlag::ExtraHardLink;
using svl::NodeFlag::Removed;

namespace {

// /data: a.txt, sub/ (b.bin, deep/ (c)), "na me"
std::unique_ptr<svl::ScanTree> sample() {
    return build(dir("/data",
                     {file("a.txt", 100, 4096, 50),
                      dir("sub", {file("b.bin", 1000, 8192, 70), dir("deep", {file("c", 5, 4096, 90)}, 4096)}, 4096),
                      file("na me", 7, 4096, 60)},
                     4096));
}

// Unlike lookups that return 0, this returns -1 for a missing path after recording a failure.
int64_t id(const svl::ScanTree& tree, const std::string& path) {
    const int64_t found = find(tree, path);
    EXPECT_GE(found, 0) << path;
    return found;
}

}  // namespace

TEST(TreePathsTest, FullPathJoinsNamesAndFindPathInvertsIt) {
    auto tree = sample();
    EXPECT_EQ(tree->fullPath(0), "/data");
    for (uint32_t i = 0; i < tree->nodeCount; ++i)
        EXPECT_EQ(find(*tree, tree->fullPath(i)), int64_t(i)) << tree->fullPath(i);
    EXPECT_EQ(tree->fullPath(uint32_t(id(*tree, "/data/sub/deep/c"))), "/data/sub/deep/c");
    // Repeated and trailing slashes are ignored when matching.
    EXPECT_EQ(find(*tree, "/data/"), 0);
    EXPECT_EQ(find(*tree, "/data//sub///deep/"), find(*tree, "/data/sub/deep"));
    EXPECT_EQ(find(*tree, "/data/na me"), id(*tree, "/data/na me"));
    // Matching goes by whole components and by exact bytes. A prefix of the root ("/dat"), a
    // longer first component ("/database") and a different case all fail.
    EXPECT_EQ(find(*tree, "/dat"), -1);
    EXPECT_EQ(find(*tree, "/database/sub"), -1);
    EXPECT_EQ(find(*tree, "/data/sub/missing"), -1);
    EXPECT_EQ(find(*tree, "/data/SUB"), -1);
    EXPECT_EQ(find(*tree, ""), -1);
}

TEST(TreePathsTest, RootSlashAndRootWithTrailingSlash) {
    auto tree = build(dir("/", {dir("etc", {file("passwd", 1)})}));
    // A root named "/" is not doubled: its children read "/etc", not "//etc".
    EXPECT_EQ(tree->fullPath(1), "/etc");
    EXPECT_EQ(tree->fullPath(2), "/etc/passwd");
    EXPECT_EQ(find(*tree, "/"), 0);
    EXPECT_EQ(find(*tree, "/etc/passwd"), 2);

    auto relative = build(dir("", {file("x", 1)}));
    // Under a root with an empty name, a child's path still starts with a slash.
    EXPECT_EQ(relative->fullPath(1), "/x");

    svl::ScanTree empty;
    EXPECT_EQ(find(empty, "/"), -1);
}

TEST(TreePathsTest, FindChildPathChecksStartAndOffset) {
    auto tree = sample();
    const int64_t sub = id(*tree, "/data/sub");
    const std::string rel = "xx/deep/c";
    // Matching starts at offset 3, which skips "xx/", so the rest ("deep/c") is resolved below
    // sub.
    EXPECT_EQ(tree->findChildPath(uint32_t(sub), rel.data(), rel.size(), 3), id(*tree, "/data/sub/deep/c"));
    // At or past the end of the text, nothing is left to match and the start node itself is
    // returned.
    EXPECT_EQ(tree->findChildPath(uint32_t(sub), rel.data(), rel.size(), rel.size()), sub);
    EXPECT_EQ(tree->findChildPath(uint32_t(sub), rel.data(), rel.size(), 999), sub);
    // A start id out of range gives -1.
    EXPECT_EQ(tree->findChildPath(tree->nodeCount, rel.data(), rel.size(), 3), -1);
}

TEST(TreePathsTest, VirtualRootPathsPreferTheLongerNestedRoot) {
    auto tree = build(dir("Select Multiple",
                          {dir("/srv", {dir("data", {file("old", 1), file("both", 4)})}),
                           dir("/srv/data", {file("new", 2), file("both", 5)}),
                           dir("/tmp/", {file("t", 3)})},
                          0, 0, svl::NodeFlag::VirtualRoot));
    // The virtual root itself has an empty path, and each root below it supplies its full path.
    EXPECT_EQ(tree->fullPath(0), "");
    EXPECT_EQ(tree->fullPath(1), "/srv");
    EXPECT_EQ(find(*tree, "/srv"), 1);
    // "/srv/data" is itself a root (id 2), so it wins over the folder of the same path under /srv.
    EXPECT_EQ(find(*tree, "/srv/data"), 2);  // equal name wins at once
    EXPECT_EQ(tree->fullPath(uint32_t(find(*tree, "/srv/data/new"))), "/srv/data/new");
    // Only under the shorter root: the longer one fails and the next candidate is tried.
    EXPECT_EQ(tree->fullPath(uint32_t(find(*tree, "/srv/data/old"))), "/srv/data/old");
    // The root named "/tmp/" with a trailing slash still joins as "/tmp/t".
    EXPECT_EQ(tree->fullPath(uint32_t(find(*tree, "/tmp/t"))), "/tmp/t");
    // Under both roots with the same path text: the node of the longer root, by id.
    const svl::ScanNode& longer = tree->node(2);
    ASSERT_EQ(tree->node(longer.firstChild + 1).nameView(), "both");
    EXPECT_EQ(find(*tree, "/srv/data/both"), int64_t(longer.firstChild + 1));
    // "/srvx" matches the root "/srv" only as a prefix, not as a whole component, so it fails.
    EXPECT_EQ(find(*tree, "/srvx/data"), -1);
    EXPECT_EQ(find(*tree, ""), -1);

    auto bare = build(dir("Select Multiple", {}, 0, 0, svl::NodeFlag::VirtualRoot));
    // A virtual root with no roots under it finds nothing.
    EXPECT_EQ(find(*bare, "/srv"), -1);
}

TEST(TreePathsTest, DirectFilesSummaryCountsRemovedFilesWithoutTheirBytes) {
    auto tree = build(dir("/r",
                          {file("a", 10, 4096, 100), file("link", 10, 4096, 50, ExtraHardLink), dir("d", {file("x", 1000)}),
                           file("gone", 500, 8192, 300)}));
    const uint32_t gone = uint32_t(id(*tree, "/r/gone"));
    ASSERT_TRUE(tree->markRemoved(gone));
    const svl::DirectFilesSummary s = tree->directFilesSummary(0);
    // The three direct files a, link and gone are counted, including the removed one; the folder d
    // is not.
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.removed, 1u);
    // The bytes are a's 10 and link's 10. The removed file's bytes are left out, and only a's
    // block counts as allocation because link is an extra hard link.
    EXPECT_EQ(s.size, 20u);
    EXPECT_EQ(s.allocated, 4096u);
    // The newest time still comes from the removed file (300).
    EXPECT_EQ(s.newest, 300);

    // A file has no direct files. An id out of range gives an empty summary.
    const svl::DirectFilesSummary none = tree->directFilesSummary(gone);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(tree->directFilesSummary(tree->nodeCount).size, 0u);
    auto negative = build(dir("/n", {file("a", 1, 0, -50), file("b", 1, 0, -20)}));
    // Times are negative here, so the newest must come from the files themselves, not from a zero
    // start.
    EXPECT_EQ(negative->directFilesSummary(0).newest, -20);
}

TEST(TreePathsTest, MarkRemovedTakesAmountsOutOfEveryAncestor) {
    auto tree = sample();
    const svl::ScanNode root = tree->node(0);
    const uint32_t sub = uint32_t(id(*tree, "/data/sub"));
    const svl::ScanNode subBefore = tree->node(sub);
    const uint32_t deep = uint32_t(id(*tree, "/data/sub/deep"));
    const svl::ScanNode deepNode = tree->node(deep);

    ASSERT_TRUE(tree->markRemoved(deep));
    // deep holds one file (c, 5 bytes) and no folders, so sub and the root lose 5 bytes, one file,
    // and one folder for deep itself.
    EXPECT_EQ(tree->node(sub).size, subBefore.size - deepNode.size);
    EXPECT_EQ(tree->node(sub).allocated, subBefore.allocated - deepNode.allocated);
    EXPECT_EQ(tree->node(sub).filesBelow, subBefore.filesBelow - 1);
    EXPECT_EQ(tree->node(sub).foldersBelow, subBefore.foldersBelow - 1);
    EXPECT_EQ(tree->node(0).size, root.size - 5);
    EXPECT_EQ(tree->node(0).foldersBelow, root.foldersBelow - 1);
    EXPECT_TRUE(tree->node(uint32_t(id(*tree, "/data/sub/deep/c"))).flags & Removed);
    EXPECT_EQ(tree->node(deep).size, deepNode.size);  // the node keeps its own values

    // Marking again fails, as does marking a node inside a removed folder, the root, or any id out
    // of range.
    EXPECT_FALSE(tree->markRemoved(deep));
    EXPECT_FALSE(tree->markRemoved(uint32_t(id(*tree, "/data/sub/deep/c"))));
    EXPECT_FALSE(tree->markRemoved(0));
    EXPECT_FALSE(tree->markRemoved(tree->nodeCount));
    EXPECT_FALSE(tree->markRemoved(UINT32_MAX));

    // A folder's whole depth is marked, not only its own children.
    auto whole = sample();
    ASSERT_TRUE(whole->markRemoved(sub));
    EXPECT_TRUE(whole->node(uint32_t(id(*whole, "/data/sub/deep/c"))).flags & Removed);

    // A damaged tree (a folder listing itself among its children) is marked, not looped over.
    auto damaged = sample();
    const uint32_t sub2 = uint32_t(id(*damaged, "/data/sub"));
    // sub's child block now starts at sub itself. With childCount 2 it spans sub and sub + 1, and
    // the test expects both to be marked without an endless loop.
    damaged->node(sub2).firstChild = sub2;
    ASSERT_TRUE(damaged->markRemoved(sub2));
    EXPECT_TRUE(damaged->node(sub2 + 1).flags & Removed);
}

TEST(TreePathsTest, MarkRemovedSaturatesAndSkipsHardLinkAllocation) {
    auto tree = build(dir("/r", {file("primary", 100, 4096), file("extra", 100, 4096, 0, ExtraHardLink)}));
    // Only primary's block is counted; the root's own allocation is 0 here.
    ASSERT_EQ(tree->node(0).allocated, 4096u);
    ASSERT_TRUE(tree->markRemoved(2));
    // Removing the extra hard link takes away its 100 bytes but leaves allocation alone, since
    // that was never added.
    EXPECT_EQ(tree->node(0).allocated, 4096u);
    EXPECT_EQ(tree->node(0).size, 100u);
    // Ancestor totals that are already too small (an edited or imported tree) stop at 0.
    tree->node(0).size = 10;
    tree->node(0).filesBelow = 0;
    // Removing primary (100 bytes, 4096 allocated, one file) from totals of 10, 4096 and 0 clamps
    // each at 0 instead of wrapping.
    ASSERT_TRUE(tree->markRemoved(1));
    EXPECT_EQ(tree->node(0).size, 0u);
    EXPECT_EQ(tree->node(0).allocated, 0u);
    EXPECT_EQ(tree->node(0).filesBelow, 0u);
}

TEST(TreePathsTest, RenameWritesANewNameAndRefusesBadInput) {
    auto tree = sample();
    const uint32_t a = uint32_t(id(*tree, "/data/a.txt"));
    const char* oldName = tree->node(a).name;
    const std::string longer = "a much longer name.txt";
    ASSERT_TRUE(tree->rename(a, longer.data(), longer.size()));
    // The node now points at new bytes, and find matches only the new name.
    EXPECT_EQ(tree->node(a).nameView(), longer);
    EXPECT_EQ(std::string(tree->node(a).name), longer);  // NUL-terminated
    EXPECT_EQ(std::string(oldName), "a.txt");             // old bytes stay
    EXPECT_EQ(find(*tree, "/data/" + longer), a);
    EXPECT_EQ(find(*tree, "/data/a.txt"), -1);

    // The new name is one byte, written into a block the length of the previous name.
    ASSERT_TRUE(tree->rename(a, "b", 1));
    // The block is as long as the old name, so a reader of the old length stays in zeros.
    for (size_t i = 1; i <= longer.size(); ++i)
        EXPECT_EQ(tree->node(a).name[i], '\0');

    // An empty name and one of 65536 bytes are refused. 65535 bytes is the largest that fits the
    // length field.
    EXPECT_FALSE(tree->rename(a, "", 0));
    const std::string huge(65536, 'x');
    EXPECT_FALSE(tree->rename(a, huge.data(), huge.size()));
    EXPECT_TRUE(tree->rename(a, huge.data(), 65535));
    EXPECT_EQ(tree->node(a).nameLength, 65535);
    // An id out of range is refused and leaves the earlier name unchanged.
    EXPECT_FALSE(tree->rename(tree->nodeCount, "x", 1));
    EXPECT_EQ(tree->node(a).nameLength, 65535);
}

TEST(TreePathsTest, NamesWithInvalidUtf8AreComparedByBytes) {
    const std::string odd = std::string("caf\xE9") + "\xFF";
    auto tree = build(dir("/u", {file(odd, 1), file("caf\xC3\xA9", 2)}));
    // Two names with different bytes are told apart by comparing bytes, with no UTF-8 decoding.
    EXPECT_EQ(find(*tree, "/u/" + odd), 1);
    EXPECT_EQ(find(*tree, "/u/caf\xC3\xA9"), 2);
    EXPECT_EQ(tree->fullPath(1), "/u/" + odd);
}

TEST(TreePathsTest, SavedPathsAreFoundAgainAsFindPathFindsTheirText) {
    const uint16_t virtualRoot = svl::NodeFlag::VirtualRoot;
    const std::string odd = std::string("caf\xE9") + "\xFF";
    struct Case {
        const char* what;
        Spec before, after;
    };
    const std::vector<Case> cases = {
        {"a rescan that moved, dropped and added entries",
         dir("/data", {file("a.txt", 1), dir("sub", {file("b", 1), dir("deep", {file("c", 1)})}), file("gone", 1)}),
         dir("/data", {file("new", 1), dir("sub", {dir("deep", {file("c", 2), file("d", 1)}), file("b", 3)}),
                       file("a.txt", 1)})},
        {"a folder became a file", dir("/r", {dir("x", {file("y", 1)})}), dir("/r", {file("x", 1)})},
        {"another root holding the old one", dir("/srv/data", {dir("sub", {file("f", 1)})}),
         dir("/srv", {dir("data", {dir("sub", {file("f", 1)})}), file("other", 1)})},
        {"the root /", dir("/", {dir("etc", {file("passwd", 1)})}), dir("/", {dir("etc", {file("passwd", 1)})})},
        {"equal names: the first is taken", dir("/r", {file("same", 1), file("same", 2), file("other", 3)}),
         dir("/r", {file("other", 1), file("same", 2), file("same", 3)})},
        {"names that are not UTF-8", dir("/u", {file(odd, 1), dir(odd + "d", {file("caf\xC3\xA9", 2)})}),
         dir("/u", {dir(odd + "d", {file("caf\xC3\xA9", 2)}), file(odd, 1)})},
        {"several roots, nested ones among them",
         dir("Select Multiple", {dir("/srv", {dir("data", {file("old", 1)})}), dir("/tmp/", {file("t", 3)})}, 0, 0,
             virtualRoot),
         dir("Select Multiple",
             {dir("/tmp/", {file("t", 3)}), dir("/srv/data", {file("new", 2)}), dir("/srv", {dir("data", {file("old", 1)})})},
             0, 0, virtualRoot)},
        {"several roots become one", dir("Select Multiple", {dir("/srv", {file("s", 1)})}, 0, 0, virtualRoot),
         dir("/srv", {file("s", 1)})},
        {"a root that is one file", file("/data/one.csv", 1), file("/data/one.csv", 2)},
        {"several roots, one a file",
         dir("Select Multiple", {file("/data/one.csv", 1), dir("/srv", {})}, 0, 0, virtualRoot),
         dir("Select Multiple", {dir("/srv", {}), file("/data/one.csv", 1)}, 0, 0, virtualRoot)},
    };
    // For each case, every node of the before tree is added, then added again in reverse. Each
    // path saved before must resolve in the after tree to exactly what find gives for its text, or
    // to -1 where find fails.
    for (const Case& c : cases) {
        auto before = build(c.before);
        auto after = build(c.after);
        svl::SavedPaths saved;
        // Every node once, then a few again: a path is kept once per add.
        std::vector<uint32_t> added;
        for (uint32_t i = 0; i < before->nodeCount; ++i)
            added.push_back(i);
        for (uint32_t i = before->nodeCount; i-- > 0;)
            added.push_back(i);
        for (size_t k = 0; k < added.size(); ++k)
            EXPECT_EQ(saved.add(*before, added[k]), k) << c.what;
        ASSERT_EQ(saved.size(), added.size()) << c.what;
        const std::vector<int64_t> found = saved.resolve(*after);
        ASSERT_EQ(found.size(), added.size()) << c.what;
        for (size_t k = 0; k < added.size(); ++k) {
            const std::string text = before->fullPath(added[k]);
            EXPECT_EQ(saved.path(k), text) << c.what;
            EXPECT_EQ(found[k], find(*after, text)) << c.what << ": " << text;
        }
        // After clear, nothing is saved and resolving returns an empty list.
        saved.clear();
        EXPECT_TRUE(saved.empty());
        EXPECT_TRUE(saved.resolve(*after).empty());
    }
}

TEST(TreePathsTest, SavedPathsLookAtEachChildOnceNotOncePerPath) {
    // 200,000 files of one folder, found again in a rescan that lists them the other way
    // round; and three of them, found again among all 200,000 by plain searches.
    constexpr uint32_t kFiles = 200000;
    std::vector<Spec> files;
    for (uint32_t i = 0; i < kFiles; ++i)
        files.push_back(file("file-" + std::to_string(i) + ".dat", i));
    auto before = build(dir("/big", {dir("many", files)}));
    std::reverse(files.begin(), files.end());
    auto after = build(dir("/big", {dir("many", files)}));

    svl::SavedPaths all, few;
    // node(1) is many/, and its files take consecutive ids in the order they were listed.
    const uint32_t first = before->node(1).firstChild;
    for (uint32_t i = 0; i < kFiles; ++i)
        all.add(*before, first + i);
    for (uint32_t i : {0u, 77777u, kFiles - 1})
        few.add(*before, first + i);
    uint64_t examined = 0;
    const std::vector<int64_t> found = all.resolve(*after, &examined);
    // A search per path looks at 100,000 children on average: 20,000,000,000 in all.
    EXPECT_LE(examined, 4 * uint64_t(kFiles));
    const uint32_t afterFirst = after->node(1).firstChild;
    for (uint32_t i = 0; i < kFiles; ++i)
        ASSERT_EQ(found[i], int64_t(afterFirst + kFiles - 1 - i)) << i;
    // The three paths still resolve correctly when few are saved among many siblings.
    EXPECT_EQ(few.resolve(*after, &examined), (std::vector<int64_t>{afterFirst + kFiles - 1, afterFirst + kFiles - 1 - 77777, afterFirst}));
    EXPECT_LE(examined, 3 * uint64_t(kFiles) + 3);
}
