#include "core/tree/ScanTree.h"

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

void ScanTree::computeTotals() {
    const uint32_t n = nodeCount;
    // A node's slot gathers the newest time its children pass up until the node itself is added
    // into its parent (children come after their parents), then its own time joins. A folder
    // passes up what it gathered, a file its own time. One pass over the records, and no second
    // array of the tree's length, which would add to the scan's peak memory.
    newestTimes.assign(n, std::numeric_limits<int64_t>::min());
    for (uint32_t id = n; id-- > 1;) {
        const ScanNode& c = nodes[id];
        const uint32_t p = c.parent;
        ScanNode& parent = nodes[p];
        const int64_t gathered = newestTimes[id];
        newestTimes[id] = std::max(c.modified, gathered);
        const int64_t t = c.isFolder() ? gathered : c.modified;
        if (newestTimes[p] < t)
            newestTimes[p] = t;
        parent.size = saturatingAdd(parent.size, c.size);
        if (!(c.flags & NodeFlag::ExtraHardLink))
            parent.allocated = saturatingAdd(parent.allocated, c.allocated);
        if (c.isFolder()) {
            parent.filesBelow += c.filesBelow;
            parent.foldersBelow += c.foldersBelow + 1;
        } else {
            parent.filesBelow += 1;
        }
    }
    if (n > 0)
        newestTimes[0] = std::max(nodes[0].modified, newestTimes[0]);
}

}  // namespace svl
