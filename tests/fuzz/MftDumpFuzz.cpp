// Opens and loads arbitrary bytes as an MFT dump file: every input must give an error text or a
// (partial) tree, never a crash, a hang or a leak. The input is served through a memory file;
// inputs shorter than the smallest dump are also tried padded with zeros so that short inputs
// reach the record parser.
// Input: one flags byte (bit 0: full-path mode, bit 1: regular expressions), the exclusion
// filter's text up to the first line feed, then the dump. Without a line feed nothing is
// excluded and the dump is all that follows the flags byte; an empty text excludes nothing.
#include "core/analysis/Filter.h"
#include "core/rawindex/MftDump.h"
#include "core/rawindex/NtfsIndex.h"
#include "core/scan/ScanDriver.h"
#include "core/tree/ScanTree.h"
#include "tests/core/analysis/FilterTestSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void loadBytes(const uint8_t* data, size_t size, const svl::ScanOptions& options) {
    const int fd = memfd_create("mft-dump-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::string error;
    svl::MftFileInfo info;
    svl::ScanProgress progress;
    auto tree = svl::loadMftFile(path, options, &progress, &info, &error);
    // Walk the result as a view would: every child id and name must be readable.
    for (uint32_t id = 0; id < tree->nodeCount; ++id) {
        const svl::ScanNode& n = tree->node(id);
        if (n.childCount != 0 && (n.firstChild <= id || uint64_t(n.firstChild) + n.childCount > tree->nodeCount))
            __builtin_trap();
        if (n.name && n.name[n.nameLength] != '\0')
            __builtin_trap();
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const bool fullPath = data[0] & 1;
    const bool withRegex = data[0] & 2;
    ++data;
    --size;
    std::string_view text;
    if (const void* end = std::memchr(data, '\n', size)) {
        text = std::string_view(reinterpret_cast<const char*>(data), size_t(static_cast<const uint8_t*>(end) - data));
        data += text.size() + 1;
        size -= text.size() + 1;
    }
    const svl::RegexFactory factory = hmtest::LiteralMatcher::factory();
    const svl::Filter exclude =
        svl::decodeFilterText(text, fullPath, withRegex ? &factory : nullptr, hmtest::fixedClock());
    svl::ScanOptions options;
    // As the window does: any text is a filter, even one that decodes to no terms.
    options.exclude = text.empty() ? nullptr : &exclude;

    loadBytes(data, size, options);
    if (size < 4096) {
        std::vector<uint8_t> padded(data, data + size);
        padded.resize(4096, 0);
        loadBytes(padded.data(), padded.size(), options);
    }
    return 0;
}
