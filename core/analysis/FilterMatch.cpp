/*
 * Evaluates decoded filters against nodes of a scan tree or against entries of a running scan. A
 * FilterCandidate wraps either one: a node carries its tree and known sizes, while an entry
 * carries its folder path text, optional folder facts and unknown sizes. Derived forms (folded or
 * plain name and full path) are built on first use and kept for later terms. `matches` ANDs the
 * groups and ORs the terms inside each; `evaluateTerm` handles text and flag terms, and
 * `evalFilterCondition` handles conditions. Path lengths come from an ancestor walk, optionally
 * shortened by a PathLengthCache of folder lengths.
 */
#include "core/analysis/FilterMatch.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "core/analysis/CompiledFilter.h"
#include "core/analysis/Duplicates.h"
#include "core/tree/ScanTree.h"
#include "core/tree/TextConversion.h"

namespace svl {

namespace {

// Ancestor ids of the node being measured or spelled out, kept between calls.
thread_local std::vector<uint32_t> t_ancestors;

// Leaves t_ancestors as id, its parent, and so on up to the root, ending with 0. The loop stops
// only on reaching id 0, so every parent chain must end at the root.
void collectAncestors(const ScanTree& tree, uint32_t id) {
    t_ancestors.clear();
    for (uint32_t at = id;; at = tree.nodes[at].parent) {
        t_ancestors.push_back(at);
        if (at == 0)
            break;
    }
}

// A null name counts as zero bytes, whatever nameLength holds.
inline size_t nameBytes(const ScanNode& node) { return node.name ? node.nameLength : 0; }

// Whether the path so far ends with "/" after a node's name was appended.
inline bool endsWithSlashAfter(const ScanNode& node) {
    const size_t n = nameBytes(node);
    // An empty name leaves the "/" just added (or already there) at the end.
    return n == 0 || node.name[n - 1] == '/';
}

// Clamps to 32 bits, so a 5,000,000,000-unit length reads as UINT32_MAX.
inline uint32_t saturate32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

// An empty pattern matches every text.
bool containsUnits(const std::u16string& text, const std::u16string& pattern) {
    return pattern.empty() || std::u16string_view(text).find(pattern) != std::u16string_view::npos;
}

Truth truth(bool b) { return b ? Truth::True : Truth::False; }

// Values above INT64_MAX clamp so that signed comparisons with term values keep their order.
int64_t saturatedSigned(uint64_t v) { return v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v); }

// The name slot of term i of group g in a full-path filter, or -1.
int32_t nameSlotOf(const Filter& filter, size_t g, size_t i) {
    const CompiledFilter* compiled = filter.compiled.get();
    // Returns -1 outside full-path mode, without a compiled form, or when (g, i) lies beyond the
    // compiled groups. Term positions in filter.groups must therefore line up with
    // compiled->groups.
    if (!filter.fullPath || !compiled || g >= compiled->groups.size() || i >= compiled->groups[g].size())
        return -1;
    return compiled->groups[g][i].nameSlot;
}

// Whether a term reads the full path's text in a full-path filter (conditions read at most
// its length).
bool readsPathText(const FilterTerm& term) {
    if (term.isCondition)
        return false;
    // A regex term reads text even when flag words are also set, because the regex check comes
    // first here as it does in evaluateTerm.
    return term.regex || !(term.foldersOnly || term.filesOnly || term.isNoExtension || term.isExtension);
}

}  // namespace

// A node of a tree: sizes are known, and an ExtraHardLink node reports 0 allocated bytes.
FilterCandidate::FilterCandidate(const ScanTree& t, uint32_t nodeId, const DuplicateIndex* dups)
    : tree(&t), id(nodeId), duplicates(dups) {
    const ScanNode& node = t.nodes[nodeId];
    name = node.name;
    nameLength = nameBytes(node);
    isFolder = node.flags & NodeFlag::Folder;
    size = node.size;
    allocated = (node.flags & NodeFlag::ExtraHardLink) ? 0 : node.allocated;
    modified = node.modified;
    sizesKnown = true;
}

// A scan entry has no tree, so paths are built from folderPath, and size and allocated conditions
// answer Unknown.
FilterCandidate::FilterCandidate(const FilterEntry& entry)
    : nameLength(entry.name.size()), name(entry.name.data()), folderPathLength(entry.folderPath.size()),
      folderPath(entry.folderPath.data()), isFolder(entry.isFolder), size(entry.size), allocated(entry.allocated),
      modified(entry.modified), sizesKnown(false), folderFacts(entry.folder) {}

uint16_t FilterCandidate::nameSlotBits(const CompiledFilter& compiled) {
    // A negative value means the bits are not computed yet; they are worked out once from the bare
    // name.
    if (m_nameSlotBits < 0) {
        CompiledNodeView view(name, nameLength);
        m_nameSlotBits = compiled.nameSlotBits(view);
    }
    return uint16_t(m_nameSlotBits);
}

