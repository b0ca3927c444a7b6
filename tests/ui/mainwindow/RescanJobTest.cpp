// The rescan worker on real folders: new, vanished and replaced folders, a folder that
// became a symbolic link, a mount point or a bind target, and a cancel.
#include "ui/mainwindow/RescanJob.h"

#include "core/scan/RescanFolder.h"
#include "core/tree/ScanTree.h"
#include "tests/support/FuseServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>


using hmtest::TempDir;

namespace {

std::shared_ptr<svl::ScanTree> scan(const std::string& path) {
    return std::shared_ptr<svl::ScanTree>(svl::scanSingle(path, svl::ScanOptions(), nullptr));
}

uint32_t idOf(const svl::ScanTree& tree, const std::string& path) {
    const int64_t id = tree.findPath(path.data(), path.size());
    EXPECT_GE(id, 0) << path;
    return uint32_t(std::max<int64_t>(id, 0));
}

bool shows(const svl::ScanTree& tree, const std::string& path) {
    const int64_t id = tree.findPath(path.data(), path.size());
    return id >= 0 && !(tree.node(uint32_t(id)).flags & svl::NodeFlag::Removed);
}

TEST(RunRescan, SplicesFreshFoldersDropsVanishedOnesAndDoesNotFollowNewLinks) {
    TempDir dir;
    const std::string r = dir / "r";
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(r + "/a/sub") + " " + hmtest::shQuote(r + "/gone") + " " +
                         hmtest::shQuote(r + "/c/sub") + " " + hmtest::shQuote(r + "/lp/x") + " " +
                         hmtest::shQuote(r + "/link") + " " + hmtest::shQuote(r + "/keep") + " " +
                         hmtest::shQuote(dir / "target")),
              0);
    hmtest::writeFile(r + "/a/old", std::string(1000, 'o'));
    hmtest::writeFile(r + "/gone/f", "f");
    hmtest::writeFile(r + "/link/f", "f");
    hmtest::writeFile(r + "/keep/k", "k");
    hmtest::writeFile(dir / "target/huge", std::string(300000, 'h'));
    auto tree = scan(r);
    const std::vector<RescanTarget> targets = {
        {idOf(*tree, r + "/a"), r + "/a"}, {idOf(*tree, r + "/gone"), r + "/gone"}, {idOf(*tree, r + "/link"), r + "/link"}};

    hmtest::writeFile(r + "/a/new", std::string(5000, 'n'));
    ASSERT_EQ(::unlink((r + "/a/old").c_str()), 0);
    ASSERT_EQ(hmtest::sh("rm -r " + hmtest::shQuote(r + "/gone") + " " + hmtest::shQuote(r + "/link")), 0);
    ASSERT_EQ(::symlink((dir / "target").c_str(), (r + "/link").c_str()), 0);
    hmtest::writeFile(r + "/keep/unseen", "not rescanned");

    svl::ScanProgress progress;
    const RescanOutcome outcome = runRescan(*tree, targets, svl::ScanOptions(), progress);
    ASSERT_TRUE(outcome.tree);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();
    const svl::ScanTree& fresh = *outcome.tree;
    EXPECT_TRUE(shows(fresh, r + "/a/new"));
    EXPECT_TRUE(shows(fresh, r + "/a/sub"));
    EXPECT_FALSE(shows(fresh, r + "/a/old"));
    EXPECT_FALSE(shows(fresh, r + "/gone"));
    // A folder replaced by a symbolic link is that link, as a full scan lists it, not its target.
    ASSERT_TRUE(shows(fresh, r + "/link"));
    const svl::ScanNode& link = fresh.node(idOf(fresh, r + "/link"));
    EXPECT_EQ(link.flags & (svl::NodeFlag::Symlink | svl::NodeFlag::Folder), svl::NodeFlag::Symlink);
    EXPECT_EQ(link.childCount, 0u);
    EXPECT_TRUE(shows(fresh, r + "/keep/k"));
    EXPECT_FALSE(shows(fresh, r + "/keep/unseen"));
    EXPECT_LT(fresh.node(0).size, 300000u) << "the link's target was counted";
    EXPECT_EQ(fresh.node(0).filesBelow, 3u);  // a/new, keep/k and the link
    EXPECT_GE(outcome.seconds, 0.0);
    EXPECT_TRUE(fresh.enteredMounts.empty()) << "no mount was entered";
    // Rescans leave no descriptor open (after this one warmed up what stays).
    const long before = hmtest::openDescriptors();
    EXPECT_TRUE(runRescan(*tree, targets, svl::ScanOptions(), progress).tree);
    EXPECT_TRUE(hmtest::waitFor([&] { return hmtest::openDescriptors() <= before; }, std::chrono::seconds(10)))
        << hmtest::openDescriptors() << " open, " << before << " before";

    // A folder whose parent became a file is gone; one that cannot be reached for another
    // reason (a link loop on the way) is a failure, not a mount that does not answer.
    ASSERT_EQ(hmtest::sh("rm -r " + hmtest::shQuote(r + "/c") + " " + hmtest::shQuote(r + "/lp")), 0);
    hmtest::writeFile(r + "/c", "c");
    ASSERT_EQ(::symlink((r + "/lp").c_str(), (r + "/lp").c_str()), 0);
    const RescanOutcome unreachable =
        runRescan(*tree, {{idOf(*tree, r + "/c/sub"), r + "/c/sub"}, {idOf(*tree, r + "/lp/x"), r + "/lp/x"}},
                  svl::ScanOptions(), progress);
    EXPECT_TRUE(unreachable.error.startsWith("Could not read")) << unreachable.error.toStdString();
    EXPECT_TRUE(unreachable.error.contains("lp")) << unreachable.error.toStdString();
    EXPECT_FALSE(unreachable.error.contains("does not answer")) << unreachable.error.toStdString();
    ASSERT_TRUE(unreachable.tree);
    EXPECT_FALSE(shows(*unreachable.tree, r + "/c/sub"));

    // A cancel before or during the loop discards every fresh scan.
    progress.reset();
    progress.cancel = true;
    const RescanOutcome cancelled = runRescan(*tree, targets, svl::ScanOptions(), progress);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(cancelled.tree);
}

