// The window's selection over trees built in memory: carrying a selection between the
// treemap, the folder tree and the file list, the status-bar sums, Select Parent and
// Reselect Child, the capped extension selection and Expand All.
#include "tests/ui/mainwindow/MainWindowTestSupport.h"

#include "tests/core/analysis/AnalysisTestTree.h"

#include <QAction>
#include <QFont>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/DirectionalText.h"
#include "app/ValueFormat.h"
#include "core/tree/ScanTree.h"
#include "ui/mainwindow/MainWindow.h"
#include "ui/header/HeaderPanel.h"
#include "ui/mainwindow/PageTabs.h"
#include "ui/treemap/TreemapPanel.h"
#include "ui/treemap/TreemapWidget.h"
#include "ui/views/FileTypesView.h"
#include "ui/views/FileViewPanel.h"
#include "ui/views/NodeModel.h"

using analysistest::Entry;

namespace {

// The flag that marks an entry as a folder in the lists below.
constexpr uint16_t kFolder = svl::NodeFlag::Folder;

class MainWindowSelection : public ::testing::Test {
protected:
    // Each test starts from an emptied settings store.
    void SetUp() override { windowtest::clearSettings(); }

    // Builds the tree from `entries` and shows it in a new window.
    void show(const std::vector<Entry>& entries) {
        // buildTree also returns idOf, which maps the position of each entry in the list to its
        // node id. indexOf and the tests use it in the same way.
        analysistest::BuiltTree built = analysistest::buildTree(entries);
        m_idOf = built.idOf;
        m_window = std::make_unique<MainWindow>();
        // Each call replaces the window, so a test can show several trees one after another.
        m_window->installTree(std::shared_ptr<svl::ScanTree>(std::move(built.tree)), false);
    }
    std::vector<uint32_t> treeViewSelection() const {
        std::vector<uint32_t> ids;
        // Only column 0 is asked for, one index per selected row. The ids are sorted, so the
        // comparisons do not depend on the order of selection.
        for (const QModelIndex& index : m_window->treeView()->selectionModel()->selectedRows(0))
            ids.push_back(uint32_t(index.internalId()));
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::vector<uint32_t> treemapSelection() const { return m_window->treemapPanel()->treemap()->selection(); }
    QModelIndex indexOf(int entry) const { return m_window->nodeModel()->indexForId(m_idOf[entry]); }
    // Expand All (or the '*' key on the current row), until its last slice ran.
    void expandAll(bool starKey = false) {
        // The '*' key works on the current row, so callers set the current index first.
        if (starKey)
            QTest::keyClick(m_window->treeView(), Qt::Key_Asterisk);
        else
            m_window->expandAll();
        // Expand All runs in slices, so the test waits until isExpanding turns false.
        ASSERT_TRUE(windowtest::waitUntil([this] { return !m_window->isExpanding(); }));
    }

    std::vector<uint32_t> m_idOf;
    std::unique_ptr<MainWindow> m_window;
};

// root / a / b / {x.aaa 1000, y.aaa 2000, z.aaa 3000 (a further hard link)}, root / c.bbb
std::vector<Entry> linkedTree() {
    // Entry positions: 0 "/r", 1 a, 2 c.bbb, 3 b, 4 x.aaa, 5 y.aaa, 6 z.aaa. The first field is
    // the parent's position, then name, size and allocated bytes, with the flags last.
    return {{-1, "/r", 0, 0, 0, kFolder},
            {0, "a", 0, 0, 0, kFolder},
            {0, "c.bbb", 10, 4096},
            {1, "b", 0, 0, 0, kFolder},
            {3, "x.aaa", 1000, 4096},
            {3, "y.aaa", 2000, 8192},
            {3, "z.aaa", 3000, 8192, 0, svl::NodeFlag::ExtraHardLink}};
}

// A root "/r" holding `folders` folders "d<n>" of `files` files "f<i>"; file i weighs `bytes(i)`.
std::vector<Entry> foldersOfFiles(int folders, int files, uint64_t (*bytes)(int)) {
    // Folder f is entry 1+f. Its file i is entry 1 + folders + f*files + i; with 1,000 folders of
    // 1,000 files, folder 5's file 7 is entry 1 + 1000 + 5000 + 7 = 6008.
    std::vector<Entry> entries{{-1, "/r", 0, 0, 0, kFolder}};
    for (int f = 0; f < folders; ++f)
        entries.push_back({0, "d" + std::to_string(f), 0, 0, 0, kFolder});
    for (int f = 0; f < folders; ++f)
        for (int i = 0; i < files; ++i)
            entries.push_back({1 + f, "f" + std::to_string(i), bytes(i), bytes(i)});
    return entries;
}

}  // namespace

TEST_F(MainWindowSelection, SelectionTravelsFromTreemapToTreeAndBackButNotFromTheFileList) {
    show(linkedTree());
    TreemapWidget* treemap = m_window->treemapPanel()->treemap();
    QTreeView* view = m_window->treeView();
    const uint32_t b = m_idOf[3];

    // A click in the treemap: the tree expands the ancestors and selects the whole row.
    treemap->setSelection({b});
    // Setting the selection and then emitting nodeClicked acts as a click in the treemap.
    emit treemap->nodeClicked(b);
    EXPECT_EQ(treeViewSelection(), std::vector<uint32_t>{b});
    EXPECT_TRUE(view->isExpanded(indexOf(1)));
    EXPECT_EQ(view->currentIndex().internalId(), b);
    // A whole row means one selected index for each of the model's columns.
    EXPECT_EQ(view->selectionModel()->selectedIndexes().size(), NodeModel::ColumnCount);
    EXPECT_EQ(m_window->currentSelection(), std::vector<uint32_t>{b});

    // Selecting in the tree goes to the treemap.
    const uint32_t c = m_idOf[2];
    view->selectionModel()->select(indexOf(2), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(treemapSelection(), std::vector<uint32_t>{c});
    EXPECT_EQ(m_window->currentSelection(), std::vector<uint32_t>{c});

    // The file list keeps its own selection; the page in front decides which one counts.
    emit m_window->fileView()->selectionChanged({m_idOf[4], m_idOf[5]});
    EXPECT_EQ(treeViewSelection(), std::vector<uint32_t>{c});
    EXPECT_EQ(treemapSelection(), std::vector<uint32_t>{c});
    // With the file list in front its own selection is the current one, and the label counts its 2
    // files.
    m_window->showFileViewPage();
    EXPECT_EQ(m_window->currentSelection(), (std::vector<uint32_t>{m_idOf[4], m_idOf[5]}));
    EXPECT_TRUE(m_window->selectionLabel()->text().startsWith("Selected Files: 2  "));
    // Back on page 0 the tree's selection counts again.
    m_window->tabs()->setCurrentIndex(0);
    EXPECT_EQ(m_window->currentSelection(), std::vector<uint32_t>{c});
}

TEST_F(MainWindowSelection, SummaryCountsEachByteOnceAndSkipsFurtherHardLinksAndRemovedNodes) {
    show(linkedTree());
    EXPECT_EQ(m_window->selectionLabel()->text(), QString());  // nothing scanned: no path text
    const svl::ScanTree& tree = *m_window->displayedTree();
    // Once y.aaa is removed, its 2000 bytes and 8192 allocated bytes drop out of every sum.
    m_window->onPathsRemoved({"/r/a/b/y.aaa"});  // 2000 bytes, 8192 allocated
    ASSERT_TRUE(tree.node(m_idOf[5]).flags & svl::NodeFlag::Removed);
    const auto summary = [](uint64_t count, uint64_t size, uint64_t allocated) {
        return QString("Selected Files: %1  Total Size: %2  Allocated: %3")
            .arg(formatNumber(count), formatSize(size), formatSize(allocated));
    };
    struct Case {
        const char* label;
        bool fileView;
        std::vector<int> entries;
        QString expected;
        int groupOf = -1;  // also the file-group row of this folder entry
    };
    const Case cases[] = {
        {"files, one a further hard link, one removed", false, {4, 5, 6}, summary(2, 4000, 4096)},
        {"a folder counts its files below", false, {1}, summary(2, 4000, 4096)},
        {"a file inside a selected folder", false, {4, 1}, summary(2, 4000, 4096)},
        {"two places", false, {3, 2}, summary(3, 4010, 8192)},
        {"the root among them holds the rest", false, {0, 4}, summary(3, 4010, 8192)},
        {"the group row of files one of which is removed", false, {}, summary(2, 4000, 4096), 3},
        {"file list: rows, the root holding the rest", true, {0, 1, 4, 5}, summary(3, 4010, 8192)},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> ids;
        for (int entry : c.entries)
            ids.push_back(m_idOf[entry]);
        if (c.groupOf >= 0)
            ids.push_back(tree.nodeCount + m_idOf[c.groupOf]);
        if (c.fileView) {
            m_window->showFileViewPage();
            emit m_window->fileView()->selectionChanged(ids);
        } else {
            m_window->tabs()->setCurrentIndex(0);
            m_window->setSelection(ids, MainWindow::FromBoth);
        }
        EXPECT_EQ(m_window->selectionLabel()->text(), c.expected) << c.label;
    }

    // Select All in the file list agrees with the list's own summary: the root's total.
    FileViewPanel* fileView = m_window->fileView();
    // The list fills in the background, so Select All waits until it is no longer busy.
    ASSERT_TRUE(windowtest::waitUntil([&] { return !fileView->isBusy(); }));
    fileView->view()->selectAll();
    // The count expected is one fewer than the listed ids, with the root's own size and allocated
    // bytes.
    EXPECT_EQ(m_window->selectionLabel()->text(),
              summary(fileView->listedIds().size() - 1, tree.node(0).size, tree.node(0).allocated));
}

TEST_F(MainWindowSelection, ParentAndChildWalkUpAndBackAndStopAtTheScannedRootsOfSeveral) {
    show(linkedTree());
    m_window->selectNode(m_idOf[4]);
    m_window->selectParent();
    EXPECT_EQ(m_window->currentSelection(), std::vector<uint32_t>{m_idOf[3]});
    m_window->selectParent();
    EXPECT_EQ(m_window->currentSelection(), std::vector<uint32_t>{m_idOf[1]});
    // Reselect Child walks back down the path that Select Parent went up.
    m_window->reselectChild();
    EXPECT_EQ(m_window->currentSelection(), std::vector<uint32_t>{m_idOf[3]});
    m_window->reselectChild();
    EXPECT_EQ(m_window->currentSelection(), std::vector<uint32_t>{m_idOf[4]});
    // Any other selection forgets the way back.
    m_window->selectParent();
    m_window->selectNode(m_idOf[2]);
    // After selectNode the way back is gone, so Reselect Child leaves c.bbb selected.
    m_window->reselectChild();
    EXPECT_EQ(m_window->currentSelection(), std::vector<uint32_t>{m_idOf[2]});
    // Up to the root: its row, which has no parent row, is the one highlighted.
    m_window->selectParent();
    EXPECT_EQ(m_window->currentSelection(), std::vector<uint32_t>{0});
    EXPECT_EQ(treeViewSelection(), std::vector<uint32_t>{0});

    // A virtual root holding the two scanned roots "/one" and "/two".
    show({{-1, "", 0, 0, 0, kFolder | svl::NodeFlag::VirtualRoot},
          {0, "/one", 0, 0, 0, kFolder},
          {0, "/two", 0, 0, 0, kFolder},
          {1, "f", 5, 5}});
    m_window->selectNode(m_idOf[1]);
    // Select Parent stops at a scanned root and does not go up to the virtual root.
    m_window->selectParent();
    EXPECT_EQ(m_window->currentSelection(), std::vector<uint32_t>{m_idOf[1]});
}

TEST_F(MainWindowSelection, ExtensionSelectionStopsAtFiftyThousandInIdOrderOnTheTreePage) {
    std::vector<Entry> entries{{-1, "/r", 0, 0, 0, kFolder}};
    // 120,000 files alternate between ".Aaa" and ".bbb" names, so the matches are spread among the
    // others.
    for (int i = 0; i < 60000; ++i) {
        entries.push_back({0, "m" + std::to_string(i) + ".Aaa", 1, 1});
        entries.push_back({0, "o" + std::to_string(i) + ".bbb", 1, 1});
    }
    show(entries);
    m_window->showFileViewPage();
    // "aaa" matches the ".Aaa" names, and the window switches to the tree page to show the result.
    emit m_window->fileTypes()->selectExtensionRequested("aaa");
    EXPECT_EQ(m_window->tabs()->currentIndex(), 0);
    const std::vector<uint32_t>& ids = m_window->currentSelection();
    ASSERT_EQ(ids.size(), MainWindow::kMaxExtensionSelection);
    std::vector<uint32_t> expected;
    // The expected ids are the first matches in id order, found by the leading 'm' of their names.
    for (uint32_t id = 1; expected.size() < MainWindow::kMaxExtensionSelection; ++id)
        if (m_window->displayedTree()->node(id).name[0] == 'm')
            expected.push_back(id);
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(m_window->hoverLabel()->text(), QString("Selected the first %1 matching files").arg(formatNumber(50000)));
    // The last selected id is also selected in the tree view.
    EXPECT_TRUE(m_window->treeView()->selectionModel()->isSelected(m_window->nodeModel()->indexForId(ids.back())));

    // Under the cap there is no note.
    m_window->hoverLabel()->clear();
    m_window->selectFilesWithExtension("bbb");
    EXPECT_EQ(m_window->currentSelection().size(), 50000u);
    m_window->hoverLabel()->clear();
    // With no match the selection is empty and no note is shown.
    m_window->selectFilesWithExtension("zzz");
    EXPECT_TRUE(m_window->currentSelection().empty());
    EXPECT_EQ(m_window->hoverLabel()->text(), QString());
}

TEST_F(MainWindowSelection, ExpandAllGoesFullyDownToOneHundredFiftyThousandItemsThenThreeLevels) {
    // The two counts sit on either side of the full-expansion limit; only the larger one is cut to
    // three levels.
    for (const uint32_t items : {150000u, 150001u}) {
        SCOPED_TRACE(items);
        // top / c1 / c2 / c3 / c4 / c5 holding the rest of the items as files.
        std::vector<Entry> entries{{-1, "/r", 0, 0, 0, kFolder}, {0, "top", 0, 0, 0, kFolder}};
        for (int depth = 1; depth <= 5; ++depth)
            entries.push_back({depth, "c" + std::to_string(depth), 0, 0, 0, kFolder});
        for (uint32_t i = 5; i < items; ++i)
            entries.push_back({6, "f" + std::to_string(i), 1, 1});
        show(entries);
        // Five chain folders plus items - 5 files make exactly items below "top".
        ASSERT_EQ(m_window->displayedTree()->node(m_idOf[1]).filesBelow
                      + m_window->displayedTree()->node(m_idOf[1]).foldersBelow,
                  items);
        // The current cell is in column 2, so Expand All works from a cell outside the name column
        // too.
        m_window->treeView()->setCurrentIndex(indexOf(1).siblingAtColumn(2));
        expandAll();
        const bool full = items <= MainWindow::kMaxFullExpansion;
        // c3 (entry 4) opens in both cases; c4 and c5 open only when the expansion goes all the
        // way down.
        EXPECT_TRUE(m_window->treeView()->isExpanded(indexOf(4)));
        EXPECT_EQ(m_window->treeView()->isExpanded(indexOf(5)), full);
        EXPECT_EQ(m_window->treeView()->isExpanded(indexOf(6)), full);
        EXPECT_EQ(m_window->hoverLabel()->text(),
                  full ? QString() : QString("Expanded the first 3 levels (the folder is very large)"));
    }
}

TEST_F(MainWindowSelection, ExpandAllAndTheStarKeyOpenThreeLevelsOfAVeryLargeFolderAndStopAtTheDepthCap) {
    // 160 folders of 1,000 grouped files: three levels show all 160,320 rows below the root.
    std::vector<Entry> wide = foldersOfFiles(160, 1000, [](int) { return uint64_t(1); });
    // One folder of 150,001 files: its file group opens, its rows sorted on a worker.
    std::vector<Entry> big{{-1, "/r", 0, 0, 0, kFolder}, {0, "big", 0, 0, 0, kFolder}};
    for (int i = 0; i < 150001; ++i)
        big.push_back({1, "f" + std::to_string(i), 1, 1});
    // 100,001 folders of one file: the root's list is sorted on a worker before they open.
    std::vector<Entry> many{{-1, "/r", 0, 0, 0, kFolder}};
    for (int i = 0; i < 100001; ++i)
        many.push_back({0, "d" + std::to_string(i), 0, 0, 0, kFolder});
    for (int i = 0; i < 100001; ++i)
        many.push_back({1 + i, "f", 1, 1});
    // A chain deeper than the view may open.
    std::vector<Entry> deep{{-1, "/r", 0, 0, 0, kFolder}};
    for (int depth = 1; depth <= MainWindow::kMaxViewDepth + 600; ++depth)
        deep.push_back({depth - 1, "c", 0, 0, 0, kFolder});
    const QString note("Expanded the first 3 levels (the folder is very large)");

    for (const bool starKey : {false, true}) {
        SCOPED_TRACE(starKey ? "the '*' key" : "Expand All");
        const auto expand = [&] {
            m_window->treeView()->setCurrentIndex(indexOf(0));
            expandAll(starKey);
        };
        show(wide);
        expand();
        QTreeView* view = m_window->treeView();
        NodeModel* model = m_window->nodeModel();
        // Group-row ids start at nodeCount.
        uint32_t n = m_window->displayedTree()->nodeCount;
        // With the root open it shows 160 folder rows. Each open folder adds its one group row,
        // and each open group adds its 1,000 files: 160 + 160 + 160,000.
        uint64_t shown = view->isExpanded(indexOf(0)) ? model->rowCount(indexOf(0)) : 0;
        for (int f = 0; f < 160; ++f) {
            const uint32_t folder = m_idOf[1 + f];
            if (view->isExpanded(model->indexForId(folder)))
                shown += 1;
            if (view->isExpanded(model->indexForId(n + folder)))
                shown += 1000;
        }
        EXPECT_EQ(shown, 160u + 160u + 160000u);
        EXPECT_EQ(m_window->hoverLabel()->text(), note);

        show(big);
        expand();
        n = m_window->displayedTree()->nodeCount;
        // The id of big's file-group row.
        const QModelIndex group = m_window->nodeModel()->indexForId(n + m_idOf[1]);
        EXPECT_TRUE(m_window->treeView()->isExpanded(group));
        // The group's 150,001 rows arrive only after the worker's sort, so the count is polled.
        EXPECT_TRUE(windowtest::waitUntil([&] { return m_window->nodeModel()->rowCount(group) == 150001; }));
        EXPECT_EQ(m_window->hoverLabel()->text(), note);

        show(many);
        expand();
        // The first, a middle and the last of the 100,001 folders are open.
        for (const int folder : {1, 50000, 100001})
            EXPECT_TRUE(m_window->treeView()->isExpanded(indexOf(folder))) << folder;

        show(deep);
        expand();
        // The view opens down to kMaxViewDepth - 1, and the row past the cap stays closed.
        EXPECT_TRUE(m_window->treeView()->isExpanded(indexOf(MainWindow::kMaxViewDepth - 1)));
        EXPECT_FALSE(m_window->treeView()->isExpanded(indexOf(MainWindow::kMaxViewDepth + 1)));
    }
}

TEST_F(MainWindowSelection, ResetAfterExpandAllOnAMillionFilesIsQuickAndKeepsTheSelection) {
    // 1,000 folders of 1,000 files.
    std::vector<Entry> entries = foldersOfFiles(1000, 1000, [](int i) { return uint64_t(i); });
    show(entries);
    const int folder = 1 + 5;
    // Entry 1 + 1000 + 5 × 1000 + 7 is file 7 of folder 5 (entry 6).
    const uint32_t picked = m_idOf[1 + 1000 + 5 * 1000 + 7];
    m_window->selectNode(picked);
    QTreeView* view = m_window->treeView();
    // The current row moves to the root and the selection stays as it is.
    view->selectionModel()->setCurrentIndex(indexOf(0), QItemSelectionModel::NoUpdate);

    expandAll();
    QElapsedTimer clock;
    clock.start();
    // Reset and one round of events must finish in under four seconds.
    m_window->resetTreeExpansion();
    QCoreApplication::processEvents();
    EXPECT_LT(clock.elapsed(), 4000);  // minutes once every file row counted as expanded

    // After the reset the root stays open, folder 5 closes, and both the selection and the current
    // row are kept.
    EXPECT_TRUE(view->isExpanded(indexOf(0)));
    EXPECT_FALSE(view->isExpanded(indexOf(folder)));
    EXPECT_EQ(treeViewSelection(), std::vector<uint32_t>{picked});
    EXPECT_EQ(view->currentIndex().internalId(), 0u);
    EXPECT_EQ(m_window->currentSelection(), std::vector<uint32_t>{picked});
}

// Reset Tree Expansion (F4) keeps the current cell in the column it was in, so that typing
// afterwards still looks for the text in that column.
TEST_F(MainWindowSelection, ResetTreeExpansionKeepsTheCurrentColumnForTyping) {
    show(linkedTree());
    m_window->show();
    QTreeView* view = m_window->treeView();
    // The current cell as its row's name and its column.
    const auto current = [view] {
        const QModelIndex cell = view->currentIndex();
        return std::pair(cell.siblingAtColumn(0).data().toString().toStdString(), cell.column());
    };
    // The first two characters of c.bbb's size text; the search typed at 954 has to match them in
    // the size column.
    const QString typed = indexOf(2).siblingAtColumn(NodeModel::SizeColumn).data().toString().left(2);
    ASSERT_FALSE(indexOf(2).data().toString().startsWith(typed)) << "the size is no name's start";
    view->expand(indexOf(1));
    view->setCurrentIndex(indexOf(1).siblingAtColumn(NodeModel::SizeColumn));
    QAction* reset = nullptr;
    for (QAction* action : m_window->findChildren<QAction*>())
        reset = action->shortcut() == QKeySequence(Qt::Key_F4) ? action : reset;
    ASSERT_TRUE(reset);
    reset->trigger();
    EXPECT_FALSE(view->isExpanded(indexOf(1)));
    // After the reset the current cell is still in the size column, on the row of "a".
    EXPECT_EQ(current(), std::pair(std::string("a"), int(NodeModel::SizeColumn)));
    QTest::keyClicks(view, typed);
    // Typing the size prefix moves the current row to c.bbb while staying in the size column.
    EXPECT_EQ(current(), std::pair(std::string("c.bbb"), int(NodeModel::SizeColumn)));
}

TEST_F(MainWindowSelection, SelectAllAfterExpandAllReachesEveryViewWithoutHoldingTheWindow) {
    // 400 folders of 400 files: Expand All opens the folders and their file groups, so
    // Ctrl+A selects about 160,000 rows in over a thousand runs.
    show(foldersOfFiles(400, 400, [](int i) { return uint64_t(i + 1); }));
    // The window is shown and exposed, so the key press also pays for real repaints.
    m_window->resize(1200, 800);
    m_window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    QTreeView* view = m_window->treeView();
    view->setCurrentIndex(indexOf(0));
    expandAll();
    std::vector<uint32_t> shown;
    // Walking with indexBelow visits every row the view shows after Expand All.
    for (QModelIndex row = indexOf(0); row.isValid(); row = view->indexBelow(row))
        shown.push_back(uint32_t(row.internalId()));
    ASSERT_GT(shown.size(), 140000u);

    // The longest wait between two ticks of a 1 ms timer, the key and the repaints included.
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    // Each tick records the longest gap since the one before. A long pause in the event loop shows
    // up as a large gap.
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    clock.start();
    ticks.start(1);
    bool handled = false;
    // The key press is posted into the event loop, so the timer is already running while Ctrl+A is
    // handled.
    QTimer::singleShot(0, view, [&] {
        QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
        handled = true;
    });
    ASSERT_TRUE(windowtest::waitUntil([&] { return handled; }, windowtest::kWaitBoundMs)) << "Ctrl+A was never handled";
    // 200 ms more lets the repaints after the key press land inside the measurement.
    QTest::qWait(200);
    ticks.stop();
    EXPECT_LT(longest, 1500);  // seconds when each selected row was looked up in every range

    // Every shown row is selected whole, once (asking the selection row by row takes minutes).
    size_t selectedRows = 0;
    for (const QItemSelectionRange& range : view->selectionModel()->selection()) {
        // Each range covers whole rows across all columns; their heights together must equal the
        // shown rows.
        EXPECT_EQ(range.width(), NodeModel::ColumnCount);
        selectedRows += size_t(range.height());
    }
    EXPECT_EQ(selectedRows, shown.size());
    std::vector<uint32_t> carried = m_window->currentSelection();
    std::sort(carried.begin(), carried.end());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(carried, shown);
    EXPECT_EQ(treemapSelection(), shown);
    // 400 folders of files weighing 1 to 400 bytes.
    EXPECT_EQ(m_window->selectionLabel()->text(),
              QString("Selected Files: %1  Total Size: %2  Allocated: %2")
                  .arg(formatNumber(160000), formatSize(400 * (400 * 401 / 2))));
}

TEST_F(MainWindowSelection, HoverNamesThePathOrTheFreeSpaceAndClearsOnLeaving) {
    show(linkedTree());
    TreemapWidget* treemap = m_window->treemapPanel()->treemap();
    emit treemap->hoverChanged(m_idOf[4]);
    // Hovering a node shows its full path.
    EXPECT_EQ(m_window->hoverLabel()->text(), "/r/a/b/x.aaa");
    // The label for this id is the header's free space.
    emit treemap->hoverChanged(4294967294LL);
    EXPECT_EQ(m_window->hoverLabel()->text(), "Space Free: " + formatSize(m_window->header()->spaceFree()));
    // -1 clears the label.
    emit treemap->hoverChanged(-1);
    EXPECT_EQ(m_window->hoverLabel()->text(), QString());

    // Right to left, a folder row's path is isolated name by name; the root's file-group row
    // (the first id past the nodes) holds its folder's path isolated already: one text.
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    // A minimum of 1 gives the root a group row for its single file c.bbb.
    m_window->nodeModel()->setFileGroupMinSize(1);
    const uint32_t n = uint32_t(m_idOf.size());  // every entry is a node
    for (const uint32_t row : {m_idOf[1], n}) {
        const QModelIndex index = m_window->nodeModel()->indexForId(row);
        ASSERT_TRUE(index.isValid()) << row;
        emit m_window->treeView()->entered(index);
        const QString text = m_window->nodeModel()->pathOf(row);
        // The folder row's text goes through isolatePath and the group row's through isolateText.
        EXPECT_EQ(m_window->hoverLabel()->text(), row < n ? isolatePath(text) : isolateText(text)) << row;
    }
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST_F(MainWindowSelection, RescanBringsBackExpansionSelectionAndZoomSkippingWhatVanished) {
    hmtest::TempDir dir;
    const std::string root = dir.path() + "/root";
    ::mkdir(root.c_str(), 0755);
    // d0 to d2 of five files each, f0 to f4, with even numbers ending ".aaa" and odd ones ".bbb";
    // the deletion loop at 1060 relies on this.
    windowtest::makeFolder(root, 3, 5);
    m_window = std::make_unique<MainWindow>();
    const auto scan = [&] {
        m_window->scanFolder(QString::fromStdString(root));
        ASSERT_TRUE(windowtest::waitUntil([&] { return m_window->displayedTree() && !m_window->isJobRunning(); }));
    };
    const auto id = [&](const std::string& rel) {
        const std::string path = root + "/" + rel;
        return m_window->displayedTree()->findPath(path.data(), path.size());
    };
    scan();
    for (const char* folder : {"d0", "d2"})
        m_window->treeView()->expand(m_window->nodeModel()->indexForId(uint32_t(id(folder))));
    // d2's five files sit under its file-group row.
    const uint32_t group = uint32_t(id("d2")) + m_window->displayedTree()->nodeCount;
    m_window->treeView()->expand(m_window->nodeModel()->indexForId(group));
    m_window->setSelection({uint32_t(id("d0/f1.bbb")), uint32_t(id("d2/f3.bbb"))}, MainWindow::FromBoth);
    // The treemap is zoomed to d2 before the rescan.
    m_window->treemapPanel()->treemap()->zoomTo(uint32_t(id("d2")));

    // d0 loses all five files and is then removed, so nothing of it survives the rescan.
    for (int f = 0; f < 5; ++f)
        ::unlink((root + "/d0/f" + std::to_string(f) + (f % 2 ? ".bbb" : ".aaa")).c_str());
    ASSERT_EQ(::rmdir((root + "/d0").c_str()), 0);
    scan();

    EXPECT_LT(id("d0"), 0);
    const uint32_t d2 = uint32_t(id("d2"));
    EXPECT_TRUE(m_window->treeView()->isExpanded(m_window->nodeModel()->indexForId(d2)));
    EXPECT_TRUE(m_window->treeView()->isExpanded(
        m_window->nodeModel()->indexForId(d2 + m_window->displayedTree()->nodeCount)));
    // Of the two selected files only d2/f3.bbb survives; expansion and zoom on d2 come back as
    // well.
    EXPECT_EQ(m_window->currentSelection(), std::vector<uint32_t>{uint32_t(id("d2/f3.bbb"))});
    EXPECT_EQ(m_window->treemapPanel()->treemap()->zoomRoot(), d2);

    // File groups turned off while the scan runs: d2's group row is gone, and so is its selection.
    m_window->setSelection({d2 + m_window->displayedTree()->nodeCount}, MainWindow::FromBoth);
    // The group row counts d2's five files.
    ASSERT_TRUE(m_window->selectionLabel()->text().startsWith("Selected Files: 5  "));
    m_window->scanFolder(QString::fromStdString(root));
    // The setting changes after the scan has started and before it ends.
    AppSettings::instance()->setValue("fileGroupMinSize", 0);
    ASSERT_TRUE(windowtest::waitUntil([&] { return m_window->displayedTree() && !m_window->isJobRunning(); }));
    // The rescanned tree has no group row, so the selection on it is dropped.
    EXPECT_TRUE(m_window->currentSelection().empty());
    EXPECT_FALSE(m_window->selectionLabel()->text().startsWith("Selected Files"))
        << m_window->selectionLabel()->text().toStdString();
}

TEST_F(MainWindowSelection, F5WithTwoHundredThousandFilesSelectedTakesAboutAsLongAsThePlainScan) {
    // big/many/ with 200,000 empty files, all selected under the opened file-group row.
    constexpr uint32_t kFiles = 200000;
    hmtest::TempDir dir;
    const std::string root = dir.path() + "/big";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/many").c_str(), 0755);
    for (uint32_t i = 0; i < kFiles; ++i) {
        // Each file is created empty and closed at once.
        const int fd = ::open((root + "/many/file-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    m_window = std::make_unique<MainWindow>();
    QElapsedTimer clock;
    const auto scan = [&](size_t selected) {
        clock.start();
        m_window->scanFolder(QString::fromStdString(root));
        // The wait ends only when the tree is shown, no job or filter runs and the selection has
        // the expected size. The bound is 600,000 ms.
        EXPECT_TRUE(windowtest::waitUntil([&] {
            return m_window->displayedTree() && !m_window->isJobRunning() && !m_window->isFiltering()
                   && m_window->currentSelection().size() == selected;
        }, 600000));
        return clock.elapsed();
    };
    const qint64 plain = scan(0);
    // "many" is the only child of the root "big".
    const auto many = [&] { return m_window->displayedTree()->node(0).firstChild; };
    const auto groupRow = [&] { return m_window->nodeModel()->indexForId(m_window->displayedTree()->nodeCount + many()); };
    m_window->treeView()->expand(m_window->nodeModel()->indexForId(many()));
    m_window->treeView()->expand(groupRow());
    std::vector<uint32_t> files(kFiles);
    // The 200,000 files hold consecutive ids from many's first child.
    for (uint32_t i = 0; i < kFiles; ++i)
        files[i] = m_window->displayedTree()->node(many()).firstChild + i;
    m_window->setSelection(files, MainWindow::FromBoth);

    // Each saved path was looked for among all 200,000 files: 47 s after a scan of 0.2 s. The
    // bound is one only that reaches: under the sanitizers beside other runs, restoring the
    // selection has taken five times the plain scan.
    const qint64 again = scan(kFiles);
    EXPECT_LE(again, 20 * plain) << "plain scan " << plain << " ms, with the selection " << again << " ms";
    EXPECT_TRUE(m_window->statusText().startsWith("Scan complete in "));
    EXPECT_TRUE(m_window->treeView()->isExpanded(groupRow()));
    std::vector<uint32_t> selected = m_window->currentSelection();
    std::sort(selected.begin(), selected.end());
    for (uint32_t i = 0; i < kFiles; ++i)
        files[i] = m_window->displayedTree()->node(many()).firstChild + i;
    EXPECT_EQ(selected, files);
    // The whole selection is a single range of rows.
    EXPECT_EQ(m_window->treeView()->selectionModel()->selection().size(), 1);  // one range of rows
}

TEST_F(MainWindowSelection, RescanTakesTheTopmostFoldersOnceAndTheWholeSourceForAScannedRoot) {
    hmtest::TempDir dir;
    const std::string one = dir.path() + "/one", two = dir.path() + "/two";
    // makeFolder(root, 2, 2) gives d0 and d1 of f0.aaa and f1.bbb in each root.
    for (const std::string& root : {one, two}) {
        ::mkdir(root.c_str(), 0755);
        windowtest::makeFolder(root, 2, 2);
    }
    ::mkdir((one + "/d0/sub").c_str(), 0755);
    hmtest::writeFile(one + "/d0/sub/s.txt", "s");
    m_window = std::make_unique<MainWindow>();
    const auto id = [&](const std::string& path) {
        return uint32_t(m_window->displayedTree()->findPath(path.data(), path.size()));
    };
    const auto targets = [&](const std::vector<std::string>& paths, bool expectWhole) {
        std::vector<uint32_t> ids;
        for (const std::string& path : paths)
            ids.push_back(id(path));
        m_window->setSelection(ids, MainWindow::FromBoth);
        bool whole = false;
        std::vector<uint32_t> result = m_window->rescanTargets(&whole);
        EXPECT_EQ(whole, expectWhole);
        // Rescan is possible exactly when the whole source is taken or at least one folder is.
        EXPECT_EQ(m_window->canRescanSelection(), whole || !result.empty());
        return result;
    };

    m_window->scanFolder(QString::fromStdString(one));
    ASSERT_TRUE(windowtest::waitUntil([&] { return m_window->displayedTree() && !m_window->isJobRunning(); }));
    // A file inside a selected folder adds nothing: d0 is taken once.
    EXPECT_EQ(targets({one + "/d0/f0.aaa", one + "/d0"}, false), std::vector<uint32_t>{id(one + "/d0")});
    // sub lies under the selected d0 and is dropped; f1.bbb brings in d1.
    EXPECT_EQ(targets({one + "/d0/sub", one + "/d1/f1.bbb", one + "/d0"}, false),
              (std::vector<uint32_t>{id(one + "/d1"), id(one + "/d0")}));
    // A file directly in the scanned root, or the root itself, asks for the whole source and
    // returns no folders.
    EXPECT_TRUE(targets({one + "/top.bbb"}, true).empty());
    EXPECT_TRUE(targets({one}, true).empty());
    m_window->setSelection({}, MainWindow::FromBoth);
    EXPECT_FALSE(m_window->canRescanSelection());

    m_window->scanMultiple({QString::fromStdString(one), QString::fromStdString(two)});
    ASSERT_TRUE(windowtest::waitUntil([&] { return m_window->displayedTree() && !m_window->isJobRunning(); }));
    // With two roots, selecting the root two gives the whole source, file and all.
    EXPECT_TRUE(targets({two + "/d1/f0.aaa", two}, true).empty());
    // A file inside two's d1 gives d1 alone.
    EXPECT_EQ(targets({two + "/d1/f0.aaa"}, false), std::vector<uint32_t>{id(two + "/d1")});
}

TEST_F(MainWindowSelection, AHundredThousandLevelsDeepNeitherSelectionNorExpandAllOverflowTheView) {
    std::vector<Entry> entries{{-1, "/r", 0, 0, 0, kFolder}};
    for (int depth = 1; depth <= 100000; ++depth)
        entries.push_back({depth - 1, "c", 0, 0, 0, kFolder});
    show(entries);
    // Too deep for the view: the treemap and the summary still have it.
    m_window->selectNode(m_idOf.back());
    EXPECT_EQ(m_window->currentSelection(), std::vector<uint32_t>{m_idOf.back()});
    EXPECT_EQ(treemapSelection(), std::vector<uint32_t>{m_idOf.back()});
    EXPECT_TRUE(treeViewSelection().empty());
    const uint32_t reachable = m_idOf[MainWindow::kMaxViewDepth];
    // The node at kMaxViewDepth can still be selected in the view.
    m_window->selectNode(reachable);
    EXPECT_EQ(treeViewSelection(), std::vector<uint32_t>{reachable});

    // With no current index, Expand All still opens the chain down to the cap.
    m_window->treeView()->setCurrentIndex(QModelIndex());
    expandAll();
    EXPECT_TRUE(m_window->treeView()->isExpanded(indexOf(MainWindow::kMaxViewDepth - 1)));
}

TEST_F(MainWindowSelection, ARemovalWhileALongGroupRowIsSortedShowsItsRowsRemoved) {
    constexpr int kFiles = 150000;
    std::vector<Entry> entries{{-1, "/r", 0, 0, 0, kFolder}, {0, "sub", 0, 0, 0, kFolder}};
    for (int i = 0; i < kFiles; ++i)
        entries.push_back({0, "f" + std::to_string(i * 7919 % kFiles), uint64_t(i % 977), uint64_t(i % 977) * 4096});
    show(entries);
    NodeModel* model = m_window->nodeModel();
    const uint32_t n = m_window->displayedTree()->nodeCount;
    // The root's group row has id nodeCount + 0.
    const QModelIndex group = model->indexForId(n + 0);
    ASSERT_TRUE(group.isValid());

    m_window->treeView()->expand(group);
    // Opening the group starts a background sort, and a busy cursor shows while it runs.
    ASSERT_TRUE(model->sortingInBackground());
    EXPECT_EQ(QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor,
              Qt::BusyCursor);
    // Entry 2 is the first file, 2 + 75,000 one in the middle, and 1 + 150,000 the last.
    const std::vector<uint32_t> removed{m_idOf[2], m_idOf[2 + kFiles / 2], m_idOf[1 + kFiles]};
    m_window->removeNodes(removed);
    ASSERT_TRUE(windowtest::waitUntil([&] { return !model->sortingInBackground() && !QApplication::overrideCursor(); }));

    // The group keeps all 150,000 rows, but its label counts the 149,997 left.
    ASSERT_EQ(model->rowCount(group), kFiles);
    EXPECT_EQ(model->data(group).toString(), "[149,997 Files in /r]");
    uint64_t previous = UINT64_MAX;
    int struckOut = 0;
    for (int row = 0; row < kFiles; ++row) {
        const QModelIndex index = model->index(row, 0, group);
        const uint32_t id = uint32_t(index.internalId());
        const svl::ScanNode& node = m_window->displayedTree()->node(id);
        // The rows come sorted by allocated bytes, largest first.
        ASSERT_LE(node.allocated, previous) << "row " << row;
        previous = node.allocated;
        const bool isRemoved = std::find(removed.begin(), removed.end(), id) != removed.end();
        if (model->data(index, Qt::FontRole).value<QFont>().strikeOut()) {
            ++struckOut;
            EXPECT_TRUE(isRemoved) << row;
            EXPECT_FALSE(model->flags(index) & Qt::ItemIsEditable) << row;
        }
    }
    // The three removed rows are struck out and can no longer be edited.
    EXPECT_EQ(struckOut, 3);
}
