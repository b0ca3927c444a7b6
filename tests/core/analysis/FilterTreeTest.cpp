/*
 * Checks filterTree, which copies a ScanTree while keeping nodes that pass an include filter along
 * with their ancestors and cutting subtrees that match an exclude filter. Also checks matchBitmap,
 * which evaluates a filter over all nodes in slices and returns one byte per node. A shared sample
 * under "/r" holds docs, pics, a removed folder named gone and an empty folder. paths() prints a
 * tree in id order so that whole results compare as lists. Further tests cover carried metadata,
 * recomputed totals, cancellation through a generation counter, and a 2000-deep chain checked
 * against per-node answers.
 */
#include <gtest/gtest.h>

#include "core/analysis/FilterMatch.h"
#include "core/analysis/MatchBitmap.h"
#include "core/analysis/Parallel.h"
#include "tests/core/analysis/FilterTestSupport.h"

using namespace svl;

namespace {

Filter decode(std::string_view text, bool fullPath = false) {
    return decodeFilterText(text, fullPath, nullptr, hmtest::fixedClock());
}

// Names of the new tree in id order, with "/" for each level below the root.
std::vector<std::string> paths(const ScanTree& tree) {
    std::vector<std::string> out;
    for (uint32_t id = 0; id < tree.nodeCount; ++id) {
        std::string p(tree.nodes[id].nameView());
        // Walks parent links up to node 0, adding each ancestor's name in front except the node
        // itself and the root, so the root prints as "/r" and children print as relative paths.
        for (uint32_t at = id; at != 0; at = tree.nodes[at].parent)
            if (at != id)
                p = std::string(tree.nodes[at].nameView()) + "/" + p;
        out.push_back(p);
    }
    return out;
}

struct Sample {
    std::unique_ptr<ScanTree> tree;
    // id maps each spec index to its node id in the built tree.
    std::vector<uint32_t> id;
    int docs, a, b, pics, p1, gone, g1, empty;
};

Sample sample() {
    hmtest::TreeSpec spec("/r");
    Sample s;
    s.docs = spec.folder(0, "docs");
    s.a = spec.file(s.docs, "a.txt", 100);
    s.b = spec.file(s.docs, "b.jpg", 5000);
    s.pics = spec.folder(0, "pics");
    s.p1 = spec.file(s.pics, "p1.jpg", 9000);
    s.gone = spec.folder(0, "gone");
    s.g1 = spec.file(s.gone, "g1.txt", 7);
    s.empty = spec.folder(0, "empty");
    // gone is flagged Removed after its file is added, so the whole subtree, folder and file, is
    // expected to drop out of the copy.
    spec.at(s.gone).flags = NodeFlag::Removed;
    s.tree = spec.build(&s.id);
    return s;
}

}  // namespace

TEST(FilterTreeTest, WithoutFiltersEverythingButRemovedSubtreesIsCopied) {
    Sample s = sample();
    s.tree->errors = 3;
    s.tree->incomplete = true;
    s.tree->seconds = 1.5;
    s.tree->raw = true;
    s.tree->bindSources[s.id[s.pics]] = "/mnt/pics";
    s.tree->remoteIds[s.id[s.pics]] = 77;
    // A filter of blanks acts as no filter, so only the removed subtree is dropped.
    const Filter none = decode("  ");
    const auto out = filterTree(*s.tree, &none, nullptr);
    EXPECT_EQ(paths(*out), (std::vector<std::string>{"/r", "docs", "pics", "empty", "docs/a.txt", "docs/b.jpg",
                                                     "pics/p1.jpg"}));
    // 100 + 5000 + 9000 = 14100, from three files under three folders: docs, pics and empty.
    EXPECT_EQ(out->nodes[0].size, 14100u);  // fresh totals without the removed folder
    EXPECT_EQ(out->nodes[0].filesBelow, 3u);
    EXPECT_EQ(out->nodes[0].foldersBelow, 3u);
    EXPECT_EQ(out->errors, 3u);
    EXPECT_TRUE(out->incomplete);
    EXPECT_EQ(out->seconds, 1.5);
    EXPECT_FALSE(out->raw);
    ASSERT_EQ(out->bindSources.size(), 1u);
    // The entries keyed by pics' source id move to its new id 2.
    EXPECT_EQ(out->bindSources.at(2), "/mnt/pics");
    EXPECT_EQ(out->remoteIds, (std::unordered_map<uint32_t, uint64_t>{{2, 77}}));
    // Every parent precedes its children in the copy.
    for (uint32_t id = 1; id < out->nodeCount; ++id)
        EXPECT_LT(out->nodes[id].parent, id);
}

