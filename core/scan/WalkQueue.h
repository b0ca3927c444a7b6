// The job queue of one walk: the folders waiting to be read, the count of jobs queued or in a
// worker's hand (pending), and the idle workers waiting for either to change. A job on a
// spinning disk waits in its mount's lane, from which at most kRotationalWorkers jobs are in
// hand at once (when lanes are on), so a disk's head is not pulled many ways at once. A deep
// folder that is not below one held open waits until the walk may hold one more (parked), so
// a walk holds a bounded number of folders open and every chain below them moves down cheaply.
// Threads: any; one mutex guards it all and is never held while a folder is read. Nothing is
// allocated or freed under it: a path buffer freed there would go back to the malloc arena of
// the thread that made it, and a worker sleeping on that arena's lock would stall every other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/scan/FolderTuning.h"
#include "core/scan/MountWatch.h"

namespace svl {

class BoundaryNode;
struct RawWalkContext;
class WalkQueue;

// A folder whose path is kAnchorDepth bytes long, or kAnchorSpan bytes past the folder held open
// above it, is held open for its subfolders, which are opened relative to it: each folder is
// opened by a short path however deep it lies. Ordinary paths never come near.
constexpr size_t kAnchorDepth = 2048;
constexpr size_t kAnchorSpan = 128;

// The path of a deep folder held open: the path of the folder `above` stands for, "/" (unless
// that ends with one) and `tail`; `tail` alone at the top. One per such folder; it holds no
// descriptor, so a deep chain's pieces cost memory only.
struct PathPiece {
    std::shared_ptr<PathPiece> above;
    std::string tail;
    size_t length = 0;  // of the whole path
    ~PathPiece();
};

// A descriptor (O_PATH) of a deep folder, shared by the jobs of the folders below it, which are
// opened relative to it: opening a folder then walks a short path, not the whole depth. Counted
// in the queue's anchorsHeld while it exists; closed with the last job holding it.
class FolderAnchor {
public:
    FolderAnchor(WalkQueue& queue, std::shared_ptr<PathPiece> path);
    ~FolderAnchor();
    FolderAnchor(const FolderAnchor&) = delete;
    FolderAnchor& operator=(const FolderAnchor&) = delete;
    int fd() const { return m_fd; }
    // Takes the descriptor; once, by the anchor's maker.
    void hold(int fd) { m_fd = fd; }
    const std::shared_ptr<PathPiece>& path() const { return m_path; }

private:
    WalkQueue& m_queue;
    std::shared_ptr<PathPiece> m_path;
    int m_fd = -1;
};

// One queued folder.
struct WalkJob {
    uint32_t nodeId = 0;
    std::string path;     // the folder's path as the walk reaches it; relative to `anchor`'s when set
    double weight = 0;    // its share of the whole walk's progress fraction
    uint64_t device = 0;  // device number of the walk's root
    uint64_t id = 0;      // inode for folder walks, the raw index's entry id for raw walks
    RawWalkContext* context = nullptr;  // null for folder walks
    // A descriptor (O_PATH) of the folder, held by the driver for the whole walk: the folder is
    // listed through it instead of by `path`. A root's, so the walk reads what was examined.
    int handle = -1;
    // Set for folders deep enough to be opened relative to an ancestor held open.
    std::shared_ptr<FolderAnchor> anchor;
    // The device of the folder itself, whose mount every call about the folder is watched on.
    uint64_t mount = kUnknownMount;
    // How the folder is read, from its own mount; a root's is set when the workers start.
    FolderTuning tuning;
    bool tuned = false;
    // The walk's boundaries at and below the folder (null: none), handed down from its parent's
    // by name when boundaryKnown; a root's are looked up by its path.
    const BoundaryNode* boundary = nullptr;
    bool boundaryKnown = false;
};

// Whether the job's folder is deep and below no folder held open: one it lists with subfolders
// is held open for them, so the job waits until the walk may hold one more.
[[nodiscard]] inline bool wantsAnchor(const WalkJob& job) {
    return !job.anchor && !job.context && job.path.size() >= kAnchorDepth;
}

// The length of the job's whole path (with its anchor's).
[[nodiscard]] size_t wholePathLength(const WalkJob& job);
// out = the job's whole path. May throw std::bad_alloc.
void wholePath(const WalkJob& job, std::string& out);

// What the queue needs to know of a job once it is in hand.
struct JobTicket {
    uint32_t nodeId = 0;
    double weight = 0;
    bool laned = false;  // it came from the lane of mount `lane`
    uint64_t lane = 0;
    bool parked = false;  // it waited for room to hold a folder open (wantsAnchor)
};

// Jobs in order in storage that only its owner makes or frees, outside the queue's lock. A
// slot never holds a buffer of its own: jobs are moved in and out, leaving it empty.
class JobRing {
public:
    bool empty() const { return m_count == 0; }
    size_t size() const { return m_count; }
    size_t capacity() const { return m_slots.size(); }
    size_t room() const { return m_slots.size() - m_count; }
    // Precondition: not empty.
    WalkJob popFront();
    // Precondition: room() > 0.
    void pushBack(WalkJob&& job);
    // `storage` (at least size() slots, all empty) becomes the ring's; the old slots are left
    // in it for the caller to free.
    void moveInto(std::vector<WalkJob>& storage);
    void swap(JobRing& other) noexcept;
    template <class F>
    void forEach(F fn) {
        for (size_t i = 0; i < m_count; ++i)
            fn(m_slots[(m_head + i) % m_slots.size()]);
    }

private:
    std::vector<WalkJob> m_slots;
    size_t m_head = 0;
    size_t m_count = 0;
};

class WalkQueue {
public:
    static constexpr int kRotationalWorkers = 2;
    static constexpr int32_t kMaxAnchors = 256;

