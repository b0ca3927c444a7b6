// The job road in one window: real scans of generated folders through the job thread,
// cancelling, failures, and the displayed tree under filter threads and removals.
#include "tests/ui/mainwindow/MainWindowTestSupport.h"
#include "tests/ui/dialogs/DialogTestSupport.h"
#include "tests/support/FuseServer.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "app/PathText.h"
#include "core/scan/MountTable.h"
#include "core/scan/MountWatchDetail.h"
#include "core/tree/ScanTree.h"
#include "integration/LiveMonitor.h"
#include "ui/dialogs/FolderChooser.h"
#include "ui/dialogs/SelectMultipleDialog.h"
#include "ui/header/HeaderPanel.h"
#include "ui/header/ScanButton.h"
#include "ui/header/VolumeCombo.h"
#include "ui/mainwindow/EmptyStateWidget.h"
#include "ui/mainwindow/MainWindow.h"
#include "ui/treemap/TreemapPanel.h"
#include "ui/treemap/TreemapWidget.h"
#include "ui/views/FileTypesModel.h"
#include "ui/views/NodeModel.h"
#include "ui/views/FileTypesView.h"
#include "ui/views/FilterField.h"
#include "ui/views/FilterPanel.h"

using windowtest::waitUntil;

namespace {

class MainWindowJob : public ::testing::Test {
protected:
    void SetUp() override {
        windowtest::clearSettings();
        AppSettings::instance()->setSaveEnabled(false);
        m_root = m_dir.path();
    }

    hmtest::ShortAnswerLimits m_limits{std::chrono::milliseconds(400)};

    // `dead`, a FUSE mount that reads every request and answers none, beside `alive`, a small
    // tree, in the scanned folder; null where FUSE cannot be mounted (the reason in m_error). The
    // callers still held after 60 s get an error, so a wait in it fails its test, not hangs it.
    std::unique_ptr<hmtest::FuseServer> deadBesideAlive() {
        ::mkdir((m_root + "/alive").c_str(), 0755);
        windowtest::makeFolder(m_root + "/alive", 2, 3);
        auto dead = std::make_unique<hmtest::FuseServer>(std::vector<hmtest::FuseEntry>{});
        dead->addRule({hmtest::FuseOp::Any, "*", hmtest::FuseAction::Withhold});
        if (!dead->mount(m_root + "/dead")) {
            m_error = dead->error();
            return nullptr;
        }
        dead->failWithheldAfter(std::chrono::seconds(60), EIO);
        return dead;
    }
    std::string m_error;

    // Scans and waits for the result.
    void scan(MainWindow& window, const std::string& path) {
        window.scanFolder(QString::fromStdString(path));
        ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
    }

    // Whether a displayed node with this path exists and is not removed.
    static bool shows(const svl::ScanTree& tree, const std::string& path) {
        const int64_t id = tree.findPath(path.data(), path.size());
        return id >= 0 && !(tree.node(uint32_t(id)).flags & svl::NodeFlag::Removed);
    }

    hmtest::TempDir m_dir{"hm-window"};
    std::string m_root;
};

TEST_F(MainWindowJob, ScanThroughTheJobFillsTheViews) {
    windowtest::makeFolder(m_root, 3, 4);
    MainWindow window;
    EXPECT_EQ(window.emptyState()->text(), "Ready to Scan");
    window.scanFolder(QString::fromStdString(m_root));
    EXPECT_TRUE(window.isJobRunning());
    EXPECT_EQ(window.emptyState()->text(), "Scanning…");
    // A second request while the slot is busy is ignored.
    window.scanFolder(QStringLiteral("/nonexistent-second-request"));
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));

    EXPECT_TRUE(window.statusText().startsWith("Scan complete in ")) << window.statusText().toStdString();
    ASSERT_TRUE(window.currentTree());
    EXPECT_EQ(window.currentTree()->nodeCount, 1u + 1 + 3 * (1 + 4));
    EXPECT_EQ(window.currentTree()->node(0).filesBelow, 13u);
    EXPECT_EQ(window.displayedTree(), window.currentTree());
    EXPECT_FALSE(window.isEmptyPageShown());
    EXPECT_TRUE(window.treemapPanel()->titleLabel()->text().contains(QString::fromStdString(m_root)));
    EXPECT_TRUE(window.windowTitle().startsWith("Hollowmere — <Folder> "));
    // The treemap and the file types are built on a worker after the tree is shown.
    ASSERT_TRUE(waitUntil([&] { return !window.treemapPanel()->treemap()->buildPending(); }));
    EXPECT_FALSE(window.treemapPanel()->treemap()->image().isNull());
    const auto& types = window.fileTypes()->fileTypesModel()->rows();
    ASSERT_EQ(types.size(), 2u);
    EXPECT_EQ(types[0].files + types[1].files, 13u);
    EXPECT_FALSE(window.fileTypes()->isHidden());
}

