/*
 * Shares walk jobs among worker threads under one mutex and tells when the walk is over. A job
 * goes to the parked ring when it wants a folder anchor, to its mount's lane when laned (at most
 * kRotationalWorkers in hand per lane), and otherwise to the free ring; take prefers them in that
 * order. m_pending counts jobs queued or in hand: finish replaces the finished job by its new
 * ones, and zero ends the walk and wakes the driver. Storage grows outside the lock, one thread at
 * a time, and replaced storage is freed after unlocking.
 */
#include "core/scan/WalkQueue.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace svl {

PathPiece::~PathPiece() {
    // A long chain of pieces is let go one by one, not by recursion.
    std::shared_ptr<PathPiece> next = std::move(above);
    // Each step moves the next piece's link out before the old piece dies, so the dying piece has
    // no chain left to release; a piece still shared elsewhere stops the loop and keeps the rest
    // alive.
    while (next && next.use_count() == 1)
        next = std::move(next->above);
}

// Every live anchor is counted in anchorsHeld, which roomForAnchor compares with maxAnchors.
FolderAnchor::FolderAnchor(WalkQueue& queue, std::shared_ptr<PathPiece> path) : m_queue(queue), m_path(std::move(path)) {
    m_queue.anchorsHeld.fetch_add(1, std::memory_order_relaxed);
}

FolderAnchor::~FolderAnchor() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_queue.anchorsHeld.fetch_sub(1, std::memory_order_relaxed);
    // Closing frees room, so a parked job may now go.
    m_queue.anchorClosed();
}

namespace {

bool endsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

}  // namespace

size_t wholePathLength(const WalkJob& job) {
    if (!job.anchor)
        return job.path.size();
    const PathPiece& top = *job.anchor->path();
    // The top piece's length, a separator unless its tail already ends in '/', and the relative
    // path: the size wholePath reserves.
    return top.length + (endsWithSlash(top.tail) ? 0 : 1) + job.path.size();
}

void wholePath(const WalkJob& job, std::string& out) {
    out.clear();
    if (!job.anchor) {
        out = job.path;
        return;
    }
    // Pieces are collected from the anchor outward to the root, then appended root first. Example:
    // pieces "/", "home", "u" and job path "x" give "/", "/home", "/home/u", then "/home/u/x".
    std::vector<const PathPiece*> pieces;
    for (const PathPiece* p = job.anchor->path().get(); p; p = p->above.get())
        pieces.push_back(p);
    out.reserve(wholePathLength(job));
    for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) {
        if (!out.empty() && !endsWithSlash(out))
            out.push_back('/');
        out.append((*p)->tail);
    }
    if (!endsWithSlash(out))
        out.push_back('/');
    out.append(job.path);
}

// Needs a non-empty ring; the head slot is left moved-from.
WalkJob JobRing::popFront() {
    WalkJob job(std::move(m_slots[m_head]));
    m_head = (m_head + 1) % m_slots.size();
    --m_count;
    return job;
}

// Needs room() > 0, which makeRoom arranges before every push; the slot after the last job is
// overwritten.
void JobRing::pushBack(WalkJob&& job) {
    m_slots[(m_head + m_count) % m_slots.size()] = std::move(job);
    ++m_count;
}

// `storage` must have at least m_count slots. Jobs are moved over in order, so the head becomes 0:
// with 4 slots, head 3 and count 2, slots 3 and 0 go to 0 and 1. After the swap, `storage` holds
// the old slots for the caller to free.
void JobRing::moveInto(std::vector<WalkJob>& storage) {
    for (size_t i = 0; i < m_count; ++i)
        storage[i] = std::move(m_slots[(m_head + i) % m_slots.size()]);
    m_slots.swap(storage);
    m_head = 0;
}

void JobRing::swap(JobRing& other) noexcept {
    m_slots.swap(other.m_slots);
    std::swap(m_head, other.m_head);
    std::swap(m_count, other.m_count);
}

