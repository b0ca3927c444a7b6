// Filters on a very deep tree: an MFT dump whose root holds a chain of one-folder levels
// (L1/L2/.../Ln), loaded with and without a scan-time exclusion filter, and the loaded tree
// filtered afterwards as the windowless run does. Each row should grow with the levels, not
// with their square.
//
//   bench_deep_tree_bench [levels, default 100000] [work folder]
#include "bench/BenchSupport.h"
#include "core/analysis/Filter.h"
#include "core/analysis/MatchBitmap.h"
#include "core/rawindex/MftDump.h"
#include "core/scan/ScanDriver.h"
#include "core/tree/ScanTree.h"

#include "tests/core/rawindex/SyntheticMft.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time is taken on the steady clock, so a change to the system clock during a step cannot
// distort its row.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The system files, then record 16 + k as folder L(k+1) inside the folder before it.
bool writeChainDump(const std::string& path, uint32_t levels) {
    using namespace hmtest;
    constexpr uint32_t kRecordSize = 1024;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // The head with the system files goes first, and the chain's records are appended straight
    // after it in record order.
    const Bytes head = MftImage::withSystemFiles(kRecordSize, 16).bytes();
    std::fwrite(head.data(), 1, head.size(), f);
    for (uint32_t k = 0; k < levels; ++k) {
        MftRecord r = MftRecord::folder();
        r.standardInfo(1700000000, 0x10);
        const std::string name = "L" + std::to_string(k + 1);
        // Level 1 hangs from record 5, the root here; every later level names the record written
        // one turn earlier. For example, k = 3 writes L4 with parent 18, which is where k = 2
        // wrote L3. The name's ASCII bytes are widened one by one into UTF-16.
        r.fileName(k == 0 ? 5 : 16 + k - 1, std::u16string(name.begin(), name.end()));
        // The number given to build must be 16 + k, because the next level names this number as
        // its parent.
        const Bytes bytes = r.build(kRecordSize, 16 + k);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    }
    // The seven-byte "VOLDATA" tag, written without a terminator, is followed by the volume data.
    // It closes the dump after the last level.
    const Bytes trailer = volumeData(1, 1 << 24, 1 << 20, 4096, kRecordSize);
    std::fwrite("VOLDATA", 1, 7, f);
    std::fwrite(trailer.data(), 1, trailer.size(), f);
    // The result rests on fclose, which also flushes whatever the stream still buffers.
    return std::fclose(f) == 0;
}

// The label is padded to 52 characters, so each row lines up under the header, whose first dash
// run is 52 plus two spaces.
void row(const std::string& what, double seconds, uint32_t nodes) {
    std::printf("| %-52s | %9.3f | %8u |\n", what.c_str(), seconds, nodes);
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument gives 0 from atol and is then turned away by the check below.
    const long levels = argc > 1 ? std::atol(argv[1]) : 100000;
    const std::string work = argc > 2 ? argv[2] : "/tmp/hm-deep-tree-bench";
    if (levels < 1 || bench::run("mkdir -p '" + work + "'") != 0)
        return 1;
    const std::string dump = work + "/chain.mft";
    auto start = Clock::now();
    if (!writeChainDump(dump, uint32_t(levels))) {
        std::printf("can't write %s\n", dump.c_str());
        return 1;
    }
    std::printf("Deep tree: a chain of %ld folder levels in an MFT dump (written in %.1f s)\n\n", levels,
                secondsSince(start));
    std::printf("| %-52s | %9s | %8s |\n", "step", "seconds", "nodes");
    std::printf("|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(11, '-').c_str(),
                std::string(10, '-').c_str());

    std::string error;
    start = Clock::now();
    const std::unique_ptr<svl::ScanTree> tree = svl::loadMftFile(dump, svl::ScanOptions{}, nullptr, nullptr, &error);
    row("loadMftFile, no filter", secondsSince(start), tree->nodeCount);
    // A load error or an empty tree ends the run with status 1.
    if (!error.empty() || tree->nodeCount == 0) {
        std::printf("error: %s\n", error.c_str());
        return 1;
    }
    // The pattern *zzz* matches none of the L names or paths, so the exclusion never drops a node.
    // The row then shows only the cost of testing each one, by name or by full path.
    for (const bool fullPath : {false, true}) {
        const svl::Filter exclude = svl::decodeFilterText("*zzz*", fullPath, nullptr);
        svl::ScanOptions options;
        // The options keep a pointer to the filter declared in this iteration, which outlives the
        // load.
        options.exclude = &exclude;
        start = Clock::now();
        const auto loaded = svl::loadMftFile(dump, options, nullptr, nullptr, &error);
        row(std::string("loadMftFile, scan-time exclusion *zzz*, ") + (fullPath ? "full path" : "names"),
            secondsSince(start), loaded->nodeCount);
    }

    struct Case {
        const char* label;
        const char* text;
        bool include;
    };
    // With full paths, every level below L1 has /L1/ in its path, so both L1 rows keep the whole
    // chain. Include *zzz* keeps nothing, and exclude *zzz* keeps everything.
    const Case cases[] = {
        {"filterTree, include *L1*, full path", "*L1*", true},
        {"filterTree, include *zzz*, full path", "*zzz*", true},
        {"filterTree, exclude *zzz*, full path", "*zzz*", false},
        {"filterTree, include L1 (substring), full path", "L1", true},
    };
    for (const Case& c : cases) {
        const svl::Filter filter = svl::decodeFilterText(c.text, true, nullptr);
        start = Clock::now();
        // Only one side of filterTree is given; the other pointer is null.
        const auto out = svl::filterTree(*tree, c.include ? &filter : nullptr, c.include ? nullptr : &filter);
        row(c.label, secondsSince(start), out->nodeCount);
    }
    // The dump is removed only on this path; the early returns above leave it in the work folder.
    unlink(dump.c_str());
    return 0;
}