TEST_F(MainWindowJob, MissingPathShowsTheFailedPage) {
    MainWindow window;
    scan(window, m_root + "/does-not-exist");
    EXPECT_EQ(window.statusText(), QString::fromStdString("Could not read " + m_root + "/does-not-exist: does not exist"));
    EXPECT_TRUE(window.isEmptyPageShown());
    EXPECT_EQ(window.emptyState()->text(), "Scan Failed");
    EXPECT_EQ(window.emptyState()->hints(), QStringList{window.statusText()});
    EXPECT_FALSE(window.currentTree());
    // The slot is free again.
    windowtest::makeFolder(m_root, 1, 1);
    scan(window, m_root);
    EXPECT_TRUE(window.currentTree());
}

TEST_F(MainWindowJob, SeveralRootsMustBeApartAndThereAndNamesKeepTheirBytes) {
    windowtest::makeFolder(m_root, 2, 2);
    MainWindow window;
    const QString top = QString::fromStdString(m_root);
    ASSERT_EQ(::symlink("d0", (m_root + "/link-d0").c_str()), 0);
    for (const QStringList& roots : {QStringList{top, top + "/d0"}, QStringList{top + "/d0", top + "/link-d0"}}) {
        // As --multi, a restart or F5 would ask: refused with the Select Multiple dialog's text.
        windowtest::BoxAnswerer answer(QStringLiteral("OK"));
        window.scanMultiple(roots);
        ASSERT_TRUE(waitUntil([&] { return !answer.texts.isEmpty(); }, 60000));
        EXPECT_EQ(answer.text, SelectMultipleDialog::nestingConflict(roots));
        EXPECT_TRUE(answer.text.contains("is included within")) << roots.join(' ').toStdString();
        EXPECT_FALSE(window.isJobRunning());
        EXPECT_FALSE(window.currentTree());
    }

    // A missing root costs only itself: the others are shown and it is named.
    ASSERT_EQ(hmtest::sh("find " + hmtest::shQuote(m_root + "/d0") + " -exec touch -h -d @-100000000 {} +"), 0);
    window.scanMultiple({top + "/d0", top + "/gone"});
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
    EXPECT_TRUE(window.statusText().startsWith("Scan complete in ")) << window.statusText().toStdString();
    EXPECT_TRUE(window.statusText().endsWith(" - Could not read " + top + "/gone: does not exist"))
        << window.statusText().toStdString();
    ASSERT_TRUE(window.currentTree());
    EXPECT_FALSE(window.isEmptyPageShown());
    EXPECT_EQ(window.currentTree()->node(1).filesBelow, 2u);
    EXPECT_EQ(window.currentTree()->node(2).flags, svl::NodeFlag::Folder | svl::NodeFlag::Unreadable);
    const auto icon = [&](uint32_t id) {
        return window.nodeModel()->data(window.nodeModel()->indexForId(id), Qt::DecorationRole).value<QIcon>().cacheKey();
    };
    EXPECT_NE(icon(2), icon(1)) << "the missing root's row shows a warning";
    // Its date was never read: an empty cell that sorts as the oldest.
    const auto modified = [&](uint32_t id) {
        return window.nodeModel()->indexForId(id).siblingAtColumn(NodeModel::ModifiedColumn).data().toString();
    };
    EXPECT_EQ(modified(2), QString());
    EXPECT_FALSE(modified(1).isEmpty());
    window.nodeModel()->sort(NodeModel::ModifiedColumn, Qt::AscendingOrder);
    EXPECT_EQ(window.nodeModel()->childOrder(0).front(), 2u) << "older than a folder from 1966";
    // A root that is not there is not one whose access was denied.
    auto* deniedButton = window.header()->findChild<QToolButton*>(QStringLiteral("accessDeniedButton"));
    ASSERT_TRUE(deniedButton);
    EXPECT_FALSE(deniedButton->isVisibleTo(window.header()));
    // None there: the scan fails as a single missing start folder does.
    window.scanMultiple({top + "/gone", top + "/gone2"});
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
    EXPECT_EQ(window.statusText(),
              "Could not read " + top + "/gone: does not exist; " + top + "/gone2: does not exist");
    EXPECT_EQ(window.emptyState()->text(), "Scan Failed");

    const std::string bad = m_root + "/bad\xff" "name";
    ASSERT_EQ(::mkdir(bad.c_str(), 0755), 0);
    hmtest::writeFile(bad + "/x", "abc");
    window.scanPath(pathText(bad));
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
    ASSERT_TRUE(window.currentTree()) << window.statusText().toStdString();
    EXPECT_EQ(window.currentTree()->node(0).nameView(), bad);
    EXPECT_EQ(window.currentTree()->node(0).filesBelow, 1u);
    // The header sizes its volume too, as the exports' drive columns need.
    EXPECT_GT(window.header()->spaceTotal(), 0u);

    // A folder the source list holds, reached through a link, is scanned as the list names it.
    window.header()->selectPath(top + "/d0");
    window.scanPath(top + "/link-d0");
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
    ASSERT_TRUE(window.currentTree());
    EXPECT_EQ(window.currentTree()->node(0).nameView(), m_root + "/d0");
    EXPECT_EQ(window.header()->sourceCombo()->currentData().toString(), top + "/d0");
}

