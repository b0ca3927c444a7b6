// The supervisor of one walk's workers: starts them, leaves behind a worker whose call to a
// mount was given up (or that is stuck in one when the walk is cancelled) and starts another in
// its place, and ends when every worker has left. A worker's life is one WorkerState; each
// change of it is one transition below. Whoever moves a worker out of a state holding a job
// ends that job (finished, handed back or dropped), so no way out leaves the walk waiting.
// Threads: run() on the driver's thread; workerLoop on each worker's; the watch tells a
// worker's sink on the watchdog's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/scan/MountWatch.h"
#include "core/scan/MountWatchDetail.h"
#include "core/scan/WalkQueue.h"

namespace svl {

class Shared;

enum class WorkerState : uint8_t {
    Idle,       // holds no job: waiting for one, or between two
    Working,    // holds a job and makes its calls
    Lending,    // holds a job while extra threads examine its folder (in no call of its own)
    GivenUp,    // holds a job one of whose calls the watch gave up: the driver is to take over
    TakenOver,  // left behind in its call by the driver, which ended its job; touches nothing more
    Left,       // has left the walk, a job it held ended
};

struct WorkerSink;

// One worker thread as its walk sees it.
struct WorkerRecord {
    std::thread thread;
    std::shared_ptr<WorkerSink> sink;
    mountwatch_detail::Slot* slot = nullptr;  // the thread's own watch, set before its first job
    std::atomic<WorkerState> state{WorkerState::Idle};
    JobTicket job;  // the job in hand: written before Idle -> Working, read by whoever ends it
    // The driver's own: after a cancel, the call it was seen in, and since when (the watch's
    // time, in nanoseconds).
    uint64_t cancelCall = 0;
    int64_t cancelCallSinceNs = 0;

    static bool holdsJob(WorkerState s) {
        return s == WorkerState::Working || s == WorkerState::Lending || s == WorkerState::GivenUp;
    }
    // The one change of state: from any of `from` to `to`; the state before in `was`.
    bool transition(std::initializer_list<WorkerState> from, WorkerState to, WorkerState* was = nullptr);

    // The worker takes a job (Idle -> Working).
    void takeJob(const JobTicket& ticket);
    // The worker lends its folder to extra threads (Working -> Lending) and gets it back
    // (Lending -> Working); false when a give-up or the driver came first.
    bool lend() { return transition({WorkerState::Working}, WorkerState::Lending); }
    bool unlend() { return transition({WorkerState::Lending}, WorkerState::Working); }
    // The watch gave up one of its calls (Working or Lending -> GivenUp).
    bool noteGivenUp() { return transition({WorkerState::Working, WorkerState::Lending}, WorkerState::GivenUp); }
    // The worker is done with its job (Working -> Idle); false when it was taken over.
    bool endJob() { return transition({WorkerState::Working, WorkerState::GivenUp}, WorkerState::Idle); }
    // The worker leaves (-> Left unless taken over); true with `heldJob` when it still held one.
    bool leave(bool& heldJob);
    // The driver leaves it behind (GivenUp, or on a cancel Working or Lending -> TakenOver); its
    // threads' watched calls throw from then on (the watch's mirror of this state).
    bool takeOver(bool onCancel);
};

// Told by the watch when a call of a worker (or of the extra threads it lent) is given up.
struct WorkerSink final : GiveUpSink {
    std::weak_ptr<Shared> walk;
    std::weak_ptr<WorkerRecord> record;
    void givenUp() override;
};

// The worker record of the calling thread while it works for a walk; null elsewhere.
WorkerRecord* currentWorker();

class WalkSupervisor {
public:
    explicit WalkSupervisor(Shared& walk) : m_walk(walk) {}
    WalkSupervisor(const WalkSupervisor&) = delete;
    WalkSupervisor& operator=(const WalkSupervisor&) = delete;

    // Runs the walk with `count` workers (more, up to `growTo`, while jobs outside the lanes
    // wait) until every worker has left. Returns the number of threads that ran.
    int run(int count, int growTo);
    // Wakes the driver (a worker's state changed in a way it acts on).
    void wake();

private:
    enum class Reason { NoAnswer, Failed };
    // The body of a worker; `supervised`: a driver is there to replace it, so a worker whose
    // call was given up leaves (else it hands the job back and goes on).
    void workerLoop(const std::shared_ptr<WorkerRecord>& record, bool supervised);
    bool startWorker();
    // The calling thread works alone, unsupervised.
    int workHere();
    // Ends a job a worker no longer reads: marked unreadable as not answering (or, on a cancel,
    // dropped), or dropped with the walk stopped when the worker failed.
    void handBack(const JobTicket& job, Reason reason);
    // The driver leaves a worker behind (a given-up call, or stuck on a cancel).
    bool takeOver(WorkerRecord& record, bool onCancel);
    // On a cancel: leaves the worker when it stays in one call for kCancelPatience.
    bool stuckOnCancel(WorkerRecord& record, WorkerState state);

    Shared& m_walk;
    std::mutex m_mutex;  // guards m_workers
    std::vector<std::shared_ptr<WorkerRecord>> m_workers;
};

}  // namespace svl
