#include "core/scan/FolderReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "core/scan/FolderWalker.h"
#include "core/scan/MountWatchDetail.h"
#include "core/scan/PathJoin.h"

namespace svl {

namespace {

constexpr size_t kParallelStatEntries = 8192;
constexpr size_t kParallelStatEntriesRemote = 100;
constexpr int kParallelStatThreads = 8;
constexpr int kParallelStatThreadsRemote = 48;
constexpr size_t kStopCheckEntries = 32;
// Under a low open-file limit another thread may hold the last descriptor for a moment (the
// mount watch reading the mount table, the drive figures asked beside the scan): a folder's
// open that finds none is tried again for a while before the folder counts as unread.
constexpr int kNoDescriptorRetries = 100;
constexpr auto kNoDescriptorPause = std::chrono::milliseconds(1);
// A large folder is examined and classified in slices of this many entries, its counts
// reaching the progress record after each: a folder of a million entries shows its
// progress while it is read, not only once it is done.
constexpr size_t kProgressSliceEntries = 16384;
constexpr size_t kProgressSliceEntriesRemote = 512;
// What a mount point of another file system is listed as: a folder with no figures (asking
// the mount for them could wait for ever) on device 0, which is no file system's, so the
// one-file-system test stops there.
constexpr EntryStat kForeignMountStat{.result = 0, .mode = S_IFDIR | 0755, .nlink = 1};

// Closes a folder descriptor on every way out of readFolder.
class FolderHandle {
public:
    FolderHandle(DirectoryReader& reader, int fd) : m_reader(reader), m_fd(fd) {}
    ~FolderHandle() { close(); }
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    void close() {
        if (m_fd >= 0)
            m_reader.close(m_fd);
        m_fd = -1;
    }

private:
    DirectoryReader& m_reader;
    int m_fd;
};

}  // namespace

FolderReader::FolderReader(Shared& walk) : m_walk(walk), m_options(*walk.options) {}

FolderReader::~FolderReader() { m_walk.spareBuffers().release(m_kept); }

DirectoryReader& FolderReader::reader() {
    if (!m_reader)
        m_reader = m_walk.makeReader(ReadMethod(m_options.readMethod));
    return *m_reader;
}

void FolderReader::walkFolder(const WalkJob& job, std::vector<WalkJob>& newJobs) {
    m_walk.spareBuffers().take(m_buf, m_kept);
    readFolder(job, newJobs);
    m_walk.spareBuffers().giveBack(m_buf, m_kept);
}

void FolderReader::noteEnteredMount(const WalkJob& job, const WalkEntry& e, const EntryStat& st) {
    // Rare (once per mount entered), so the mount id is asked apart from the examination; of
    // what the kernel holds, as the entry was just examined.
    struct statx sx {};
    constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
    const char* name = m_listing.name(e);
    std::string path;
    if (m_folderFd < 0)
        joinPath(path, job.path, name, std::strlen(name));
    const int result = watchedOrThrow(job.mount, [&] {
                           return m_folderFd >= 0 ? statx(m_folderFd, name, kFlags, STATX_INO | STATX_MNT_ID, &sx)
                                                  : statx(AT_FDCWD, path.c_str(), kFlags, STATX_INO | STATX_MNT_ID, &sx);
                       }).value_or(-1);
    const bool known = result == 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    m_enteredMounts.push_back(
        {e.nameOffset, {st.dev, sx.stx_ino, known && (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0}, known});
}

const BoundaryNode* FolderReader::boundaryOf(const WalkJob& job) {
    if (job.boundaryKnown)
        return job.boundary;
    const Boundaries& b = m_walk.boundaries();
    return b.hasNodes() ? b.nodeOf(*folderPath(job, true)) : nullptr;
}

void FolderReader::markForeignMounts(const WalkJob& job, int fd) {
    if (!m_boundary)
        return;
    int own = -1;
    for (WalkEntry& e : m_listing.entries) {
        const char* name = m_listing.name(e);
        const BoundaryNode* node = m_boundary->child(name);
        if (!node || !node->foreignMount())
            continue;
        if (fd < 0 && own < 0)
            own = watchedOrThrow(
                      job.mount, [&] { return ::open(job.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); },
                      CloseDescriptor())
                      .value_or(-1);
        // The table may be older than the folder: only a name that is a mount point now counts.
        const int in = fd >= 0 ? fd : own;
        e.foreignMount = watchedOrThrow(job.mount, [&] { return isMountPointIn(in, name); }).value_or(false);
    }
    if (own >= 0)
        ::close(own);
}

bool FolderReader::large(const WalkJob& job, size_t entries) {
    return entries >= (job.tuning.remote ? kParallelStatEntriesRemote : kParallelStatEntries);
}

bool FolderReader::batchable(const WalkJob& job, size_t entries) const {
    return ReadMethod(m_options.readMethod) == ReadMethod::GetdentsIoUring || large(job, entries);
}

int FolderReader::extraThreads(const WalkJob& job, size_t entries) {
    if (!large(job, entries))
        return 0;
    if (job.tuning.remote)
        return kParallelStatThreadsRemote;
    // On a local file system only as many as workers wait idle: busy ones already keep every
    // processor and the disk's queue full, and more threads would only take turns with them.
    return std::min(kParallelStatThreads, m_walk.queue().waitingWorkers());
}

bool FolderReader::examineBatch(const WalkJob& job, int fd, size_t begin, size_t end, int extra, ScanProgress* tally) {
    if (begin >= end)
        return false;
    if (ReadMethod(m_options.readMethod) == ReadMethod::GetdentsIoUring) {
        if (reader().examineBatch(fd, m_listing, begin, end, m_buf.stats.data()))
            return true;
    }
    return extra >= 2 &&
           statParallel(m_walk, fd, m_listing, m_buf.stats.data(), extra, begin, end, tally, job.mount) == 1;
}

EntryRules FolderReader::rulesFor(const WalkJob& job) {
    EntryRules rules;
    rules.folderPath = folderPath(job, m_options.exclude != nullptr);
    rules.walkDevice = job.device;
    rules.exclude = m_options.exclude;
    rules.oneFileSystem = m_options.oneFileSystem;
    rules.boundaries = &m_walk.boundaries();
    rules.folder = m_boundary;
    rules.entered = job.context ? &job.context->entered : nullptr;
    rules.links = &m_walk;
    return rules;
}

void FolderReader::classify(const WalkJob& job, const EntryRules& rules, WalkEntry& e, const EntryStat& st,
                            FolderCounts& counts) {
    classifyEntry(rules, m_listing.name(e), st, e, counts, m_bindSources);
    if (e.descend == 2)
        noteEnteredMount(job, e, st);
}

bool FolderReader::examineAndClassify(const WalkJob& job, int fd, FolderCounts& counts) {
    auto& entries = m_listing.entries;
    auto& stats = m_buf.stats;
    auto& order = m_buf.order;
    const size_t n = entries.size();
    const EntryRules rules = rulesFor(job);
    // On a spinning disk entries are examined one by one in inode order, keeping the head
    // moving one way; elsewhere in listing order, in batches where a method allows.
    const bool inodeOrder = job.tuning.rotational && n >= 2;
    if (inodeOrder) {
        order.resize(n);
        for (uint32_t i = 0; i < n; ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            return entries[a].id != entries[b].id ? entries[a].id < entries[b].id : a < b;
        });
    }
    const bool batches = !inodeOrder && batchable(job, n);
    if (batches)
        stats.assign(n, EntryStat{});
    const int extra = batches ? extraThreads(job, n) : 0;
    // Extra threads examining the whole folder at once count what they examine themselves,
    // which is what classifying counts unless a scan filter leaves entries out; otherwise
    // the folder goes in slices (rounds of extra threads would each wait for the slowest).
    ScanProgress* tally = m_walk.progress && !m_options.exclude && extra >= 2 &&
                                  ReadMethod(m_options.readMethod) != ReadMethod::GetdentsIoUring
                              ? m_walk.progress
                              : nullptr;
    const size_t slice = tally ? n : job.tuning.remote ? kProgressSliceEntriesRemote : kProgressSliceEntries;
    for (size_t begin = 0; begin < n; begin += slice) {
        const size_t end = std::min(n, begin + slice);
        const bool batch = batches && examineBatch(job, fd, begin, end, extra, tally);
        if (batch && tally) {
            for (size_t i = begin; i < end; ++i) {
                const EntryStat& st = stats[i];
                if (st.result != EntryStat::kNotExamined)
                    ++(st.result == 0 && S_ISDIR(st.mode) ? m_reported.folders : m_reported.files);
            }
        }
        for (size_t k = begin; k < end; ++k) {
            if (k % kStopCheckEntries == 0 && m_walk.shouldStop())
                return false;
            const uint32_t i = inodeOrder ? order[k] : uint32_t(k);
            EntryStat st;
            if (entries[i].foreignMount)
                st = kForeignMountStat;
            else if (batch && stats[i].result != EntryStat::kNotExamined)
                st = stats[i];
            else
                statEntry(fd, m_listing.name(entries[i]), st, job.mount);
            classify(job, rules, entries[i], st, counts);
        }
        if (end < n) {
            reportCounts(counts);
            if (m_options.afterPartialCount)
                m_options.afterPartialCount();
        }
    }
    return true;
}

bool FolderReader::classifyRaw(const WalkJob& job, FolderCounts& counts) {
    auto& entries = m_listing.entries;
    const EntryRules rules = rulesFor(job);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i % kStopCheckEntries == 0 && m_walk.shouldStop())
            return false;
        EntryStat st;
        if (entries[i].foreignMount)
            st = kForeignMountStat;
        else
            examineRawEntry(job, m_listing, entries[i], st, m_path, m_name);
        classify(job, rules, entries[i], st, counts);
    }
    return true;
}

