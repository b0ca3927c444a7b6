// NTFS raw reading against the walk through ntfs-3g, and MFT dump loading.
//
//   bench_ntfs_bench [files] [work folder] [--remount | --drop-caches] [--runs R]
//
// As root: makes an NTFS image (mkntfs), fills it with `files` files (default 200000) through an
// ntfs-3g mount, then times a scan through the FUSE mount, a raw scan of the same volume, the
// bare index load, writing the MFT dump and loading it. Without root only the synthetic part
// runs: a dump of 1,000,000 MFT records built in memory, loaded with loadMftFile.
// Caches are warm for these rows (the volume was just written); nothing is dropped. With --remount
// the walk and the raw scan are timed again with a cold cache for the volume alone: before each,
// it is unmounted and mounted again with its image's pages dropped. With --drop-caches every cache
// of the machine is dropped before each instead, as for a first scan after start-up. --runs
// repeats each cold row (default 1).
#include "bench/BenchSupport.h"
#include "core/rawindex/MftDump.h"
#include "core/rawindex/NtfsIndex.h"
#include "core/scan/ScanDriver.h"
#include "core/tree/ScanTree.h"

#include "tests/core/rawindex/SyntheticMft.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using bench::output;
using bench::run;

// The rate column is entries per second, for example 200000 entries in 0.5 s gives 400000. It is 0
// when no time was measured, so it never divides by zero.
void row(const char* what, double seconds, uint64_t entries) {
    std::printf("| %-44s | %9.3f | %10llu | %12.0f |\n", what, seconds, static_cast<unsigned long long>(entries),
                seconds > 0 ? double(entries) / seconds : 0.0);
}

uint64_t nodesOf(const svl::ScanTree& tree) { return tree.nodeCount; }

// A dump of `records` records: 1000 folders in the root, the other records files spread over them.
void writeSyntheticDump(const std::string& path, uint32_t records) {
    using namespace hmtest;
    // Records 16 through 1015 become folders in the root. Every record after that is a file in one
    // of them.
    constexpr uint32_t kFolders = 1000;
    const uint32_t recordSize = 1024;
    MftImage system = MftImage::withSystemFiles(recordSize, 16);
    Bytes head = system.bytes();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return;
    std::fwrite(head.data(), 1, head.size(), f);
    // The count includes the head's records, so 1,000,000 records means the loop writes numbers 16
    // to 999,999.
    for (uint32_t n = 16; n < records; ++n) {
        MftRecord r = n < 16 + kFolders ? MftRecord::folder() : MftRecord();
        r.standardInfo(1700000000 + n, 0x20);
        if (n < 16 + kFolders) {
            // The folder name mixes three characters taken from n, so neighbouring records get
            // different names.
            r.fileName(5, u"folder " + std::u16string(1, char16_t(u'A' + n % 26)) + u"-" +
                              std::u16string(1, char16_t(u'0' + n % 10)) + std::u16string(1, char16_t(u'a' + n / 26 % 26)));
        } else {
            // Files are dealt round-robin over the folders; for example, n = 1016 goes into record
            // 32.
            const uint32_t parent = 16 + n % kFolders;
            // The four letters are n's lowest base-26 digits, so names only repeat after 26^4 =
            // 456,976 records.
            r.fileName(parent, u"file-" + std::u16string(1, char16_t(u'a' + n % 26)) +
                                   std::u16string(1, char16_t(u'a' + n / 26 % 26)) +
                                   std::u16string(1, char16_t(u'a' + n / 676 % 26)) +
                                   std::u16string(1, char16_t(u'a' + n / 17576 % 26)) + u".dat");
            // Each file gets one run of 3 clusters that starts at 1000 + n, so no two files begin
            // at the same cluster. The data size varies between 5000 and 11999 bytes.
            r.nonResidentData(5000 + n % 7000, 12288, encodeRuns({{int64_t(1000 + n), 3}}));
        }
        const Bytes bytes = r.build(recordSize, n);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    }
    const Bytes trailer = volumeData(1, 1 << 24, 1 << 20, 4096, recordSize);
    std::fwrite("VOLDATA", 1, 7, f);
    std::fwrite(trailer.data(), 1, trailer.size(), f);
    std::fclose(f);
}

// The dash runs are the column widths plus two, matching the padding that row uses.
void header() {
    std::printf("| %-44s | %9s | %10s | %12s |\n", "step", "seconds", "entries", "entries/s");
    std::printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(11, '-').c_str(),
                std::string(12, '-').c_str(), std::string(14, '-').c_str());
}