// While the roots of a multi-root scan are examined the window shows the scan running: the
// header busy with Cancel and its progress, the roots in the source list, the scanning page;
// another request then is ignored and the roots are scanned. A cancel then ends it at once.
TEST_F(MainWindowJob, AMultiRootScanShowsAsRunningWhileItsRootsAreExamined) {
    windowtest::makeFolder(m_root, 2, 2);
    MainWindow window;
    const QString top = QString::fromStdString(m_root);
    const QStringList roots{top + "/d0", top + "/d1"};
    for (const bool cancel : {false, true}) {
        // The examination answers through the event loop, which has not turned yet.
        window.scanMultiple(roots);
        EXPECT_TRUE(window.isJobRunning());
        EXPECT_TRUE(window.header()->isBusy());
        EXPECT_EQ(window.header()->scanButton()->text(), "Cancel");
        EXPECT_EQ(window.header()->multipleRoots(), roots);
        EXPECT_TRUE(window.statusText().startsWith("Scanning... ")) << window.statusText().toStdString();
        EXPECT_EQ(window.emptyState()->text(), "Scanning…");
        if (cancel) {
            window.stopJob();
            EXPECT_FALSE(window.isJobRunning());
            EXPECT_FALSE(window.header()->isBusy());
            EXPECT_TRUE(window.statusText().startsWith("Scan canceled after ")) << window.statusText().toStdString();
            EXPECT_EQ(window.emptyState()->text(), "Scan Cancelled");
            break;
        }
        window.scanFolder(top);
        window.scanRequested();  // F5
        ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
        ASSERT_TRUE(window.currentTree());
        EXPECT_TRUE(window.currentTree()->node(0).flags & svl::NodeFlag::VirtualRoot);
        EXPECT_EQ(window.currentTree()->node(0).filesBelow, 4u);
        EXPECT_TRUE(window.statusText().startsWith("Scan complete in ")) << window.statusText().toStdString();
    }
}

TEST_F(MainWindowJob, CancelAtOnceAndMidScan) {
    windowtest::makeFolder(m_root, 20, 5);
    MainWindow window;

    // At once: the cancel flag is set before the worker has read anything.
    window.scanFolder(QString::fromStdString(m_root));
    window.stopJob();
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
    EXPECT_TRUE(window.statusText().startsWith("Scan canceled after ")) << window.statusText().toStdString();
    if (!window.currentTree()) {
        EXPECT_TRUE(window.isEmptyPageShown());
        EXPECT_EQ(window.emptyState()->text(), "Scan Cancelled");
    }

    // Mid-scan: the walk is held at the opening of one folder, the root's entries already
    // written; cancelled there, a partial tree of more than the root is kept and shown.
    if (!hmtest::isRoot())
        GTEST_SKIP() << "holding the walk mid-scan needs a FUSE mount, which needs root";
    std::vector<hmtest::FuseEntry> entries = {{"top.txt", hmtest::FuseEntry::Kind::File, 10}};
    for (const char* folder : {"a", "b", "held"})
        for (const char* file : {"1", "2", "3"})
            entries.push_back({std::string(folder) + "/" + file, hmtest::FuseEntry::Kind::File, 100});
    hmtest::FuseServer server(entries);
    server.addRule({hmtest::FuseOp::Opendir, "held", hmtest::FuseAction::Withhold});
    const std::string point = m_root + "/fuse";
    ASSERT_TRUE(server.mount(point)) << server.error();
    // Nothing is given up on the mount: the clock does not move.
    svl::mountwatch_detail::ManualWatch watch(svl::readMountInfo());
    window.scanFolder(QString::fromStdString(point));
    ASSERT_TRUE(waitUntil([&] { return server.withheldCount() > 0; }));
    ASSERT_TRUE(window.isJobRunning());
    window.stopJob();
    server.releaseWithheld();
    // The walk winds down before the window looks again: a worker that has returned is never
    // taken for one stuck, however long a loaded machine kept it from running.
    ASSERT_TRUE(hmtest::waitFor([&] { return window.isJobWorkerDone(); }, std::chrono::seconds(90)));
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
    EXPECT_TRUE(window.statusText().startsWith("Scan canceled after ")) << window.statusText().toStdString();
    EXPECT_FALSE(window.isEmptyPageShown());
    ASSERT_TRUE(window.currentTree());
    EXPECT_GT(window.currentTree()->nodeCount, 1u);
    EXPECT_LT(window.currentTree()->node(0).filesBelow, 10u) << "the held folder's files were not read";
}

