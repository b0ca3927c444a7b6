#include "core/scan/WalkQueue.h"

#include <algorithm>
#include <chrono>

namespace svl {

WalkQueue::Lane* WalkQueue::laneOf(uint64_t mount) {
    for (Lane& lane : m_laneList)
        if (lane.mount == mount)
            return &lane;
    return nullptr;
}

void WalkQueue::pushLocked(WalkJob&& job) {
    if (m_lanes && job.tuning.rotational) {
        Lane* lane = laneOf(job.mount);
        if (!lane)
            lane = &m_laneList.emplace_back(Lane{job.mount, {}, 0});
        lane->jobs.push_back(std::move(job));
        ++m_lanedJobs;
        return;
    }
    m_jobs.push_back(std::move(job));
}

void WalkQueue::useLanes() {
    std::lock_guard lock(m_mutex);
    m_lanes = true;
    std::deque<WalkJob> queued;
    queued.swap(m_jobs);
    for (WalkJob& job : queued)
        pushLocked(std::move(job));
}

void WalkQueue::push(WalkJob job) {
    std::lock_guard lock(m_mutex);
    pushLocked(std::move(job));
    ++m_pending;
}

bool WalkQueue::take(WalkJob& out, JobTicket& ticket) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stop)
            return false;
        if (!m_jobs.empty()) {
            out = std::move(m_jobs.front());
            m_jobs.pop_front();
            ticket = {out.nodeId, out.weight, false, 0};
            return true;
        }
        if (m_lanedJobs > 0) {
            for (Lane& lane : m_laneList) {
                if (lane.jobs.empty() || lane.inHand >= kRotationalWorkers)
                    continue;
                out = std::move(lane.jobs.front());
                lane.jobs.pop_front();
                --m_lanedJobs;
                ++lane.inHand;
                ticket = {out.nodeId, out.weight, true, lane.mount};
                return true;
            }
        }
        if (m_pending <= 0)
            return false;
        ++m_waiting;
        // Every change that matters wakes the waiters; the bound only covers a wake-up that a
        // failed lock could not send.
        m_condition.wait_for(lock, std::chrono::milliseconds(100));
        --m_waiting;
    }
}

void WalkQueue::finish(std::vector<WalkJob>& newJobs, const JobTicket& ticket) {
    size_t wake = 0;
    bool wakeAll = false;
    {
        std::lock_guard lock(m_mutex);
        if (ticket.laned) {
            if (Lane* lane = laneOf(ticket.lane)) {
                --lane->inHand;
                wake += !lane->jobs.empty();
            }
        }
        if (newJobs.empty()) {
            wakeAll = --m_pending == 0 || m_stop;
        } else {
            for (WalkJob& j : newJobs)
                pushLocked(std::move(j));
            m_pending += int64_t(newJobs.size()) - 1;
            wake += newJobs.size();
        }
        wake = std::min<size_t>(wake, size_t(m_waiting));
        wakeAll = wakeAll || (wake > 0 && wake == size_t(m_waiting));
    }
    newJobs.clear();
    if (wakeAll) {
        m_condition.notify_all();
    } else {
        for (size_t i = 0; i < wake; ++i)
            m_condition.notify_one();
    }
}

void WalkQueue::drop(const JobTicket& ticket) {
    m_stop = true;
    try {
        std::lock_guard lock(m_mutex);
        --m_pending;
        if (ticket.laned)
            if (Lane* lane = laneOf(ticket.lane))
                --lane->inHand;
    } catch (...) {
        // Waiters look at the stop flag at least every 100 ms.
    }
    m_condition.notify_all();
    m_driverWake.notify_all();
}

void WalkQueue::stop() {
    m_stop = true;
    try {
        std::lock_guard lock(m_mutex);  // a waiter between its look and its wait gets the wake-up
    } catch (...) {
        // Waiters look at the stop flag at least every 100 ms.
    }
    m_condition.notify_all();
    m_driverWake.notify_all();
}

bool WalkQueue::pending() {
    std::lock_guard lock(m_mutex);
    return m_pending > 0;
}

bool WalkQueue::freeJobsWaiting() {
    std::lock_guard lock(m_mutex);
    return !m_jobs.empty() && m_waiting == 0;
}

void WalkQueue::waitForDriverWake(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    m_driverWake.wait_for(lock, timeout);
}

void WalkQueue::wakeDriver() {
    {
        std::lock_guard lock(m_mutex);
    }
    m_driverWake.notify_all();
}

}  // namespace svl
