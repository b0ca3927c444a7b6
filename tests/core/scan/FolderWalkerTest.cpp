// How the walker reads each folder by the mount it lies on: the tuning of a mount from the
// mount table and the disk under it, and the budget of two workers at once for a spinning
// disk's folders, whatever the walk's root is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "core/scan/FolderWalker.h"
#include "core/scan/MountTable.h"
#include "tests/core/scan/ScanTestSupport.h"
#include "tests/core/scan/WalkerTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// A /sys with one spinning disk, sda (8:0), partition sda1 (8:1), and one solid-state disk,
// sdb (8:16), partition sdb1 (8:17).
void makeSys(const std::string& sys) {
    for (const auto& [disk, part, major, minor, rotational] :
         {std::tuple{"sda", "sda1", 8, 1, "1"}, std::tuple{"sdb", "sdb1", 8, 17, "0"}}) {
        const std::string diskDir = sys + "/devices/" + disk;
        ASSERT_EQ(hmtest::sh("mkdir -p " + diskDir + "/" + part + " " + diskDir + "/queue " + diskDir + "/device " +
                             sys + "/dev/block"),
                  0);
        std::ofstream(diskDir + "/queue/rotational") << rotational << "\n";
        std::ofstream(diskDir + "/device/vendor") << "ATA\n";
        std::ofstream(diskDir + "/device/model") << "Disk\n";
        std::ofstream(diskDir + "/" + part + "/partition") << "1\n";
        ASSERT_EQ(symlink((diskDir + "/" + part).c_str(),
                          (sys + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor)).c_str()),
                  0);
    }
}

// Wraps a real reader and counts the folders being read at once; every read of a subfolder
// waits a little for a third one to come, so a walk that would read three at once does.
class CountingReader : public svl::DirectoryReader {
public:
    struct Counts {
        std::atomic<int> now{0};
        std::atomic<int> most{0};
    };
    CountingReader(svl::ReadMethod method, Counts& counts, std::string root, std::chrono::milliseconds patience)
        : DirectoryReader(method), m_real(svl::makeDirectoryReader(method)), m_counts(counts), m_root(std::move(root)),
          m_patience(patience) {}
    int open(const std::string& path) override {
        const int now = ++m_counts.now;
        int most = m_counts.most.load();
        while (now > most && !m_counts.most.compare_exchange_weak(most, now)) {
        }
        if (path != m_root)
            hmtest::waitFor([&] { return m_counts.most.load() >= 3; }, m_patience);
        return m_real->open(path);
    }
    ListResult list(int fd, svl::FolderListing& out, const StopTest& stop, int* error) override {
        return m_real->list(fd, out, stop, error);
    }
    void close(int fd) override {
        --m_counts.now;
        m_real->close(fd);
    }

private:
    std::unique_ptr<svl::DirectoryReader> m_real;
    Counts& m_counts;
    std::string m_root;
    std::chrono::milliseconds m_patience;
};

}  // namespace

TEST(FolderWalker, MountTuningFromTheMountTableAndTheDiskUnderIt) {
    hmtest::TempDir dir;
    const std::string sys = dir / "sys";
    makeSys(sys);
    const std::vector<svl::MountEntry> mounts = svl::parseMountInfo(
        "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "21 20 8:17 / /ssd rw - ext4 /dev/sdb1 rw\n"
        "22 20 0:50 / /nfs rw - nfs4 server:/export rw\n"
        "23 20 0:51 / /ntfs rw - fuseblk /dev/sdb1 rw\n"
        "24 20 0:52 / /sshfs rw - fuse.sshfs me@host: rw\n");
    struct Case {
        uint64_t device;
        int32_t option;
        bool remote, rotational;
    };
    for (const Case& c : {Case{makedev(8, 1), -1, false, true}, Case{makedev(8, 17), -1, false, false},
                          Case{makedev(0, 50), -1, true, false}, Case{makedev(0, 51), -1, false, false},
                          Case{makedev(0, 52), -1, true, false}, Case{makedev(8, 1), 0, false, false},
                          Case{makedev(8, 17), 1, false, true}}) {
        SCOPED_TRACE(std::to_string(major(c.device)) + ":" + std::to_string(minor(c.device)) + " option " +
                     std::to_string(c.option));
        const auto tuning = svl::tuningOfMount(c.device, mounts, c.option, sys);
        ASSERT_TRUE(tuning.has_value());
        EXPECT_EQ(tuning->remote, c.remote);
        EXPECT_EQ(tuning->rotational, c.rotational);
    }
    EXPECT_FALSE(svl::tuningOfMount(makedev(9, 9), mounts, -1, sys).has_value());
}

// The budget follows the folder's own tuning: a spinning disk's folders two at a time under a
// walk of many workers, and a walk started with two for a spinning root grows for folders
// elsewhere.
TEST(FolderWalker, ASpinningDisksFoldersAreReadByTwoWorkersAtOnce) {
    hmtest::TempDir dir;
    const std::string root = dir / "root";
    mkdir(root.c_str(), 0755);
    for (int i = 0; i < 12; ++i)
        mkdir((root + "/d" + std::to_string(i)).c_str(), 0755);
    for (const bool rootSpins : {false, true}) {
        SCOPED_TRACE(rootSpins ? "walk started for a spinning root" : "walk started for a solid-state root");
        svl::ScanTree tree;
        svl::ScanOptions options;
        scantest::writeRoot(tree, root);
        auto walk = std::make_shared<svl::Shared>(tree, options, nullptr);
        walk->rotational = rootSpins;
        CountingReader::Counts counts;
        // Where three may be read at once, the walk is given every chance to; where not, a
        // short look suffices (a third read would be there at once).
        const auto patience = rootSpins ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(100);
        walk->makeReader = [&](svl::ReadMethod m) { return std::make_unique<CountingReader>(m, counts, root, patience); };
        svl::WalkJob job;
        job.path = root;
        job.weight = 1;
        job.tuned = true;
        job.tuning.rotational = !rootSpins;  // the folder's own mount, not the walk's
        walk->queueJob(job);
        walk->runWorkers(0);
        scantest::finishWalk(tree, *walk, nullptr);
        EXPECT_EQ(tree.nodeCount, 13u);
        if (rootSpins)
            EXPECT_GE(counts.most.load(), 3);
        else
            EXPECT_LE(counts.most.load(), 2);
    }
}
