/*
 * Evaluates a filter over every node of a tree into one byte per node, then uses such bitmaps to
 * build a filtered copy of a tree. matchBitmap splits node ids into slices run through
 * parallelFor. Each slice takes its own filter from the source and its own path-length cache. All
 * slices share one CancelState, so a changed generation stops later slices and empties the result.
 * filterTree runs matchBitmap for the include and exclude filters, marks kept nodes in two passes
 * over ids, then copies them breadth first so each folder's kept children sit in one run of new
 * ids.
 */
#include "core/analysis/MatchBitmap.h"

#include <cstring>
#include <utility>

#include "core/analysis/CompiledFilter.h"
#include "core/analysis/FilterMatch.h"
#include "core/analysis/Parallel.h"
#include "core/tree/ScanTree.h"

namespace svl {

namespace {

// How many ids ahead of the current node prefetchNode pulls a node into cache.
constexpr uint32_t kPrefetchAhead = 16;

struct SliceRange {
    uint32_t begin;
    uint32_t end;
};

// Computed in 64 bits so slice times sliceSize cannot wrap. For example slice 2 of size 65536 over
// 150000 nodes is [131072, 150000); only the last slice can be short.
inline SliceRange sliceRange(uint64_t slice, uint32_t sliceSize, uint32_t count) {
    const uint64_t begin = slice * sliceSize;
    const uint64_t end = std::min<uint64_t>(count, begin + sliceSize);
    return {uint32_t(begin), uint32_t(end)};
}

// Shared by the slices of one run: whether a slice start saw a changed generation.
struct CancelState {
    const std::atomic<int>* cancel;
    int generation;
    std::atomic<bool> cancelled{false};

