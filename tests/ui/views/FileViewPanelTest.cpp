/*
 * Tests for FileViewPanel that drive it through its widgets, keys, mouse events and signals, and
 * check what it lists, summarises, selects and stores in AppSettings. Searches run off the GUI
 * thread, so each test uses settle() to wait until isBusy() turns false before reading listedIds()
 * or the last summaryChanged text. Several tests swap in a search runner with setSearchRunner to
 * hold, fail or stop a run and so check which result the panel installs. The tests use two kinds
 * of tree: a real scan of a temporary directory and fileviewtest::sampleTree(), whose "copy"
 * search yields ids 6 and 8.
 */
#include "ui/views/FileViewPanel.h"

#include "app/AppSettings.h"
#include "app/ValueFormat.h"
#include "core/scan/ScanDriver.h"
#include "core/tree/ScanTree.h"
#include "tests/ui/views/FileViewTestSupport.h"
#include "ui/mainwindow/EmptyStateWidget.h"
#include "ui/views/FileListModel.h"
#include "ui/views/FilterField.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTreeView>

#include <algorithm>
#include <thread>

namespace {

// Waits until the panel has installed a result (or given up).
bool settle(FileViewPanel& panel) {
    // qWaitFor keeps processing events while polling, so the queued result can be installed; after
    // 60000 ms it returns false and the caller's ASSERT fails instead of hanging.
    return QTest::qWaitFor([&] { return !panel.isBusy(); }, 60000);
}

// Counts summaryChanged emissions whose text is exactly "Searching...", one per search the panel
// started; the bool comparison adds 0 or 1.
int searchesStarted(const QSignalSpy& summaries) {
    int n = 0;
    for (const QList<QVariant>& args : summaries)
        n += args.at(0).toString() == QStringLiteral("Searching...");
    return n;
}

class FileViewPanelFixture : public ::testing::Test {
protected:
    // Clearing settings gives each test the fresh-start defaults, and enabling saving lets the
    // settings test read back what a destroyed panel wrote.
    void SetUp() override {
        treemaptest::clearSettings();
        AppSettings::instance()->setSaveEnabled(true);
    }
};

}  // namespace

TEST_F(FileViewPanelFixture, FreshStartAndRestoredSettings) {
    {
        FileViewPanel panel;
        EXPECT_TRUE(panel.fileNameOnlyRadio()->isChecked());
        EXPECT_TRUE(panel.foldersCheck()->isChecked());
        // Fresh defaults: at most 1000 files, duplicate method index 2, sorting by column 4 in
        // descending order, with column 7 shown.
        EXPECT_EQ(panel.maxFilesCombo()->currentData().toInt(), 1000);
        EXPECT_EQ(panel.dupMethodCombo()->currentIndex(), 2);
        EXPECT_EQ(panel.view()->header()->sortIndicatorSection(), 4);
        EXPECT_EQ(panel.view()->header()->sortIndicatorOrder(), Qt::DescendingOrder);
        EXPECT_FALSE(panel.view()->isColumnHidden(7));
        EXPECT_TRUE(panel.isShowingEmptyState());
        EXPECT_EQ(panel.emptyPage()->text(), QStringLiteral("No Scan Results"));
        EXPECT_TRUE(panel.model()->headerData(4, Qt::Horizontal, Qt::FontRole).value<QFont>().bold());
        // Only a change made by the user is written; constructing the panel with defaults leaves
        // the key absent.
        EXPECT_FALSE(AppSettings::instance()->settings()->contains(QStringLiteral("fileViewMaxFiles")))
            << "restoring writes nothing";

        // Method index 0 turns duplicate detection off: the duplicates-only check is disabled and
        // columns 7 and 8 are hidden.
        panel.dupMethodCombo()->setCurrentIndex(0);
        EXPECT_FALSE(panel.dupsOnlyCheck()->isEnabled());
        EXPECT_TRUE(panel.view()->isColumnHidden(7));
        EXPECT_TRUE(panel.view()->isColumnHidden(8));
    }
    // The panel has been destroyed by now, and the index-0 change above must have been stored.
    QSettings* s = AppSettings::instance()->settings();
    EXPECT_EQ(s->value(QStringLiteral("fileViewDupMethod")).toInt(), 0);
    // Each pair is a stored value and the value the combo shows: 5000 shows 10000, 0, -3 and
    // 200000 all show 0, and 100 shows 100. The stored method 9 is out of range, so the combo
    // keeps its default index 2.
    const std::pair<int, int> maxFiles[] = {{5000, 10000}, {0, 0}, {-3, 0}, {200000, 0}, {100, 100}};
    for (auto [stored, shown] : maxFiles) {
        s->setValue(QStringLiteral("fileViewMaxFiles"), stored);
        s->setValue(QStringLiteral("fileViewDupMethod"), 9);
        FileViewPanel panel;
        EXPECT_EQ(panel.maxFilesCombo()->currentData().toInt(), shown) << stored;
        EXPECT_EQ(panel.dupMethodCombo()->currentIndex(), 2);
    }
}