TEST(RunRescan, ATargetThatBecameAMountIsReadAsAFullScanReadsIt) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "needs root for the mounts";
    TempDir dir;
    const std::string r = dir / "rs";
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(r + "/e") + " " + hmtest::shQuote(r + "/a") + " " +
                         hmtest::shQuote(r + "/bnd") + " " + hmtest::shQuote(r + "/x/bnd")),
              0);
    hmtest::writeFile(r + "/e/old", std::string(240000, 'e'));
    hmtest::writeFile(r + "/a/f", std::string(1000, 'a'));
    svl::ScanOptions options;  // as the window scans
    options.oneFileSystem = true;
    options.detectBindMounts = true;
    auto tree = std::shared_ptr<svl::ScanTree>(svl::scanSingle(r, options, nullptr));
    const std::vector<RescanTarget> targets = {{idOf(*tree, r + "/e"), r + "/e"},
                                               {idOf(*tree, r + "/bnd"), r + "/bnd"},
                                               {idOf(*tree, r + "/x/bnd"), r + "/x/bnd"}};

    hmtest::Mounts mounts;
    ASSERT_TRUE(mounts.mount("-t tmpfs none", r + "/e"));
    hmtest::writeFile(r + "/e/big", std::string(5000000, 'b'));
    ASSERT_TRUE(mounts.bind(r + "/a", r + "/bnd"));
    ASSERT_TRUE(mounts.bind(r + "/a", r + "/x/bnd"));
    svl::ScanProgress progress;
    // Bind targets at two depths with standard input closed: a walk may end on descriptor 0.
    std::optional<hmtest::StandardInputClosed> closed(std::in_place);
    const RescanOutcome outcome = runRescan(*tree, targets, options, progress);
    EXPECT_TRUE(hmtest::StandardInputClosed::stillFree());
    closed.reset();
    ASSERT_TRUE(outcome.tree);
    const auto full = svl::scanSingle(r, options, nullptr);
    const svl::ScanTree& rescanned = *outcome.tree;
    for (const char* name : {"/e", "/bnd", "/x/bnd"}) {
        const svl::ScanNode& a = rescanned.node(idOf(rescanned, r + name));
        const svl::ScanNode& b = full->node(idOf(*full, r + name));
        EXPECT_EQ(a.flags, b.flags) << name;
        EXPECT_EQ(a.childCount, 0u) << name;
        EXPECT_EQ(a.allocated, b.allocated) << name;
    }
    EXPECT_TRUE(rescanned.node(idOf(rescanned, r + "/e")).flags & svl::NodeFlag::OtherDevice);
    EXPECT_TRUE(rescanned.node(idOf(rescanned, r + "/bnd")).flags & svl::NodeFlag::BindMount);
    EXPECT_EQ(rescanned.bindSources.at(idOf(rescanned, r + "/bnd")), full->bindSources.at(idOf(*full, r + "/bnd")));
    EXPECT_EQ(rescanned.node(0).allocated, full->node(0).allocated);
    EXPECT_EQ(rescanned.node(0).filesBelow, full->node(0).filesBelow);
    EXPECT_EQ(rescanned.nodeCount, full->nodeCount);
}