TEST_F(MainWindowJob, SourceChoicesWaitWhileAJobRuns) {
    const std::string first = m_root + "/first";
    ::mkdir(first.c_str(), 0755);
    windowtest::makeFolder(first, 400, 15);
    MainWindow window;
    // Any chooser that opens is counted and closed, so a fault cannot hang the test.
    int choosersOpened = 0;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            ++choosersOpened;
            modal->close();
        }
    });
    closer.start(10);
    window.scanFolder(QString::fromStdString(first));
    ASSERT_TRUE(window.isJobRunning());
    const QString title = window.windowTitle();
    window.chooseFolder();      // F3
    window.chooseMultiple();    // Alt+F3
    window.chooseCsvFile();     // Shift+F3
    window.chooseMftFile();
    window.onSourceSelected(QString::fromStdString(m_root));
    window.scanMultiple({QString::fromStdString(first), QString::fromStdString(first + "/d0")});  // F5 of several
    EXPECT_EQ(choosersOpened, 0);
    EXPECT_EQ(window.windowTitle(), title);
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
    EXPECT_EQ(window.header()->selectedPath(), QString::fromStdString(first));
    EXPECT_EQ(window.windowTitle(), title);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(choosersOpened, 0) << "several roots asked nothing while the job ran";
}

TEST_F(MainWindowJob, CancelEndsAScanStuckOnADeadMountAtOnce) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    const std::string point = m_root + "/dead";
    const std::string alive = m_root + "/alive";
    const std::unique_ptr<hmtest::FuseServer> dead = deadBesideAlive();
    ASSERT_TRUE(dead) << m_error;
    const int waitingBefore = hmtest::threadsWaitingOnFuse();
    {
        MainWindow window;
        window.scanFolder(QString::fromStdString(point));
        ASSERT_TRUE(waitUntil([&] { return hmtest::threadsWaitingOnFuse() > waitingBefore; }));  // the worker is in the kernel
        ASSERT_TRUE(window.isJobRunning());
        window.stopJob();
        ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
        EXPECT_GT(hmtest::threadsWaitingOnFuse(), waitingBefore) << "the job ended while its worker still waits";
        EXPECT_TRUE(window.statusText().startsWith("Scan canceled after ")) << window.statusText().toStdString();
        EXPECT_EQ(window.emptyState()->text(), "Scan Cancelled");
        // The slot is free while the old worker is still stuck.
        scan(window, alive);
        ASSERT_TRUE(window.currentTree());
        EXPECT_EQ(window.currentTree()->node(0).filesBelow, 7u);
        // The folder that holds the mount is read whole, the mount point listed without waiting
        // on it, and the watches are set up.
        const int requestsBefore = dead->requestsSeen(hmtest::FuseOp::Any);
        scan(window, m_root);
        EXPECT_EQ(dead->requestsSeen(hmtest::FuseOp::Any), requestsBefore);
        const int64_t mountPoint = window.currentTree()->findPath(point.data(), point.size());
        ASSERT_GE(mountPoint, 0);
        EXPECT_EQ(window.currentTree()->node(uint32_t(mountPoint)).flags, svl::NodeFlag::Folder | svl::NodeFlag::OtherDevice);
        // Not asked, it has no size and no date of its own, as in the export.
        EXPECT_EQ(window.currentTree()->node(uint32_t(mountPoint)).allocated, 0u);
        const QModelIndex row = window.nodeModel()->indexForId(uint32_t(mountPoint));
        EXPECT_EQ(row.siblingAtColumn(NodeModel::ModifiedColumn).data().toString(), QString());
        EXPECT_EQ(window.currentTree()->node(0).filesBelow, 7u);
        EXPECT_NE(window.liveMonitor()->mode(), LiveMonitor::Mode::Idle);
        const int stuck = hmtest::threadsWaitingOnFuse();
        window.scanFolder(QString::fromStdString(point));
        ASSERT_TRUE(waitUntil([&] { return hmtest::threadsWaitingOnFuse() > stuck || !window.isJobRunning(); }));
    }
    // Closing the window does not wait for its workers stuck in the kernel: they still wait.
    EXPECT_GT(hmtest::threadsWaitingOnFuse(), waitingBefore);
}

