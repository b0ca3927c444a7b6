/*
 * Builds a new scan tree from an old one in which some folders are replaced by fresh scans of them
 * and others, whose record carries no usable scan, are dropped. The old tree is copied
 * breadth-first through a work queue, and each folder's kept children get one contiguous block of
 * records, so every child id is still greater than its parent's. When a queued folder was
 * rescanned, its children are read from its fresh tree instead. Folders keep only their own values
 * during the copy, and computeTotals then adds everything up again. The error count loses the
 * Unreadable nodes of replaced or dropped old subtrees and gains the fresh scans' errors.
 */
#include "core/tree/GraftRescans.h"

#include <cstring>
#include <unordered_map>

namespace svl {

namespace {

// The whole stored name; nameLength saturates at 65535 while the pool keeps longer names whole.
std::string_view storedName(const ScanNode& n) {
    // nameLength below 65535 is exact; at 65535 the name may be longer, so it is read up to its
    // NUL instead: a 70000-byte name has nameLength 65535 and is still returned whole.
    if (!n.name)
        return {};
    if (n.nameLength < kMaxNameLength)
        return std::string_view(n.name, n.nameLength);
    return std::string_view(n.name);
}

// A folder's own allocated bytes: its total less what its counted children add to it.
uint64_t ownAllocated(const ScanTree& tree, uint32_t id) {
    const ScanNode& n = tree.nodes[id];
    uint64_t children = 0;
    for (uint32_t i = 0; i < n.childCount; ++i) {
        const ScanNode& c = tree.nodes[n.firstChild + i];
        if (!(c.flags & (NodeFlag::Removed | NodeFlag::ExtraHardLink)))
            children += c.allocated;
    }
    // Example: a total of 100 with counted children of 60 gives 40. Removed children and extra
    // hard links are not in the total, so they are skipped, and a shortfall gives 0 rather than
    // wrapping.
    return n.allocated > children ? n.allocated - children : 0;
}

// Copies one node's own values (a folder keeps no size and only its own blocks).
void copyOwnValues(const ScanTree& tree, uint32_t id, ScanNode& out) {
    const ScanNode& n = tree.nodes[id];
    out.flags = n.flags;
    out.modified = n.modified;
    // A folder's sums are cleared so that computeTotals can rebuild them without counting its
    // children twice.
    if (n.isFolder()) {
        out.size = 0;
        out.allocated = ownAllocated(tree, id);
    } else {
        out.size = n.size;
        out.allocated = n.allocated;
    }
}

// Nodes flagged Unreadable in the subtree of `id`: the errors its scan counted.
uint64_t unreadableBelow(const ScanTree& tree, uint32_t id) {
    uint64_t count = 0;
    std::vector<uint32_t> stack{id};
    while (!stack.empty()) {
        const uint32_t cur = stack.back();
        stack.pop_back();
        const ScanNode& n = tree.nodes[cur];
        if (n.flags & NodeFlag::Unreadable)
            ++count;
        for (uint32_t i = 0; i < n.childCount; ++i)
            if (n.firstChild + i > cur && n.firstChild + i < tree.nodeCount)
                stack.push_back(n.firstChild + i);
    }
    return count;
}

// One folder waiting to be copied: where its children are read from (the old tree or a fresh one),
// its id there, and its id in the new tree.
struct Work {
    const ScanTree* source;
    uint32_t sourceId;
    uint32_t newId;
};

}  // namespace

std::unique_ptr<ScanTree> graftRescans(const ScanTree& old, const std::vector<RescanRecord>& rescans) {
    auto tree = std::make_unique<ScanTree>();
    if (old.nodeCount == 0)
        return tree;

    std::unordered_map<uint32_t, const ScanTree*> records;
    for (const RescanRecord& r : rescans) {
        // The root cannot be replaced or dropped; a record for id 0 or for an id past the end is
        // ignored.
        if (r.oldId == 0 || r.oldId >= old.nodeCount)
            continue;
        // A fresh scan without nodes could not examine the folder: it is gone, like a null one.
        records[r.oldId] = (r.fresh && r.fresh->nodeCount > 0) ? r.fresh.get() : nullptr;
    }

    uint64_t droppedErrors = 0;
    uint64_t freshErrors = 0;
    // A tree that was cut short stays so: a rescan of some folders does not fill in the rest.
    bool incomplete = old.incomplete;

    const uint32_t rootId = tree->allocateNodes(1);
    ScanNode& root = tree->nodes[rootId];
    root = ScanNode{};
    const std::string_view rootName = storedName(old.nodes[0]);
    root.name = tree->storeName(rootName);
    root.nameLength = old.nodes[0].nameLength;
    copyOwnValues(old, 0, root);

    std::vector<Work> work{{&old, 0, 0}};
    std::vector<uint32_t> kept;
    for (size_t next = 0; next < work.size(); ++next) {
        const Work w = work[next];
        const ScanTree& src = *w.source;
        const bool fromOld = w.source == &old;
        const ScanNode& folder = src.nodes[w.sourceId];

        kept.clear();
        uint64_t nameBytes = 0;
        for (uint32_t i = 0; i < folder.childCount; ++i) {
            const uint32_t child = folder.firstChild + i;
            const ScanNode& c = src.nodes[child];
            if (c.flags & NodeFlag::Removed)
                continue;
            if (fromOld) {
                const auto r = records.find(child);
                // A null record means the folder is gone: its subtree is left out, and its
                // Unreadable nodes no longer count as errors.
                if (r != records.end() && !r->second) {
                    droppedErrors += unreadableBelow(old, child);
                    continue;
                }
            }
            kept.push_back(child);
            // One more byte per name for its NUL.
            nameBytes += storedName(c).size() + 1;
        }
        // With no kept children, the parent keeps childCount 0 from its zeroed record.
        if (kept.empty())
            continue;

        // Names are claimed before records, so a failing name claim never leaves a claimed block
        // of records unwritten.
        char* names = tree->allocateNames(nameBytes);
        const uint32_t first = tree->allocateNodes(uint32_t(kept.size()));
        for (size_t j = 0; j < kept.size(); ++j) {
            const uint32_t child = kept[j];
            const uint32_t id = first + uint32_t(j);
            const ScanNode& c = src.nodes[child];
            ScanNode& n = tree->nodes[id];
            n = ScanNode{};
            const std::string_view name = storedName(c);
            std::memcpy(names, name.data(), name.size());
            names[name.size()] = '\0';
            n.name = names;
            n.nameLength = c.nameLength;
            names += name.size() + 1;
            n.parent = w.newId;

            // Records are keyed by old ids only; ids inside a fresh tree would collide with them,
            // so they are never looked up.
            const auto r = fromOld ? records.find(child) : records.end();
            if (r != records.end()) {
                const ScanTree& fresh = *r->second;
                // Node 0 of the fresh scan is the rescanned folder itself: the name comes from the
                // old tree, every other value from the fresh root.
                copyOwnValues(fresh, 0, n);
                const auto bind = fresh.bindSources.find(0);  // the folder itself is now a bind target
                if (bind != fresh.bindSources.end())
                    tree->bindSources.emplace(id, bind->second);
                if (const auto mount = fresh.enteredMounts.find(0); mount != fresh.enteredMounts.end())
                    tree->enteredMounts.emplace(id, mount->second);
                if (const auto server = fresh.remoteIds.find(0); server != fresh.remoteIds.end())
                    tree->remoteIds.emplace(id, server->second);
                // Under the root (a top-level root) the old unreached entry is not carried over,
                // because the continue below skips that step.
                if (w.newId == 0)  // a root rescanned: reached now unless its fresh scan says otherwise
                    for (const auto& [freshId, reach] : fresh.unreachedRoots)
                        if (freshId == 0)
                            tree->unreachedRoots.emplace_back(id, reach);
                droppedErrors += unreadableBelow(old, child);
                freshErrors += fresh.errors;
                incomplete = incomplete || fresh.incomplete;
                // Its children are then copied from the fresh tree, with fromOld false.
                if (fresh.nodes[0].childCount > 0)
                    work.push_back({&fresh, 0, id});
                continue;
            }
            copyOwnValues(src, child, n);
            if (fromOld && w.sourceId == 0)
                for (const auto& [oldId, reach] : old.unreachedRoots)
                    if (oldId == child)
                        tree->unreachedRoots.emplace_back(id, reach);
            const auto bind = src.bindSources.find(child);
            if (bind != src.bindSources.end())
                tree->bindSources.emplace(id, bind->second);
            if (const auto mount = src.enteredMounts.find(child); mount != src.enteredMounts.end())
                tree->enteredMounts.emplace(id, mount->second);
            if (const auto server = src.remoteIds.find(child); server != src.remoteIds.end())
                tree->remoteIds.emplace(id, server->second);
            if (c.isFolder() && c.childCount > 0)
                work.push_back({&src, child, id});
        }
        ScanNode& parent = tree->nodes[w.newId];
        parent.firstChild = first;
        parent.childCount = uint32_t(kept.size());
    }

    // An unreached single root keeps id 0.
    for (const auto& [oldId, reach] : old.unreachedRoots)
        if (oldId == 0)
            tree->unreachedRoots.emplace_back(0, reach);
    // computeTotals reads nodeCount, so the count is fixed first.
    tree->finishNodeCount();
    // Example: 5 old errors, 2 dropped, 3 fresh gives 6; dropped errors beyond the old count give
    // 0 rather than wrapping.
    tree->errors = (old.errors > droppedErrors ? old.errors - droppedErrors : 0) + freshErrors;
    tree->incomplete = incomplete;
    tree->remote = old.remote;
    // A rescanned top is the folder its fresh scan opened.
    tree->scannedTops = old.scannedTops;
    for (const RescanRecord& r : rescans) {
        if (!r.fresh)
            continue;
        // Only paths the old tree already had are updated; fresh tops under other paths are not
        // added.
        for (const auto& [path, identity] : r.fresh->scannedTops)
            if (auto top = tree->scannedTops.find(path); top != tree->scannedTops.end())
                top->second = identity;
    }
    tree->computeTotals();
    tree->seconds = old.seconds;
    return tree;
}

}  // namespace svl