TEST(FilterTreeTest, IncludeKeepsAncestorsAndExcludeCutsSubtrees) {
    const Sample s = sample();
    const Filter jpg = decode("*.jpg");
    EXPECT_EQ(paths(*filterTree(*s.tree, &jpg, nullptr)),
              (std::vector<std::string>{"/r", "docs", "pics", "docs/b.jpg", "pics/p1.jpg"}));

    const Filter pics = decode("pics");
    const auto both = filterTree(*s.tree, &jpg, &pics);
    // Exclusion wins: pics goes with its file, leaving docs/b.jpg, so the root total is 5000.
    EXPECT_EQ(paths(*both), (std::vector<std::string>{"/r", "docs", "docs/b.jpg"}));
    EXPECT_EQ(both->nodes[0].size, 5000u);

    // The root is never tested against the exclude filter.
    const Filter r = decode("r");
    // 9 nodes minus gone and its file leaves 7, even though "r" matches the root's name.
    EXPECT_EQ(filterTree(*s.tree, nullptr, &r)->nodeCount, 9u - 2u);

    // A passing folder stays with its own allocation only; its files need to pass themselves.
    const Filter docs = decode("docs");
    const auto folderOnly = filterTree(*s.tree, &docs, nullptr);
    EXPECT_EQ(paths(*folderOnly), (std::vector<std::string>{"/r", "docs"}));
    EXPECT_EQ(folderOnly->nodes[1].size, 0u);
    EXPECT_EQ(folderOnly->nodes[1].allocated, 4096u);
    // In a full-path filter the folder's name is part of every path below it.
    const Filter docsPath = decode("docs", true);
    EXPECT_EQ(paths(*filterTree(*s.tree, &docsPath, nullptr)),
              (std::vector<std::string>{"/r", "docs", "docs/a.txt", "docs/b.jpg"}));
    // Size conditions see the source totals of folders.
    const Filter big = decode(">8000 =folders");
    // Only pics passes: its source total of 9000 is above 8000, while docs holds 5100.
    EXPECT_EQ(paths(*filterTree(*s.tree, &big, nullptr)), (std::vector<std::string>{"/r", "pics"}));
}

TEST(FilterTreeTest, OwnAllocationNeverGoesNegativeAndImportTotalsSurvive) {
    hmtest::TreeSpec spec("/r");
    const int d = spec.folder(0, "d");
    spec.file(d, "f", 10);
    std::vector<uint32_t> id;
    auto tree = spec.build(&id);
    // An import may hold folder totals that disagree with the children.
    tree->nodes[id[d]].allocated = 100;  // less than its child's 4096
    tree->nodes[id[d]].size = 777;
    tree->nodes[0].filesBelow = 50;
    tree->importMismatch = true;
    // With importMismatch set, the source folder totals are kept as they are instead of being
    // recomputed from the children.
    const auto out = filterTree(*tree, nullptr, nullptr);
    ASSERT_EQ(out->nodeCount, 3u);
    EXPECT_TRUE(out->importMismatch);
    EXPECT_EQ(out->nodes[1].size, 777u);
    EXPECT_EQ(out->nodes[1].allocated, 100u);
    EXPECT_EQ(out->nodes[0].filesBelow, 50u);
    tree->importMismatch = false;
    // Without the flag, totals are rebuilt from the children, and the folder's own part is clamped
    // at 0 rather than 100 - 4096.
    const auto fresh = filterTree(*tree, nullptr, nullptr);
    EXPECT_EQ(fresh->nodes[1].allocated, 4096u);  // own part 0 plus the child
    EXPECT_EQ(fresh->nodes[1].size, 10u);
}

