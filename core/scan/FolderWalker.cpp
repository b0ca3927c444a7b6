#include "core/scan/FolderWalker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "core/scan/DescriptorBudget.h"
#include "core/scan/MountWatchDetail.h"

namespace svl {

namespace {

// The grace is timed on the mount watch's clock, which tests move by hand.
int64_t steadyMillis() { return mountwatch_detail::nowNs() / 1000000; }

// Descriptors one worker may hold at once: its folder, one opened beside it (the folder held
// open for those below, a step of a long path, a mount point looked at), the anchor its job
// hands over, and its io_uring instance.
constexpr long kDescriptorsPerWorker = 5;
// Of the descriptors the process may still open, what the walk leaves to the rest of the
// program: a quarter, at least this many.
constexpr long kDescriptorsLeft = 16;

}  // namespace

Shared::Shared(ScanTree& t, const ScanOptions& o, ScanProgress* p)
    : tree(&t), options(&o), progress(p), m_tunings(o.rotational) {}

Shared::~Shared() = default;

RawWalkContext& Shared::addRawContext(std::unique_ptr<RawIndex> index, uint64_t device) {
    RawWalkContext& ctx = m_rawContexts.emplace_back();
    ctx.index = std::move(index);
    ctx.device = device;
    ctx.entered.enter(ctx.index->rootId());
    return ctx;
}

void Shared::queueJob(WalkJob job) { m_queue.push(std::move(job)); }

unsigned Shared::processors() const {
    return options->hardwareThreads ? options->hardwareThreads : std::thread::hardware_concurrency();
}

int Shared::workerCount(int32_t threads, bool rawWalk, bool rotational, unsigned processors) {
    if (threads > 0)
        return threads;
    if (rawWalk)
        return processors ? int(std::min<unsigned>(processors, INT_MAX)) : 1;
    if (rotational)
        return 2;
    return int(std::max<unsigned>(64, std::min<unsigned>(processors, INT_MAX)));
}

void Shared::tuneRootJobs() {
    // The driver decided the walk's tuning from all its roots; roots on different mounts each
    // take the part of it their own mount bears out.
    bool oneMount = true;
    bool first = true;
    uint64_t mount = 0;
    m_queue.forEachQueued([&](WalkJob& job) {
        if (job.tuned)
            return;
        oneMount = oneMount && (first || job.mount == mount);
        mount = job.mount;
        first = false;
    });
    const FolderTuning walkTuning{remote, rotational};
    m_queue.forEachQueued([&](WalkJob& job) {
        if (job.tuned)
            return;
        job.tuned = true;
        if (oneMount || job.context) {
            job.tuning = walkTuning;
            return;
        }
        const FolderTuning own = m_tunings.of(job.mount, walkTuning);
        job.tuning.remote = remote && own.remote;
        job.tuning.rotational = rotational || (options->rotational < 0 && !job.tuning.remote && own.rotational);
    });
}

void Shared::runWorkers(int32_t threads) {
    workersStarted = 0;
    if (!m_queue.pending() || m_queue.stopped())
        return;
    tuneRootJobs();
    const bool automatic = threads <= 0 && !isRawWalk();
    if (automatic)
        m_queue.useLanes();
    int growTo = automatic ? workerCount(threads, false, false, processors())
                           : workerCount(threads, isRawWalk(), rotational, processors());
    fitToDescriptors(growTo);
    const int count = std::min(growTo, workerCount(threads, isRawWalk(), rotational, processors()));
    workersStarted = m_supervisor.run(count, growTo);
}

void Shared::fitToDescriptors(int& workers) {
    const long limit = descriptorLimit();
    if (limit < 0)
        return;
    long spare = freeDescriptors();
    if (spare < 0)
        spare = limit * 3 / 4;
    const long room = spare - std::max(kDescriptorsLeft, spare / 4);
    // Half the room to the workers, the rest to the folders held open.
    workers = int(std::clamp<long>(room / (2 * kDescriptorsPerWorker), 1, workers));
    const long anchors = room - long(workers) * kDescriptorsPerWorker;
    m_queue.maxAnchors = int32_t(std::clamp<long>(anchors, 1, m_queue.maxAnchors));
}

bool Shared::shouldStop() {
    if (!progress || !progress->cancel.load(std::memory_order_relaxed))
        return false;
    if (m_rawContexts.empty())
        return true;
    const int64_t now = steadyMillis() + 1;
    int64_t first = m_firstCancelMs.load();
    if (first == 0) {
        if (m_firstCancelMs.compare_exchange_strong(first, now))
            return false;
    }
    if (now - first >= kRawCancelGraceMs) {
        graceExpired = true;
        return true;
    }
    return false;
}

bool Shared::seenHardLink(uint64_t device, uint64_t inode) {
    const uint64_t mix = (inode * 0x9e3779b97f4a7c15ull) ^ (device * 0xc2b2ae3d27d4eb4full);
    LinkShard& shard = m_linkShards[mix >> 58];
    std::lock_guard<std::mutex> lock(shard.mutex);
    return !shard.seen.emplace(device, inode).second;
}

void Shared::storeBindSource(uint32_t nodeId, std::string source) {
    std::lock_guard<std::mutex> lock(m_bindMutex);
    tree->bindSources[nodeId] = std::move(source);
}

void Shared::storeEnteredMount(uint32_t nodeId, const ScanTree::MountIdentity& mount) {
    std::lock_guard<std::mutex> lock(m_bindMutex);
    tree->enteredMounts[nodeId] = mount;
}

void Shared::markFolderUnreadable(uint32_t nodeId, double weight, int error) {
    ScanNode& n = tree->node(nodeId);
    n.flags |= NodeFlag::Unreadable;
    if (error == EACCES || error == EPERM)
        n.flags |= NodeFlag::AccessDenied;
    if (ScanTree::FailedFolder::worthNaming(error)) {
        std::lock_guard<std::mutex> lock(m_bindMutex);
        tree->failedFolders.push_back({nodeId, error});
    }
    errors.fetch_add(1);
    if (progress) {
        progress->errorCount.fetch_add(1);
        progress->addFraction(weight);
    }
}

ScanRoot& ScanRoot::operator=(ScanRoot&& other) noexcept {
    if (this != &other) {
        if (handle >= 0)
            ::close(handle);
        walkPath = std::move(other.walkPath);
        handle = std::exchange(other.handle, -1);
    }
    return *this;
}

ScanRoot::~ScanRoot() {
    if (handle >= 0)
        ::close(handle);
}

}  // namespace svl
