// Rescan of selected folders in one window, on real folders.
#include "tests/ui/mainwindow/MainWindowTestSupport.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "core/scan/MountTable.h"
#include "core/scan/MountWatchDetail.h"
#include "core/tree/ScanTree.h"
#include "integration/LiveMonitor.h"
#include "ui/mainwindow/MainWindow.h"
#include "ui/mainwindow/PageTabs.h"

using windowtest::waitUntil;

namespace {

class MainWindowRescan : public ::testing::Test {
protected:
    void SetUp() override {
        windowtest::clearSettings();
        AppSettings::instance()->setSaveEnabled(false);
        m_root = m_dir.path() + "/root";
        ::mkdir(m_root.c_str(), 0755);
        windowtest::makeFolder(m_root, 3, 4);
    }
    void scan(MainWindow& window) {
        window.scanFolder(QString::fromStdString(m_root));
        ASSERT_TRUE(waitUntil([&] { return window.displayedTree() && !window.isJobRunning(); }));
    }
    static int64_t idOf(const MainWindow& window, const std::string& path) {
        return window.displayedTree()->findPath(path.data(), path.size());
    }
    static bool shows(const MainWindow& window, const std::string& path) {
        const int64_t id = idOf(window, path);
        return id >= 0 && !(window.displayedTree()->node(uint32_t(id)).flags & svl::NodeFlag::Removed);
    }

    hmtest::TempDir m_dir{"hm-rescan"};
    std::string m_root;
};

TEST_F(MainWindowRescan, RescanSplicesTheSelectedFolderAndKeepsTheSelection) {
    MainWindow window;
    scan(window);
    QAction* rescanAction = nullptr;
    for (QAction* action : window.findChildren<QAction*>())
        if (action->text() == "Rescan Selected Folder")
            rescanAction = action;
    ASSERT_TRUE(rescanAction && rescanAction->text() == "Rescan Selected Folder");
    window.setSelection({}, MainWindow::FromBoth);
    EXPECT_FALSE(rescanAction->isEnabled());  // the menu action follows the selection without the menu opening
    const uint32_t d1 = uint32_t(idOf(window, m_root + "/d1"));
    window.setSelection({d1}, MainWindow::FromBoth);
    ASSERT_TRUE(window.canRescanSelection());
    EXPECT_TRUE(rescanAction->isEnabled());
    hmtest::writeFile(m_root + "/d1/fresh.ccc", "new");
    hmtest::writeFile(m_root + "/d2/unseen.ccc", "not in the selection");
    window.liveMonitor()->stop();  // only the rescan may bring the change in
    window.rescanSelectedFolders();
    ASSERT_TRUE(window.isJobRunning());
    EXPECT_TRUE(window.menuBar()->isEnabled()) << "Quit and the other menus work during a rescan";
    EXPECT_FALSE(window.tabs()->isEnabled());
    EXPECT_FALSE(window.canRescanSelection());
    EXPECT_FALSE(rescanAction->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning() && shows(window, m_root + "/d1/fresh.ccc"); }));
    EXPECT_TRUE(window.statusText().startsWith("Scan complete in ")) << window.statusText().toStdString();
    EXPECT_FALSE(shows(window, m_root + "/d2/unseen.ccc"));
    EXPECT_TRUE(window.menuBar()->isEnabled());
    EXPECT_EQ(window.currentSelection(), std::vector<uint32_t>{uint32_t(idOf(window, m_root + "/d1"))});
    EXPECT_EQ(window.displayedTree(), window.currentTree());
    EXPECT_NE(window.liveMonitor()->mode(), LiveMonitor::Mode::Idle);
}