const std::u16string& FilterCandidate::foldedName() {
    if (!m_foldedNameReady) {
        // The final argument asks appendUtf8AsUtf16 to fold; plainName passes false and so keeps
        // the original case.
        appendUtf8AsUtf16(m_foldedName, nameLength, name, true);
        m_foldedNameReady = true;
    }
    return m_foldedName;
}

const std::u16string& FilterCandidate::plainName() {
    if (!m_plainNameReady) {
        appendUtf8AsUtf16(m_plainName, nameLength, name, false);
        // The plain forms are the ones regular expressions read, and lone surrogates are replaced
        // before they are used.
        replaceLoneSurrogates(m_plainName);
        m_plainNameReady = true;
    }
    return m_plainName;
}

const std::u16string& FilterCandidate::foldedPath() {
    if (!m_foldedPathReady) {
        buildFullPath(m_foldedPath, true);
        m_foldedPathReady = true;
    }
    return m_foldedPath;
}

const std::u16string& FilterCandidate::plainPath() {
    if (!m_plainPathReady) {
        buildFullPath(m_plainPath, false);
        replaceLoneSurrogates(m_plainPath);
        m_plainPathReady = true;
    }
    return m_plainPath;
}

void FilterCandidate::buildFullPath(std::u16string& out, bool fold) const {
    out.clear();
    if (tree) {
        appendNodePath(out, *tree, id, fold);
        return;
    }
    // Joins with one "/": folder "/a" or "/a/" plus name "b" both give "/a/b", and an empty folder
    // gives "/b".
    appendUtf8AsUtf16(out, folderPathLength, folderPath, fold);
    if (folderPathLength == 0 || folderPath[folderPathLength - 1] != '/')
        out += u'/';
    appendUtf8AsUtf16(out, nameLength, name, fold);
}

bool FilterCandidate::matches(const Filter& filter) {
    // With no groups the loop never runs and every candidate matches.
    for (size_t g = 0; g < filter.groups.size(); ++g) {
        const std::vector<FilterTerm>& group = filter.groups[g];
        bool passed = false;
        for (size_t i = 0; i < group.size(); ++i) {
            const FilterTerm& term = group[i];
            // With the folder's facts a slot's substring is in the path when it is in the
            // folder's path or in the name: the "/" between them belongs to no slot's text.
            const int32_t slot = folderFacts ? nameSlotOf(filter, g, i) : -1;
            // nameSlotBits dereferences filter.compiled; a slot of 0 or more implies a compiled
            // form, because nameSlotOf returns -1 without one.
            const Truth t = slot >= 0 ? truth(((folderFacts->slotBits | nameSlotBits(*filter.compiled)) >> slot) & 1)
                                      : evaluateTerm(term, filter.fullPath);
            // An unknown answer satisfies a group neither plainly nor negated.
            if (t != Truth::Unknown && (t == Truth::True) != term.negate) {
                passed = true;
                break;
            }
        }
        if (!passed)
            return false;
    }
    return true;
}

// Tests run in a fixed order: condition, regex, folders, files, no-extension, extension, wildcard,
// then substring. The first kind that applies decides the answer.
Truth FilterCandidate::evaluateTerm(const FilterTerm& term, bool fullPath) {
    if (term.isCondition)
        return evalFilterCondition(term, *this);
    if (term.regex) {
        const std::u16string& text = fullPath ? plainPath() : plainName();
        return truth(term.regex->matches(text.data(), text.size()));
    }
    if (term.foldersOnly)
        return truth(isFolder);
    if (term.filesOnly)
        return truth(!isFolder);
    if (term.isNoExtension) {
        const std::u16string& n = foldedName();
        // "readme" and "a." count as having no extension (no dot, or a dot last); "a.txt" and
        // ".bashrc" do have one.
        const size_t dot = n.rfind(u'.');
        return truth(dot == std::u16string::npos || dot + 1 == n.size());
    }
    if (term.isExtension) {
        const std::u16string& n = foldedName();
        // Compares the tail of the folded name with term.extension; a name shorter than the
        // extension fails.
        return truth(n.size() >= term.extension.size() &&
                     std::u16string_view(n).substr(n.size() - term.extension.size()) == term.extension);
    }
    // In full-path mode wildcards and substrings test the whole folded path; otherwise they test
    // only the folded name.
    const std::u16string& text = fullPath ? foldedPath() : foldedName();
    if (term.isWildcard)
        return truth(wildcardMatch(term.pattern.data(), term.pattern.size(), text.data(), text.size()));
    return truth(containsUnits(text, term.pattern));
}