TEST_F(MainWindowJob, ChoosersStartAtHomeWhenTheirFolderDoesNotAnswer) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    const std::string point = m_root + "/dead";
    const std::unique_ptr<hmtest::FuseServer> dead = deadBesideAlive();
    ASSERT_TRUE(dead) << m_error;
    MainWindow window;
    window.header()->selectPath(QString::fromStdString(point));
    AppSettings::instance()->setValue("csvImportLastFolder", QString::fromStdString(point));
    QStringList starts;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* chooser = qobject_cast<FolderChooser*>(QApplication::activeModalWidget())) {
            starts << chooser->directory();
            chooser->reject();
        } else if (auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            starts << files->directory().absolutePath();
            files->reject();
        }
    });
    closer.start(10);
    window.chooseFolder();
    window.chooseCsvFile();
    AppSettings::instance()->setValue("mftLastFolder", QString::fromStdString(point));
    window.saveFileNameHook = [&](const QString&, const QString& proposed, const QString&) {
        starts << proposed;
        return QString();
    };
    window.dumpMft(QStringLiteral("/media/usb"));
    EXPECT_EQ(dead->requestsFrom(gettid()), 0) << "the window's thread asked the mount";
    EXPECT_GT(dead->withheldCount(), 0) << "a chooser waited for the mount's answer";
    EXPECT_EQ(starts, QStringList({QDir::homePath(), QDir::homePath(), QDir::home().filePath("usb.mft")}));
}

// F3, the path of a dead mount typed and Return: the chooser says the folder does not answer
// and stays open; a folder typed next is chosen and scanned.
TEST_F(MainWindowJob, TheFolderChooserSaysATypedDeadFolderDoesNotAnswer) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    const std::string point = m_root + "/dead";
    const std::string alive = m_root + "/alive";
    const std::unique_ptr<hmtest::FuseServer> dead = deadBesideAlive();
    ASSERT_TRUE(dead) << m_error;
    MainWindow window;
    window.header()->selectPath(QString::fromStdString(m_root));
    dialogtest::ChooserTyping user;
    user.paths = {QString::fromStdString(point), QString::fromStdString(alive)};
    user.start();
    window.chooseFolder();
    EXPECT_EQ(dead->requestsFrom(gettid()), 0) << "the window's thread asked the mount";
    EXPECT_GT(dead->withheldCount(), 0) << "the chooser waited for the mount's answer";
    ASSERT_EQ(user.warnings.size(), 1) << user.warnings.join("|").toStdString();
    EXPECT_TRUE(user.warnings[0].contains("does not answer")) << user.warnings[0].toStdString();
    EXPECT_EQ(window.header()->selectedPath(), QString::fromStdString(alive));
    ASSERT_TRUE(waitUntil([&] { return window.currentTree() && !window.isJobRunning(); }));
    EXPECT_EQ(window.currentTree()->node(0).filesBelow, 7u);
}