TEST_F(MainWindowRescan, FoldersTheScanDidNotEnterAreNotRescanned) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "needs root for the mounts";
    for (const char* folder : {"/mnt", "/bound"})
        ASSERT_EQ(::mkdir((m_root + folder).c_str(), 0755), 0);
    hmtest::Mounts mounts;
    ASSERT_TRUE(mounts.mount("-t tmpfs none", m_root + "/mnt"));
    ASSERT_TRUE(mounts.bind(m_root + "/d0", m_root + "/bound"));
    hmtest::writeFile(m_root + "/mnt/f", "on another device");
    MainWindow window;
    scan(window);
    bool whole = false;
    for (const char* folder : {"/mnt", "/bound"}) {
        const uint32_t id = uint32_t(idOf(window, m_root + folder));
        ASSERT_TRUE(window.displayedTree()->node(id).flags & svl::NodeFlag::OtherDevice) << folder;
        window.setSelection({id}, MainWindow::FromBoth);
        EXPECT_TRUE(window.rescanTargets(&whole).empty()) << folder;
        EXPECT_FALSE(window.canRescanSelection()) << folder;
    }
    const uint32_t d1 = uint32_t(idOf(window, m_root + "/d1"));
    window.setSelection({d1, uint32_t(idOf(window, m_root + "/mnt"))}, MainWindow::FromBoth);
    EXPECT_EQ(window.rescanTargets(&whole), std::vector<uint32_t>{d1});
}

TEST_F(MainWindowRescan, CancelledRescanLeavesTheTreeAndSaysSo) {
    // The rescan is held in a mount that does not answer, so the cancel always comes first.
    if (!hmtest::isRoot())
        GTEST_SKIP() << "holding a rescan needs a FUSE mount (root)";
    MainWindow window;
    scan(window);
    ::mkdir((m_root + "/d1/sub").c_str(), 0755);
    hmtest::writeFile(m_root + "/d1/sub/x", "x");
    window.setSelection({uint32_t(idOf(window, m_root + "/d1"))}, MainWindow::FromBoth);
    window.rescanSelectedFolders();
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
    const std::shared_ptr<svl::ScanTree> before = window.currentTree();
    hmtest::DeadFuseMount dead(m_root + "/d1");
    HM_ASSERT_SET_UP(dead);
    // A rescan stuck in a dead mount ends on the cancel at once, the tree left as it was; a
    // rescan of the mount point itself lists it at once as another file system, without
    // waiting on it. The watch's clock stands still: the call held in the mount is never
    // given up, and only the cancel can end the rescan.
    svl::mountwatch_detail::ManualWatch watch(svl::readMountInfo());
    const int waitingBefore = hmtest::threadsWaitingOnFuse();
    window.setSelection({uint32_t(idOf(window, m_root + "/d1/sub"))}, MainWindow::FromBoth);
    window.rescanSelectedFolders();
    ASSERT_TRUE(waitUntil([&] { return hmtest::threadsWaitingOnFuse() > waitingBefore; }, 60000));
    ASSERT_TRUE(window.isJobRunning());
    window.stopJob();
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }, 60000));
    EXPECT_TRUE(window.statusText().startsWith("Scan canceled after ")) << window.statusText().toStdString();
    EXPECT_EQ(window.currentTree(), before);
    EXPECT_EQ(window.displayedTree(), before);
    EXPECT_TRUE(window.menuBar()->isEnabled());
    EXPECT_NE(window.liveMonitor()->mode(), LiveMonitor::Mode::Idle) << "watching again after the cancel";
    // Quit from the menu during a rescan stuck in the mount closes the window at once, the
    // rescan given up.
    window.setSelection({uint32_t(idOf(window, m_root + "/d1/sub"))}, MainWindow::FromBoth);
    window.show();
    const int waitingAgain = hmtest::threadsWaitingOnFuse();
    window.rescanSelectedFolders();
    ASSERT_TRUE(waitUntil([&] { return hmtest::threadsWaitingOnFuse() > waitingAgain; }, 60000));
    ASSERT_TRUE(window.isJobRunning());
    QAction* quit = nullptr;
    for (QAction* action : window.menuBar()->actions().constFirst()->menu()->actions())
        if (action->text() == "Quit")
            quit = action;
    ASSERT_TRUE(quit);
    // No time passes on the watch's clock: a quit that waited for the rescan would not end.
    quit->trigger();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.isJobRunning());
    // The window closed, its job slot is free.
    window.setSelection({uint32_t(idOf(window, m_root + "/d1"))}, MainWindow::FromBoth);
    window.rescanSelectedFolders();
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }, 60000));
    EXPECT_EQ(window.currentTree()->node(uint32_t(idOf(window, m_root + "/d1"))).flags,
              svl::NodeFlag::Folder | svl::NodeFlag::OtherDevice);
}

}  // namespace
