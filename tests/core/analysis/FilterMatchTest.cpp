/*
 * Checks that decoded filter text matches scan-time entries and tree nodes, using a fixed clock so
 * that time conditions give the same result on every run. Three helpers feed most checks.
 * entryExcluded builds a FilterEntry for filterMatchesEntry. nodeMatches runs filterMatchesNode
 * with and without a PathLengthCache and requires both answers to agree. nameMatches builds a
 * one-child tree under "/r" so that a single name can be tested as node 1. Further tests cover
 * folder facts passed down a walk, duplicate conditions with and without an index, full paths,
 * path-length caching, regex input and hand-built condition terms.
 */
#include <gtest/gtest.h>

#include "core/analysis/CompiledFilter.h"
#include "core/analysis/Duplicates.h"
#include "core/analysis/FilterMatch.h"
#include "core/tree/TextConversion.h"
#include "tests/core/analysis/FilterTestSupport.h"

using namespace svl;

namespace {

// fullPath and factory are forwarded unchanged; only the clock is fixed, so "now" and date terms
// are reproducible.
Filter decode(std::string_view text, bool fullPath = false, const RegexFactory* factory = nullptr) {
    return decodeFilterText(text, fullPath, factory, hmtest::fixedClock());
}

// allocated is set equal to size. folderPath defaults to "/data", so full-path and pathlen terms
// see "/data/<name>".
bool entryExcluded(std::string_view filterText, std::string_view name, bool folder, uint64_t size = 0,
                   std::string_view folderPath = "/data", bool fullPath = false) {
    FilterEntry e;
    e.name = name;
    e.folderPath = folderPath;
    e.isFolder = folder;
    e.size = size;
    e.allocated = size;
    return filterMatchesEntry(e, decode(filterText, fullPath));
}

// Both evaluators must agree on every node; returns the reference answer.
bool nodeMatches(const ScanTree& tree, uint32_t id, const Filter& f) {
    // A fresh cache per call means every node is measured from a cold cache, while the reference
    // call passes no cache at all.
    PathLengthCache cache;
    const bool reference = filterMatchesNode(tree, id, f);
    // EXPECT_EQ only records a mismatch, so the caller still gets the reference answer to check
    // against its own expectation.
    EXPECT_EQ(filterMatchesNode(tree, id, f, &cache), reference) << "node " << id;
    return reference;
}

bool nameMatches(std::string_view filterText, const std::string& name, bool folder = false) {
    // In the built tree the root is node 0 and its only child is node 1, which is the node under
    // test; a file is given size 1.
    hmtest::TreeSpec spec("/r");
    if (folder)
        spec.folder(0, name);
    else
        spec.file(0, name, 1);
    const auto tree = spec.build();
    // Labels any failure raised inside nodeMatches with the filter text and the name.
    SCOPED_TRACE(std::string(filterText) + " on " + name);
    return nodeMatches(*tree, 1, decode(filterText));
}

}  // namespace

// Sizes are not known at scan time, so size terms exclude nothing, negated or not. Kind terms such
// as =folders and =files decide on their own.
TEST(FilterMatchTest, ScanTimeExclusionIgnoresSizesButNotKinds) {
    EXPECT_FALSE(entryExcluded("S>1G", "big.iso", false, 5ull << 30));
    EXPECT_FALSE(entryExcluded("A<1", "empty", false, 0));
    EXPECT_FALSE(entryExcluded("!S>1G", "small", false, 1));
    EXPECT_FALSE(entryExcluded("S>1G|=folders", "file.txt", false));
    EXPECT_TRUE(entryExcluded("S>1G|=folders", "dir", true));
    EXPECT_TRUE(entryExcluded("=folders", "dir", true));
    EXPECT_FALSE(entryExcluded("=folders", "file", false));
    EXPECT_TRUE(entryExcluded("=files", "file", false));
    EXPECT_FALSE(entryExcluded("=files", "dir", true));
    // In "*.tmp S>1G|*.tmp" the second group matches without the size term, whereas "*.tmp S>1G"
    // has only a group holding a size term, so it excludes nothing.
    EXPECT_TRUE(entryExcluded("*.tmp S>1G|*.tmp", "x.tmp", false));
    EXPECT_FALSE(entryExcluded("*.tmp S>1G", "x.tmp", false));
    // Duplicate conditions likewise exclude nothing at scan time, whether or not they are negated.
    EXPECT_FALSE(entryExcluded("=dup", "x", false));
    EXPECT_FALSE(entryExcluded("!=dup", "x", false));
    // An exclusion filter of blanks or bars must not exclude everything.
    EXPECT_FALSE(entryExcluded(" | ", "anything", false));
    // Plain name terms and namelen do exclude: "abcd" has 4 units, which is above 3, while "abc"
    // is not.
    EXPECT_TRUE(entryExcluded("node_modules", "node_modules", true));
    EXPECT_TRUE(entryExcluded("namelen>3", "abcd", false));
    EXPECT_FALSE(entryExcluded("namelen>3", "abc", false));
}

