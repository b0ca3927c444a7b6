// The classification of examined entries, without a file system: flags and figures by type
// and permission, failed entries, hard links, other file systems, bind targets and folders a
// damaged raw index lists twice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "core/scan/Boundaries.h"
#include "core/scan/EnteredFolders.h"
#include "core/scan/EntryClassify.h"
#include "core/scan/MountTable.h"
#include "core/tree/ScanTree.h"

using namespace svl::NodeFlag;

namespace {

// Counts each (device, inode) query, so the first asking about a file gets false and every later
// one gets true; the map also lets a test check whether the classifier asked at all.
struct Links final : svl::LinkRegistry {
    std::map<std::pair<uint64_t, uint64_t>, int> seen;
    bool seenHardLink(uint64_t device, uint64_t inode) override { return seen[{device, inode}]++ > 0; }
};

// A successful examination (result 0) with a fixed modification time; the default device is 801,
// so a test that passes another device sees an entry on a different file system.
svl::EntryStat stat(uint16_t mode, uint64_t size = 0, uint64_t blocks = 0, uint32_t nlink = 1, uint64_t ino = 1,
                    uint64_t dev = 801) {
    svl::EntryStat st;
    st.result = 0;
    st.mode = mode;
    st.size = size;
    st.blocks = blocks;
    st.nlink = nlink;
    st.ino = ino;
    st.dev = dev;
    st.mtime = 1600000000;
    return st;
}

struct Classified {
    svl::WalkEntry e;
    svl::FolderCounts counts;
    std::vector<std::string> bindSources;
};

// The link role and id go into the entry before classifyEntry runs, because the classifier reads
// them to decide hard links and repeated folders.
Classified classify(const svl::EntryRules& rules, const svl::EntryStat& st, const char* name = "x",
                    uint8_t linkRole = 0, uint64_t id = 1) {
    Classified c;
    c.e.linkRole = linkRole;
    c.e.id = id;
    svl::classifyEntry(rules, name, st, c.e, c.counts, c.bindSources);
    return c;
}

}  // namespace