Truth evalFilterCondition(const FilterTerm& term, FilterCandidate& c) {
    // An operator outside the five CompareOp values answers False.
    if (int32_t(term.op) < 0 || int32_t(term.op) > 4)
        return Truth::False;
    switch (term.kind) {
    case ConditionKind::Size:
        if (!c.sizesKnown)
            return Truth::Unknown;
        return truth(compareValues(saturatedSigned(c.size), term.op, term.value));
    case ConditionKind::Allocated:
        if (!c.sizesKnown)
            return Truth::Unknown;
        return truth(compareValues(saturatedSigned(c.allocated), term.op, term.value));
    case ConditionKind::ModifiedDay:
        // Turns the time into a local day number. With modified 90000 and utcOffset 0 the day is
        // floor(90000/86400) = 1.
        return truth(compareValues(std::floor((double(c.modified) + term.utcOffset) / 86400.0), term.op,
                                   double(term.day)));
    case ConditionKind::ModifiedTime: {
        double t = double(c.modified);
        if (!term.absoluteTime) {
            // fmod keeps the sign, so -3600 gives -3600, and adding a day gives 82800 (23:00).
            // With absoluteTime the raw epoch seconds are compared instead.
            t = std::fmod(t + term.utcOffset, 86400.0);
            if (t < 0)
                t += 86400.0;
        }
        return truth(compareValues(t, term.op, term.time));
    }
    case ConditionKind::NameLength:
        // Counts UTF-16 units of the folded name.
        return truth(compareValues(int64_t(c.foldedName().size()), term.op, term.value));
    case ConditionKind::PathLength: {
        int64_t length;
        if (c.tree) {
            length = int64_t(pathLength(*c.tree, c.id, nullptr));
        } else if (const FilterFolderFacts* folder = c.folderFacts) {
            // Mirrors buildFullPath: a folder of 3 units not ending in "/" plus name "bc" gives 3
            // + 1 + 2 = 6, and an empty folder gives 1 + name.
            const bool slash = folder->length == 0 || !folder->endsWithSlash;
            length = saturatedSigned(folder->length + (slash ? 1 : 0) + utf16Length(c.nameLength, c.name));
        } else {
            length = int64_t(c.foldedPath().size());
        }
        return truth(compareValues(length, term.op, term.value));
    }
    case ConditionKind::DuplicateCount:
    case ConditionKind::DuplicateSize: {
        // An entry of a running scan has no copies found yet; a node without a duplicate
        // index has none known, so its count and size are 0.
        if (!c.tree)
            return Truth::Unknown;
        int64_t v = 0;
        if (c.duplicates)
            v = term.kind == ConditionKind::DuplicateCount ? int64_t(c.duplicates->duplicateCount(c.id))
                                                           : saturatedSigned(c.duplicates->duplicateSize(c.id, c.size));
        return truth(compareValues(v, term.op, term.value));
    }
    }
    // Reached only for a kind outside the ConditionKind values.
    return Truth::False;
}

// Appends to out without clearing it. The root's name comes first, then each ancestor below it,
// and a "/" is inserted only when nothing was appended yet or the last unit is not "/". Root "/"
// and child "x" give "/x".
void appendNodePath(std::u16string& out, const ScanTree& tree, uint32_t id, bool fold) {
    collectAncestors(tree, id);
    const size_t start = out.size();
    const ScanNode& root = tree.nodes[0];
    appendUtf8AsUtf16(out, nameBytes(root), root.name, fold);
    // Starts at size - 2, skipping the root at the end, and finishes with i = 0, which is id
    // itself.
    for (size_t i = t_ancestors.size() - 1; i-- > 0;) {
        const ScanNode& node = tree.nodes[t_ancestors[i]];
        if (out.size() == start || out.back() != u'/')
            out += u'/';
        appendUtf8AsUtf16(out, nameBytes(node), node.name, fold);
    }
}