TEST(FilterMatchTest, EntryFullPathsJoinFolderAndName) {
    // Folder and name are joined by exactly one slash, so "/data" and "/data/" both give
    // "/data/cache" (11 units), and an empty folder gives "/cache".
    EXPECT_TRUE(entryExcluded("data/cache", "cache", true, 0, "/data"));
    EXPECT_TRUE(entryExcluded("data/cache", "cache", true, 0, "/data/"));
    EXPECT_TRUE(entryExcluded("/cache", "cache", true, 0, ""));
    EXPECT_TRUE(entryExcluded("pathlen=11", "cache", true, 0, "/data", false));  // "/data/cache"
    EXPECT_TRUE(entryExcluded("pathlen=11", "cache", true, 0, "/data/", false));
    // With fullPath on, "home" matches through the folder path "/home/u" even though the name is
    // only "x".
    EXPECT_TRUE(entryExcluded("home", "x", false, 0, "/home/u", true));
    EXPECT_FALSE(entryExcluded("home", "x", false, 0, "/srv", true));
}

TEST(FilterMatchTest, FolderFactsAnswerAsTheFolderPathDoes) {
    // Facts carried down folder by folder agree with tests on the path text, whether or not
    // the filter still reads that text; awkward names on the way.
    const RegexFactory factory = hmtest::LiteralMatcher::factory();
    const std::vector<std::string> folders = {"Docs \xC3\xA9t\xC3\xA9", "bad\xFF", "", "trail/", "x"};
    const char* names[] = {"Report.TXT", "bad\xFF" "name", "\xD0\xB6", "", "t"};
    const char* texts[] = {"*docs*",      "\xC3\x89T",  "ad\xFF",            "*docs* *.txt", "trail/",
                           "*t/x*",       "\\docs",     "pathlen=32",        "pathlen>30",   "!*zzz* namelen<3",
                           "*REP*|ad/ x", "\xD0\x96"};
    // Each text is tried in name mode and in full-path mode. path grows by "/" + folder only after
    // that folder's names are tried, so the first round sees an empty path.
    for (const bool fullPath : {false, true})
        for (const char* text : texts) {
            const Filter f = decode(text, fullPath, &factory);
            std::string path;
            FilterFolderFacts facts;
            for (const std::string& folder : folders) {
                for (const char* name : names) {
                    FilterEntry e;
                    e.name = name;
                    e.folderPath = path;
                    // An empty name stands for a folder entry, so the kind of entry varies along
                    // with the name.
                    e.isFolder = std::string_view(name).empty();
                    const bool byText = filterMatchesEntry(e, f);
                    // Once facts are attached, the answer must equal the one computed from path
                    // text alone.
                    e.folder = &facts;
                    EXPECT_EQ(filterMatchesEntry(e, f), byText) << text << " " << fullPath << " " << path << " " << name;
                    // When the filter reports that it does not read the folder path, the facts
                    // alone must still give the same answer with the path text cleared.
                    if (!filterReadsFolderPath(f))
                        e.folderPath = {};
                    EXPECT_EQ(filterMatchesEntry(e, f), byText) << text << " " << fullPath << " " << path << " " << name;
                }
                // The child's facts come from the parent's facts plus the folder name, in step
                // with how path is extended below.
                facts = filterSubfolderFacts(f, facts, folder);
                path += "/" + folder;
            }
        }
    // Here the pathlen and regex terms in name mode, and the wildcard, pathlen and extension terms
    // in full-path mode, are answered without the text; the full-path regex term is the one that
    // reads it.
    EXPECT_FALSE(filterReadsFolderPath(decode("*docs* pathlen>3 \\docs", false, &factory)));
    EXPECT_FALSE(filterReadsFolderPath(decode("*docs* pathlen>3 *.txt", true, &factory)));
    EXPECT_TRUE(filterReadsFolderPath(decode("*docs* \\docs", true, &factory)));
    EXPECT_TRUE(filterReadsFolderPath(decode("a/b", false, &factory)));  // a "/" turns on full paths
}