std::shared_ptr<FolderAnchor> FolderReader::anchorBelow(const WalkJob& job, int fd) {
    if (job.path.size() < (job.anchor ? kAnchorSpan : kAnchorDepth) || !m_walk.queue().mayHoldAnchor(job))
        return job.anchor;
    const bool subfolders = std::any_of(m_listing.entries.begin(), m_listing.entries.end(),
                                        [](const WalkEntry& e) { return e.descend && !e.excluded; });
    if (!subfolders)
        return job.anchor;
    std::shared_ptr<FolderAnchor> anchor;
    try {
        auto piece = std::make_shared<PathPiece>();
        piece->above = job.anchor ? job.anchor->path() : nullptr;
        piece->tail = job.path;
        piece->length = wholePathLength(job);
        anchor = std::make_shared<FolderAnchor>(m_walk.queue(), std::move(piece));
    } catch (const std::bad_alloc&) {
        return job.anchor;  // opened from further up, as the job's own folder was
    }
    // "." of the open folder: the very folder listed, whatever its path leads to now.
    anchor->hold(watchedOrThrow(
                     job.mount, [&] { return ::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }, CloseDescriptor())
                     .value_or(-1));
    return anchor->fd() >= 0 ? anchor : job.anchor;
}

const std::string* FolderReader::folderPath(const WalkJob& job, bool needed) {
    if (!job.anchor)
        return &job.path;
    if (!needed)
        return nullptr;
    wholePath(job, m_wholePath);
    m_walk.wholePathsBuilt.fetch_add(1, std::memory_order_relaxed);
    return &m_wholePath;
}