TEST(EntryClassify, FlagsAndFiguresByTypeAndPermission) {
    const std::string folder = "/data";
    svl::EntryRules rules;
    rules.folderPath = &folder;
    struct Case {
        const char* what;
        svl::EntryStat st;
        uint16_t flags;
        uint64_t size, allocated;
        uint8_t descend;
        uint64_t files, folders, errors;
    };
    // Only the result is set, so a failed examination must yield Unreadable, count as one file and
    // one error, and add nothing to size or allocation.
    svl::EntryStat failed;
    failed.result = -EACCES;
    svl::EntryStat mountRoot = stat(S_IFDIR | 0755, 4096, 8);
    mountRoot.mountRoot = 1;
    // The allocated figures follow the blocks given: 8 blocks give 4096 bytes, 512 per block,
    // while links with 0 blocks give 0; folders add allocation but no size.
    const Case cases[] = {
        {"file", stat(S_IFREG | 0644, 1000, 8), 0, 1000, 4096, 0, 1, 0, 0},
        {"read-only file", stat(S_IFREG | 0444, 10, 8), ReadOnly, 10, 4096, 0, 1, 0, 0},
        {"link", stat(S_IFLNK | 0777, 7), Symlink, 7, 0, 0, 1, 0, 0},
        {"read-only link", stat(S_IFLNK | 0444, 7), Symlink, 7, 0, 0, 1, 0, 0},
        {"folder", stat(S_IFDIR | 0755, 4096, 8), Folder, 0, 4096, 1, 0, 1, 0},
        {"read-only folder", stat(S_IFDIR | 0555, 4096, 8), Folder | ReadOnly, 0, 4096, 1, 0, 1, 0},
        {"a mount's root", mountRoot, Folder, 0, 4096, 2, 0, 1, 0},
        {"failed", failed, Unreadable, 0, 0, 0, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Classified r = classify(rules, c.st);
        EXPECT_EQ(r.e.flags, c.flags);
        EXPECT_EQ(r.e.size, c.size);
        EXPECT_EQ(r.e.allocated, c.allocated);
        EXPECT_EQ(r.e.descend, c.descend);
        EXPECT_EQ(r.counts.files, c.files);
        EXPECT_EQ(r.counts.folders, c.folders);
        EXPECT_EQ(r.counts.errors, c.errors);
        EXPECT_EQ(r.counts.allocated, c.allocated);
        // Only an entry whose examination succeeded takes its modification time; a failed one
        // keeps 0.
        EXPECT_EQ(r.e.modified, c.st.result == 0 ? 1600000000 : 0);
    }
}

// Only the first name of a file with several adds its blocks; the raw index's roles decide
// without asking the registry.
TEST(EntryClassify, FurtherNamesOfAFileAreExtraHardLinks) {
    const std::string folder = "/data";
    Links links;
    svl::EntryRules rules;
    rules.folderPath = &folder;
    rules.links = &links;
    const svl::EntryStat linked = stat(S_IFREG | 0644, 100, 8, 3, 77);
    const Classified first = classify(rules, linked);
    // The same inode 77 classified twice: the registry answers false, then true, so only the first
    // name adds its 4096 bytes, yet both count as files.
    const Classified second = classify(rules, linked);
    EXPECT_EQ(first.e.flags, 0);
    EXPECT_EQ(first.counts.allocated, 4096u);
    EXPECT_EQ(second.e.flags, ExtraHardLink);
    EXPECT_EQ(second.counts.allocated, 0u);
    EXPECT_EQ(second.counts.files, 1u);
    // Role 1 gives the primary name even though the registry has already seen inode 77 twice.
    EXPECT_EQ(classify(rules, linked, "x", 1).e.flags, 0);  // the primary name by the index
    EXPECT_EQ(classify(rules, stat(S_IFREG | 0644, 100, 8, 3, 78), "x", 2).e.flags, ExtraHardLink);
    // With role 2, inode 78 never reaches the registry, so it has no entry.
    EXPECT_EQ(links.seen.count({801, 78}), 0u);
    // A folder's link count is no hard link.
    EXPECT_EQ(classify(rules, stat(S_IFDIR | 0755, 0, 8, 5, 77)).e.flags, Folder);
}

TEST(EntryClassify, OtherFileSystemsAndBindTargetsAreNotEntered) {
    const std::vector<svl::MountEntry> mounts = svl::parseMountInfo(
        "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 20 8:1 /srv/data /mnt/data rw - ext4 /dev/sda1 rw\n");
    // Every device name resolves to 0x801, so /dev/sda1 in the mount table matches the walk's
    // device.
    const svl::DeviceLookup sda1 = [](const std::string&) -> std::optional<unsigned long> { return 0x801; };
    svl::Boundaries oneFileSystem;
    oneFileSystem.prepare({"/"}, true, false, mounts, sda1);
    const std::string mnt = "/mnt";
    svl::EntryRules rules;
    rules.folderPath = &mnt;
    rules.walkDevice = 0x801;
    rules.oneFileSystem = true;
    rules.boundaries = &oneFileSystem;
    // With one file system kept, a folder on device 0x811 differs from the walk's 0x801: it is
    // flagged, counted as a folder, and not entered.
    const Classified other = classify(rules, stat(S_IFDIR | 0755, 0, 8, 2, 5, 0x811));
    EXPECT_EQ(other.e.flags, Folder | OtherDevice);
    EXPECT_EQ(other.e.descend, 0);
    EXPECT_EQ(other.counts.folders, 1u);
    EXPECT_EQ(classify(rules, stat(S_IFDIR | 0755, 0, 8, 2, 5, 0x801)).e.descend, 1);

    svl::Boundaries binds;
    // The second mount shows /srv/data of the same device at /mnt/data, so with bind detection it
    // becomes a bind target.
    binds.prepare({"/"}, false, true, mounts, sda1);
    rules.oneFileSystem = false;
    rules.boundaries = &binds;
    // The rules must carry the boundaries' node for /mnt, or a child named data could not be
    // matched to /mnt/data.
    rules.folder = binds.nodeOf(mnt);
    const Classified bind = classify(rules, stat(S_IFDIR | 0755, 0, 8), "data");
    EXPECT_EQ(bind.e.flags, Folder | BindMount | OtherDevice);
    EXPECT_EQ(bind.e.descend, 0);
    // bindIndex is the position of the bind's source in bindSources, here the first and only one.
    ASSERT_EQ(bind.e.bindIndex, 0);
    EXPECT_EQ(bind.bindSources, std::vector<std::string>{"/srv/data"});
    EXPECT_EQ(classify(rules, stat(S_IFDIR | 0755, 0, 8), "other").e.descend, 1);
}

// A damaged index listing a folder a second time: the second is left out as an error.
TEST(EntryClassify, FolderListedTwiceByARawIndexIsLeftOut) {
    const std::string folder = "/";
    svl::EnteredFolders entered;
    svl::EntryRules rules;
    rules.folderPath = &folder;
    rules.entered = &entered;
    // Folders are recognised by id, not by name: "b" carries the same id 12 as "a" and is taken as
    // the same folder entered again.
    EXPECT_EQ(classify(rules, stat(S_IFDIR | 0755), "a", 0, 12).e.descend, 1);
    const Classified again = classify(rules, stat(S_IFDIR | 0755), "b", 0, 12);
    EXPECT_EQ(again.e.excluded, 1);
    EXPECT_TRUE(again.counts.dropped);
    EXPECT_EQ(again.counts.errors, 1u);
    EXPECT_EQ(again.counts.folders, 0u);
}
