#include "core/tree/ScanTree.h"

#include "core/analysis/Parallel.h"
#include "core/tree/Saturating.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace svl {

namespace {

// Reserves address space only; pages appear (zeroed) when first touched.
void* reserve(uint64_t& bytes, int tries) {
    for (int i = 0; i < tries; ++i) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED)
            return p;
        if (i + 1 < tries)
            bytes /= 2;
    }
    return nullptr;
}

}  // namespace

ScanTree::ScanTree() {
    uint64_t nodeBytes = kNodeReservationRecords * sizeof(ScanNode);
    void* n = reserve(nodeBytes, kNodeReservationTries);
    if (!n)
        throw std::bad_alloc();
    uint64_t nameBytes = kNameReservationBytes;
    void* s = reserve(nameBytes, kNameReservationTries);
    if (!s) {
        munmap(n, nodeBytes);
        throw std::bad_alloc();
    }
    nodes = static_cast<ScanNode*>(n);
    nodeReserved = nodeBytes;
    names = static_cast<char*>(s);
    nameReserved = nameBytes;
}

ScanTree::~ScanTree() {
    if (nodes)
        munmap(nodes, nodeReserved);
    if (names)
        munmap(names, nameReserved);
}

uint32_t ScanTree::allocateNodes(uint32_t count) {
    const uint64_t bytes = uint64_t(count) * sizeof(ScanNode);
    const uint64_t old = nodeUsed.fetch_add(bytes);
    if (old + bytes > nodeReserved) {
        // Remember where claims started failing so nodeCount never covers a block nobody wrote.
        uint64_t seen = m_nodeFailedAt.load();
        while (old < seen && !m_nodeFailedAt.compare_exchange_weak(seen, old)) {
        }
        throw std::bad_alloc();
    }
    return uint32_t(old / sizeof(ScanNode));
}

char* ScanTree::allocateNames(uint64_t bytes) {
    const uint64_t old = nameUsed.fetch_add(bytes);
    if (old + bytes > nameReserved)
        throw std::bad_alloc();
    return names + old;
}

const char* ScanTree::storeName(std::string_view name) {
    char* p = allocateNames(name.size() + 1);
    if (!name.empty())
        std::memcpy(p, name.data(), name.size());
    p[name.size()] = '\0';
    return p;
}

void ScanTree::finishNodeCount() {
    const uint64_t used = std::min({nodeUsed.load(), nodeReserved, m_nodeFailedAt.load()});
    nodeCount = uint32_t(used / sizeof(ScanNode));
}

namespace {

// Below this many records one thread is quicker than starting others.
constexpr uint32_t kParallelTotalsNodes = 1u << 17;
constexpr unsigned kMaxTotalsThreads = 8;

void addSaturating(uint64_t& field, uint64_t value) {
    std::atomic_ref<uint64_t> a(field);
    uint64_t old = a.load(std::memory_order_relaxed);
    while (!a.compare_exchange_weak(old, saturatingAdd(old, value), std::memory_order_relaxed)) {
    }
}

void raiseTo(int64_t& field, int64_t value) {
    std::atomic_ref<int64_t> a(field);
    int64_t old = a.load(std::memory_order_relaxed);
    while (old < value && !a.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
    }
}

// Slice k of `slices` equal slices of [begin, end).
uint32_t sliceStart(uint32_t begin, uint32_t end, uint64_t slices, uint64_t k) {
    return uint32_t(begin + uint64_t(end - begin) * k / slices);
}

}  // namespace

void ScanTree::computeTotals() {
    const uint32_t n = nodeCount;
    const uint64_t slices = n < kParallelTotalsNodes ? 1 : std::min(hardwareThreadCount(), kMaxTotalsThreads);
    // A node's slot gathers the newest time its children pass up; a folder passes up what it
    // gathered, a file its own time.
    newestTimes.resize(n);
    if (n == 0)
        return;
    parallelFor(slices, [&](uint64_t slice) {
        const uint32_t begin = sliceStart(0, n, slices, slice), end = sliceStart(0, n, slices, slice + 1);
        std::fill(newestTimes.begin() + begin, newestTimes.begin() + end, std::numeric_limits<int64_t>::min());
    });

    // Files go into their parents, slice by slice: siblings are contiguous, so a run of them
    // is summed apart and added once. The folders of each slice are noted for the second pass.
    std::vector<std::vector<uint32_t>> folders(slices);
    parallelFor(slices, [&](uint64_t slice) {
        const uint32_t begin = sliceStart(1, n, slices, slice), end = sliceStart(1, n, slices, slice + 1);
        std::vector<uint32_t>& mine = folders[slice];
        uint32_t parent = 0;
        uint64_t size = 0, allocated = 0;
        uint32_t files = 0;
        int64_t newest = std::numeric_limits<int64_t>::min();
        auto flush = [&] {
            if (files == 0)
                return;
            ScanNode& p = nodes[parent];
            addSaturating(p.size, size);
            addSaturating(p.allocated, allocated);
            std::atomic_ref<uint32_t>(p.filesBelow).fetch_add(files, std::memory_order_relaxed);
            raiseTo(newestTimes[parent], newest);
            size = allocated = 0;
            files = 0;
            newest = std::numeric_limits<int64_t>::min();
        };
        for (uint32_t id = begin; id < end; ++id) {
            const ScanNode& c = nodes[id];
            if (c.isFolder()) {
                mine.push_back(id);
                continue;
            }
            if (c.parent != parent) {
                flush();
                parent = c.parent;
            }
            newestTimes[id] = c.modified;
            size = saturatingAdd(size, c.size);
            if (!(c.flags & NodeFlag::ExtraHardLink))
                allocated = saturatingAdd(allocated, c.allocated);
            ++files;
            newest = std::max(newest, c.modified);
        }
        flush();
    });

    // Folders backwards: each is complete before it is added into its parent (children come
    // after their parents).
    for (uint64_t slice = slices; slice-- > 0;) {
        const std::vector<uint32_t>& list = folders[slice];
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            const ScanNode& c = nodes[*it];
            ScanNode& parent = nodes[c.parent];
            const int64_t gathered = newestTimes[*it];
            newestTimes[*it] = std::max(c.modified, gathered);
            newestTimes[c.parent] = std::max(newestTimes[c.parent], gathered);
            parent.size = saturatingAdd(parent.size, c.size);
            if (!(c.flags & NodeFlag::ExtraHardLink))
                parent.allocated = saturatingAdd(parent.allocated, c.allocated);
            parent.filesBelow += c.filesBelow;
            parent.foldersBelow += c.foldersBelow + 1;
        }
    }
    newestTimes[0] = std::max(nodes[0].modified, newestTimes[0]);
}

}  // namespace svl