TEST(FilterMatchTest, ExtensionsWildcardsAndSubstrings) {
    // "*." matches names with no extension or with a trailing dot, including the empty name. A
    // leading dot alone, as in ".profile", still counts as an extension.
    EXPECT_TRUE(nameMatches("*.", "Makefile"));
    EXPECT_TRUE(nameMatches("*.", "archive."));
    EXPECT_TRUE(nameMatches("*.", ""));
    EXPECT_FALSE(nameMatches("*.", "a.b"));
    EXPECT_TRUE(nameMatches("*.", ".hidden."));
    EXPECT_FALSE(nameMatches("*.", ".profile"));
    // Extensions compare case-insensitively and only at the very end, so "x.gzip" misses "*.gz".
    EXPECT_TRUE(nameMatches("*.gz", "x.tar.gz"));
    EXPECT_TRUE(nameMatches("*.gz", ".gz"));
    EXPECT_FALSE(nameMatches("*.gz", "x.gzip"));
    EXPECT_TRUE(nameMatches("*.GZ", "X.TAR.gZ"));
    // A pattern without a leading "*" is anchored at the start, so "a*" fails on "ba".
    EXPECT_TRUE(nameMatches("*a?c*", "xxabcyy"));
    EXPECT_FALSE(nameMatches("a*", "ba"));
    EXPECT_TRUE(nameMatches("*", ""));
    // An empty filter matches everything, while "!" matches nothing.
    EXPECT_TRUE(nameMatches("", "anything"));
    EXPECT_FALSE(nameMatches("!", "anything"));
    EXPECT_TRUE(nameMatches("CAF\xC3\x89", "le cafe"));   // accents fold away
    EXPECT_TRUE(nameMatches("\xD0\x96", "\xD0\xB6\xD1\x83\xD0\xBA"));  // Ж finds ж
    EXPECT_TRUE(nameMatches("*\xD0\xB6?", "x\xD0\x96y"));
    EXPECT_FALSE(nameMatches("\xD0\xB6", "plain ascii"));
    // Invalid bytes do not stop a match, and each one counts as a single unit for "?".
    EXPECT_TRUE(nameMatches("*.txt", "bad\xFF.txt"));
    EXPECT_TRUE(nameMatches("?.txt", "\xFF.txt"));  // an invalid byte is one unit
    EXPECT_FALSE(nameMatches("*.txt", "x.txt", true) == false);
    // Kind terms test the node's kind in both plain and negated form.
    EXPECT_TRUE(nameMatches("=folders", "d", true));
    EXPECT_FALSE(nameMatches("=folders", "f", false));
    EXPECT_TRUE(nameMatches("!=folders", "f", false));
}

TEST(FilterMatchTest, LongAsciiNamesTakeTheSameRoadAsShortOnes) {
    // Lengths on both sides of 256 check that long all-ASCII names get the same case folding,
    // wildcard, substring and length answers. Each name is n-4 'A's followed by ".Txt", so namelen
    // equals n.
    for (size_t n : {255u, 256u, 257u, 1000u}) {
        std::string name(n - 4, 'A');
        name += ".Txt";
        EXPECT_TRUE(nameMatches("*.TXT", name)) << n;
        EXPECT_TRUE(nameMatches("aaa", name)) << n;
        EXPECT_TRUE(nameMatches("a*a.t?t", name)) << n;
        EXPECT_FALSE(nameMatches("b", name)) << n;
        EXPECT_TRUE(nameMatches("namelen=" + std::to_string(n), name)) << n;
    }
}