void syntheticRows(const std::string& work) {
    const std::string dump = work + "/synthetic-1m.mft";
    auto start = Clock::now();
    writeSyntheticDump(dump, 1000000);
    std::printf("(synthetic dump of 1,000,000 records written in %.1fs)\n", secondsSince(start));
    // The second pass reads the dump the first pass has just pulled into the page cache.
    for (int pass = 0; pass < 2; ++pass) {
        std::string error;
        svl::MftFileInfo info;
        start = Clock::now();
        auto tree = svl::loadMftFile(dump, svl::ScanOptions{}, nullptr, &info, &error);
        row(pass == 0 ? "loadMftFile, synthetic 1,000,000 records" : "loadMftFile, synthetic, again", secondsSince(start),
            nodesOf(*tree));
        if (!error.empty())
            std::printf("error: %s\n", error.c_str());
    }
    // The dump is deleted after both passes, so each call to syntheticRows writes it afresh.
    unlink(dump.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // A flag is erased once found, so the positional arguments keep their places whatever order
    // the flags came in.
    const auto takeFlag = [&args](const char* flag) {
        const auto at = std::find(args.begin(), args.end(), std::string(flag));
        if (at == args.end())
            return false;
        args.erase(at);
        return true;
    };
    const bool remount = takeFlag("--remount");
    const bool dropAll = takeFlag("--drop-caches");
    int coldRuns = 1;
    // --runs takes the next argument as well, and both are removed together.
    if (const auto at = std::find(args.begin(), args.end(), std::string("--runs")); at != args.end()) {
        if (at + 1 == args.end()) {
            std::fprintf(stderr, "--runs needs a number\n");
            return 2;
        }
        // A value that is not a number, or is below 1, becomes 1.
        coldRuns = std::max(1, std::atoi((at + 1)->c_str()));
        args.erase(at, at + 2);
    }
    const long files = args.size() > 0 ? std::atol(args[0].c_str()) : 200000;
    const std::string work = args.size() > 1 ? args[1] : "/tmp/hm-ntfs-bench";
    run("mkdir -p '" + work + "'");
    std::printf("NTFS raw index and MFT dump benchmark, %ld files\n\n", files);
    header();
    // Without root, or if either tool is missing, only the in-memory dump rows run and the program
    // still exits with 0.
    if (geteuid() != 0 || run("command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null") != 0) {
        std::printf("(the volume rows need root, mkntfs and ntfs-3g)\n");
        syntheticRows(work);
        return 0;
    }

    const std::string image = work + "/volume.img";
    const std::string mount = work + "/mnt";
    // A mount left over from an earlier run is released first; the error is hidden when there is
    // none.
    run("umount '" + mount + "' 2>/dev/null; mkdir -p '" + mount + "'");
    // The image gets 256 MiB plus 3 MiB per thousand files; for 200000 files that is 856 MiB.
    const long megabytes = 256 + files * 3 / 1000;
    run("rm -f '" + image + "'; truncate -s " + std::to_string(megabytes) + "M '" + image + "'");
    if (run("mkntfs -F -Q -q '" + image + "' >/dev/null 2>&1") != 0) {
        std::printf("mkntfs failed\n");
        return 1;
    }
    const std::string device = output("losetup -f --show '" + image + "'");
    if (device.empty() || run("mount -t ntfs-3g '" + device + "' '" + mount + "'") != 0) {
        std::printf("mounting the image failed\n");
        return 1;
    }

    auto start = Clock::now();
    const long perFolder = 1000;
    // Each folder holds up to 1000 files, and every 20 folders share one top folder. For example,
    // folder 47 is d2/sub47 and holds files 47000 to 47999.
    for (long folder = 0; folder * perFolder < files; ++folder) {
        const std::string dir = mount + "/d" + std::to_string(folder / 20) + "/sub" + std::to_string(folder);
        run("mkdir -p '" + dir + "'");
        for (long i = 0; i < perFolder && folder * perFolder + i < files; ++i) {
            const std::string path = dir + "/file-" + std::to_string(i) + ".txt";
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                // Every tenth file gets 2000 + i bytes, from 2000 up to 2990 bytes.
                if (i % 10 == 0) {
                    const std::string text(size_t(2000 + i), 'x');  // some non-resident data
                    (void)!::write(fd, text.data(), text.size());
                }
                ::close(fd);
            }
        }
    }
    // sync flushes the fill to the image before any timing starts.
    run("sync");
    std::printf("(volume of %ld MiB filled through ntfs-3g in %.1fs)\n", megabytes, secondsSince(start));

    svl::ScanOptions walkOptions;
    start = Clock::now();
    // This run and the raw run just after it use the cache still warm from the fill.
    auto walked = svl::scanSingle(mount, walkOptions, nullptr);
    const double walkSeconds = secondsSince(start);
    row("scanSingle, folder walk through ntfs-3g", walkSeconds, nodesOf(*walked));

    svl::ScanOptions rawOptions;
    rawOptions.allowRaw = 1;
    start = Clock::now();
    auto raw = svl::scanSingle(mount, rawOptions, nullptr);
    const double rawSeconds = secondsSince(start);
    row("scanSingle, raw NTFS read", rawSeconds, nodesOf(*raw));
    // When the raw read is refused, its row does not time a raw read, so the note is printed under
    // it.
    if (!raw->raw)
        std::printf("(raw read refused: %s)\n", raw->rawNote.c_str());

    // Medians of the cold rows; walk and raw scan alternate so a drifting machine touches both.
    double coldWalkSeconds = 0, coldRawSeconds = 0;
    if (remount || dropAll) {
        // The vectors are indexed by the bool: 0 holds walk times and 1 holds raw times.
        std::vector<double> coldSeconds[2];
        for (int r = 0; r < coldRuns; ++r) {
            for (const bool rawRow : {false, true}) {
                if (dropAll) {
                    bench::dropCaches();
                } else if (!bench::remountCold(image, device, mount, "ntfs-3g")) {
                    std::printf("remounting the volume failed\n");
                    // This break leaves only the inner loop, so the next run tries to remount
                    // again.
                    break;
                }
                start = Clock::now();
                auto tree = svl::scanSingle(mount, rawRow ? rawOptions : walkOptions, nullptr);
                coldSeconds[rawRow].push_back(secondsSince(start));
                row(rawRow ? "cold: scanSingle, raw NTFS read" : "cold: scanSingle, folder walk through ntfs-3g",
                    coldSeconds[rawRow].back(), nodesOf(*tree));
                if (rawRow && !tree->raw)
                    std::printf("(raw read refused: %s)\n", tree->rawNote.c_str());
            }
        }
        // The vector is sorted as a copy. For an even count the upper middle is taken; with two
        // runs, that is the slower one.
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : v[v.size() / 2];
        };
        coldWalkSeconds = median(coldSeconds[0]);
        coldRawSeconds = median(coldSeconds[1]);
    }

    std::string error;
    start = Clock::now();
    auto index = svl::NtfsIndex::open(device, &error);
    if (index && index->load(nullptr, {}, &error))
        row("NtfsIndex open + load (device)", secondsSince(start), index->entriesRead());
    else
        std::printf("index: %s\n", error.c_str());
    // The index is released before the device is read again for the dump.
    index.reset();

    const std::string dump = work + "/volume.mft";
    start = Clock::now();
    svl::MftDumpResult written = svl::dumpMft(device, dump, 0, nullptr, {});
    // The entries column of this row holds bytes, so its rate is bytes per second.
    row("dumpMft (device to file)", secondsSince(start), written.bytesWritten);
    start = Clock::now();
    svl::MftFileInfo info;
    auto loaded = svl::loadMftFile(dump, svl::ScanOptions{}, nullptr, &info, &error);
    row("loadMftFile (that dump)", secondsSince(start), nodesOf(*loaded));

    // The ratio is 0 when the raw scan measured no time.
    std::printf("\nraw scan / walk: %.1fx faster (raw note: %s)\n", rawSeconds > 0 ? walkSeconds / rawSeconds : 0.0,
                raw->rawNote.c_str());
    // coldRawSeconds stays 0 unless the cold rows ran, so this line appears only with --remount or
    // --drop-caches.
    if (coldRawSeconds > 0)
        std::printf("cold (%s), medians of %d: raw scan / walk: %.1fx faster\n",
                    dropAll ? "every cache dropped" : "volume remounted", coldRuns, coldWalkSeconds / coldRawSeconds);
    std::printf("\n");
    header();
    // The synthetic rows also run after the volume rows, under a new header.
    syntheticRows(work);

    // One shell line unmounts the volume, detaches the loop device and deletes the image and the
    // dump.
    run("umount '" + mount + "'; losetup -d '" + device + "'; rm -f '" + image + "' '" + dump + "'");
    return 0;
}
