// Path questions and in-place edits on a finished scan tree, and many paths found again at once.
#include "core/tree/TreePaths.h"
#include "core/tree/Saturating.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string_view>

namespace svl {

namespace {

void appendName(std::string& out, std::string_view name) {
    if (out.empty() || out.back() != '/')
        out += '/';
    out.append(name);
}

bool isVirtualRoot(const ScanTree& tree) {
    return tree.nodeCount > 0 && (tree.nodes[0].flags & NodeFlag::VirtualRoot);
}

// Does `name` followed by "/" (or `name` when it already ends in "/") begin the path?
// Returns the prefix length, or 0 when it does not.
size_t prefixLength(std::string_view name, std::string_view path) {
    if (name.empty() || path.size() < name.size() || path.compare(0, name.size(), name) != 0)
        return 0;
    if (name.back() == '/')
        return name.size();
    if (path.size() > name.size() && path[name.size()] == '/')
        return name.size() + 1;
    return 0;
}

}  // namespace

std::string ScanTree::fullPath(uint32_t id) const {
    std::vector<uint32_t> chain;
    for (uint32_t at = id; at != 0; at = nodes[at].parent)
        chain.push_back(at);
    std::string out;
    size_t next = chain.size();  // chain[next - 1] is the root's child on the way to id
    if (isVirtualRoot(*this)) {
        if (chain.empty())
            return out;
        out.assign(nodes[chain.back()].nameView());
        --next;
    } else {
        out.assign(nodes[0].nameView());
    }
    while (next > 0)
        appendName(out, nodes[chain[--next]].nameView());
    return out;
}

int64_t ScanTree::findChildPath(uint32_t start, const char* path, size_t length, size_t offset) const {
    if (start >= nodeCount)
        return -1;
    uint32_t at = start;
    size_t pos = std::min(offset, length);
    while (pos < length) {
        const char* end = static_cast<const char*>(std::memchr(path + pos, '/', length - pos));
        const size_t stop = end ? size_t(end - path) : length;
        const std::string_view component(path + pos, stop - pos);
        pos = stop + 1;
        if (component.empty())
            continue;
        const ScanNode& folder = nodes[at];
        bool found = false;
        for (uint32_t i = 0; i < folder.childCount; ++i) {
            const uint32_t child = folder.firstChild + i;
            if (nodes[child].nameView() == component) {
                at = child;
                found = true;
                break;
            }
        }
        if (!found)
            return -1;
    }
    return at;
}

int64_t ScanTree::findPath(const char* path, size_t length) const {
    if (nodeCount == 0)
        return -1;
    const std::string_view wanted(path, length);
    const ScanNode& root = nodes[0];
    if (!(root.flags & NodeFlag::VirtualRoot)) {
        const std::string_view name = root.nameView();
        if (wanted == name)
            return 0;
        std::string prefix(name);
        if (prefix.empty() || prefix.back() != '/')
            prefix += '/';
        if (wanted.compare(0, prefix.size(), prefix) != 0)
            return -1;
        return findChildPath(0, path, length, prefix.size());
    }
    struct Candidate {
        uint32_t id;
        size_t prefix;
    };
    std::vector<Candidate> candidates;
    for (uint32_t i = 0; i < root.childCount; ++i) {
        const uint32_t child = root.firstChild + i;
        const std::string_view name = nodes[child].nameView();
        if (name == wanted)
            return child;
        if (const size_t p = prefixLength(name, wanted))
            candidates.push_back({child, p});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.prefix > b.prefix; });
    for (const Candidate& c : candidates) {
        const int64_t found = findChildPath(c.id, path, length, c.prefix);
        if (found >= 0)
            return found;
    }
    return -1;
}

DirectFilesSummary ScanTree::directFilesSummary(uint32_t folder) const {
    DirectFilesSummary summary;
    if (folder >= nodeCount)
        return summary;
    const ScanNode& f = nodes[folder];
    for (uint32_t i = 0; i < f.childCount; ++i) {
        const ScanNode& c = nodes[f.firstChild + i];
        if (c.isFolder())
            continue;
        summary.newest = summary.count == 0 ? c.modified : std::max(summary.newest, c.modified);
        ++summary.count;
        if (c.flags & NodeFlag::Removed) {
            ++summary.removed;
            continue;
        }
        summary.size = saturatingAdd(summary.size, c.size);
        if (!(c.flags & NodeFlag::ExtraHardLink))
            summary.allocated = saturatingAdd(summary.allocated, c.allocated);
    }
    return summary;
}

