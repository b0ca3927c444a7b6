/*
 * Copies an NTFS volume's MFT into a dump file with a trailer of volume facts, reads such a dump
 * back into index state, and turns a loaded dump into a scan tree. writeDump reads the MFT runs in
 * 8 MiB pieces and writes them through an MftDumpOutput, whose open, place and discard steps
 * either use a temporary file renamed beside the target or the caller's own. openDump does the
 * opposite: it reads the trailer, picks a record size and shapes the state as one run of records.
 * loadMftFile opens the dump, loads the index (85% of progress), then buildTree lists folders
 * breadth-first (the other 15%) and totals are computed.
 */
#include "core/rawindex/MftDump.h"

#include "core/analysis/FilterMatch.h"
#include "core/exchange/WriteAll.h"
#include "core/rawindex/NtfsIndex.h"
#include "core/rawindex/NtfsIndexState.h"
#include "core/scan/ScanDriver.h"
#include "core/tree/ScanTree.h"
#include "core/tree/Saturating.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace svl {

namespace {

constexpr size_t kCopyBytes = 0x800000;  // the writer copies in 8 MiB pieces
// The volume-data record is 96 bytes, so the short trailer is 103 bytes and the long one 105;
// openDump and writeDump both use this layout.
constexpr size_t kVolumeDataBytes = 96;
constexpr size_t kShortTrailer = 7 + kVolumeDataBytes;      // "VOLDATA" + record
constexpr size_t kLongTrailer = 8 + kVolumeDataBytes + 1;   // "VOLDATA2" + record + letter
// openDump refuses a dump with more records than this, which keeps every record count within 32
// bits.
constexpr uint64_t kMaxRecords = 0xFFFFFFFE;

void setError(std::string* error, const std::string& text) {
    if (error)
        *error = text;
}

// Little-endian: 0x11223344 is stored as the bytes 44 33 22 11; put64 does the same over eight
// bytes.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Zero is excluded explicitly; for 1024, 1024 & 1023 is 0, while for 1536, 1536 & 1535 is 1024.
bool isPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The temporary name the dump is written under: ".zrt-<pid>" in the destination's folder.
std::string temporaryPathFor(const std::string& dumpPath) {
    // For "/mnt/out/c.mft" this gives "/mnt/out/.zrt-<pid>"; with no slash the temporary is
    // ".zrt-<pid>" in the working folder, beside a relative dump path.
    const size_t slash = dumpPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : dumpPath.substr(0, slash + 1);
    return folder + ".zrt-" + std::to_string(getpid());
}

// The output without a caller's: a new file under ".zrt-<pid>" beside `dumpPath`, renamed there.
MftDumpOutput temporaryFileBeside(const std::string& dumpPath) {
    // The open step creates the temporary exclusively, so a leftover file of the same name makes
    // it fail; place renames it onto the target, and discard unlinks it.
    const std::string temporary = temporaryPathFor(dumpPath);
    return {[temporary](std::string* error) { return createDumpFile(temporary, 0666, error); },
            [temporary, dumpPath](std::string* error) {
                if (std::rename(temporary.c_str(), dumpPath.c_str()) == 0)
                    return true;
                setError(error, std::strerror(errno));
                return false;
            },
            [temporary] { ::unlink(temporary.c_str()); }};
}

// Closes and removes a dump being written, keeping the errno of the call that failed.
void discard(int fd, const MftDumpOutput& output) {
    // close and the output's discard may overwrite errno, and writeDump reads strerror(errno)
    // after calling this.
    const int saved = errno;
    if (fd >= 0)
        ::close(fd);
    if (output.discard)
        output.discard();
    errno = saved;
}

// Windows attribute bits to node flags (read-only only where the caller asks for it).
uint16_t flagsFromNtfsAttributes(uint32_t a, bool withReadOnly) {
    uint16_t f = 0;
    // buildTree passes false for children, whose read-only flag comes from the mode's write bits
    // instead.
    if (withReadOnly && (a & 0x1))
        f |= NodeFlag::ReadOnly;
    if (a & 0x2)
        f |= NodeFlag::Hidden;
    if (a & 0x4)
        f |= NodeFlag::System;
    if (a & 0x20)
        f |= NodeFlag::Archive;
    if (a & 0x40)
        f |= NodeFlag::AttributeD;
    if (a & 0x800)
        f |= NodeFlag::Compressed;
    return f;
}

}  // namespace

