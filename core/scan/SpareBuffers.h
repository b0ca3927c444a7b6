// A worker's buffers for one folder (the listing, the examination results, the inode order)
// and the walk's pool of spare large ones: buffers that grew for a large folder are handed
// between workers, so their pages are touched once per walk, not once per thread.
// Threads: WalkBuffers belong to one worker; SpareBuffers may be used by every worker at once.
// Nothing is allocated or freed under its lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/scan/DirectoryReader.h"
#include "core/scan/PageAllocator.h"

namespace svl {

struct WalkBuffers {
    FolderListing listing;
    std::vector<EntryStat, PageAllocator<EntryStat>> stats;
    std::vector<uint32_t, PageAllocator<uint32_t>> order;

    size_t capacityBytes() const {
        return listing.capacityBytes() + stats.capacity() * sizeof(EntryStat) + order.capacity() * sizeof(uint32_t);
    }
    void swap(WalkBuffers& other) noexcept {
        listing.entries.swap(other.listing.entries);
        listing.names.swap(other.listing.names);
        stats.swap(other.stats);
        order.swap(other.order);
    }
};

// Large buffers kept between jobs (held by workers or spare), at most kBudget bytes in all.
class SpareBuffers {
public:
    static constexpr int64_t kBudget = int64_t(24) << 20;
    // Buffers up to this size are kept by their worker without counting (ordinary folders).
    static constexpr size_t kFreeBytes = size_t(256) << 10;

    SpareBuffers();

    // Before a job: swaps spare large buffers into `mine` when there are any and `kept` (the
    // bytes of `mine` counted in the budget) is 0.
    void take(WalkBuffers& mine, size_t& kept);
    // After a job: large buffers become spare while the budget allows, else they are freed.
    void giveBack(WalkBuffers& mine, size_t& kept);
    // A worker ends: its counted bytes leave the budget.
    void release(size_t kept) { m_keptBytes.fetch_sub(int64_t(kept)); }

private:
    std::atomic<int64_t> m_keptBytes{0};
    std::mutex m_mutex;
    std::vector<WalkBuffers> m_spare;
    std::atomic<int> m_spareCount{0};
};

}  // namespace svl