TEST(FilterTreeTest, EmptyTreesAndEmptyFilters) {
    ScanTree empty;
    const Filter x = decode("x");
    // An empty tree gives an empty bitmap and an empty copy, whatever the filters.
    EXPECT_TRUE(matchBitmap(empty, [&] { return x; }, nullptr, 0, 65536).empty());
    EXPECT_EQ(filterTree(empty, &x, &x)->nodeCount, 0u);
    const Sample s = sample();
    const Filter none = decode("|");
    // "|" matches all 9 nodes. A default FilterSource throws when it is called.
    EXPECT_EQ(matchBitmap(*s.tree, [&] { return none; }, nullptr, 0, 65536), std::vector<uint8_t>(9, 1));
    EXPECT_THROW((void)matchBitmap(*s.tree, FilterSource(), nullptr, 0, 65536), std::bad_function_call);
}

TEST(FilterTreeTest, CancellationAtSliceStarts) {
    const Sample s = sample();
    // With one hardware thread, slices run one after another, so the call counts are exact.
    ScopedHardwareThreads one(1);
    for (const bool fullPath : {false, true}) {
        const Filter f = decode("a", fullPath);
        std::atomic<int> generation{5};
        int calls = 0;
        // Changed before the first slice: nothing is evaluated.
        generation = 6;
        // The source is called once, the changed generation is then seen before any slice, and the
        // result is empty.
        EXPECT_TRUE(matchBitmap(*s.tree, [&] { ++calls; return f; }, &generation, 5, 2).empty());
        EXPECT_EQ(calls, 1);

        // Changed while slice 1 starts (its source call): slice 2 notices.
        generation = 5;
        calls = 0;
        const int passes = fullPath ? 2 : 1;  // the mask pass comes first in full-path mode
        auto flipAt = [&](int when) {
            return [&, when] {
                if (++calls == when)
                    generation = 6;
                return f;
            };
        };
        // The third call flips the generation, and the next slice start notices it, so the result
        // is empty.
        EXPECT_TRUE(matchBitmap(*s.tree, flipAt(3), &generation, 5, 2).empty());
        // Changed at the last slice's start of the last pass: unnoticed, full result.
        generation = 5;
        calls = 0;
        // 9 nodes in slices of 2 make 5 slices per pass. One call before slicing plus 5 per pass
        // makes call 1 + 5 * passes the last one, and nothing checks after it.
        const std::vector<uint8_t> full = matchBitmap(*s.tree, flipAt(1 + 5 * passes), &generation, 5, 2);
        ASSERT_EQ(full.size(), 9u);
        for (uint32_t id = 0; id < 9; ++id)
            EXPECT_EQ(full[id], filterMatchesNode(*s.tree, id, f)) << id;
    }
}

TEST(FilterTreeTest, DeepChainKeepsWhatWholePathTestsKeep) {
    // L1/L2/.../L2000, each level holding a file F<k>.
    hmtest::TreeSpec spec("/r");
    int folder = 0;
    for (int k = 1; k <= 2000; ++k) {
        folder = spec.folder(folder, "L" + std::to_string(k));
        spec.file(folder, "F" + std::to_string(k), 1);
    }
    const auto tree = spec.build();
    const struct {
        const char* text;
        bool include;
        uint32_t kept;  // 0: not counted here
    } cases[] = {{"*L1*", true, 4001}, {"*zzz*", true, 1},   {"*zzz*", false, 4001},
                 {"*L20*", false, 39}, {"*F7*", true, 0},   {"*L19?/F*|L5/L6", true, 0}};
    for (const auto& c : cases) {
        const Filter f = decode(c.text, true);
        // A fresh copy of the filter is handed out on each source call.
        const std::vector<uint8_t> bits = matchBitmap(*tree, [&] { return f.freshCopy(); }, nullptr, 0, 1000);
        ASSERT_EQ(bits.size(), tree->nodeCount);
        for (uint32_t id = 0; id < tree->nodeCount; ++id)
            ASSERT_EQ(bits[id], filterMatchesNode(*tree, id, f)) << c.text << " node " << id;
        const auto out = filterTree(*tree, c.include ? &f : nullptr, c.include ? nullptr : &f);
        if (c.kept) {
            EXPECT_EQ(out->nodeCount, c.kept) << c.text;
        }
        for (uint32_t id = 1; id < out->nodeCount; ++id)
            ASSERT_LT(out->nodes[id].parent, id);
    }
}
