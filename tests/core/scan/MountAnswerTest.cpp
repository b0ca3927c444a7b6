// Which mounts may stop answering, and the limit each gets, from the mount table's type and
// source alone: the answer the watch, the root's examination, the volume class, the live
// monitor and the source list share.
#include <gtest/gtest.h>

#include <chrono>

#include "core/scan/MountAnswer.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

TEST(MountAnswer, ServersMayStopAnsweringLocalDisksGetTheLongLimit) {
    struct Row {
        const char* type;
        const char* source;
        bool mayStop;
    };
    const Row rows[] = {
        {"nfs4", "server:/export", true},
        {"nfs", "server:/export", true},
        {"cifs", "//server/share", true},
        {"smb3", "//server/share", true},
        {"9p", "tag", true},
        {"ceph", "10.0.0.1:/", true},
        {"coda", "coda", true},
        {"glusterfs", "server:/volume", true},
        {"virtiofs", "tag", true},
        {"fuse.sshfs", "user@box:/", true},
        {"fuse", "hmfuse", true},
        {"fuse.hmfuse", "/dev/hm-none", true},  // a daemon naming a device is still a daemon
        {"fuse", "/dev/sdd1", true},            // only the drivers of a block device count
        {"fuseblk", "/dev", true},              // no device below /dev/
        {"fuseblk", "box:/", true},
        {"fuseblk", "/dev/sdb1", false},  // ntfs-3g over a partition: a local disk
        {"fuse.ntfs-3g", "/dev/sdc1", false},
        {"ext4", "/dev/sda1", false},
        {"btrfs", "/dev/nvme0n1p2", false},
        {"tmpfs", "tmpfs", false},
        {"fusectl", "fusectl", false},
        {"", "", false},  // a mount the table does not show
    };
    hmtest::ShortAnswerLimits limits(700ms, 2000ms);
    for (const Row& row : rows) {
        const svl::MountAnswer answer = svl::mountAnswer(row.type, row.source);
        EXPECT_EQ(answer.mayStopAnswering, row.mayStop) << row.type << " " << row.source;
        EXPECT_EQ(answer.limit, row.mayStop ? 700ms : 2000ms) << row.type << " " << row.source;
    }
}

}  // namespace