int createDumpFile(const std::string& path, unsigned mode, std::string* error) {
    // O_EXCL with O_NOFOLLOW makes the call fail when anything, a symbolic link included, already
    // has the name; -1 is returned with the errno text in `*error`.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
    if (fd < 0)
        setError(error, std::strerror(errno));
    return fd;
}

bool NtfsIndex::openDump(State& s, const std::string& path, const uint8_t* first, std::string* error) {
    const uint64_t fileSize = s.device.size();
    // Anything under 4096 bytes is refused before any trailer or record is looked at.
    if (fileSize <= 4095) {
        setError(error, path + " is too short to be an MFT dump");
        return false;
    }
    uint8_t tail[kLongTrailer] = {};
    size_t trailerBytes = 0;
    const uint8_t* volumeData = nullptr;
    // The last 105 bytes are read once: a long trailer fills them exactly, while a 103-byte short
    // trailer starts two bytes in, so its "VOLDATA" sits at tail+2 and its record at tail+9.
    if (s.device.read(fileSize - kLongTrailer, tail, kLongTrailer)) {
        if (std::memcmp(tail, "VOLDATA2", 8) == 0) {
            trailerBytes = kLongTrailer;
            volumeData = tail + 8;
            const char letter = char(tail[kLongTrailer - 1]);
            // Any other byte leaves the dump without a drive letter.
            s.driveLetter = letter >= 'A' && letter <= 'z' ? letter : 0;
        } else if (std::memcmp(tail + 2, "VOLDATA", 7) == 0) {
            trailerBytes = kShortTrailer;
            volumeData = tail + 9;
        }
    }
    uint32_t trailerRecordSize = 0;
    if (volumeData) {
        s.hasVolumeData = true;
        // These offsets mirror writeDump's: serial at 0, total and free clusters at 16 and 24,
        // cluster size at 44, record size at 48; totals are clusters times cluster size,
        // saturating instead of wrapping.
        s.trailerSerial = ntfsLe64(volumeData);
        s.trailerClusterSize = ntfsLe32(volumeData + 44);
        trailerRecordSize = ntfsLe32(volumeData + 48);
        s.totalBytes = saturatingMul(ntfsLe64(volumeData + 16), s.trailerClusterSize);
        s.freeBytes = saturatingMul(ntfsLe64(volumeData + 24), s.trailerClusterSize);
    }
    // A usable size in the first record wins over the trailer's.
    const uint32_t allocated = ntfsLe32(first + 28);
    // 1024 is used only when the first record's size is out of range and there is no trailer; the
    // trailer's size is used only in the middle case.
    uint32_t recordSize = 1024;
    if (allocated >= 512 && allocated <= 65536)
        recordSize = allocated;
    else if (volumeData)
        recordSize = trailerRecordSize;
    // The trailer's size is taken unchecked above, so this test also covers it.
    if (recordSize < 512 || recordSize > 65536 || !isPowerOfTwo(recordSize)) {
        setError(error, "odd MFT record size in the dump");
        return false;
    }
    s.isDump = true;
    s.lenientFixups = true;
    s.dumpRecordSize = recordSize;
    // Treating one record as one cluster lets the single run below address the file byte for byte.
    s.clusterSize = recordSize;
    s.recordSize = recordSize;
    // The trailer is cut off and the rest rounded down to whole records: 10,240,103 bytes with a
    // short trailer and 1024-byte records give 10,240,000 bytes and 10,000 records.
    s.mftBytes = (fileSize - trailerBytes) / recordSize * recordSize;
    s.recordCount = s.mftBytes / recordSize;
    if (s.recordCount > kMaxRecords) {
        setError(error, "too many MFT records");
        return false;
    }
    s.runs.assign(1, NtfsRun{0, s.recordCount});
    return true;
}

