// The parallel folder walker: a pool of worker threads sharing one queue of folder jobs.
// Each job lists one folder (or one folder of a loaded raw index), examines its entries,
// writes its children into the tree as one block and queues a job for every child folder
// to enter. The scan drivers set a walk up (Shared), queue the root jobs, run the workers
// and read the figures afterwards. Shared holds the walk's state; its parts live beside it:
// the job queue (WalkQueue), the workers' supervisor (WalkSupervisor), the folder reader
// (FolderReader), the classification of entries (EntryClassify), the tree writer
// (TreeWriter), the extra examining threads (ParallelExamine) and raw walks (RawWalk).
//
// Threads: Shared is built and prepared on the driver's thread; runWorkers starts the pool
// and returns after it ended. During the walk the queue is guarded by one mutex, each
// hard-link shard by its own, the tree's bindSources, enteredMounts and failedFolders by the
// bind mutex; no lock is held while a folder is listed or examined.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/rawindex/RawIndex.h"
#include "core/scan/Boundaries.h"
#include "core/scan/DirectoryReader.h"
#include "core/scan/EntryClassify.h"
#include "core/scan/FolderTuning.h"
#include "core/scan/MountWatch.h"
#include "core/scan/ParallelExamine.h"
#include "core/scan/RawWalk.h"
#include "core/scan/ScanDriver.h"
#include "core/scan/SpareBuffers.h"
#include "core/scan/WalkQueue.h"
#include "core/scan/WalkSupervisor.h"
#include "core/tree/ScanTree.h"

namespace svl {

// The state of one walk. Owned through a shared_ptr: a worker left stuck in a call to a mount
// that stopped answering keeps it until the kernel lets the worker go.
class Shared : public std::enable_shared_from_this<Shared>, public LinkRegistry {
public:
    // `progress` may be null. The tree and options must outlive the walk.
    Shared(ScanTree& tree, const ScanOptions& options, ScanProgress* progress);
    ~Shared() override;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    ScanTree* const tree;
    const ScanOptions* const options;
    ScanProgress* const progress;

    // The root's tuning, as the driver decided it; the folders of other mounts get their own.
    bool remote = false;      // the root lies on a network or FUSE file system
    bool rotational = false;  // the root lies on a spinning disk

    // Adds a raw index to walk, its root counted as entered; the returned context lives as long
    // as this state.
    RawWalkContext& addRawContext(std::unique_ptr<RawIndex> index, uint64_t device);
    bool isRawWalk() const { return !m_rawContexts.empty(); }

    Boundaries& boundaries() { return m_boundaries; }

    // Queues a job before the workers run (pending += 1). May throw std::bad_alloc.
    void queueJob(WalkJob job);
    // Starts the workers (count from workerCount) and supervises them until the walk is over:
    // a worker whose call to a mount is given up (or that is stuck when the walk is cancelled)
    // is left behind, its folder marked unreadable with "does not answer" (ETIMEDOUT) and a
    // fresh worker started in its place. Never throws: a worker that fails stops the walk and
    // sets workerFailed; workers that cannot be started are done without (at least one works).
    // With the automatic count, the jobs of each spinning disk are read by at most two workers
    // at once, and a walk started with two grows to the full count for folders elsewhere.
    void runWorkers(int32_t threads);
    // The automatic thread-count rule: `threads` when positive; else 2 on a spinning disk and
    // max(64, processors) otherwise for a folder walk; processors (at least 1) for a raw walk.
    static int workerCount(int32_t threads, bool rawWalk, bool rotational, unsigned processors);
    // Fits the walk to the descriptors the process may still open (RLIMIT_NOFILE less those
    // open now), keeping a share for the rest of the program: fewer workers (at most `workers`,
    // at least one) and fewer deep folders held open (the queue's maxAnchors, at least one).
    // A low limit makes the walk slower, never leaves folders unread for want of descriptors.
    void fitToDescriptors(int& workers);
    unsigned processors() const;