bool ScanTree::markRemoved(uint32_t id) {
    if (id == 0 || id >= nodeCount || (nodes[id].flags & NodeFlag::Removed))
        return false;
    const ScanNode& n = nodes[id];
    const uint64_t size = n.size;
    const uint64_t allocated = (n.flags & NodeFlag::ExtraHardLink) ? 0 : n.allocated;
    const uint32_t files = n.isFolder() ? n.filesBelow : 1;
    const uint32_t folders = n.isFolder() ? n.foldersBelow + 1 : 0;
    auto takeOut = [](auto& field, auto amount) { field = field > amount ? field - amount : 0; };
    uint32_t at = id;
    do {
        at = nodes[at].parent;
        ScanNode& a = nodes[at];
        takeOut(a.size, size);
        takeOut(a.allocated, allocated);
        takeOut(a.filesBelow, files);
        takeOut(a.foldersBelow, folders);
    } while (at != 0);

    // Only folders with children go on the stack: a folder of a million files is one pass.
    nodes[id].flags |= NodeFlag::Removed;
    std::vector<uint32_t> stack{id};
    while (!stack.empty()) {
        const uint32_t cur = stack.back();
        stack.pop_back();
        const ScanNode& c = nodes[cur];
        for (uint32_t i = 0; i < c.childCount; ++i) {
            const uint32_t child = c.firstChild + i;
            if (child <= cur || child >= nodeCount)  // ids only grow downwards; guards a damaged tree
                continue;
            nodes[child].flags |= NodeFlag::Removed;
            if (nodes[child].childCount > 0)
                stack.push_back(child);
        }
    }
    return true;
}

bool ScanTree::rename(uint32_t id, const char* name, size_t length) {
    if (id >= nodeCount || length == 0 || length > kMaxNameLength)
        return false;
    ScanNode& n = nodes[id];
    // Never smaller than the old name, so a reader still holding the old length stays inside.
    const size_t block = std::max<size_t>(n.nameLength, length) + 1;
    char* p = allocateNames(block);
    std::memset(p, 0, block);
    std::memcpy(p, name, length);
    // The pointer goes first: (old length, new pointer) is always inside the new block,
    // whereas (new longer length, old pointer) would read past the old name.
    n.name = p;
    n.nameLength = uint16_t(length);
    return true;
}

namespace {

// A scanned top: the root, or a root of several under a virtual root. Its path is not its
// parent's path and its name but the text fullPath gives for it.
bool isTop(const ScanTree& tree, uint32_t id) {
    return id == 0 || (tree.node(id).parent == 0 && isVirtualRoot(tree));
}

// One folder's children by name, the first child of each name: open addressing over the
// child ids, built with one look at each child.
class ChildIndex {
public:
    ChildIndex(const ScanTree& tree, uint32_t folder, uint64_t& examined) : m_tree(tree) {
        const ScanNode& f = tree.node(folder);
        m_slots.assign(std::bit_ceil(std::max<size_t>(2 * size_t(f.childCount), 16)), 0);
        m_mask = m_slots.size() - 1;
        for (uint32_t i = 0; i < f.childCount; ++i) {
            const uint32_t child = f.firstChild + i;
            uint32_t& slot = m_slots[slotOf(tree.node(child).nameView(), examined)];
            if (slot == 0)
                slot = child + 1;
        }
    }
    int64_t find(std::string_view name, uint64_t& examined) const {
        const uint32_t slot = m_slots[slotOf(name, examined)];
        return slot != 0 ? int64_t(slot - 1) : -1;
    }

private:
    // The slot holding a child named `name`, or the empty slot where it would go.
    size_t slotOf(std::string_view name, uint64_t& examined) const {
        for (size_t at = std::hash<std::string_view>()(name) & m_mask;; at = (at + 1) & m_mask) {
            ++examined;
            if (m_slots[at] == 0 || m_tree.node(m_slots[at] - 1).nameView() == name)
                return at;
        }
    }
    const ScanTree& m_tree;
    std::vector<uint32_t> m_slots;  // child id + 1; 0 is empty
    size_t m_mask = 0;
};

// Whether a root of several holds another (scans refuse such roots): a path below both
// is then found below the inner one, which a walk from the outer one would miss.
bool nestedTops(const ScanTree& tree) {
    if (!isVirtualRoot(tree))
        return false;
    const ScanNode& root = tree.node(0);
    std::vector<std::string_view> names;
    for (uint32_t i = 0; i < root.childCount; ++i)
        names.push_back(tree.node(root.firstChild + i).nameView());
    std::sort(names.begin(), names.end());
    for (std::string_view name : names) {
        if (name.empty())
            continue;
        const std::string prefix = name.back() == '/' ? std::string(name) : std::string(name) + '/';
        // The names starting with the prefix follow it in sorted order.
        auto at = std::lower_bound(names.begin(), names.end(), std::string_view(prefix));
        while (at != names.end() && *at == name)
            ++at;
        if (at != names.end() && at->substr(0, prefix.size()) == prefix)
            return true;
    }
    return false;
}

// Up to this many names looked for among one folder's children, each is a plain search.
constexpr uint32_t kSearchedNames = 8;

}  // namespace