bool NtfsIndex::writeDump(const std::string& dumpPath, uint64_t freeBytes, char driveLetter,
                          const std::atomic<bool>* cancel, const std::function<void(double)>& progress,
                          std::string* error, const MftDumpOutput* output) {
    // Clearing first lets a false return with empty text mean a cancel, which dumpMft relies on.
    if (error)
        error->clear();
    State& s = *m_state;
    if (s.isDump) {
        setError(error, "this is a dump already, not a volume");
        return false;
    }
    const std::string cantWrite = "can't write " + dumpPath + ": ";
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(kCopyBytes);
    } catch (const std::bad_alloc&) {
        setError(error, "Out of memory.");
        return false;
    }
    // With a caller's output that output is used as given; otherwise the dump goes to a temporary
    // beside `dumpPath` and is renamed only at the end.
    const MftDumpOutput beside = output ? MftDumpOutput{} : temporaryFileBeside(dumpPath);
    const MftDumpOutput& out = output ? *output : beside;
    std::string reason;
    const int f = out.open(&reason);
    if (f < 0) {
        setError(error, cantWrite + reason);
        return false;
    }
    uint64_t written = 0;
    for (const NtfsRun& run : s.runs) {
        if (written >= s.mftBytes)
            break;
        // Each run is `count` clusters starting at cluster `start`; the product saturates, and the
        // last run is clipped to what is still missing of mftBytes.
        const uint64_t runBytes = run.count > UINT64_MAX / s.clusterSize ? UINT64_MAX : run.count * s.clusterSize;
        const uint64_t n = std::min(runBytes, s.mftBytes - written);
        const uint64_t runOffset = uint64_t(run.start) * s.clusterSize;
        for (uint64_t off = 0; off < n;) {
            // The flag is checked before every piece, so a cancel takes effect within 8 MiB and
            // returns false with no error text.
            if (cancel && cancel->load(std::memory_order_relaxed)) {
                discard(f, out);
                return false;
            }
            const size_t piece = size_t(std::min<uint64_t>(kCopyBytes, n - off));
            if (!s.device.read(runOffset + off, buffer.data(), piece)) {
                discard(f, out);
                setError(error, "a read from the volume failed");
                return false;
            }
            if (!writeAll(f, buffer.data(), piece)) {
                discard(f, out);
                setError(error, cantWrite + std::strerror(errno));
                return false;
            }
            off += piece;
            written += piece;
            if (progress)
                progress(double(written) / double(s.mftBytes));
        }
    }
    // Runs that end before mftBytes would leave a dump shorter than its records claim, so it is
    // discarded.
    if (written < s.mftBytes) {
        discard(f, out);
        setError(error, "the MFT is shorter than its record says");
        return false;
    }

    // The long form carries the drive letter in its last byte; dumpMft always passes 0 and so
    // writes the short form.
    uint8_t trailer[kLongTrailer] = {};
    size_t trailerBytes;
    uint8_t* record;
    if (driveLetter != 0) {
        std::memcpy(trailer, "VOLDATA2", 8);
        record = trailer + 8;
        trailer[kLongTrailer - 1] = uint8_t(driveLetter);
        trailerBytes = kLongTrailer;
    } else {
        std::memcpy(trailer, "VOLDATA", 7);
        record = trailer + 7;
        trailerBytes = kShortTrailer;
    }
    // Clamped to 1 so the divisions below never divide by zero: 4096-byte clusters of 512-byte
    // sectors give 8.
    const uint32_t sectorsPerCluster = std::max<uint32_t>(1, s.clusterSize / s.bytesPerSector);
    put64(record + 0, s.serialNumber);
    put64(record + 8, s.totalSectors);
    put64(record + 16, s.totalSectors / sectorsPerCluster);
    put64(record + 24, freeBytes / s.clusterSize);
    put64(record + 32, 0);
    put32(record + 40, s.bytesPerSector);
    put32(record + 44, s.clusterSize);
    put32(record + 48, s.recordSize);
    // Records per cluster is written as 0 when a record is smaller than a cluster.
    put32(record + 52, s.recordSize >= s.clusterSize ? s.recordSize / s.clusterSize : 0);
    // Without a known valid length the whole copied MFT counts as valid.
    put64(record + 56, s.mftValidBytes != 0 ? s.mftValidBytes : s.mftBytes);
    put64(record + 64, s.mftStartCluster);
    put64(record + 72, s.mirrorStartCluster);
    if (!writeAll(f, trailer, trailerBytes)) {
        discard(f, out);
        setError(error, cantWrite + std::strerror(errno));
        return false;
    }
    // The descriptor is closed here whatever the result, so the discards below pass -1 to avoid a
    // second close.
    if (::close(f) != 0) {
        discard(-1, out);
        setError(error, cantWrite + std::strerror(errno));
        return false;
    }
    // Placing comes last, so with the default output the target name only ever holds a complete
    // dump.
    if (!out.place(&reason)) {
        discard(-1, out);
        setError(error, cantWrite + reason);
        return false;
    }
    return true;
}