TEST(FilterMatchTest, ConditionsOnNodes) {
    hmtest::TreeSpec spec("/r");
    const int dir = spec.folder(0, "dir", 100);
    const int big = spec.file(dir, "big", 2000, 1700000000);
    // link carries a negative time and the ExtraHardLink flag, so it covers both the pre-1970 case
    // and the hard-link case.
    const int link = spec.file(dir, "link", 5000, -100, NodeFlag::ExtraHardLink);
    std::vector<uint32_t> id;
    const auto tree = spec.build(&id);
    // big's 2000 lies above 1k, so ">1k" holds and "<1k" fails.
    EXPECT_TRUE(nodeMatches(*tree, id[big], decode(">1k")));
    EXPECT_FALSE(nodeMatches(*tree, id[big], decode("<1k")));
    EXPECT_TRUE(nodeMatches(*tree, id[dir], decode("=7000")));  // folders compare their totals
    EXPECT_TRUE(nodeMatches(*tree, id[link], decode("A=0")));  // further hard links count no blocks
    EXPECT_TRUE(nodeMatches(*tree, id[big], decode("=2023-11-14")));  // 23:13 local, one hour east
    // Time-of-day conditions compare the clock time of the modification, in the local time set by
    // the fixed clock.
    EXPECT_TRUE(nodeMatches(*tree, id[big], decode(">=23:13")));
    EXPECT_TRUE(nodeMatches(*tree, id[big], decode("<23:14")));
    // Before 1970: the negative remainder becomes a time of day near midnight.
    EXPECT_TRUE(nodeMatches(*tree, id[link], decode(">=0:58")));
    EXPECT_TRUE(nodeMatches(*tree, id[link], decode("=1970-01-01")));
    // "now" resolves against the fixed clock, so these answers do not depend on when the test
    // runs.
    EXPECT_TRUE(nodeMatches(*tree, id[link], decode("<now")));
    EXPECT_TRUE(nodeMatches(*tree, id[big], decode(">now-1h")));
    // pathlen counts "/r/dir/big" as 10, and the root alone ("/r") as 2.
    EXPECT_TRUE(nodeMatches(*tree, id[big], decode("pathlen=10")));  // "/r/dir/big"
    EXPECT_TRUE(nodeMatches(*tree, 0, decode("pathlen=2")));
}

TEST(FilterMatchTest, DuplicateConditionsCountNoCopiesWithoutAnIndex) {
    hmtest::TreeSpec spec("/r");
    const int a = spec.file(0, "a", 100);
    const int b = spec.file(0, "b", 100);
    const int c = spec.file(0, "c", 100);
    const int lone = spec.file(0, "lone", 100);
    std::vector<uint32_t> id;
    const auto tree = spec.build(&id);
    DuplicateIndex dups;
    // groupOf holds one slot per node, all kNoGroup except a, b and c, which share group 0.
    dups.groupOf.assign(tree->nodeCount, DuplicateIndex::kNoGroup);
    dups.groups.push_back({id[a], id[b], id[c]});
    for (int n : {a, b, c})
        dups.groupOf[id[n]] = 0;

    // No index: every node's duplicate count and size are 0, compared as any number is.
    const std::pair<const char*, bool> withoutIndex[] = {
        {"=dup", false},      {"!=dup", true},       {"dupcount=0", true}, {"dupsize<1", true},
        {"!dupcount>0", true}, {"dupcount>=1", false}, {"dupsize>=0", true}, {"dupcount<1", true}};
    // Every node, including the root, is checked with both evaluators against the same expected
    // value.
    for (const auto& [text, expected] : withoutIndex) {
        const Filter f = decode(text);
        for (uint32_t n = 0; n < tree->nodeCount; ++n) {
            EXPECT_EQ(filterMatchesNode(*tree, n, f), expected) << text;
            PathLengthCache cache;
            EXPECT_EQ(filterMatchesNode(*tree, n, f, &cache), expected) << text;
        }
    }
    // A FilterCandidate built with the index gives the reference answer, and filterMatchesNode
    // must agree with it when given the cache and the index.
    auto withIndex = [&](const char* text, int node) {
        const Filter f = decode(text);
        FilterCandidate candidate(*tree, id[node], &dups);
        const bool reference = candidate.matches(f);
        PathLengthCache cache;
        EXPECT_EQ(filterMatchesNode(*tree, id[node], f, &cache, &dups), reference) << text;
        return reference;
    };
    EXPECT_TRUE(withIndex("=dup", a));
    EXPECT_FALSE(withIndex("=dup", lone));
    EXPECT_TRUE(withIndex("!=dup", lone));
    // dupcount counts the other copies, so b in a group of three has 2, and dupsize=200 is those
    // two copies of 100 each. lone has a dupsize of 0.
    EXPECT_TRUE(withIndex("dupcount=2", b));
    EXPECT_TRUE(withIndex("dupsize=200", c));
    EXPECT_TRUE(withIndex("dupsize=0", lone));
    // Without an index, "=dup" fails for lone, but the second group's "lone" term still matches.
    EXPECT_TRUE(filterMatchesNode(*tree, id[lone], decode("=dup|lone")));
}