void SavedPaths::clear() {
    m_entries.clear();
    m_names.clear();
    m_added.clear();
    m_folderEntries.clear();
    m_lastParent = UINT32_MAX;
    m_lastParentEntry = kTop;
}

uint32_t SavedPaths::newEntry(const ScanTree& tree, uint32_t id, uint32_t parent) {
    const size_t offset = m_names.size();
    if (parent == kTop)
        m_names += tree.fullPath(id);
    else
        m_names += tree.node(id).nameView();
    m_entries.push_back({offset, uint32_t(m_names.size() - offset), parent});
    return uint32_t(m_entries.size() - 1);
}

uint32_t SavedPaths::entryOfFolder(const ScanTree& tree, uint32_t id) {
    // Up to the nearest folder with an entry (or a top), then entries down from there.
    std::vector<uint32_t> chain;
    uint32_t above = kTop;
    for (uint32_t at = id;;) {
        if (const auto known = m_folderEntries.find(at); known != m_folderEntries.end()) {
            above = known->second;
            break;
        }
        chain.push_back(at);
        if (isTop(tree, at))
            break;
        at = tree.node(at).parent;
    }
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
        above = newEntry(tree, *at, above);
        m_folderEntries.emplace(*at, above);
    }
    return above;
}

size_t SavedPaths::add(const ScanTree& tree, uint32_t id) {
    const ScanNode& node = tree.node(id);
    uint32_t entry;
    if (node.isFolder() || node.childCount > 0 || isTop(tree, id)) {
        entry = entryOfFolder(tree, id);
    } else {
        // Files mostly come in runs of one folder: its entry is kept at hand.
        if (node.parent != m_lastParent) {
            m_lastParentEntry = entryOfFolder(tree, node.parent);
            m_lastParent = node.parent;
        }
        entry = newEntry(tree, id, m_lastParentEntry);
    }
    m_added.push_back(entry);
    return m_added.size() - 1;
}

std::string SavedPaths::path(size_t i) const {
    std::vector<uint32_t> chain;
    for (uint32_t at = m_added[i];; at = m_entries[at].parent) {
        chain.push_back(at);
        if (m_entries[at].parent == kTop)
            break;
    }
    std::string out(nameOf(m_entries[chain.back()]));
    for (auto at = chain.rbegin() + 1; at < chain.rend(); ++at)
        appendName(out, nameOf(m_entries[*at]));
    return out;
}

std::vector<int64_t> SavedPaths::resolve(const ScanTree& tree, uint64_t* examined) const {
    uint64_t looked = 0;
    if (nestedTops(tree)) {
        std::vector<int64_t> out;
        for (size_t i = 0; i < m_added.size(); ++i) {
            const std::string text = path(i);
            out.push_back(tree.findPath(text.data(), text.size()));
        }
        if (examined)
            *examined = 0;
        return out;
    }
    // How many names each entry's folder is asked for, counted down as they are found: an
    // index is built for a folder asked often and dropped after its last name.
    std::vector<uint32_t> wanted(m_entries.size(), 0);
    for (const Entry& entry : m_entries)
        if (entry.parent != kTop)
            ++wanted[entry.parent];
    std::vector<uint32_t> left = wanted;
    std::unordered_map<uint32_t, ChildIndex> indexes;
    std::vector<int64_t> found(m_entries.size(), -1);
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const Entry& entry = m_entries[i];
        const std::string_view name = nameOf(entry);
        if (entry.parent == kTop) {
            found[i] = tree.findPath(name.data(), name.size());
            continue;
        }
        const int64_t folder = found[entry.parent];
        if (folder >= 0 && !name.empty()) {
            if (wanted[entry.parent] <= kSearchedNames) {
                const ScanNode& f = tree.node(uint32_t(folder));
                for (uint32_t c = 0; c < f.childCount; ++c) {
                    ++looked;
                    if (tree.node(f.firstChild + c).nameView() == name) {
                        found[i] = f.firstChild + c;
                        break;
                    }
                }
            } else {
                auto index = indexes.find(entry.parent);
                if (index == indexes.end())
                    index = indexes.try_emplace(entry.parent, tree, uint32_t(folder), looked).first;
                found[i] = index->second.find(name, looked);
            }
        }
        if (--left[entry.parent] == 0)
            indexes.erase(entry.parent);
    }
    std::vector<int64_t> out;
    out.reserve(m_added.size());
    for (uint32_t entry : m_added)
        out.push_back(found[entry]);
    if (examined)
        *examined = looked;
    return out;
}

}  // namespace svl