MftDumpResult dumpMft(const std::string& volumePath, const std::string& dumpPath, uint64_t freeBytes,
                      const std::atomic<bool>* cancel, const std::function<void(double)>& progress,
                      const MftDumpOutput* output) {
    MftDumpResult result;
    std::string text;
    std::unique_ptr<NtfsIndex> index = NtfsIndex::open(volumePath, &text);
    if (!index) {
        result.error = text;
        return result;
    }
    if (index->writeDump(dumpPath, freeBytes, 0, cancel, progress, &text, output)) {
        result.done = true;
        // A volume is dumped with drive letter 0, so the trailer written is the short one.
        result.bytesWritten = index->mftBytes() + kShortTrailer;
    } else if (!text.empty()) {
        result.error = text;
    } else {
        result.cancelled = true;
    }
    return result;
}

namespace {

struct FolderJob {
    // Index of the folder's node in the tree.
    uint32_t node;
    // MFT record id the folder's children are asked for.
    uint64_t record;
    double weight;  // share of the progress fraction this folder's subtree stands for
};

// A child that passed stat, attributes and the filter, with its values worked out once so names
// and nodes can then be claimed in one step per folder.
struct KeptChild {
    const RawChild* child;
    uint64_t size;
    uint64_t allocated;
    int64_t modified;
    uint16_t flags;
};

// What the exclusion filter needs of each folder job, built from its parent's so that a deep
// tree costs no more than its names: the facts of the job's folder path ("" for the root, else
// "/a/b") and, only when a term of the filter reads it, the path itself.
class JobPaths {
public:
    // Job 0 (the root) starts with default facts and an empty path; paths are only built when a
    // filter term reads them.
    explicit JobPaths(const Filter* exclude) : m_exclude(exclude), m_text(exclude && filterReadsFolderPath(*exclude)) {
        if (m_exclude) {
            m_facts.emplace_back();
            m_paths.emplace_back();
        }
    }
    bool active() const { return m_exclude != nullptr; }
    // Takes job j's own facts and path; its subfolders' are then added in job order.
    void open(size_t j) {
        // The path is moved out, so the memory of jobs already listed is released as the walk goes
        // on.
        m_folder = m_facts[j];
        m_path = std::move(m_paths[j]);
        m_paths[j] = {};
    }
    // The filter's view of entry `name` of the open job's folder.
    FilterEntry entry(std::string_view name) const {
        FilterEntry e;
        e.name = name;
        e.folderPath = m_path;
        e.folder = &m_folder;
        return e;
    }
    // Adds the next job: subfolder `name` of the open job's folder. `last` may take the path.
    void addSubfolder(std::string_view name, bool last) {
        m_facts.push_back(filterSubfolderFacts(*m_exclude, m_folder, name));
        std::string path;
        if (m_text) {
            // Entries of the open folder are all built before its subfolders are added, so the
            // last subfolder may take the open path's buffer: "/a" gives "/a/b", then "/a/c" built
            // in place.
            path = last ? std::move(m_path) : m_path;
            path += '/';
            path += name;
        }
        m_paths.push_back(std::move(path));
    }

private:
    const Filter* m_exclude;
    bool m_text;
    std::vector<FilterFolderFacts> m_facts;  // by job index
    std::vector<std::string> m_paths;        // by job index; emptied once the job is open
    FilterFolderFacts m_folder;
    std::string m_path;
};

// Jobs form a queue in one vector, so folders are listed breadth-first; the root holds 0.15 of
// progress, each folder splits its share evenly over the subfolders it queues, and a folder
// queuing none adds its share, so the shares of a full walk add up to 0.15.
void buildTree(NtfsIndex& index, ScanTree& tree, const std::string& rootName, const ScanOptions& options,
               ScanProgress* progress, bool* stopped) {
    auto addFraction = [progress](double share) {
        if (progress)
            progress->addFraction(share);
    };

    const char* name = tree.storeName(rootName);
    const uint32_t rootId = tree.allocateNodes(1);
    ScanNode& root = tree.node(rootId);
    root = ScanNode{};
    root.name = name;
    // Longer root names are cut at kMaxNameLength.
    root.nameLength = uint16_t(std::min<size_t>(rootName.size(), kMaxNameLength));
    root.flags = NodeFlag::Folder | NodeFlag::VolumeAttributes;
    RawStat rootStat;
    NtfsEntryAttributes rootAttributes;
    if (index.stat(index.rootId(), &rootStat) && index.attributes(index.rootId(), &rootAttributes)) {
        root.modified = rootStat.mtime;
        root.flags |= flagsFromNtfsAttributes(rootAttributes.attributes, true);
    }
    tree.finishNodeCount();

    const NtfsVolumeInfo volume = index.volumeInfo();
    const uint64_t records = volume.recordSize ? index.mftBytes() / volume.recordSize : 0;
    // One byte per record stops a folder reached by more than one parent from being listed twice;
    // ids at or beyond the record count never get a job.
    std::vector<uint8_t> entered(records, 0);  // folder records that have a job already
    if (index.rootId() < records)
        entered[index.rootId()] = 1;

    std::vector<FolderJob> jobs{{rootId, index.rootId(), 0.15}};
    JobPaths paths(options.exclude);
    std::vector<RawChild> children;
    std::vector<KeptChild> kept;
    std::vector<FolderJob> newJobs;
    for (size_t j = 0; j < jobs.size(); ++j) {
        // Checked once per folder; returning leaves the folders already listed in the tree.
        if (progress && progress->cancel.load()) {
            *stopped = true;
            return;
        }
        const FolderJob job = jobs[j];
        if (paths.active())
            paths.open(j);
        // A folder whose children can't be read still adds its share, so progress keeps adding up.
        if (!index.children(job.record, &children)) {
            addFraction(job.weight);
            continue;
        }
        kept.clear();
        uint64_t nameBytes = 0;
        for (const RawChild& c : children) {
            RawStat st;
            NtfsEntryAttributes at;
            // Children missing a stat or attributes are left out of the tree.
            if (!index.stat(c.id, &st) || !index.attributes(c.id, &at))
                continue;
            // POSIX file-type bits: 0040000 folder, 0120000 symbolic link, 0100000 regular file.
            const uint32_t type = st.mode & 0170000;
            const bool folder = type == 0040000;
            const bool link = type == 0120000;
            KeptChild k;
            k.child = &c;
            k.size = folder ? 0 : st.size;
            // The index counts allocation in 512-byte units; folders get no size of their own.
            k.allocated = folder ? 0 : st.allocated * 512;
            k.modified = st.mtime;
            // An excluded child is dropped here, so an excluded folder is never queued either.
            if (options.exclude) {
                FilterEntry entry = paths.entry(std::string_view(c.name, c.nameLength));
                entry.isFolder = folder;
                entry.size = k.size;
                entry.allocated = k.allocated;
                entry.modified = k.modified;
                if (filterMatchesEntry(entry, *options.exclude))
                    continue;
            }
            k.flags = flagsFromNtfsAttributes(at.attributes, false);
            // Read-only means no write bit in the mode; links never get it.
            if (!(st.mode & 0222) && !link)
                k.flags |= NodeFlag::ReadOnly;
            if (folder)
                k.flags |= NodeFlag::Folder | NodeFlag::VolumeAttributes;
            else if (link)
                k.flags |= NodeFlag::Symlink | NodeFlag::VolumeAttributes;
            else if (type == 0100000 && st.links >= 2 && c.linkRole == 2)
                k.flags |= NodeFlag::ExtraHardLink | NodeFlag::VolumeAttributes;
            else
                k.flags |= NodeFlag::VolumeAttributes;
            kept.push_back(k);
            // One more byte per name for the NUL written after it.
            nameBytes += uint64_t(c.nameLength) + 1;
        }
        if (kept.empty()) {
            addFraction(job.weight);
            continue;
        }
        // Names first, then records written at once: a failing claim leaves nothing unwritten.
        char* names = tree.allocateNames(nameBytes);
        const uint32_t first = tree.allocateNodes(uint32_t(kept.size()));
        newJobs.clear();
        for (size_t i = 0; i < kept.size(); ++i) {
            const KeptChild& k = kept[i];
            std::memcpy(names, k.child->name, k.child->nameLength);
            names[k.child->nameLength] = '\0';
            ScanNode& n = tree.node(first + uint32_t(i));
            n = ScanNode{};
            n.name = names;
            n.nameLength = k.child->nameLength;
            n.size = k.size;
            n.allocated = k.allocated;
            n.modified = k.modified;
            n.parent = job.node;
            n.flags = k.flags;
            names += k.child->nameLength + 1;
            const uint64_t id = k.child->id;
            // Only folders with an in-range record not entered before get a job, which keeps
            // cycles from looping.
            if ((k.flags & NodeFlag::Folder) && id < entered.size() && !entered[id]) {
                entered[id] = 1;
                newJobs.push_back({first + uint32_t(i), id, 0});
            }
        }
        // Children were claimed as one block, so the parent only needs the first index and a
        // count.
        ScanNode& parent = tree.node(job.node);
        parent.firstChild = first;
        parent.childCount = uint32_t(kept.size());
        tree.finishNodeCount();
        if (newJobs.empty()) {
            addFraction(job.weight);
            continue;
        }
        for (size_t k = 0; k < newJobs.size(); ++k) {
            FolderJob& next = newJobs[k];
            // Three new subfolders of a folder worth 0.15 get 0.05 each.
            next.weight = job.weight / double(newJobs.size());
            jobs.push_back(next);
            if (paths.active()) {
                const ScanNode& folder = tree.node(next.node);
                paths.addSubfolder(folder.nameView(), k + 1 == newJobs.size());
            }
        }
    }
}

}  // namespace