// A folder of a mount that answered the scan and then answers slowly, in part or not at all:
// the rescan waits out the mount's limit, names what did not answer with its reason and
// splices in what it read.
TEST(RunRescan, WhatAMountDoesNotAnswerIsNamedAndTheRestSplicedIn) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(1500));
    TempDir dir;
    using Kind = hmtest::FuseEntry::Kind;
    struct Case {
        const char* name;
        std::function<void(hmtest::FuseServer&)> after;  // what the server does after the scan
        std::string error;                              // of the outcome, with <m> for the mount
        std::vector<FailedFolder> failed;
        int fileShown;  // a/f after the splice: 1 shown, 0 gone with its unread folder, -1 no splice
    };
    const std::vector<Case> cases = {
        {"slow", [](hmtest::FuseServer& s) { s.setAnswerDelay(std::chrono::milliseconds(100)); }, "", {}, 1},
        {"stopped",
         [&](hmtest::FuseServer& s) {
             s.stopReading();
             // Given up without a progress to cancel: nothing read, nothing cancelled.
             const auto given = svl::rescanFolder(dir / "m/a", {dir / "m"}, {}, nullptr);
             ASSERT_TRUE(given);
             EXPECT_EQ(given->nodeCount, 0u);
             EXPECT_FALSE(given->incomplete);
             EXPECT_EQ(given->unreachedRoots, (std::vector<std::pair<uint32_t, svl::RootReach>>{{0, svl::RootReach::NoAnswer}}));
         },
         "Could not read <m>/a: does not answer", {}, -1},
        {"subfolder never opens",
         [](hmtest::FuseServer& s) { s.addRule({hmtest::FuseOp::Opendir, "a/sub", hmtest::FuseAction::Withhold}); }, "",
         {{"<m>/a/sub", ETIMEDOUT}}, 1},
        {"listing fails",
         [](hmtest::FuseServer& s) { s.addRule({hmtest::FuseOp::Readdir, "a", hmtest::FuseAction::Fail, EIO}); }, "",
         {{"<m>/a", EIO}}, 0},
    };
    for (const Case& c : cases) {
        hmtest::FuseServer server({{"a/sub/g", Kind::File, 300}, {"a/f", Kind::File, 100}});
        ASSERT_TRUE(server.mount(dir / "m")) << server.error();
        const QString m = QString::fromStdString(dir / "m");
        auto tree = scan(dir / "m");
        ASSERT_EQ(tree->node(0).filesBelow, 2u) << c.name;
        c.after(server);
        svl::ScanProgress progress;
        const RescanOutcome outcome = runRescan(*tree, {{idOf(*tree, dir / "m/a"), dir / "m/a"}}, svl::ScanOptions(), progress);
        EXPECT_EQ(outcome.error, QString::fromStdString(c.error).replace("<m>", m)) << c.name;
        std::vector<FailedFolder> failed = c.failed;
        for (FailedFolder& folder : failed)
            folder.path.replace("<m>", m);
        EXPECT_EQ(outcome.failedFolders, failed) << c.name;
        EXPECT_EQ(outcome.tree ? int(shows(*outcome.tree, dir / "m/a/f")) : -1, c.fileShown) << c.name;
        EXPECT_LT(outcome.seconds, 10.0) << c.name;
        server.abort();  // the calls still held end now
    }
}

}  // namespace