    // The cancel test used throughout the walk: at once for a folder walk, after a 3000 ms
    // grace (then graceExpired) for a raw walk.
    bool shouldStop();

    // Results.
    std::atomic<uint64_t> errors{0};
    std::atomic<bool> workerFailed{false};
    std::atomic<bool> graceExpired{false};
    int workersStarted = 0;  // threads that ran in the last runWorkers (the calling thread included)
    // Whole paths of folders below one held open put together (a scan filter reads them): the
    // walk's only work that grows with a folder's depth.
    std::atomic<uint64_t> wholePathsBuilt{0};

    // Extra threads lent to statParallel right now (at most kMaxStatThreads).
    std::atomic<int32_t> statThreadsInUse{0};
    static constexpr int32_t kMaxStatThreads = 256;
    static constexpr int64_t kRawCancelGraceMs = 3000;

    // Makes the folder reader of each worker; tests replace it to inject faults.
    std::function<std::unique_ptr<DirectoryReader>(ReadMethod)> makeReader = makeDirectoryReader;
    // Called by the driver when a cancel leaves a worker to its call, just before that call is
    // given up; tests use it to let the call end first.
    std::function<void()> beforeCancelGiveUp;

    // Hard-link detection: true when (device, inode) was already seen (this name is a further one).
    bool seenHardLink(uint64_t device, uint64_t inode) override;
    // Stores a bind source for a node under the bind mutex.
    void storeBindSource(uint32_t nodeId, std::string source);
    // Records a mount the walk enters, under the bind mutex.
    void storeEnteredMount(uint32_t nodeId, const ScanTree::MountIdentity& mount);
    // Marks a folder the walk could not read (AccessDenied for EACCES and EPERM; named in the
    // tree's failed folders when the reason is worth telling), counts the error and adds its
    // weight to the progress fraction.
    void markFolderUnreadable(uint32_t nodeId, double weight, int error);

    // The walk's parts, for its workers.
    WalkQueue& queue() { return m_queue; }
    WalkSupervisor& supervisor() { return m_supervisor; }
    SpareBuffers& spareBuffers() { return m_spareBuffers; }
    FolderTunings& tunings() { return m_tunings; }

private:
    // Gives the queued root jobs their tuning from the driver's decision.
    void tuneRootJobs();

    WalkQueue m_queue;
    WalkSupervisor m_supervisor{*this};
    SpareBuffers m_spareBuffers;
    FolderTunings m_tunings;

    using LinkKey = std::pair<uint64_t, uint64_t>;  // (device, inode)
    struct LinkKeyHash {
        size_t operator()(const LinkKey& k) const { return size_t((k.second * 0x9e3779b97f4a7c15ull) ^ k.first); }
    };
    struct LinkShard {
        std::mutex mutex;
        std::unordered_set<LinkKey, LinkKeyHash> seen;
    };
    static constexpr int kLinkShards = 64;
    LinkShard m_linkShards[kLinkShards];

    std::atomic<int64_t> m_firstCancelMs{0};
    std::deque<RawWalkContext> m_rawContexts;
    Boundaries m_boundaries;
    std::mutex m_bindMutex;
};

// A root as the walk takes it: its walk path and, for a folder, a descriptor (O_PATH) of it,
// which the root job lists. Owns the descriptor; move-only.
struct ScanRoot {
    std::string walkPath;
    int handle = -1;

    ScanRoot() = default;
    ScanRoot(std::string path, int fd) : walkPath(std::move(path)), handle(fd) {}
    ScanRoot(ScanRoot&& other) noexcept : walkPath(std::move(other.walkPath)), handle(std::exchange(other.handle, -1)) {}
    ScanRoot& operator=(ScanRoot&& other) noexcept;
    ScanRoot(const ScanRoot&) = delete;
    ScanRoot& operator=(const ScanRoot&) = delete;
    ~ScanRoot();
};

}  // namespace svl