    // Deep folders held open for the folders below them (FolderAnchor), and their bound (set
    // before the workers start; tests lower it). A parked job is handed out only while the
    // anchors held and the parked jobs in hand are fewer; see mayHoldAnchor.
    std::atomic<int32_t> anchorsHeld{0};
    int32_t maxAnchors = kMaxAnchors;
    // Whether the folder of a job in hand, listed with subfolders, may be held open for them:
    // always for a parked job (its room was kept) and for one whose anchor nothing else holds
    // (the new one takes the old one's place as the job ends); else while below the bound. So
    // at most maxAnchors are held, plus one per worker in hand, however many chains go down.
    [[nodiscard]] bool mayHoldAnchor(const WalkJob& job) const;
    // An anchor was closed: a parked job may go on.
    void anchorClosed();

    // Jobs on spinning disks go through their mounts' lanes from now on (queued ones too).
    void useLanes();
    // Queues a job (pending += 1). May throw std::bad_alloc.
    void push(WalkJob job);
    // Waits for a job: true with the job in `out`; false when the walk is over (stopped, or
    // nothing pending). `ticket` describes the job for finish() and drop().
    bool take(WalkJob& out, JobTicket& ticket);
    // Ends a job in hand: queues its new jobs (taken, may be empty) and updates pending.
    void finish(std::vector<WalkJob>& newJobs, const JobTicket& ticket);
    // Ends a job in hand without new jobs and stops the walk. Never throws.
    void drop(const JobTicket& ticket);
    // Stops the walk: every worker leaves at its next look at the queue. Never throws.
    void stop();
    bool stopped() const { return m_stop.load(std::memory_order_relaxed); }
    // Whether jobs are pending (queued or in hand).
    bool pending();
    // How many workers wait for a job now.
    int waitingWorkers();
    // Whether jobs outside the lanes wait while no worker does.
    bool freeJobsWaiting();
    // Applies `fn` to every queued job (before the workers start).
    template <class F>
    void forEachQueued(F fn) {
        std::lock_guard lock(m_mutex);
        m_jobs.forEach(fn);
    }

    // The driver's wake-up: waits under the queue mutex until `timeout`, or returns at once when
    // woken since its last return (a wake-up while the driver looked at its workers counts).
    void waitForDriverWake(std::chrono::milliseconds timeout);
    void wakeDriver();

private:
    struct Lane {
        uint64_t mount;
        JobRing jobs;
        int inHand = 0;
    };
    // Storage made outside the lock, and storage replaced under it, freed after it.
    struct Storage {
        std::vector<WalkJob> ring;
        std::vector<Lane> lanes;
    };
    // What a batch of jobs lacks before it can be queued without allocating.
    struct Shortage {
        enum class Kind { None, Ring, Lanes } kind = Kind::None;
        enum class Ring { Free, Lane, Parked } ring = Ring::Free;  // for Ring: which (Lane: `mount`'s)
        uint64_t mount = 0;
        size_t capacity = 0;  // the size to make
    };
    bool laned(const WalkJob& job) const { return m_lanes && job.tuning.rotational; }
    // Whether the anchors held and the parked jobs in hand are fewer than maxAnchors.
    bool roomForAnchor() const;
    // Under the lock: whether the first parked job may be handed out now: while the walk holds
    // fewer anchors than its bound (counting the parked jobs in hand), or when nothing else is
    // pending (an anchor held by a worker left stuck must not stop the walk).
    bool parkedMayGo() const;
    // Under the lock: opens missing lanes where the lane list has room, and tells what else
    // the batch lacks (every ring it goes to has room for the whole batch).
    Shortage shortageFor(std::span<const WalkJob> jobs);
    // Under the lock (released and taken again meanwhile): makes room for the batch; storage
    // replaced goes to `old`, to be freed once the lock is released.
    void makeRoom(std::span<const WalkJob> jobs, std::unique_lock<std::mutex>& lock, Storage& old);
    // Queues one job under the lock; room was made for it.
    void pushLocked(WalkJob&& job);
    Lane* laneOf(uint64_t mount);

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::condition_variable m_driverWake;
    bool m_driverWoken = false;
    std::condition_variable m_grown;  // a thread growing the storage is done
    bool m_growing = false;
    // Before the rings: a job freed with them may close an anchor, which looks at these.
    std::atomic<int32_t> m_parkedInHand{0};    // changed under the lock
    std::atomic<bool> m_parkedWaiting{false};  // m_parked is not empty
    JobRing m_jobs;    // the jobs outside any lane
    JobRing m_parked;  // the jobs that wantAnchor, in order
    std::vector<Lane> m_laneList;
    size_t m_lanedJobs = 0;
    int64_t m_pending = 0;
    int m_waiting = 0;
    bool m_lanes = false;
    std::atomic<bool> m_stop{false};
};

}  // namespace svl
