// The folder reader of one worker: lists a job's folder (live or from a raw index), examines
// its entries (one by one, in inode order on a spinning disk, or in batches through io_uring
// or extra threads on large folders), classifies them, and hands the folder to the tree
// writer. Large folders go in slices, their counts reaching the progress record after each.
// Threads: one reader per worker thread; its buffers are its own (large ones are lent through
// the walk's spare buffers between jobs).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/rawindex/RawIndex.h"
#include "core/scan/DirectoryReader.h"
#include "core/scan/EntryClassify.h"
#include "core/scan/SpareBuffers.h"
#include "core/scan/TreeWriter.h"
#include "core/scan/WalkQueue.h"

namespace svl {

class Shared;
struct ScanOptions;
struct WalkJob;

class FolderReader {
public:
    explicit FolderReader(Shared& walk);
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    // Reads the folder of one job; appends the jobs of the subfolders to enter to `newJobs`
    // (cleared first). Writes nothing when the walk is to stop. An unreadable folder is marked
    // so. Throws std::bad_alloc when the tree is full, CallGivenUp when a call was given up.
    void walkFolder(const WalkJob& job, std::vector<WalkJob>& newJobs);

private:
    void readFolder(const WalkJob& job, std::vector<WalkJob>& newJobs);
    // Notes the mount identity of an entry that is a mount's root the walk enters (asked of
    // the folder it is in, while that is open; the tree gets it with the entry's node).
    void noteEnteredMount(const WalkJob& job, const WalkEntry& e, const EntryStat& st);
    // The walk's boundaries at and below the job's folder: handed down by its parent, or for a
    // root looked up by its path.
    const BoundaryNode* boundaryOf(const WalkJob& job);
    // Marks the listed entries that are mount points of other file systems (`fd`: the folder,
    // or -1 when it is not open).
    void markForeignMounts(const WalkJob& job, int fd);
    // Examines and classifies the listed entries of a folder walk, slice by slice; false when
    // the walk is to stop.
    bool examineAndClassify(const WalkJob& job, int fd, FolderCounts& counts);
    // Examines and classifies the entries of a raw folder; false when the walk is to stop.
    bool classifyRaw(const WalkJob& job, FolderCounts& counts);
    // Whether a folder of this many entries is large enough for extra threads.
    static bool large(const WalkJob& job, size_t entries);
    // Whether a folder of this many entries is examined in batches (io_uring, extra threads).
    bool batchable(const WalkJob& job, size_t entries) const;
    // How many extra threads a folder of this many entries is lent (0: none).
    int extraThreads(const WalkJob& job, size_t entries);
    // Examines entries [begin, end) at once where a batch method applies (`extra` threads for
    // statParallel); false: one by one. `tally`, when set, gets the files and folders examined
    // by extra threads.
    bool examineBatch(const WalkJob& job, int fd, size_t begin, size_t end, int extra, ScanProgress* tally);
    void classify(const WalkJob& job, const EntryRules& rules, WalkEntry& e, const EntryStat& st,
                  FolderCounts& counts);
    EntryRules rulesFor(const WalkJob& job);
    // Where the subfolders of the job's folder (open as `fd`) are opened from: the folder
    // itself, held open, once the job's path has reached kAnchorSpan bytes past its own
    // anchor (or kAnchorDepth from the top), when the queue allows; else the job's own anchor.
    std::shared_ptr<FolderAnchor> anchorBelow(const WalkJob& job, int fd);
    // The job's whole path: null when not `needed` and the job holds only a part of it.
    const std::string* folderPath(const WalkJob& job, bool needed);
    // Adds what the folder counted since the last report to the progress record.
    void reportCounts(const FolderCounts& counts);
    DirectoryReader& reader();

    Shared& m_walk;
    const ScanOptions& m_options;
    std::unique_ptr<DirectoryReader> m_reader;
    WalkBuffers m_buf;
    size_t m_kept = 0;  // bytes of this worker's buffers counted in the walk's budget (taken spares)
    FolderListing& m_listing = m_buf.listing;
    std::vector<RawChild> m_rawChildren;
    std::vector<std::string> m_bindSources;
    std::vector<EnteredMount> m_enteredMounts;
    int m_folderFd = -1;  // the folder being examined, -1 in a raw walk
    const BoundaryNode* m_boundary = nullptr;  // the job's boundaryOf
    // A folder's open found no descriptor free however long it waited: the shortage lasts, and
    // the next open waits no more until one succeeds.
    bool m_noDescriptors = false;
    std::string m_path;
    std::string m_name;
    std::string m_wholePath;
    FolderCounts m_reported;  // the current folder's counts already in the progress record
};

}  // namespace svl
