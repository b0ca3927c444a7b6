#include "core/scan/ParallelExamine.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/scan/FolderWalker.h"
#include "core/scan/MountWatchDetail.h"
#include "core/scan/WalkSupervisor.h"

namespace svl {

namespace {

constexpr size_t kStatParallelStopCheck = 16;
constexpr size_t kTallyFlushEntries = 1024;
// The slices need little stack; small stacks are cheap to make and to keep in the C library's
// cache of thread stacks.
constexpr size_t kStatThreadStackBytes = size_t(128) << 10;

// One thread's share of statParallel: entries k, k + count, k + 2 count, ...
struct StatSlice {
    Shared* shared;
    int dirfd;
    const FolderListing* listing;
    EntryStat* out;
    int count;
    int k;
    size_t begin;
    size_t end;
    ScanProgress* tally;  // counts what it examines as files and folders; may be null
    MountKey mount;
    std::shared_ptr<GiveUpSink> sink;  // the calling worker's

    // False when a call was given up (the thread is then left behind with its worker).
    bool run() const {
        try {
            examine();
            return true;
        } catch (const CallGivenUp&) {
            return false;
        }
    }
    void examine() const {
        size_t done = 0;
        uint64_t files = 0, folders = 0;
        const auto flush = [&] {
            tally->files.fetch_add(files, std::memory_order_relaxed);
            tally->folders.fetch_add(folders, std::memory_order_relaxed);
            files = folders = 0;
        };
        for (size_t i = begin + size_t(k); i < end; i += size_t(count)) {
            if (mountwatch_detail::threadAbandoned())
                throw CallGivenUp{};
            if (done++ % kStatParallelStopCheck == 0 && shared->shouldStop())
                break;
            if (listing->entries[i].foreignMount)
                continue;
            statEntry(dirfd, listing->name(listing->entries[i]), out[i], mount);
            if (!tally)
                continue;
            ++(out[i].result == 0 && S_ISDIR(out[i].mode) ? folders : files);
            if (done % kTallyFlushEntries == 0) {
                flush();
                if (shared->options->afterPartialCount)
                    shared->options->afterPartialCount();
            }
        }
        if (tally)
            flush();
    }
    static void* thread(void* slice) {
        const auto* self = static_cast<const StatSlice*>(slice);
        bindThreadToSink(self->sink);
        self->run();
        bindThreadToSink(nullptr);
        return nullptr;
    }
};

}  // namespace

int statParallel(Shared& shared, int dirfd, const FolderListing& listing, EntryStat* out, int maxThreads,
                 size_t begin, size_t end, ScanProgress* tally, MountKey mount) {
    end = std::min(end, listing.entries.size());
    int32_t inUse = shared.statThreadsInUse.load();
    int count;
    do {
        count = std::min<int>(maxThreads, Shared::kMaxStatThreads - inUse);
        if (count < 2)
            return 0;
    } while (!shared.statThreadsInUse.compare_exchange_weak(inUse, inUse + count));

    std::vector<StatSlice> slices;
    std::vector<pthread_t> threads;
    try {
        slices.reserve(size_t(count));
        threads.reserve(size_t(count));
    } catch (...) {
        shared.statThreadsInUse.fetch_sub(count);
        return 0;
    }
    const std::shared_ptr<GiveUpSink> sink = threadSink();
    for (int k = 0; k < count; ++k)
        slices.push_back(StatSlice{&shared, dirfd, &listing, out, count, k, begin, end, tally, mount, sink});
    // While the extra threads work this worker waits in no call of its own: the driver may
    // leave it behind then, and it unwinds once they are back.
    WorkerRecord* record = currentWorker();
    const bool lent = record && record->lend();
    pthread_attr_t attr;
    const bool haveAttr = pthread_attr_init(&attr) == 0;
    if (haveAttr)
        pthread_attr_setstacksize(&attr, kStatThreadStackBytes);
    for (StatSlice& slice : slices) {
        pthread_t id;
        if (pthread_create(&id, haveAttr ? &attr : nullptr, &StatSlice::thread, &slice) != 0)
            break;  // the slices of threads that could not start are examined here
        threads.push_back(id);
    }
    if (haveAttr)
        pthread_attr_destroy(&attr);
    bool answered = true;
    for (size_t k = threads.size(); k < slices.size(); ++k)
        answered = slices[k].run() && answered;
    for (pthread_t id : threads)
        pthread_join(id, nullptr);
    shared.statThreadsInUse.fetch_sub(count);
    // A call of any of them given up ends this worker's folder (the worker or the driver hands
    // it back); so does a give-up noted before the lending began.
    if (!answered || mountwatch_detail::threadAbandoned() || (lent && !record->unlend()) ||
        (record && !lent))
        throw CallGivenUp{};
    return 1;
}

}  // namespace svl