// Counts the same units that appendNodePath would write, without building the text. The cache is a
// table of kSlots entries indexed by id % kSlots. Each entry holds a folder's path length and
// whether that path ends with "/".
uint32_t pathLength(const ScanTree& tree, uint32_t id, PathLengthCache* cache) {
    const ScanNode& root = tree.nodes[0];
    const size_t rootBytes = nameBytes(root);
    const uint64_t rootLength = utf16Length(rootBytes, root.name);
    if (id == 0)
        return saturate32(rootLength);
    if (!cache) {
        collectAncestors(tree, id);
        uint64_t length = rootLength;
        bool slash = rootBytes > 0 && root.name[rootBytes - 1] == '/';
        for (size_t i = t_ancestors.size() - 1; i-- > 0;) {
            const ScanNode& node = tree.nodes[t_ancestors[i]];
            // Root "/" (1 unit, ends with "/") plus "a" gives 2, then "b" adds 1 + 1 for "/a/b" =
            // 4.
            length += (slash ? 0 : 1) + utf16Length(nameBytes(node), node.name);
            slash = endsWithSlashAfter(node);
        }
        return saturate32(length);
    }

    // Walk up from the parent to the first folder the cache knows (or the root).
    const uint32_t parent = tree.nodes[id].parent;
    t_ancestors.clear();
    uint64_t length = 0;
    bool slash = false;
    for (uint32_t at = parent;; at = tree.nodes[at].parent) {
        // A slot holding another id was overwritten by a folder landing on the same index and
        // counts as a miss.
        PathLengthCache::Slot& slot = cache->entries[at % PathLengthCache::kSlots];
        if (slot.id == at) {
            length = slot.length;
            slash = slot.endsWithSlash;
            break;
        }
        if (at == 0) {
            length = rootLength;
            slash = rootBytes > 0 && root.name[rootBytes - 1] == '/';
            // The root lands at index 0, matching 0 % kSlots.
            cache->entries[0] = {0, saturate32(length), slash};
            break;
        }
        // Only folders without a cached length are pushed; the hit or the root supplies the
        // starting length.
        t_ancestors.push_back(at);
    }
    // Back down, storing every folder on the way.
    for (size_t i = t_ancestors.size(); i-- > 0;) {
        const uint32_t at = t_ancestors[i];
        const ScanNode& node = tree.nodes[at];
        length += (slash ? 0 : 1) + utf16Length(nameBytes(node), node.name);
        slash = endsWithSlashAfter(node);
        cache->entries[at % PathLengthCache::kSlots] = {at, saturate32(length), slash};
    }
    const ScanNode& node = tree.nodes[id];
    // The node itself is never stored; only its ancestor folders are cached.
    return saturate32(length + (slash ? 0 : 1) + utf16Length(nameBytes(node), node.name));
}

bool wildcardMatch(const char16_t* pattern, size_t patternLength, const char16_t* text, size_t textLength) {
    return globMatch(pattern, patternLength, text, textLength);
}

bool filterMatchesNode(const ScanTree& tree, uint32_t id, const Filter& filter, PathLengthCache* cache,
                       const DuplicateIndex* duplicates) {
    if (filter.groups.empty())
        return true;
    // Only name-mode filters take the compiled route. Full-path ones are evaluated term by term
    // without folder facts, so their slots are not used and full paths are built.
    if (filter.compiled && !filter.fullPath)
        return filter.compiled->matchesNode(tree, id, cache, duplicates);
    FilterCandidate candidate(tree, id, duplicates);
    return candidate.matches(filter);
}

// Never uses the compiled form or a path-length cache.
bool filterMatchesNode(const ScanTree& tree, uint32_t id, const Filter& filter) {
    if (filter.groups.empty())
        return true;
    FilterCandidate candidate(tree, id);
    return candidate.matches(filter);
}

bool filterMatchesEntry(const FilterEntry& entry, const Filter& filter) {
    // An empty exclusion filter (blank or bar-only text) must not exclude everything.
    if (filter.groups.empty())
        return false;
    FilterCandidate candidate(entry);
    return candidate.matches(filter);
}

FilterFolderFacts filterSubfolderFacts(const Filter& filter, const FilterFolderFacts& folder, std::string_view name) {
    // Derives a subfolder's facts from its parent's. Slot bits accumulate the bits of every name
    // on the way down, and an empty name counts as ending with "/".
    FilterFolderFacts facts = folder;
    if (filter.fullPath && filter.compiled && filter.compiled->nameSlotCount > 0) {
        CompiledNodeView view(name.data(), name.size());
        facts.slotBits |= filter.compiled->nameSlotBits(view);
    }
    facts.length = folder.length + 1 + utf16Length(name.size(), name.data());
    facts.endsWithSlash = name.empty() || name.back() == '/';
    return facts;
}

// True only in full-path mode when some term reads path text and has no name slot. When false,
// every such term is answered from slot bits or from the name alone.
bool filterReadsFolderPath(const Filter& filter) {
    if (!filter.fullPath)
        return false;
    for (size_t g = 0; g < filter.groups.size(); ++g)
        for (size_t i = 0; i < filter.groups[g].size(); ++i)
            if (readsPathText(filter.groups[g][i]) && nameSlotOf(filter, g, i) < 0)
                return true;
    return false;
}

// Gives the term's answer before `negate`. The candidate has no folder facts, so this goes through
// evaluateTerm and never through name slots.
Truth FilterTerm::matchesNode(const ScanTree& tree, uint32_t id, bool fullPath,
                              const DuplicateIndex* duplicates) const {
    FilterCandidate candidate(tree, id, duplicates);
    return candidate.evaluateTerm(*this, fullPath);
}

}  // namespace svl