TEST_F(FileViewPanelFixture, SearchesAScannedFolderAndSummarises) {
    hmtest::TempDir dir("hm-fileview");
    hmtest::writeFile(dir / "alpha.log", std::string(3000, 'a'));
    hmtest::sh("mkdir " + hmtest::shQuote(dir / "sub"));
    hmtest::writeFile(dir / "sub/alpha.log", std::string(3000, 'a'));
    hmtest::writeFile(dir / "sub/beta.txt", std::string(10, 'b'));
    std::shared_ptr<svl::ScanTree> tree = svl::scanSingle(dir.path(), svl::ScanOptions{}, nullptr);
    // Five nodes: the root, sub and the three files.
    ASSERT_TRUE(tree && tree->nodeCount == 5);

    FileViewPanel panel;
    panel.resize(900, 400);
    panel.show();
    QSignalSpy summaries(&panel, &FileViewPanel::summaryChanged);
    // With folders unchecked only the three files are listed, and method 1 turns on duplicate
    // grouping for the two alpha.log files of equal size.
    panel.foldersCheck()->setChecked(false);
    panel.dupMethodCombo()->setCurrentIndex(1);
    panel.setTree(tree);
    EXPECT_FALSE(panel.isShowingEmptyState());
    // The locating label is shown as soon as a tree arrives, while the first search runs.
    EXPECT_TRUE(panel.locatingLabel()->isVisibleTo(&panel));
    ASSERT_TRUE(settle(panel));
    EXPECT_EQ(panel.listedIds().size(), 3u);
    EXPECT_FALSE(panel.locatingLabel()->isVisibleTo(&panel));
    EXPECT_TRUE(panel.view()->rootIsDecorated()) << "the two alpha.log files are a group";
    uint64_t filesAllocated = 0;
    for (uint32_t id : panel.listedIds())
        filesAllocated += tree->node(id).allocated;
    // Total Size is 3000 + 3000 + 10 = 6010; Allocated is the sum of the listed nodes' allocated
    // sizes, which can differ from their byte sizes.
    EXPECT_EQ(summaries.last().at(0).toString(),
              QStringLiteral("(3 files  Total Size: %1  Allocated: %2)").arg(formatSize(6010), formatSize(filesAllocated)));

    // A new sort reuses the duplicate index.
    panel.view()->header()->setSortIndicator(0, Qt::AscendingOrder);
    // A re-sort reuses the duplicate index and shows no locating label.
    EXPECT_FALSE(panel.locatingLabel()->isVisibleTo(&panel));
    ASSERT_TRUE(settle(panel));
    EXPECT_EQ(panel.model()->sortColumn(), 0);
    const auto sorted = panel.listedIds();
    ASSERT_EQ(sorted.size(), 3u);
    // Sorted ascending by name, the order is alpha.log, alpha.log, beta.txt, so beta.txt is at
    // index 2.
    EXPECT_EQ(tree->node(sorted[2]).nameView(), "beta.txt");
    // Typing a name's first letters goes to its row.
    panel.view()->setCurrentIndex(panel.model()->index(0, 0));
    QTest::keyClicks(panel.view(), QStringLiteral("be"));
    EXPECT_EQ(panel.view()->currentIndex().data().toString(), QStringLiteral("beta.txt"));
    // In another column the typed text is sought in that column: "10" is no name's start but beta.txt's size.
    panel.view()->keyboardSearch(QString());  // ends the search for "be"
    panel.view()->setCurrentIndex(panel.model()->index(0, FileListModel::SizeColumn));
    // Guards the premise: if the formatted size of 10 bytes did not begin with "10", the keystroke
    // search could not match it.
    ASSERT_TRUE(formatSize(10).startsWith(QStringLiteral("10")));
    QTest::keyClicks(panel.view(), QStringLiteral("10"));
    const QModelIndex found = panel.view()->currentIndex();
    // Row 2 is beta.txt in the name order above, found in the size column where the search began.
    EXPECT_EQ(std::pair(found.row(), found.column()), std::pair(2, int(FileListModel::SizeColumn)));

    // Three quick keystrokes start one search, after the pause.
    summaries.clear();
    panel.searchField()->lineEdit()->setFocus();
    QTest::keyClicks(panel.searchField()->lineEdit(), QStringLiteral("alp"));
    // Typing only arms the pause timer: the panel already counts as busy, but no search has
    // started.
    EXPECT_TRUE(panel.isBusy());
    EXPECT_EQ(searchesStarted(summaries), 0);
    ASSERT_TRUE(settle(panel));
    EXPECT_EQ(searchesStarted(summaries), 1);
    // "alp" matches both alpha.log files and not beta.txt.
    EXPECT_EQ(panel.listedIds().size(), 2u);
    QTest::keyClick(panel.searchField()->lineEdit(), Qt::Key_Return);
    // Checked without settling, so the second "Searching..." must come from the Return key itself.
    EXPECT_EQ(searchesStarted(summaries), 2) << "Return searches at once";
    ASSERT_TRUE(settle(panel));

    // An expression that does not compile is plain text that no name holds: the summary is
    // still the count and the sizes.
    panel.setSearchText(QStringLiteral("\\alp(ha"));
    QTest::keyClick(panel.searchField()->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(settle(panel));
    EXPECT_TRUE(panel.listedIds().empty());
    // Both sizes are zero, so %1 fills both places.
    EXPECT_EQ(summaries.last().at(0).toString(),
              QStringLiteral("(0 files  Total Size: %1  Allocated: %1)").arg(formatSize(0)));
    // Back to the two alpha.log rows for the selection checks.
    panel.setSearchText(QStringLiteral("alp"));
    QTest::keyClick(panel.searchField()->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(settle(panel));

    // Select-all as one merged selection, without selection signals.
    QSignalSpy selections(&panel, &FileViewPanel::selectionChanged);
    panel.selectIds(panel.listedIds());
    // One range means the rows were merged into a single selection range, not one range per row.
    EXPECT_EQ(panel.view()->selectionModel()->selection().size(), 1);
    EXPECT_EQ(panel.selectedIds().size(), 2u);
    EXPECT_EQ(selections.count(), 0);

    // A removal keeps the row listed and takes its bytes out of the totals at once.
    const std::vector<uint32_t> listed = panel.listedIds();
    // Both alpha.log files are 3000 bytes, so whichever is removed, Total Size falls to 3000 and
    // Allocated to the other file's allocation.
    ASSERT_TRUE(tree->markRemoved(listed[0]));
    panel.refreshRows();
    EXPECT_EQ(summaries.last().at(0).toString(), QStringLiteral("(2 files  Total Size: %1  Allocated: %2)")
                                                     .arg(formatSize(3000), formatSize(tree->node(listed[1]).allocated)));

    // An empty tree: empty page, empty summary, no rows to act on.
    panel.setTree(std::make_shared<svl::ScanTree>());
    EXPECT_TRUE(panel.isShowingEmptyState());
    EXPECT_TRUE(summaries.last().at(0).toString().isEmpty());
    EXPECT_FALSE(panel.isBusy());
    EXPECT_TRUE(panel.listedIds().empty());
}

TEST_F(FileViewPanelFixture, OnlyTheNewestResultIsInstalledAndFailuresClearBusy) {
    const auto tree = fileviewtest::sampleTree();
    std::atomic<bool> release{false};  // outlive the panel, whose search threads read them
    std::atomic<bool> fail{false};
    std::atomic<QThread*> slowThread{nullptr};
    FileViewPanel panel;
    QSignalSpy summaries(&panel, &FileViewPanel::summaryChanged);
    // The runner replaces the panel's search: it gets the tree, the parameters, the shared
    // counter, this run's generation and the result to fill, and returns whether the result is
    // complete.
    panel.setSearchRunner([&](const svl::ScanTree& t, const SearchParams& p, const std::atomic<int>& counter,
                              int generation, SearchResult& result) {
        // Throwing from the runner stands for a search that fails; the panel must still leave the
        // busy state.
        if (fail)
            throw std::bad_alloc();
        if (p.text == "slow") {
            // Records the slow run's thread so the test can wait for that run to start and later
            // for its thread to finish.
            slowThread = QThread::currentThread();
            while (!release)
                std::this_thread::yield();
            result.ids = {3};  // finishes after the newer request, as if still current
            return true;
        }
        return runSearch(t, p, counter, generation, result);
    });
    panel.setTree(tree);
    ASSERT_TRUE(settle(panel));
    panel.setSearchText(QStringLiteral("slow"));
    // refreshNow starts the search at once instead of waiting for the typing pause.
    panel.refreshNow();
    // The newer request must come while the older one runs.
    ASSERT_TRUE(hmtest::waitFor([&] { return slowThread.load() != nullptr; }, std::chrono::seconds(60)));
    panel.setSearchText(QStringLiteral("copy"));
    panel.refreshNow();
    ASSERT_TRUE(settle(panel));
    // The newer "copy" request is installed while the "slow" run is still blocked.
    EXPECT_EQ(panel.listedIds(), (std::vector<uint32_t>{6, 8}));
    release = true;
    // Its thread ends after posting the late result; with the loop not turned meanwhile, the
    // thread is not deleted yet, and the result is handled with the posted events.
    ASSERT_TRUE(hmtest::waitFor([&] { return slowThread.load()->isFinished(); }, std::chrono::seconds(90)))
        << "the older search's thread never ended";
    // Delivers the slow run's posted result now; the panel must drop it because its generation is
    // no longer current.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(panel.listedIds(), (std::vector<uint32_t>{6, 8})) << "the older run's late result is dropped";

    fail = true;
    panel.refreshNow();
    ASSERT_TRUE(settle(panel));
    // A throwing runner gives a summary that starts with "(Search failed: ".
    EXPECT_TRUE(summaries.last().at(0).toString().startsWith(QStringLiteral("(Search failed: ")));
    EXPECT_EQ(panel.listedIds(), (std::vector<uint32_t>{6, 8})) << "the previous rows stay";

    // A new tree empties the list at once; rows of the old tree are never acted on.
    fail = false;
    // Blocks the next "slow" run again so the tree can be replaced while it is in flight.
    release = false;
    panel.setSearchText(QStringLiteral("slow"));
    panel.refreshNow();
    const auto other = fileviewtest::sampleTree();
    panel.setTree(other);
    // The model is emptied synchronously by setTree, before the in-flight search ends.
    EXPECT_EQ(panel.model()->rowCount(), 0);
    EXPECT_TRUE(panel.listedIds().empty());
    release = true;
    ASSERT_TRUE(settle(panel));
    // After the old run is released and settles, the model holds the new tree, not the one the
    // slow run searched.
    EXPECT_EQ(panel.model()->tree(), other);
}

TEST_F(FileViewPanelFixture, StopSearchesWaitsAndRestartsTheRequest) {
    const auto tree = fileviewtest::sampleTree();
    std::atomic<int> running{0};
    std::atomic<bool> stoppedByCounter{false};
    FileViewPanel panel;
    panel.setSearchRunner([&](const svl::ScanTree& t, const SearchParams& p, const std::atomic<int>& counter,
                              int generation, SearchResult& result) {
        // Only the first "wait" run blocks; once stoppedByCounter is set, later runs go to
        // runSearch.
        if (p.text == "wait" && !stoppedByCounter) {
            ++running;
            while (counter.load() == generation)  // like a run checking between chunks
                std::this_thread::yield();
            // The flag is set before returning, so seeing it true right after stopSearches shows
            // the run had already left the loop.
            stoppedByCounter = true;
            return false;
        }
        return runSearch(t, p, counter, generation, result);
    });
    panel.setTree(tree);
    ASSERT_TRUE(settle(panel));
    panel.setSearchText(QStringLiteral("wait"));
    panel.refreshNow();
    // Makes sure the run is inside its loop before stopping it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return running.load() == 1; }, 60000));
    // The loop ends only when the counter no longer equals the run's generation, so stopSearches
    // has to change the counter and wait for the run to return.
    panel.stopSearches();
    EXPECT_TRUE(stoppedByCounter) << "no search reads the tree when stopSearches returns";
    // The stopped request is still pending, so the panel stays busy.
    EXPECT_TRUE(panel.isBusy());
    // The rerun goes through runSearch on the sample tree.
    ASSERT_TRUE(settle(panel)) << "the stopped request runs again";
    EXPECT_TRUE(panel.listedIds().empty()) << "nothing is called \"wait\"";
}

TEST_F(FileViewPanelFixture, HoverDoubleClickAndContextMenu) {
    const auto tree = fileviewtest::sampleTree();
    FileViewPanel panel;
    panel.resize(1100, 400);  // wide enough for the size column's cell
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    panel.foldersCheck()->setChecked(false);
    panel.setTree(tree);
    panel.setSearchText(QStringLiteral("copy"));
    panel.refreshNow();
    ASSERT_TRUE(settle(panel));
    ASSERT_EQ(panel.listedIds(), (std::vector<uint32_t>{6, 8}));

    QTreeView* view = panel.view();
    QSignalSpy hovered(&panel, &FileViewPanel::nodeHovered);
    QSignalSpy doubleClicked(&panel, &FileViewPanel::nodeDoubleClicked);
    QSignalSpy context(&panel, &FileViewPanel::contextMenuRequested);
    // Row 1, column 3 is the size cell of the row for id 8.
    const QRect sizeCell = view->visualRect(panel.model()->index(1, 3));
    QTest::mouseMove(view->viewport(), sizeCell.center());
    ASSERT_GE(hovered.count(), 1);
    EXPECT_EQ(hovered.last().at(0).toLongLong(), 8);
    QTest::mouseMove(view->viewport(), QPoint(sizeCell.center().x(), view->viewport()->height() - 5));
    // A point below the last row reports -1, meaning no node.
    EXPECT_EQ(hovered.last().at(0).toLongLong(), -1) << "below the last row";

    // The single click comes first so the double click lands on a current row, as a real user's
    // would.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, sizeCell.center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, sizeCell.center());
    ASSERT_EQ(doubleClicked.count(), 1);
    EXPECT_EQ(doubleClicked.at(0).at(0).toUInt(), 8u);
    // Double-clicking the size cell, not the name column, still expands the duplicate group.
    EXPECT_TRUE(view->isExpanded(panel.model()->index(1, 0))) << "a duplicate row opens from any column";

    // Select All takes every shown row: the expanded duplicate's child, not the collapsed one's.
    FileListModel* model = panel.model();
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    std::vector<uint32_t> all = panel.selectedIds();
    std::sort(all.begin(), all.end());
    // The expanded row's child also carries id 6, so 6 appears twice; the collapsed row 0's child
    // is not taken.
    EXPECT_EQ(all, (std::vector<uint32_t>{6, 6, 8}));
    EXPECT_TRUE(view->selectionModel()->isRowSelected(0, model->index(1, 0)));
    EXPECT_FALSE(view->selectionModel()->isRowSelected(0, model->index(0, 0)));
    // The header's paint would read every row's flags to learn whether a column is wholly
    // selected; it keeps an empty selection of its own.
    EXPECT_FALSE(view->header()->selectionModel()->hasSelection());

    // Overlapping and partial ranges give what selectedRows(0) gives, child rows included.
    const QModelIndex child = model->index(0, 0, model->index(1, 0));
    QItemSelection selection;
    // Row 0 and row 1 across all nine columns, then row 1 again as an overlapping range, then the
    // child row, then a part of row 0 that is already selected.
    selection.select(model->index(0, 0), model->index(1, 8));
    selection.append(QItemSelectionRange(model->index(1, 0), model->index(1, 8)));
    selection.select(child, child.siblingAtColumn(8));
    selection.select(model->index(0, 2), model->index(0, 4));  // part of a selected row
    view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    std::vector<uint32_t> expected;
    for (const QModelIndex& index : view->selectionModel()->selectedRows(0))
        expected.push_back(model->nodeId(index));
    EXPECT_EQ(panel.selectedIds(), expected);
    // Each row counts once, in the order row 0, row 1, then row 1's child.
    EXPECT_EQ(panel.selectedIds(), (std::vector<uint32_t>{6, 8, 6}));
    // A drag carries those rows as file URLs.
    std::unique_ptr<QMimeData> dragged(panel.dragMimeData());
    ASSERT_TRUE(dragged);
    const QUrl docs = QUrl::fromLocalFile("/data/docs/copy.bin"), pics = QUrl::fromLocalFile("/data/pics/copy.bin");
    // The URLs follow the selectedIds order, so the child's path comes again last.
    EXPECT_EQ(dragged->urls(), (QList<QUrl>{docs, pics, docs}));

    // Emitting the view's signal directly checks that the panel re-emits the position mapped from
    // viewport to global coordinates.
    emit view->customContextMenuRequested(QPoint(10, 10));
    ASSERT_EQ(context.count(), 1);
    EXPECT_EQ(context.at(0).at(0).toPoint(), view->viewport()->mapToGlobal(QPoint(10, 10)));
}