// A mount that never answered and one whose server was stopped, scanned alone and beside a
// readable folder: the window's thread asks neither and the scans end in a message or a marked row.
TEST_F(MainWindowJob, RootsThatDoNotAnswerEndInAMessageNotAnEmptyFolder) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting FUSE file systems needs root";
    const std::unique_ptr<hmtest::FuseServer> dead = deadBesideAlive();
    ASSERT_TRUE(dead) << m_error;
    hmtest::StoppedFuseMount stopped(m_root);
    HM_ASSERT_SET_UP(stopped);
    hmtest::writeFile(stopped.mountPoint() + "/f", "x");
    stopped.stop(std::chrono::seconds(60));
    // The stopped ntfs-3g drives a local disk: the local limit is shortened too.
    hmtest::ShortAnswerLimits limits(std::chrono::milliseconds(400), std::chrono::milliseconds(400));
    const QString alive = QString::fromStdString(m_root + "/alive");
    MainWindow window;
    for (const std::string& point : {m_root + "/dead", stopped.mountPoint()}) {
        const QString root = QString::fromStdString(point);
        svl::MountKey mount = svl::kUnknownMount;
        for (const svl::MountEntry& entry : svl::readMountInfo())
            if (entry.mountPoint == point)
                mount = makedev(entry.major, entry.minor);
        window.scanFolder(root);
        ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
        EXPECT_EQ(window.statusText(), "Could not read " + root + ": does not answer");
        EXPECT_EQ(window.emptyState()->text(), "Scan Failed");
        // Asked again once the mount's refusal has passed, its roots are examined while the
        // window takes input: the call returns at once.
        ASSERT_TRUE(waitUntil([&] { return svl::WatchedCall(mount).allowed(); }));
        window.scanMultiple({alive, root});
        EXPECT_TRUE(window.isJobPreparing()) << "the call returned before its roots answered";
        ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
        // Nothing waited until the mounts were let go: their callers still wait.
        EXPECT_GT(hmtest::threadsWaitingOnFuse(), 0);
        EXPECT_TRUE(window.statusText().endsWith(" - Could not read " + root + ": does not answer"))
            << window.statusText().toStdString();
        ASSERT_TRUE(window.currentTree());
        EXPECT_EQ(window.currentTree()->node(1).filesBelow, 7u);
        EXPECT_EQ(window.currentTree()->node(2).flags, svl::NodeFlag::Folder | svl::NodeFlag::Unreadable);
        EXPECT_FALSE(window.header()->findChild<QToolButton*>(QStringLiteral("accessDeniedButton"))->isVisibleTo(
            window.header()));
    }
    EXPECT_EQ(dead->requestsFrom(gettid()), 0) << "the window's thread asked the mount";
}

TEST_F(MainWindowJob, OnlyTheLastOfTwoQuickFiltersShows) {
    windowtest::makeFolder(m_root, 4, 6);
    AppSettings::instance()->setValue("showFilterPanel", true);
    MainWindow window;
    scan(window, m_root);
    const auto full = window.currentTree();
    window.applyFilterTexts("*.aaa", "", false);
    window.applyFilterTexts("*.bbb", "", false);
    ASSERT_TRUE(waitUntil([&] { return !window.isFiltering(); }));
    const auto shown = window.displayedTree();
    ASSERT_TRUE(shown);
    EXPECT_NE(shown, full);
    EXPECT_EQ(window.currentTree(), full);
    EXPECT_TRUE(shows(*shown, m_root + "/d0/f1.bbb"));
    EXPECT_FALSE(shows(*shown, m_root + "/d0/f0.aaa"));
    EXPECT_EQ(shown->node(0).filesBelow, 1u + 4 * 3);

    // A filter that matches nothing leaves the root alone, and the views show that.
    window.applyFilterTexts("*.nomatch", "", false);
    ASSERT_TRUE(waitUntil([&] { return !window.isFiltering(); }));
    ASSERT_TRUE(window.displayedTree());
    EXPECT_EQ(window.displayedTree()->nodeCount, 1u);
    EXPECT_FALSE(window.isEmptyPageShown());

    // Turning the panel off shows the full tree at once, without a thread.
    AppSettings::instance()->setValue("showFilterPanel", false);
    window.refreshDisplayedTree(false);
    EXPECT_FALSE(window.isFiltering());
    EXPECT_EQ(window.displayedTree(), full);
}

TEST_F(MainWindowJob, ClearedFilterEndsWithTheNextScanAndAFilterInForceIsNamed) {
    windowtest::makeFolder(m_root, 2, 3);
    AppSettings::instance()->setValue("showFilterPanel", true);
    MainWindow window;
    window.show();
    scan(window, m_root);
    EXPECT_TRUE(window.filterLabel()->isHidden());
    FilterPanel* panel = window.filterPanel();
    QTest::keyClicks(panel->includeField()->lineEdit(), QStringLiteral("zzz"));
    QTest::keyClick(panel->includeField()->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !window.isFiltering(); }));
    EXPECT_EQ(window.displayedTree()->nodeCount, 1u);
    EXPECT_FALSE(window.filterLabel()->isHidden());
    EXPECT_EQ(window.filterLabel()->text(), QStringLiteral("Include Filter: zzz"));

    // Clear keeps the view filtered until applied; a new scan applies the empty panel.
    QTest::mouseClick(panel->clearButton(), Qt::LeftButton);
    EXPECT_EQ(window.displayedTree()->nodeCount, 1u);
    EXPECT_FALSE(window.filterLabel()->isHidden());
    scan(window, m_root);
    ASSERT_TRUE(waitUntil([&] { return !window.isFiltering(); }));
    EXPECT_EQ(window.displayedTree(), window.currentTree());
    EXPECT_EQ(window.displayedTree()->nodeCount, 1u + 1 + 2 * (1 + 3));
    EXPECT_TRUE(window.filterLabel()->isHidden());
}