namespace {

// At least double, at least what is needed, and never under 64 slots: capacity 100 with 150 needed
// gives 200.
size_t grown(size_t capacity, size_t needed) { return std::max({capacity * 2, needed, size_t(64)}); }

}  // namespace

WalkQueue::Lane* WalkQueue::laneOf(uint64_t mount) {
    for (Lane& lane : m_laneList)
        if (lane.mount == mount)
            return &lane;
    return nullptr;
}

// Reports the first store lacking room for all n jobs; n is checked against each target because
// the whole batch may go to one store. A missing lane is added here, within capacity, so
// pushLocked finds it after makeRoom.
WalkQueue::Shortage WalkQueue::shortageFor(std::span<const WalkJob> jobs) {
    const size_t n = jobs.size();
    for (const WalkJob& job : jobs) {
        if (wantsAnchor(job)) {
            if (m_parked.room() < n)
                return {Shortage::Kind::Ring, Shortage::Ring::Parked, 0, grown(m_parked.capacity(), m_parked.size() + n)};
            continue;
        }
        if (!laned(job)) {
            if (m_jobs.room() < n)
                return {Shortage::Kind::Ring, Shortage::Ring::Free, 0, grown(m_jobs.capacity(), m_jobs.size() + n)};
            continue;
        }
        Lane* lane = laneOf(job.mount);
        if (!lane) {
            if (m_laneList.size() == m_laneList.capacity())
                return {Shortage::Kind::Lanes, Shortage::Ring::Free, 0, std::max<size_t>(m_laneList.capacity() * 2, 4)};
            lane = &m_laneList.emplace_back(Lane{job.mount, {}, 0});  // within capacity: no allocation
        }
        if (lane->jobs.room() < n)
            return {Shortage::Kind::Ring, Shortage::Ring::Lane, job.mount,
                    grown(lane->jobs.capacity(), lane->jobs.size() + n)};
    }
    return {};
}

void WalkQueue::makeRoom(std::span<const WalkJob> jobs, std::unique_lock<std::mutex>& lock, Storage& old) {
    for (;;) {
        // The shortage is looked up again each round: the lock was let go, and others may have
        // pushed or grown meanwhile.
        const Shortage s = shortageFor(jobs);
        if (s.kind == Shortage::Kind::None)
            return;
        if (m_growing) {
            // One thread grows the storage at a time: every worker finding it full at once
            // would each make (and touch) a copy of it.
            m_grown.wait(lock, [this] { return !m_growing; });
            continue;
        }
        m_growing = true;
        lock.unlock();
        old = Storage{};  // what the last round replaced
        Storage made;
        // On allocation failure m_growing is reset and waiting growers are woken before
        // rethrowing, or they would wait forever.
        try {
            if (s.kind == Shortage::Kind::Lanes)
                made.lanes.reserve(s.capacity);
            else
                made.ring.resize(s.capacity);
        } catch (...) {
            lock.lock();
            m_growing = false;
            m_grown.notify_all();
            throw;
        }
        lock.lock();
        m_growing = false;
        m_grown.notify_all();
        // Another thread may have made room meanwhile: only a larger store replaces the one
        // there. Either way `made` ends up holding what is to be freed.
        if (s.kind == Shortage::Kind::Lanes) {
            if (m_laneList.capacity() < s.capacity) {
                for (Lane& lane : m_laneList)
                    made.lanes.push_back(std::move(lane));  // within the reserved capacity
                m_laneList.swap(made.lanes);
            }
        } else {
            JobRing* ring = s.ring == Shortage::Ring::Parked ? &m_parked : &m_jobs;
            if (s.ring == Shortage::Ring::Lane) {
                Lane* lane = laneOf(s.mount);
                ring = lane ? &lane->jobs : nullptr;
            }
            // The size check keeps moveInto within the new slots.
            if (ring && ring->capacity() < s.capacity && ring->size() <= s.capacity)
                ring->moveInto(made.ring);
        }
        old = std::move(made);  // `old` is empty: nothing is freed here
    }
}