TEST(FilterMatchTest, FullPathTermsAndRootNames) {
    hmtest::TreeSpec spec("/");
    const int home = spec.folder(0, "home");
    const int user = spec.folder(home, "User");
    const int doc = spec.file(user, "doc.txt", 10);
    const int etc = spec.folder(0, "etc");
    std::vector<uint32_t> id;
    const auto tree = spec.build(&id);
    std::u16string path;
    // A root of "/" must not produce a doubled slash at the start of a path.
    appendNodePath(path, *tree, id[doc], false);
    EXPECT_EQ(path, u"/home/User/doc.txt");
    path.clear();
    appendNodePath(path, *tree, id[etc], true);
    EXPECT_EQ(path, u"/etc");
    // In full-path mode "home" matches any node under /home, but not /etc.
    EXPECT_TRUE(nodeMatches(*tree, id[doc], decode("home", true)));
    EXPECT_FALSE(nodeMatches(*tree, id[etc], decode("home", true)));
    // The "/" in "home/user" switches on full paths, and the match ignores case against
    // "home/User".
    EXPECT_TRUE(nodeMatches(*tree, id[doc], decode("home/user")));
    EXPECT_TRUE(nodeMatches(*tree, id[doc], decode("*.txt e/u")));  // extension terms test the name
    EXPECT_TRUE(nodeMatches(*tree, id[doc], decode("/h*r/")));
    // "/h*t" fails on "/home/User" because that path does not end in "t".
    EXPECT_FALSE(nodeMatches(*tree, id[user], decode("/h*t")));
    EXPECT_TRUE(nodeMatches(*tree, id[doc], decode("pathlen=18")));
    const Filter user_ = decode("user");
    // The third argument of matchesNode decides whether the path or the name is tested: "user" is
    // found in doc's path but not in its name.
    EXPECT_EQ(user_.groups[0][0].matchesNode(*tree, id[doc], true), Truth::True);
    EXPECT_EQ(user_.groups[0][0].matchesNode(*tree, id[doc], false), Truth::False);
    // Without an index, a duplicate term evaluated alone gives False.
    EXPECT_EQ(decode("=dup").groups[0][0].matchesNode(*tree, id[doc], false), Truth::False);
}

TEST(FilterMatchTest, PathLengthsWithAndWithoutCacheAgreeWithBuiltPaths) {
    // More than 512 folders, so cache slots are reused; odd names on the way.
    hmtest::TreeSpec spec("/base/");
    std::vector<int> folders{0};
    for (int i = 0; i < 700; ++i) {
        // Each parent is chosen by a stride over the folders built so far. This gives a tree of
        // mixed depth in which every child follows its parent.
        const int parent = folders[size_t(i * 7919 % folders.size())];
        std::string name = "f" + std::to_string(i);
        if (i % 5 == 0)
            name += "\xC3\xA9\xF0\x9F\x98\x80";
        if (i % 7 == 0)
            name += "\xFF";
        if (i % 11 == 0)
            name += "/";  // a stored name that ends with a slash
        if (i % 13 == 0)
            name.clear();  // imports can hold empty names
        folders.push_back(spec.folder(parent, name));
        spec.file(folders.back(), "x" + std::to_string(i), 1);
    }
    const auto tree = spec.build();
    PathLengthCache cache;
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t n = 0; n < tree->nodeCount; ++n) {
            // The second pass visits nodes in a scrambled order, so lengths are also read from
            // cache slots left behind by unrelated nodes.
            const uint32_t node = pass ? (n * 2654435761u) % tree->nodeCount : n;
            std::u16string path;
            appendNodePath(path, *tree, node, true);
            // Both the plain length and the cached length must equal the UTF-16 size of the path
            // built for the node.
            ASSERT_EQ(pathLength(*tree, node, nullptr), path.size()) << node;
            ASSERT_EQ(pathLength(*tree, node, &cache), path.size()) << node;
            // Filters see the same paths as the rest of the program.
            std::u16string plain, expected;
            appendNodePath(plain, *tree, node, false);
            // fullPath bytes converted to UTF-16 must equal the path that filters build for the
            // same node.
            const std::string bytes = tree->fullPath(node);
            appendUtf8AsUtf16(expected, bytes.size(), bytes.data(), false);
            ASSERT_EQ(plain, expected) << node;
        }
}