TEST_F(MainWindowJob, RemovalDuringAFilterIsAppliedToItsResult) {
    windowtest::makeFolder(m_root, 2, 4);
    AppSettings::instance()->setValue("showFilterPanel", true);
    MainWindow window;
    scan(window, m_root);
    const std::string gone = m_root + "/d1/f1.bbb";
    window.applyFilterTexts("*.bbb", "", false);
    ASSERT_TRUE(window.isFiltering());
    window.onPathsRemoved({QString::fromStdString(gone)});
    ASSERT_TRUE(waitUntil([&] { return !window.isFiltering(); }));
    ASSERT_NE(window.displayedTree(), window.currentTree());
    EXPECT_FALSE(shows(*window.displayedTree(), gone));
    EXPECT_FALSE(shows(*window.currentTree(), gone));
    EXPECT_TRUE(shows(*window.displayedTree(), m_root + "/d1/f3.bbb"));
    EXPECT_EQ(window.displayedTree()->node(0).filesBelow, 1u + 2 * 2 - 1);
    // The file-types summary counts what is left, in the colours it had (once it has them).
    const FileTypesModel* types = window.fileTypes()->fileTypesModel();
    ASSERT_TRUE(waitUntil([&] { return !window.treemapPanel()->treemap()->buildPending(); }));
    const auto coloursBefore = types->colorMap();
    ASSERT_FALSE(coloursBefore.empty());
    window.onPathsRemoved({QString::fromStdString(m_root + "/d0/f1.bbb")});
    ASSERT_TRUE(waitUntil([&] { return !window.treemapPanel()->treemap()->buildPending(); }));
    ASSERT_EQ(types->rows().size(), 1u);
    EXPECT_EQ(types->rows()[0].files, 3u);
    EXPECT_EQ(types->colorMap(), coloursBefore);

    // Without a filter running the removal is immediate; a path outside the displayed
    // (filtered) tree still leaves the full tree.
    const std::string hidden = m_root + "/d0/f0.aaa";
    window.onPathsRemoved({QString::fromStdString(hidden)});
    EXPECT_FALSE(shows(*window.currentTree(), hidden));
    const std::string shownFile = m_root + "/d0/f3.bbb";
    window.onPathsRemoved({QString::fromStdString(shownFile)});
    EXPECT_FALSE(shows(*window.displayedTree(), shownFile));
    EXPECT_FALSE(shows(*window.currentTree(), shownFile));
}

// A start folder that is a link into a mount that never answers: the window keeps answering
// (no turn of its event loop over 300 ms) while the start looks at it and the scan ends. A quit
// while the start still looks at such a link starts nothing.
TEST_F(MainWindowJob, AStartOnADeadMountKeepsTheWindowAnswering) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    const std::unique_ptr<hmtest::FuseServer> dead = deadBesideAlive();
    ASSERT_TRUE(dead) << m_error;
    const std::string link = m_root + "/link";
    ASSERT_EQ(::symlink((m_root + "/dead").c_str(), link.c_str()), 0);
    MainWindow window;
    window.show();
    window.scanPath(QString::fromStdString(link));
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
    EXPECT_EQ(dead->requestsFrom(gettid()), 0) << "the window's thread asked the mount";
    EXPECT_EQ(window.statusText(), "Could not read " + QString::fromStdString(link) + ": does not answer");
    EXPECT_GE(window.header()->sourceCombo()->findData(QStringLiteral("/")), 0);

    // Last: the quit, once the start waits on the link, ends every event loop of this process for good.
    hmtest::FuseServer second({});
    second.addRule({hmtest::FuseOp::Any, "*", hmtest::FuseAction::Withhold});
    ASSERT_TRUE(second.mount(m_root + "/dead2")) << second.error();
    second.failWithheldAfter(std::chrono::seconds(60), EIO);
    hmtest::ShortAnswerLimits patient(std::chrono::seconds(60));
    ASSERT_EQ(::symlink((m_root + "/dead2").c_str(), (m_root + "/link2").c_str()), 0);
    QTimer quit;
    QObject::connect(&quit, &QTimer::timeout, [&] {
        if (second.withheldCount() > 0)
            QCoreApplication::exit(0);
    });
    quit.start(10);
    window.scanPath(QString::fromStdString(m_root + "/link2"));
    EXPECT_FALSE(window.isJobRunning()) << "a scan started after the quit";
}

