#include "core/scan/WalkSupervisor.h"

#include <vector>

#include "core/scan/FolderReader.h"
#include "core/scan/FolderWalker.h"
#include "core/scan/MountWatchDetail.h"
#include "core/scan/SparePaths.h"

namespace svl {

namespace {

// How long after a cancel a worker may stay in one call before it is left behind in it, on
// the mount watch's clock.
constexpr auto kCancelPatience = std::chrono::milliseconds(500);
// How often the driver looks at its workers when nothing wakes it.
constexpr auto kDriverTick = std::chrono::milliseconds(20);

thread_local WorkerRecord* t_record = nullptr;

}  // namespace

WorkerRecord* currentWorker() { return t_record; }

bool WorkerRecord::transition(std::initializer_list<WorkerState> from, WorkerState to, WorkerState* was) {
    WorkerState now = state.load(std::memory_order_acquire);
    for (;;) {
        bool allowed = false;
        for (WorkerState f : from)
            allowed = allowed || f == now;
        if (was)
            *was = now;
        if (!allowed)
            return false;
        if (state.compare_exchange_weak(now, to, std::memory_order_acq_rel))
            return true;
    }
}

void WorkerRecord::takeJob(const JobTicket& ticket) {
    job = ticket;
    transition({WorkerState::Idle}, WorkerState::Working);
}

bool WorkerRecord::leave(bool& heldJob) {
    WorkerState was;
    const bool left = transition({WorkerState::Idle, WorkerState::Working, WorkerState::Lending, WorkerState::GivenUp},
                                 WorkerState::Left, &was);
    heldJob = left && holdsJob(was);
    return left;
}

bool WorkerRecord::takeOver(bool onCancel) {
    const bool taken = onCancel ? transition({WorkerState::Working, WorkerState::Lending}, WorkerState::TakenOver)
                                : transition({WorkerState::GivenUp}, WorkerState::TakenOver);
    if (taken)
        sink->abandoned = true;
    return taken;
}

void WorkerSink::givenUp() {
    const std::shared_ptr<Shared> shared = walk.lock();
    if (!shared)
        return;
    if (const std::shared_ptr<WorkerRecord> r = record.lock(); r && r->noteGivenUp())
        shared->supervisor().wake();
}

void WalkSupervisor::wake() { m_walk.queue().wakeDriver(); }

void WalkSupervisor::handBack(const JobTicket& job, Reason reason) {
    WalkQueue& queue = m_walk.queue();
    if (reason == Reason::Failed) {
        m_walk.workerFailed = true;
        queue.drop(job);
        return;
    }
    if (m_walk.progress && m_walk.progress->cancel.load()) {
        queue.drop(job);  // a cancel blames no folder
        return;
    }
    m_walk.markFolderUnreadable(job.nodeId, job.weight, kNoAnswerErrno);
    std::vector<WalkJob> none;
    queue.finish(none, job);
}

void WalkSupervisor::workerLoop(const std::shared_ptr<WorkerRecord>& record, bool supervised) {
    t_record = record.get();
    bindThreadToSink(record->sink);
    record->slot = mountwatch_detail::threadSlot();
    WalkQueue& queue = m_walk.queue();
    Reason reason = Reason::NoAnswer;
    bool walkOver = false;
    try {
        FolderReader reader(m_walk);
        std::vector<WalkJob> newJobs;
        for (;;) {
            // A fresh job each time: its path, made by another thread, is freed by this one at
            // the end of the round, holding no lock.
            WalkJob job;
            JobTicket ticket;
            if (!queue.take(job, ticket)) {
                walkOver = !queue.stopped();
                break;
            }
            record->takeJob(ticket);
            bool givenUp = false;
            bool failed = false;
            const bool stop = m_walk.shouldStop();
            if (!stop) {
                try {
                    reader.walkFolder(job, newJobs);
                } catch (const CallGivenUp&) {
                    givenUp = true;
                } catch (...) {
                    failed = true;
                }
            }
            // A supervised worker leaves when a call was given up: the watch's notice of it may
            // still be on its way and must not find it holding another job. Nobody replaces an
            // unsupervised one (it gets no notices): it gives the folder back and goes on.
            if (givenUp && supervised)
                throw CallGivenUp{};
            if (!record->endJob())
                throw CallGivenUp{};  // the driver has ended this job
            // A folder held open above this one that no new job holds closes before they are
            // queued: the one made below it takes its place.
            job.anchor.reset();
            if (stop)
                queue.drop(ticket);
            else if (givenUp || failed)
                handBack(ticket, failed ? Reason::Failed : Reason::NoAnswer);
            else
                queue.finish(newJobs, ticket);
            sparepaths::keep(std::move(job.path));
        }
    } catch (const CallGivenUp&) {
        reason = Reason::NoAnswer;
    } catch (...) {
        // A lock or an allocation failed outside a folder: the walk cannot go on safely.
        reason = Reason::Failed;
        m_walk.workerFailed = true;
        queue.stop();
    }
    t_record = nullptr;
    bool heldJob = false;
    try {
        if (record->leave(heldJob) && heldJob)
            handBack(record->job, reason);
        // At the walk's end the queue wakes the driver once: sixty-four workers each waking it
        // would only queue up on its lock.
        if (!walkOver)
            wake();
    } catch (...) {
        m_walk.workerFailed = true;
        queue.stop();
    }
}

bool WalkSupervisor::startWorker() {
    auto record = std::make_shared<WorkerRecord>();
    record->sink = std::make_shared<WorkerSink>();
    record->sink->walk = m_walk.weak_from_this();
    record->sink->record = record;
    try {
        std::shared_ptr<Shared> self = m_walk.shared_from_this();
        record->thread = std::thread([self, record] { self->supervisor().workerLoop(record, true); });
    } catch (...) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_workers.push_back(std::move(record));
    return true;
}

int WalkSupervisor::workHere() {
    auto record = std::make_shared<WorkerRecord>();
    record->sink = std::make_shared<WorkerSink>();  // tied to no walk: no driver takes over
    std::shared_ptr<GiveUpSink> before = bindThreadToSink(nullptr);
    workerLoop(record, false);
    sparepaths::release();
    bindThreadToSink(std::move(before));
    return 1;
}

bool WalkSupervisor::takeOver(WorkerRecord& record, bool onCancel) {
    if (!record.takeOver(onCancel))
        return false;
    record.thread.detach();
    handBack(record.job, Reason::NoAnswer);
    return true;
}

bool WalkSupervisor::stuckOnCancel(WorkerRecord& record, WorkerState state) {
    // One at work gets to a check soon; one still in the same call (or its extra threads') a
    // while later waits on its mount and is left there.
    const bool lending = state == WorkerState::Lending;
    const uint64_t call = lending ? ~uint64_t(0) : record.slot ? mountwatch_detail::callInProgress(record.slot) : 0;
    const int64_t now = mountwatch_detail::nowNs();
    if (call == 0 || call != record.cancelCall) {
        record.cancelCall = call;
        record.cancelCallSinceNs = now;
        return false;
    }
    if (now - record.cancelCallSinceNs < std::chrono::nanoseconds(kCancelPatience).count())
        return false;
    if (m_walk.beforeCancelGiveUp)
        m_walk.beforeCancelGiveUp();
    // Its own call is given up first: that tells whether it is still in it. A call that has
    // just ended leaves it working; it stops at its next check.
    const bool waiting = lending || mountwatch_detail::giveUpCall(record.slot);
    giveUpCallsBoundTo(record.sink.get());  // the calls of the threads lent to its folder
    return waiting && takeOver(record, true);
}

int WalkSupervisor::run(int count, int growTo) {
    if (m_walk.weak_from_this().expired())
        return workHere();  // not owned by a shared_ptr: nothing may be left behind
    for (int i = 0; i < count; ++i)
        if (!startWorker())
            break;
    int started;
    {
        std::lock_guard lock(m_mutex);
        started = int(m_workers.size());
    }
    if (started == 0)
        return workHere();
    WalkQueue& queue = m_walk.queue();
    int target = started;
    for (;;) {
        queue.waitForDriverWake(kDriverTick);
        std::vector<std::shared_ptr<WorkerRecord>> workers;
        {
            std::lock_guard lock(m_mutex);
            workers = m_workers;
        }
        const bool stopping = queue.stopped() || (m_walk.progress && m_walk.progress->cancel.load());
        int alive = 0;
        for (const auto& record : workers) {
            const WorkerState state = record->state.load(std::memory_order_acquire);
            if (state == WorkerState::TakenOver || state == WorkerState::Left)
                continue;
            if (state == WorkerState::GivenUp ? takeOver(*record, false)
                : stopping && (state == WorkerState::Working || state == WorkerState::Lending)
                    ? stuckOnCancel(*record, state)
                    : false)
                continue;
            ++alive;
        }
        // Every job is done: the workers are on their way out and are joined below.
        if (!stopping && !queue.pending())
            break;
        if (!stopping && target < growTo && queue.freeJobsWaiting())
            target = growTo;  // a folder off the spinning disk: the full pool
        // Workers left behind or gone after a given-up call are replaced while work remains.
        if (!stopping && alive < target && queue.pending()) {
            while (alive < target && startWorker()) {
                ++alive;
                ++started;
            }
        }
        if (alive == 0) {
            if (stopping || !queue.pending())
                break;
            started += workHere();  // no thread could be started: the driver reads the rest
            break;
        }
    }
    std::vector<std::shared_ptr<WorkerRecord>> workers;
    {
        std::lock_guard lock(m_mutex);
        workers.swap(m_workers);
    }
    for (const auto& record : workers)
        if (record->thread.joinable())
            record->thread.join();
    return started;
}

}  // namespace svl