void FolderReader::reportCounts(const FolderCounts& counts) {
    ScanProgress* p = m_walk.progress;
    if (!p)
        return;
    p->files.fetch_add(counts.files - m_reported.files, std::memory_order_relaxed);
    p->folders.fetch_add(counts.folders - m_reported.folders, std::memory_order_relaxed);
    p->allocatedBytes.fetch_add(counts.allocated - m_reported.allocated, std::memory_order_relaxed);
    m_reported.files = counts.files;
    m_reported.folders = counts.folders;
    m_reported.allocated = counts.allocated;
}

void FolderReader::readFolder(const WalkJob& job, std::vector<WalkJob>& newJobs) {
    m_listing.clear();
    m_bindSources.clear();
    m_enteredMounts.clear();
    m_folderFd = -1;
    m_boundary = boundaryOf(job);
    newJobs.clear();
    m_reported = FolderCounts();
    FolderCounts counts;

    // 1. Listing.
    std::optional<FolderHandle> handle;
    int fd = -1;
    if (job.context) {
        if (!listRawFolder(job, m_listing, m_rawChildren)) {
            m_walk.markFolderUnreadable(job.nodeId, job.weight, 0);
            return;
        }
        markForeignMounts(job, -1);
        if (m_walk.shouldStop())
            return;
    } else {
        DirectoryReader& r = reader();
        r.watchOn(job.mount);
        const auto openFolder = [&] {
            if (job.handle >= 0)
                return r.openHandle(job.handle);
            if (job.anchor)
                return r.openBelow(job.anchor->fd(), job.path.c_str());
            return r.open(job.path);
        };
        fd = openFolder();
        for (int retry = 0; fd == -EMFILE && !m_noDescriptors && !m_walk.shouldStop(); ++retry) {
            m_noDescriptors = retry == kNoDescriptorRetries;
            std::this_thread::sleep_for(kNoDescriptorPause);
            fd = openFolder();
        }
        m_noDescriptors = m_noDescriptors && fd == -EMFILE;
        if (fd < 0) {
            m_walk.markFolderUnreadable(job.nodeId, job.weight, -fd);
            return;
        }
        handle.emplace(r, fd);
        int error = 0;
        const auto result = r.list(fd, m_listing, [this] { return m_walk.shouldStop(); }, &error);
        if (result == DirectoryReader::ListResult::Stopped)
            return;
        if (result == DirectoryReader::ListResult::Failed || result == DirectoryReader::ListResult::Truncated) {
            // A listing that broke off is no folder's whole content: unread, with its error.
            handle.reset();
            m_walk.markFolderUnreadable(job.nodeId, job.weight, error);
            return;
        }
        m_folderFd = fd;
        markForeignMounts(job, fd);
    }

    // 2-3. Examining and classifying.
    if (!(job.context ? classifyRaw(job, counts) : examineAndClassify(job, fd, counts)))
        return;

    // 4. Close the folder, held on for its subfolders when deep.
    const std::shared_ptr<FolderAnchor> below = job.context ? nullptr : anchorBelow(job, fd);
    handle.reset();

    // 5. Leave out the excluded entries, keeping the order of the rest.
    if (m_options.exclude || counts.dropped)
        std::erase_if(m_listing.entries, [](const WalkEntry& e) { return e.excluded != 0; });

    writeFolder(m_walk, job, m_listing, counts, m_bindSources, m_enteredMounts, below, newJobs);
    for (WalkJob& sub : newJobs) {
        sub.boundaryKnown = true;
        if (m_boundary)
            sub.boundary = m_boundary->child(std::string_view(sub.path).substr(sub.path.rfind('/') + 1));
    }
    if (!job.context && m_walk.progress)
        reportCounts(counts);
}

}  // namespace svl