// Closing the window ends the event loop at once and gives the job up, also while it waits on a
// mount that never answers.
TEST_F(MainWindowJob, ClosingTheWindowDuringAScanDoesNotHang) {
    std::vector<std::string> roots{m_root};
    std::unique_ptr<hmtest::FuseServer> dead;
    if (hmtest::isRoot() && (dead = deadBesideAlive()))
        roots.push_back(m_root + "/dead");
    windowtest::makeFolder(m_root, 100, 10);
    for (const std::string& root : roots) {
        SCOPED_TRACE(root);
        auto window = std::make_unique<MainWindow>();
        window->show();
        const int waitingBefore = hmtest::threadsWaitingOnFuse();
        window->scanFolder(QString::fromStdString(root));
        ASSERT_TRUE(waitUntil([&] {
            return window->scanProgress().files.load() > 0 || hmtest::threadsWaitingOnFuse() > waitingBefore || !window->isJobRunning();
        }));
        QTimer::singleShot(0, window.get(), [&] { window->close(); });
        EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }));
        EXPECT_FALSE(window->isJobRunning());
        window.reset();
        if (root != m_root) {
            EXPECT_GT(hmtest::threadsWaitingOnFuse(), waitingBefore) << "the window waited for its worker";
        }
    }
}

}  // namespace

namespace {

TEST_F(MainWindowJob, CommandLineFiltersApplyAfterTheScanAndExcludeDuringIt) {
    windowtest::makeFolder(m_root, 3, 4);
    MainWindow window;
    // The panel stays shown although the setting says hidden.
    window.setFilterTexts("*.bbb", "d2");
    EXPECT_FALSE(window.filterPanel()->isHidden());
    scan(window, m_root);
    ASSERT_TRUE(waitUntil([&] { return !window.isFiltering(); }));
    // The exclude text left d2 out of the scan itself; the include text filters afterwards.
    EXPECT_FALSE(shows(*window.currentTree(), m_root + "/d2"));
    EXPECT_TRUE(shows(*window.currentTree(), m_root + "/d1/f0.aaa"));
    EXPECT_FALSE(shows(*window.displayedTree(), m_root + "/d1/f0.aaa"));
    EXPECT_TRUE(shows(*window.displayedTree(), m_root + "/d1/f1.bbb"));
}

}  // namespace

namespace {

TEST_F(MainWindowJob, DeletionOutsideTheProgramLeavesTheViews) {
    windowtest::makeFolder(m_root, 2, 2);
    MainWindow window;
    scan(window, m_root);
    ASSERT_NE(window.liveMonitor()->mode(), LiveMonitor::Mode::Idle);
    // An ordinary account's window watches only the folders it hands to another program.
    if (window.liveMonitor()->mode() == LiveMonitor::Mode::InotifyOnDemand) {
        window.liveMonitor()->watchFolder(QString::fromStdString(m_root), true, 2000);
        ASSERT_TRUE(waitUntil([&] { return window.liveMonitor()->watchedCount() == 3; }));
    }
    const std::string gone = m_root + "/d1/f0.aaa";
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    EXPECT_TRUE(waitUntil([&] { return !shows(*window.displayedTree(), gone); }, 60000));
    EXPECT_EQ(window.displayedTree()->node(0).filesBelow, 4u);

    // A folder moved away and made again at once: its old files leave the views, it stays.
    hmtest::TempDir away("hm-window-away");
    ASSERT_EQ(::rename((m_root + "/d0").c_str(), (away / "d0").c_str()), 0);
    ASSERT_EQ(::mkdir((m_root + "/d0").c_str(), 0755), 0);
    EXPECT_TRUE(waitUntil([&] { return window.displayedTree()->node(0).filesBelow == 2; }, 60000));
    EXPECT_TRUE(shows(*window.displayedTree(), m_root + "/d0"));

    // Switched off, the window stops watching.
    AppSettings::instance()->setValue("monitorFileSystemForChanges", false);
    EXPECT_EQ(window.liveMonitor()->mode(), LiveMonitor::Mode::Idle);
}

}  // namespace
