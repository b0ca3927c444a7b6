#include "tests/support/TestSupport.h"

#include "tests/support/FolderRelease.h"
#include "tests/support/FuseServer.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/scan/MountTable.h"

namespace {

bool mountedWithin(const std::string& folder) {
    for (const svl::MountEntry& entry : svl::readMountInfo())
        if (svl::isPathWithin(entry.mountPoint, folder))
            return true;
    return false;
}

TEST(TempDir, GoesWithWhatIsMountedBelowWhateverThePathHolds) {
    const std::string path = std::getenv("PATH");
    std::string folder;
    {
        hmtest::TempDir dir;
        folder = dir.path();
        ASSERT_EQ(::mkdir((dir / "shut").c_str(), 0755), 0);
        if (hmtest::isRoot()) {
            ASSERT_EQ(::mount("none", (dir / "shut").c_str(), "tmpfs", 0, nullptr), 0);
        }
        setenv("PATH", (dir / "shut").c_str(), 1);  // as a test's stand-in programs do
    }
    setenv("PATH", path.c_str(), 1);
    EXPECT_NE(::access(folder.c_str(), F_OK), 0);
    EXPECT_FALSE(mountedWithin(folder));
}

// As a test stopped by its time limit: killed while it holds a loop mount, a FUSE mount and
// one whose daemon is stopped, and while a thread of its own and a child it forked wait on
// requests its own FUSE server read and holds (no signal ends such a wait).
TEST(TempDir, WhatAKilledTestHeldIsLetGo) {
    if (!hmtest::isRoot() || !hmtest::haveTool("ntfs-3g"))
        GTEST_SKIP() << "needs root for loop devices and FUSE, and ntfs-3g";
    hmtest::TempDir outer("hm-killed");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    struct Made {
        bool ok = false;
        pid_t forked = -1;
    };
    const pid_t child = ::fork();
    if (child == 0) {
        setenv("TMPDIR", outer.path().c_str(), 1);
        hmtest::TempDir dir;
        hmtest::LoopMount loop(dir.path(), "mkfs.ext4 -q -F", 8);
        hmtest::DeadFuseMount fuse(dir / "fuse");
        hmtest::StoppedFuseMount ntfs(dir.path());
        ntfs.stop(std::chrono::hours(1));
        hmtest::FuseServer server({{"f", hmtest::FuseEntry::Kind::File, 1}, {"g", hmtest::FuseEntry::Kind::File, 1}});
        server.addRule({hmtest::FuseOp::Lookup, "*", hmtest::FuseAction::Withhold});
        Made made;
        if (server.mount(dir / "held")) {
            const auto statOf = [&](const char* name) {
                struct stat st;
                return ::stat((dir / "held/" + name).c_str(), &st);
            };
            std::thread(statOf, "f").detach();
            made.forked = ::fork();
            if (made.forked == 0)
                ::_exit(statOf("g") == 0 ? 0 : 1);
            made.ok = loop.ok() && fuse.ok() && ntfs.ok() &&
                      hmtest::waitFor([&] { return server.withheldCount() == 2; }, std::chrono::seconds(60));
        }
        (void)!::write(report[1], &made, sizeof made);
        ::pause();
    }
    ::close(report[1]);
    Made made;
    (void)!::read(report[0], &made, sizeof made);
    ::close(report[0]);
    const std::vector<pid_t> watch = hmtest::processesWhere([&](pid_t, const std::vector<std::string>& args) {
        return args.size() == 2 && args[0].ends_with("/hmfolderwatch") && args[1] == std::to_string(child);
    });
    pollfd watchEnd{watch.size() == 1 ? int(::syscall(SYS_pidfd_open, watch[0], 0)) : -1, POLLIN, 0};
    pollfd forkedEnd{made.forked > 0 ? int(::syscall(SYS_pidfd_open, made.forked, 0)) : -1, POLLIN, 0};
    ::kill(child, SIGKILL);
    EXPECT_TRUE(made.ok) << "the mounts could not be made";
    EXPECT_GE(watchEnd.fd, 0) << "nothing watches the test's folders";
    EXPECT_GE(forkedEnd.fd, 0) << "the child was not forked";
    // The watch ends once it has let go. The bound only keeps a fault from hanging the run:
    // the waits are ended by hand then.
    if (watchEnd.fd >= 0 && ::poll(&watchEnd, 1, 60000) != 1) {
        ADD_FAILURE() << "the killed test's waits on its own FUSE server were never ended";
        hmtest::abortFuseConnectionsBelow(outer.path());
        ::poll(&watchEnd, 1, -1);
    }
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(::poll(&forkedEnd, 1, 0), 1) << "the forked child still waits";
    ::close(watchEnd.fd);
    ::close(forkedEnd.fd);
    EXPECT_FALSE(mountedWithin(outer.path()));
    EXPECT_EQ(hmtest::shOutput("losetup -a").find(outer.path()), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(outer.path()));
}

}  // namespace