std::unique_ptr<ScanTree> loadMftFile(const std::string& path, const ScanOptions& options, ScanProgress* progress,
                                      MftFileInfo* info, std::string* error) {
    const auto start = std::chrono::steady_clock::now();
    auto tree = std::make_unique<ScanTree>();
    std::string text;
    try {
        std::unique_ptr<NtfsIndex> index = NtfsIndex::open(path, &text);
        if (!index) {
            setError(error, text);
            return tree;
        }
        const NtfsVolumeInfo volume = index->volumeInfo();
        if (!volume.isDump) {
            setError(error, "this is a volume, not an MFT dump file");
            return tree;
        }
        if (info) {
            info->hasVolumeData = volume.hasVolumeData;
            info->driveLetter = volume.driveLetter;
            info->totalBytes = volume.totalBytes;
            info->freeBytes = volume.freeBytes;
        }
        std::function<void(double)> onLoad;
        if (progress) {
            NtfsIndex* raw = index.get();
            // Loading fills 0.85 of the bar; files are entries read minus folders, clamped at
            // zero.
            onLoad = [progress, raw](double f) {
                progress->fraction.store(0.85 * f);
                const uint64_t entries = raw->entriesRead();
                const uint64_t folders = raw->foldersRead();
                progress->folders.store(folders);
                progress->files.store(entries > folders ? entries - folders : 0);
            };
        }
        // A false return with empty text is a cancel, reported only through the empty tree.
        if (!index->load(progress ? &progress->cancel : nullptr, onLoad, &text)) {
            if (!text.empty())
                setError(error, text);
            return tree;
        }
        const bool partial = index->isPartial();
        // Without its root folder a dump is not an MFT at all (or only its signatures are).
        RawStat rootStat;
        // A dump read to its end must hold a folder at the root id; a partial read is allowed to
        // lack it.
        if (!partial && (!index->stat(index->rootId(), &rootStat) || (rootStat.mode & 0170000) != 0040000)) {
            setError(error, "the MFT holds no root folder record");
            return tree;
        }
        // The cancel flag is cleared so buildTree lists what was read, and is set again once the
        // tree is built.
        if (partial && progress)
            progress->cancel.exchange(false);

        // "/x/C.mft" gives "C" and ".mft" keeps its name, since a leading dot is no extension; a
        // drive letter replaces it with "C:".
        std::string rootName = path.substr(path.rfind('/') + 1);
        const size_t dot = rootName.rfind('.');
        if (dot != std::string::npos && dot != 0)
            rootName.resize(dot);
        if (volume.driveLetter != 0)
            rootName = std::string(1, volume.driveLetter) + ":";

        bool stopped = false;
        buildTree(*index, *tree, rootName, options, progress, &stopped);
        tree->incomplete = stopped || partial;
        if (partial && progress)
            progress->cancel.store(true);
        if (progress && !tree->incomplete) {
            // The fraction actually reached is kept before the bar is forced to 1.
            progress->reachedFraction = progress->fraction.load();
            progress->fraction.store(1.0);
        }
        tree->computeTotals();
    } catch (const std::bad_alloc&) {
        // A hostile or huge dump: report it instead of handing out a half-built tree.
        tree->nodeCount = 0;
        tree->newestTimes.clear();
        setError(error, "Out of memory.");
        return tree;
    }
    // Only set when everything in the try block ran; the early returns leave it as created.
    tree->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return tree;
}

}  // namespace svl