void WalkQueue::pushLocked(WalkJob&& job) {
    if (wantsAnchor(job)) {
        m_parked.pushBack(std::move(job));
        // Lets anchorClosed check for parked jobs without taking the lock.
        m_parkedWaiting.store(true, std::memory_order_relaxed);
        return;
    }
    if (laned(job)) {
        // The lane exists: makeRoom added it for this job.
        laneOf(job.mount)->jobs.pushBack(std::move(job));
        ++m_lanedJobs;
        return;
    }
    m_jobs.pushBack(std::move(job));
}

void WalkQueue::useLanes() {
    // Before the workers start: the queued jobs are taken out and queued again through the lanes.
    JobRing queued;
    {
        std::lock_guard lock(m_mutex);
        m_lanes = true;
        queued.swap(m_jobs);
    }
    // m_pending is unchanged: these jobs were counted when they were pushed.
    std::vector<WalkJob> jobs;
    jobs.reserve(queued.size());
    while (!queued.empty())
        jobs.push_back(queued.popFront());
    Storage old;
    std::unique_lock lock(m_mutex);
    makeRoom(jobs, lock, old);
    for (WalkJob& job : jobs)
        pushLocked(std::move(job));
}

void WalkQueue::push(WalkJob job) {
    // `old` is declared before the lock, so it is destroyed after the lock is released, freeing
    // replaced storage outside it.
    Storage old;
    std::unique_lock lock(m_mutex);
    makeRoom(std::span<const WalkJob>(&job, 1), lock, old);
    pushLocked(std::move(job));
    // A job pushed from outside the workers adds one to the walk's count.
    ++m_pending;
}

bool WalkQueue::take(WalkJob& out, JobTicket& ticket) {
    // The job is moved out under the lock into `taken`; what `out` held is freed with `taken`,
    // after the lock is released.
    WalkJob taken;
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_stop)
                return false;
            if (!m_parked.empty() && parkedMayGo()) {
                taken = m_parked.popFront();
                m_parkedWaiting.store(!m_parked.empty(), std::memory_order_relaxed);
                // Counted against maxAnchors until finish or drop, so roomForAnchor sees it while
                // it is in hand.
                m_parkedInHand.fetch_add(1, std::memory_order_relaxed);
                ticket = {taken.nodeId, taken.weight, false, 0, true};
                break;
            }
            if (!m_jobs.empty()) {
                taken = m_jobs.popFront();
                ticket = {taken.nodeId, taken.weight, false, 0, false};
                break;
            }
            bool found = false;
            if (m_lanedJobs > 0) {
                for (Lane& lane : m_laneList) {
                    // A lane already running kRotationalWorkers jobs is passed over, even when it
                    // has jobs queued.
                    if (lane.jobs.empty() || lane.inHand >= kRotationalWorkers)
                        continue;
                    taken = lane.jobs.popFront();
                    --m_lanedJobs;
                    ++lane.inHand;
                    ticket = {taken.nodeId, taken.weight, true, lane.mount, false};
                    found = true;
                    break;
                }
            }
            if (found)
                break;
            // Nothing to take and no job pending anywhere: the walk is over.
            if (m_pending <= 0)
                return false;
            ++m_waiting;
            // Every change that matters wakes the waiters; the bound only covers a wake-up that a
            // failed lock could not send.
            m_condition.wait_for(lock, std::chrono::milliseconds(100));
            --m_waiting;
        }
    }
    std::swap(out, taken);
    return true;
}

