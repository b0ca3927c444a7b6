#include "core/scan/SpareBuffers.h"

namespace svl {

void SpareBuffers::take(WalkBuffers& mine, size_t& kept) {
    if (kept || m_spareCount.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_spare.empty())
        return;
    mine.swap(m_spare.back());
    m_spare.pop_back();  // frees the worker's own small buffers
    m_spareCount.fetch_sub(1);
    kept = mine.capacityBytes();  // already counted in the budget
}

void SpareBuffers::giveBack(WalkBuffers& mine, size_t& kept) {
    const size_t bytes = mine.capacityBytes();
    if (bytes <= kFreeBytes)
        return;
    const int64_t delta = int64_t(bytes) - int64_t(kept);
    if (m_keptBytes.fetch_add(delta) + delta <= kBudget) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_spare.emplace_back();
        m_spare.back().swap(mine);
        m_spareCount.fetch_add(1);
        kept = 0;
        return;
    }
    m_keptBytes.fetch_sub(delta + int64_t(kept));
    kept = 0;
    WalkBuffers().swap(mine);
}

}  // namespace svl