    // The relaxed read of cancelled lets every later slice skip once any slice has seen the
    // change. Only a slice that finds it unset compares cancel with generation. A null cancel
    // never stops the run.
    bool sliceMayStart() {
        if (cancelled.load(std::memory_order_relaxed))
            return false;
        if (cancel && cancel->load() != generation) {
            cancelled.store(true);
            return false;
        }
        return true;
    }
    // Looked at every kIdsPerCheck ids inside a slice too: on deep trees one slice of
    // full paths can take seconds.
    bool mayContinue(uint32_t id) { return (id % kIdsPerCheck) != 0 || sliceMayStart(); }
    // With 64, the ids 0, 64, 128 and so on re-check the generation; the ids between them go on
    // without reading any atomic.
    static constexpr uint32_t kIdsPerCheck = 64;
};

// Prefetches only while the id kPrefetchAhead ahead is still below the slice end.
inline void prefetchNode(const ScanTree& tree, uint32_t id, uint32_t end) {
    if (id + kPrefetchAhead < end)
        __builtin_prefetch(&tree.nodes[id + kPrefetchAhead]);
}

}  // namespace

std::vector<uint8_t> matchBitmap(const ScanTree& tree, const FilterSource& source, const std::atomic<int>* cancel,
                                 int generation, uint32_t sliceSize, const DuplicateIndex* duplicates) {
    const uint32_t count = tree.nodeCount;
    std::vector<uint8_t> result(count, 0);
    const Filter first = source();
    // A filter without groups passes every node, so the result is all ones without calling the
    // source again.
    if (first.groups.empty()) {
        std::fill(result.begin(), result.end(), uint8_t(1));
        return result;
    }
    // A zero slice size would make the slice count below divide by zero.
    if (sliceSize == 0)
        sliceSize = 1;
    // Rounds up: 150000 nodes in slices of 65536 give 3 slices.
    const uint64_t slices = (uint64_t(count) + sliceSize - 1) / sliceSize;
    CancelState state{cancel, generation};

    // The choice rests on the first filter only; method B checks each slice's own filter again.
    if (!(first.fullPath && first.compiled)) {
        // Method A: each node on its own, compiled in name mode.
        parallelFor(slices, [&](uint64_t s) {
            if (!state.sliceMayStart())
                return;
            // Each slice asks the source for its own filter, so no matcher is shared between
            // threads.
            const Filter filter = source();
            PathLengthCache cache;
            const SliceRange r = sliceRange(s, sliceSize, count);
            for (uint32_t id = r.begin; id < r.end; ++id) {
                prefetchNode(tree, id, r.end);
                result[id] = filterMatchesNode(tree, id, filter, &cache, duplicates) ? 1 : 0;
            }
        });
        // Here cancellation is only looked at when a slice starts, so a slice already running
        // finishes; the partly written result is then dropped.
        if (state.cancelled.load())
            return {};
        return result;
    }

    // Method B: full paths. Slash-free substring terms are tested once per name and
    // handed down the tree as a mask instead of searching every node's full path.
    const int32_t slotCount = first.compiled->nameSlotCount;
    // masks[id] ends up holding the name-slot bits of the node's whole path: first from its own
    // name, then ORed with its parent's.
    std::vector<uint16_t> masks;
    if (slotCount > 0) {
        masks.assign(count, 0);
        parallelFor(slices, [&](uint64_t s) {
            if (!state.sliceMayStart())
                return;
            const Filter filter = source();
            const CompiledFilter* compiled = filter.compiled.get();
            if (!compiled || compiled->nameSlotCount != slotCount)
                return;  // the evaluation pass then takes the reference path for this slice
            const SliceRange r = sliceRange(s, sliceSize, count);
            for (uint32_t id = r.begin; id < r.end; ++id) {
                prefetchNode(tree, id, r.end);
                CompiledNodeView view(tree, id, nullptr, duplicates);
                masks[id] = compiled->nameSlotBits(view);
            }
        });
        if (state.cancelled.load())
            return {};
        // Runs after every slice has finished, in rising id order, and relies on each parent id
        // being smaller than its children's. That way a parent's mask already holds its ancestors'
        // bits when a child reads it. The root, id 0, keeps its own bits.
        for (uint32_t id = 1; id < count; ++id)
            masks[id] |= masks[tree.nodes[id].parent];
    }

    parallelFor(slices, [&](uint64_t s) {
        if (!state.sliceMayStart())
            return;
        const Filter filter = source();
        PathLengthCache cache;
        const SliceRange r = sliceRange(s, sliceSize, count);
        const CompiledFilter* compiled = filter.compiled.get();
        if (!compiled || compiled->nameSlotCount != slotCount || !filter.fullPath) {
            // A source that hands out a differently shaped filter is still answered correctly.
            for (uint32_t id = r.begin; id < r.end && state.mayContinue(id); ++id)
                result[id] = filterMatchesNode(tree, id, filter, &cache, duplicates) ? 1 : 0;
            return;
        }
        for (uint32_t id = r.begin; id < r.end && state.mayContinue(id); ++id) {
            prefetchNode(tree, id, r.end);
            CompiledNodeView view(tree, id, &cache, duplicates);
            // With no name slots, masks stays empty and is not indexed.
            const uint16_t mask = slotCount > 0 ? masks[id] : 0;
            result[id] = compiled->matchesView(view, true, true, mask) ? 1 : 0;
        }
    });
    if (state.cancelled.load())
        return {};
    return result;
}

namespace {

// The returned source refers to filter instead of holding a copy, so it must not outlive it; each
// call hands a slice a fresh copy.
FilterSource sourceFor(const Filter& filter) {
    return [&filter]() { return filter.freshCopy(); };
}

// A folder's own allocation: its total minus what its counted children hold, at least 0.
uint64_t ownAllocation(const ScanTree& tree, const ScanNode& folder) {
    // Children flagged ExtraHardLink or Removed are not subtracted. A folder with 100 allocated
    // and counted children of 30 and 50 keeps 20; children adding up to more give 0.
    uint64_t children = 0;
    for (uint32_t c = folder.firstChild, e = folder.firstChild + folder.childCount; c < e && c < tree.nodeCount; ++c) {
        const ScanNode& child = tree.nodes[c];
        if (!(child.flags & (NodeFlag::ExtraHardLink | NodeFlag::Removed)))
            children += child.allocated;
    }
    return children < folder.allocated ? folder.allocated - children : 0;
}

// Writes the name and a NUL at the names cursor and moves the cursor past them, so the caller must
// reserve nameLength + 1 bytes per record. A folder keeps no size and only its own allocation.
// Child links and counts are cleared for filterTree to fill in.
void copyRecord(const ScanTree& source, const ScanNode& from, ScanNode& to, char*& names, uint32_t parent) {
    const size_t n = from.name ? from.nameLength : 0;
    if (n)
        std::memcpy(names, from.name, n);
    names[n] = '\0';
    to.name = names;
    names += n + 1;
    to.nameLength = uint16_t(n);
    to.flags = from.flags;
    to.modified = from.modified;
    if (from.flags & NodeFlag::Folder) {
        to.size = 0;
        to.allocated = ownAllocation(source, from);
    } else {
        to.size = from.size;
        to.allocated = from.allocated;
    }
    to.parent = parent;
    to.firstChild = 0;
    to.childCount = 0;
    to.filesBelow = 0;
    to.foldersBelow = 0;
}

}  // namespace

std::unique_ptr<ScanTree> filterTree(const ScanTree& source, const Filter* include, const Filter* exclude) {
    auto out = std::make_unique<ScanTree>();
    const uint32_t count = source.nodeCount;
    if (count == 0)
        return out;
    // A filter without groups counts as absent: an empty include lets everything in, and an empty
    // exclude throws nothing out.
    if (include && include->groups.empty())
        include = nullptr;
    if (exclude && exclude->groups.empty())
        exclude = nullptr;

    std::vector<uint8_t> included, excluded;
    // Without a cancel pointer these bitmaps are never empty for a non-empty tree.
    if (include)
        included = matchBitmap(source, sourceFor(*include), nullptr, 0, kFilterSliceSize);
    if (exclude)
        excluded = matchBitmap(source, sourceFor(*exclude), nullptr, 0, kFilterSliceSize);

    // keep: bit 0 reachable, bit 1 included, bit 2 kept, bit 3 has a kept descendant.
    constexpr uint8_t kReachable = 1, kIncluded = 2, kKept = 4, kKeptBelow = 8;
    std::vector<uint8_t> state(count, 0);
    // The root is reachable whatever the exclude filter and its flags say; only its include bit
    // depends on the filter.
    state[0] = kReachable | ((!include || included[0]) ? kIncluded : 0);
    // Forward pass: a node is reachable only when its parent is, so an excluded or removed folder
    // takes its whole subtree with it. This relies on parents having smaller ids.
    for (uint32_t id = 1; id < count; ++id) {
        const ScanNode& node = source.nodes[id];
        if (!(state[node.parent] & kReachable) || (node.flags & NodeFlag::Removed) || (exclude && excluded[id]))
            continue;
        state[id] = kReachable | ((!include || included[id]) ? kIncluded : 0);
    }
    // Backward pass: children have higher ids than their parent, so all of them are settled before
    // it. A reachable node is kept when it is included, or when it is a folder with a kept
    // descendant. A file not included is dropped, and so is a folder that is neither included nor
    // holds anything kept.
    for (uint32_t id = count - 1; id >= 1; --id) {
        uint8_t& s = state[id];
        if (!(s & kReachable))
            continue;
        const bool folder = source.nodes[id].flags & NodeFlag::Folder;
        if ((s & kIncluded) || (folder && (s & kKeptBelow))) {
            s |= kKept;
            state[source.nodes[id].parent] |= kKeptBelow;
        }
    }
    // The root stays even when nothing else is kept.
    state[0] |= kKept;

    {
        const ScanNode& root = source.nodes[0];
        char* names = out->allocateNames(uint64_t(root.name ? root.nameLength : 0) + 1);
        const uint32_t rootId = out->allocateNodes(1);
        copyRecord(source, root, out->nodes[rootId], names, 0);
    }

    // Breadth first over kept folders: each folder's kept children get one contiguous block of new
    // ids and one name block, so firstChild and childCount describe them. After the loop the queue
    // still lists every source and new folder pair, root included, for the totals below.
    std::vector<std::pair<uint32_t, uint32_t>> queue;  // (source folder, new folder)
    queue.emplace_back(0, 0);
    std::vector<uint32_t> kept;
    for (size_t q = 0; q < queue.size(); ++q) {
        const auto [from, to] = queue[q];
        const ScanNode& folder = source.nodes[from];
        kept.clear();
        uint64_t nameBytes = 0;
        // nameBytes counts each kept child's name plus its NUL, matching what copyRecord writes.
        for (uint32_t c = folder.firstChild, e = folder.firstChild + folder.childCount; c < e && c < count; ++c)
            if (state[c] & kKept) {
                kept.push_back(c);
                nameBytes += uint64_t(source.nodes[c].name ? source.nodes[c].nameLength : 0) + 1;
            }
        if (kept.empty())
            continue;
        char* names = out->allocateNames(nameBytes);
        const uint32_t first = out->allocateNodes(uint32_t(kept.size()));
        for (size_t i = 0; i < kept.size(); ++i) {
            const uint32_t newId = first + uint32_t(i);
            copyRecord(source, source.nodes[kept[i]], out->nodes[newId], names, to);
            // Side tables keyed by node id are carried over under the new id.
            if (auto bind = source.bindSources.find(kept[i]); bind != source.bindSources.end())
                out->bindSources.emplace(newId, bind->second);
            if (auto mount = source.enteredMounts.find(kept[i]); mount != source.enteredMounts.end())
                out->enteredMounts.emplace(newId, mount->second);
            if (auto server = source.remoteIds.find(kept[i]); server != source.remoteIds.end())
                out->remoteIds.emplace(newId, server->second);
            // Only the root's children are looked up in unreachedRoots; the root's own entries are
            // copied after the loop.
            if (from == 0)
                for (const auto& [id, reach] : source.unreachedRoots)
                    if (id == kept[i])
                        out->unreachedRoots.emplace_back(newId, reach);
            if (source.nodes[kept[i]].flags & NodeFlag::Folder)
                queue.emplace_back(kept[i], newId);
        }
        out->nodes[to].firstChild = first;
        out->nodes[to].childCount = uint32_t(kept.size());
    }

    out->finishNodeCount();
    out->computeTotals();
    // With importMismatch, every kept folder takes back the source's totals and counts in place of
    // the computed ones; files keep what copyRecord gave them.
    if (source.importMismatch) {
        for (const auto& [from, to] : queue) {
            const ScanNode& s = source.nodes[from];
            ScanNode& d = out->nodes[to];
            d.size = s.size;
            d.allocated = s.allocated;
            d.filesBelow = s.filesBelow;
            d.foldersBelow = s.foldersBelow;
        }
        out->importMismatch = true;
    }
    for (const auto& [id, reach] : source.unreachedRoots)
        if (id == 0)
            out->unreachedRoots.emplace_back(0, reach);
    out->errors = source.errors;
    out->scannedTops = source.scannedTops;
    out->seconds = source.seconds;
    out->incomplete = source.incomplete;
    return out;
}

}  // namespace svl