void WalkQueue::finish(std::vector<WalkJob>& newJobs, const JobTicket& ticket) {
    size_t wake = 0;
    bool wakeAll = false;
    bool walkOver = false;
    Storage old;
    {
        std::unique_lock lock(m_mutex);
        // Room is made before any count changes, so a throw while growing leaves the queue's
        // figures as they were.
        if (!newJobs.empty())
            makeRoom(newJobs, lock, old);
        if (ticket.laned) {
            if (Lane* lane = laneOf(ticket.lane)) {
                --lane->inHand;
                // The lane's freed slot may let one waiter take its next job.
                wake += !lane->jobs.empty();
            }
        }
        if (ticket.parked)
            m_parkedInHand.fetch_sub(1, std::memory_order_relaxed);
        if (newJobs.empty()) {
            // A job without children ends its branch; the last one ends the walk.
            walkOver = --m_pending == 0;
            wakeAll = walkOver || m_stop;
            m_driverWoken = m_driverWoken || walkOver;
        } else {
            for (WalkJob& j : newJobs)
                pushLocked(std::move(j));
            // The finished job is replaced by its new ones: 3 new jobs raise m_pending by 2.
            m_pending += int64_t(newJobs.size()) - 1;
            wake += newJobs.size();
        }
        wake += !m_parked.empty() && parkedMayGo();
        wake = std::min<size_t>(wake, size_t(m_waiting));
        // Wake-ups are capped at the number of waiters, and when they would wake every waiter, one
        // notify_all is sent instead.
        wakeAll = wakeAll || (wake > 0 && wake == size_t(m_waiting));
    }
    newJobs.clear();
    // Notifications go out after the lock is released.
    if (walkOver)
        m_driverWake.notify_all();
    if (wakeAll) {
        m_condition.notify_all();
    } else {
        for (size_t i = 0; i < wake; ++i)
            m_condition.notify_one();
    }
}

void WalkQueue::drop(const JobTicket& ticket) {
    // Set before locking, so waiters see it even if locking fails.
    m_stop = true;
    try {
        std::lock_guard lock(m_mutex);
        --m_pending;
        m_driverWoken = true;
        if (ticket.laned)
            if (Lane* lane = laneOf(ticket.lane))
                --lane->inHand;
        if (ticket.parked)
            m_parkedInHand.fetch_sub(1, std::memory_order_relaxed);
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
        m_driverWoken = true;
    } catch (...) {
        // Waiters look at the stop flag at least every 100 ms.
    }
    m_condition.notify_all();
    m_driverWake.notify_all();
}

bool WalkQueue::roomForAnchor() const {
    return anchorsHeld.load(std::memory_order_relaxed) + m_parkedInHand.load(std::memory_order_relaxed) < maxAnchors;
}

// When every pending job is parked, none is in hand to close an anchor, so one parked job goes
// anyway rather than all of them waiting.
bool WalkQueue::parkedMayGo() const { return roomForAnchor() || m_pending == int64_t(m_parked.size()); }

bool WalkQueue::mayHoldAnchor(const WalkJob& job) const {
    // A job that is its anchor's only owner opens no further folder by holding it.
    return !job.anchor || job.anchor.use_count() == 1 || roomForAnchor();
}

void WalkQueue::anchorClosed() {
    // One handed over leaves no room: the one that took its place is counted already.
    if (!m_parkedWaiting.load(std::memory_order_relaxed) || !roomForAnchor())
        return;
    try {
        std::lock_guard lock(m_mutex);  // a waiter between its look and its wait gets the wake-up
    } catch (...) {
        // Waiters look again at least every 100 ms.
    }
    m_condition.notify_one();
}

bool WalkQueue::pending() {
    std::lock_guard lock(m_mutex);
    return m_pending > 0;
}

int WalkQueue::waitingWorkers() {
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

bool WalkQueue::freeJobsWaiting() {
    std::lock_guard lock(m_mutex);
    // True when free jobs are queued but no worker is idle to take them.
    return !m_jobs.empty() && m_waiting == 0;
}

void WalkQueue::waitForDriverWake(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    m_driverWake.wait_for(lock, timeout, [this] { return m_driverWoken; });
    // Consumes the wake-up, so the next wait blocks again; a timeout also clears the flag.
    m_driverWoken = false;
}

void WalkQueue::wakeDriver() {
    {
        std::lock_guard lock(m_mutex);
        m_driverWoken = true;
    }
    m_driverWake.notify_all();
}

}  // namespace svl