TEST(FilterMatchTest, RegularExpressionsSeeNamesWithoutLoneSurrogates) {
    // illFormed must stay 0, so the factory's matcher is never handed ill-formed text, even though
    // the name and the root path hold invalid bytes.
    std::atomic<int> illFormed{0};
    const RegexFactory factory = hmtest::LiteralMatcher::factory(&illFormed);
    hmtest::TreeSpec spec("/r\xFE");
    const int bad = spec.file(0, "bad\xFF.txt", 1);
    std::vector<uint32_t> id;
    const auto tree = spec.build(&id);
    EXPECT_TRUE(nodeMatches(*tree, id[bad], decode("\\.txt$", false, &factory)));
    EXPECT_TRUE(nodeMatches(*tree, id[bad], decode("\\^bad\xEF\xBF\xBD", false, &factory)));
    EXPECT_TRUE(nodeMatches(*tree, id[bad], decode("\\\xEF\xBF\xBD/bad", true, &factory)));
    FilterEntry e;
    e.name = "bad\xFF.txt";
    e.folderPath = "/r\xFE";
    // Entries behave as nodes do: the regex matches across invalid bytes in the name and in the
    // folder path.
    EXPECT_TRUE(filterMatchesEntry(e, decode("\\.TXT", false, &factory)));
    EXPECT_TRUE(filterMatchesEntry(e, decode("\\r\xEF\xBF\xBD/", true, &factory)));
    EXPECT_EQ(illFormed.load(), 0);
}

TEST(FilterMatchTest, CompiledInstructionsOnNameForms) {
    // ASCII names never pass instructions whose pattern folds outside ASCII.
    hmtest::TreeSpec spec("/r");
    const int ascii = spec.file(0, "zhuk", 1);
    const int cyr = spec.file(0, "\xD0\xB6\xD1\x83\xD0\xBA.\xD0\xA2\xD0\xA5\xD0\xA2", 1);
    std::vector<uint32_t> id;
    const auto tree = spec.build(&id);
    // All three non-ASCII patterns must miss the ASCII name and hit the non-ASCII one, both in a
    // substring and in an extension.
    for (const char* text : {"\xD0\xB6", "*.\xD1\x82\xD1\x85\xD1\x82", "\xD0\xB6*"}) {
        EXPECT_FALSE(nodeMatches(*tree, id[ascii], decode(text))) << text;
        EXPECT_TRUE(nodeMatches(*tree, id[cyr], decode(text))) << text;
    }
    // namelen counts the second name as 7 units, fewer than its UTF-8 byte count.
    EXPECT_TRUE(nodeMatches(*tree, id[cyr], decode("namelen=7")));
    // wildcardMatch takes a pattern and a text with explicit lengths. Empty matches empty, "**"
    // matches empty, "?" needs one unit, and "a*b*c" needs the final "c".
    EXPECT_TRUE(wildcardMatch(u"", 0, u"", 0));
    EXPECT_TRUE(wildcardMatch(u"**", 2, u"", 0));
    EXPECT_FALSE(wildcardMatch(u"?", 1, u"", 0));
    EXPECT_TRUE(wildcardMatch(u"a*b*c", 5, u"aXbYbZc", 7));
    EXPECT_FALSE(wildcardMatch(u"a*b*c", 5, u"aXbYbZ", 6));
}

TEST(FilterMatchTest, ConditionsDecodingNeverMakesAreFalseInBothEvaluators) {
    hmtest::TreeSpec spec("/r");
    spec.file(0, "f", 5);
    const auto tree = spec.build();
    // Raw integers, including negative ones, are cast into ConditionKind and CompareOp. The answer
    // must come out false, so the result equals negate.
    for (int32_t kind : {6, 8, 13, -1})
        for (int32_t op : {1, 5, -3})
            for (bool negate : {false, true}) {
                Filter f;
                FilterTerm t;
                t.isCondition = true;
                t.kind = ConditionKind(kind);
                t.op = CompareOp(op);
                t.negate = negate;
                f.groups = {{t}};
                // With no decoder involved, the compiled form is built here from the hand-made
                // groups.
                f.compiled = compileFilter(f);
                // Kind 6 with op 1 is a real one, dupcount>0, false for a node without copies.
                SCOPED_TRACE("kind " + std::to_string(kind) + " op " + std::to_string(op));
                EXPECT_EQ(nodeMatches(*tree, 1, f), negate);
            }
}
