#include "core/scan/SpareBuffers.h"

namespace svl {

SpareBuffers::SpareBuffers() {
    // Every spare holds more than kFreeBytes and all of them at most kBudget: the list never
    // grows under its lock.
    m_spare.reserve(size_t(kBudget) / kFreeBytes + 1);
}

void SpareBuffers::take(WalkBuffers& mine, size_t& kept) {
    if (kept || m_spareCount.load(std::memory_order_relaxed) == 0)
        return;
    WalkBuffers spare;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_spare.empty())
            return;
        spare.swap(m_spare.back());
        m_spare.pop_back();  // left empty: frees nothing
        m_spareCount.fetch_sub(1);
    }
    mine.swap(spare);  // the worker's own small buffers are freed with `spare`, outside the lock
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
