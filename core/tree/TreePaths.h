// Paths of many nodes of one tree, remembered so that they can be found again in another
// tree (a rescan of the same source) in one pass: the names are kept as a tree of their own,
// each folder once, and each folder's children in the other tree are looked through once
// for all the names wanted there, rather than once per path.
//
// Threads: one thread at a time; add() reads its tree, resolve() reads the other one and
// may run on any thread holding it, while no one renames nodes in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tree/ScanTree.h"

namespace svl {

class SavedPaths {
public:
    // Remembers the full path of node `id` of `tree` (as ScanTree::fullPath gives it) and
    // returns its index, counted from 0 in the order of the calls. Requires id < nodeCount.
    // Every add() between two clear() calls must read the same tree, unchanged meanwhile.
    size_t add(const ScanTree& tree, uint32_t id);

    // The number of paths added.
    [[nodiscard]] size_t size() const { return m_added.size(); }
    [[nodiscard]] bool empty() const { return m_added.empty(); }
    void clear();

    // The full path of the path with index `i` (< size()).
    [[nodiscard]] std::string path(size_t i) const;

    // For each path added, in order, the node of `tree` that ScanTree::findPath finds for it,
    // or -1. Costs the paths plus one look at each child of the folders that hold them (a
    // search per path only where roots of several hold one another, which scans refuse);
    // `examined`, when given, receives the number of child records looked at.
    [[nodiscard]] std::vector<int64_t> resolve(const ScanTree& tree, uint64_t* examined = nullptr) const;

private:
    static constexpr uint32_t kTop = UINT32_MAX;
    struct Entry {
        uint64_t name;    // offset in m_names
        uint32_t length;  // of the name
        uint32_t parent;  // entry of the parent folder; kTop: the name is a full path
    };
    uint32_t entryOfFolder(const ScanTree& tree, uint32_t id);
    uint32_t newEntry(const ScanTree& tree, uint32_t id, uint32_t parent);
    std::string_view nameOf(const Entry& entry) const { return std::string_view(m_names).substr(entry.name, entry.length); }

    std::vector<Entry> m_entries;  // a parent's entry before its children's
    std::string m_names;
    std::vector<uint32_t> m_added;  // the entry of each path added
    // Folders of the tree being read that have an entry already (ancestors of added paths).
    std::unordered_map<uint32_t, uint32_t> m_folderEntries;
    uint32_t m_lastParent = UINT32_MAX;  // node and entry of the parent seen last
    uint32_t m_lastParentEntry = kTop;
};

}  // namespace svl
