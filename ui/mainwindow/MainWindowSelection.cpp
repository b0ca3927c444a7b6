// One selection shown three ways: the folder tree and the treemap share the Tree View
// side's selection, the file list keeps its own. A selection is carried from the view that
// made it to the others under the syncing flag, so the views' own change signals do not
// feed it back. The status bar sums up the selection of the page in front. Expansion,
// selection and zoom are remembered by path before a tree is replaced and found again after.
#include <QApplication>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QLabel>
#include <QSplitter>
#include <QThread>
#include <QTreeView>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <unordered_set>

#include "app/DirectionalText.h"
#include "app/ValueFormat.h"
#include "core/tree/ScanTree.h"
#include "core/tree/SelectionTotals.h"
#include "ui/header/HeaderPanel.h"
#include "ui/header/RuleFrame.h"
#include "ui/mainwindow/MainWindow.h"
#include "ui/mainwindow/PageTabs.h"
#include "ui/treemap/TreemapPanel.h"
#include "ui/treemap/TreemapWidget.h"
#include "ui/views/FileViewPanel.h"
#include "ui/views/FilterField.h"
#include "ui/views/NodeModel.h"

namespace {

// The treemap's id of its free-space strip.
constexpr int64_t kFreeSpaceId = 4294967294LL;

}  // namespace

void MainWindow::connectSelection() {
    connect(m_treeView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (m_syncing)
            return;
        // Read straight into place: Select All gives millions of ids, not worth a copy.
        m_treeSelection = m_treeView->selectedRowIds();
        setSelection(m_treeSelection, FromTree);
    });
    TreemapWidget* treemap = m_treemapPanel->treemap();
    connect(treemap, &TreemapWidget::nodeClicked, this, [this, treemap] {
        if (m_syncing)
            return;
        setSelection(treemap->selection(), FromTreemap);
    });
    connect(treemap, &TreemapWidget::hoverChanged, this, &MainWindow::showHoverText);
    connect(m_fileView, &FileViewPanel::selectionChanged, this, [this](const std::vector<uint32_t>& ids) {
        if (!m_syncing)
            setSelection(ids, FromFileView);
    });
}

void MainWindow::setSelection(const std::vector<uint32_t>& ids, SelectionSource source) {
    if (m_syncing)
        return;
    if (source == FromFileView) {
        if (&ids != &m_fileViewSelection)
            m_fileViewSelection = ids;
        updateSelectionSummary();
        return;
    }
    m_syncing = true;
    if (&ids != &m_treeSelection)
        m_treeSelection = ids;
    m_childHistory.clear();
    if (source != FromTreemap)
        m_treemapPanel->treemap()->setSelection(m_treeSelection);
    if (source != FromTree && !m_treeSelection.empty())
        selectInTreeView(m_treeSelection);
    m_syncing = false;
    updateSelectionSummary();
}

void MainWindow::selectInTreeView(const std::vector<uint32_t>& ids) {
    const svl::ScanTree* tree = m_nodeModel->tree().get();
    if (!tree || tree->nodeCount == 0)
        return;
    const uint32_t n = tree->nodeCount;
    constexpr uint32_t kTop = UINT32_MAX;  // the parent of the root's row

    // The selected rows by parent row: each parent is looked up, checked for depth and
    // opened once, whatever the number of its selected rows.
    struct Parent {
        uint32_t id;
        QModelIndex index;           // invalid for the top
        std::vector<uint32_t> path;  // its row numbers from the top down, then the row itself
        std::vector<uint32_t> rows;  // the selected rows' ids
        bool shown = true;           // false: too deep, or no row of its own
    };
    std::vector<Parent> parents;
    std::unordered_map<uint32_t, size_t> slotOf;
    std::unordered_set<uint32_t> opened;
    uint32_t lastNodeParent = kTop, lastViewParent = kTop;
    size_t lastSlot = SIZE_MAX;
    const bool virtualRoot = tree->node(0).flags & svl::NodeFlag::VirtualRoot;
    for (uint32_t id : ids) {
        if (id >= 2 * uint64_t(n) || (id == 0 && virtualRoot))
            continue;
        uint32_t parent;
        if (id == 0) {
            parent = kTop;
        } else if (id < n && !tree->node(id).isFolder() && tree->node(id).parent == lastNodeParent) {
            parent = lastViewParent;  // files come in runs of one folder
        } else {
            parent = m_nodeModel->parentId(id);
            if (id < n && !tree->node(id).isFolder()) {
                lastNodeParent = tree->node(id).parent;
                lastViewParent = parent;
            }
        }
        if (lastSlot == SIZE_MAX || parents[lastSlot].id != parent) {
            const auto [slot, added] = slotOf.try_emplace(parent, parents.size());
            lastSlot = slot->second;
            if (added) {
                Parent entry{parent, {}, {}, {}};
                if (parent != kTop && viewDepth(parent) >= kMaxViewDepth) {
                    entry.shown = false;
                } else if (parent != kTop) {
                    entry.index = m_nodeModel->indexForId(parent);
                    entry.shown = entry.index.isValid() || (parent == 0 && virtualRoot);
                    for (QModelIndex up = entry.index; up.isValid(); up = up.parent()) {
                        entry.path.push_back(uint32_t(up.row()));
                        if (opened.insert(uint32_t(up.internalId())).second)
                            m_treeView->expand(up);
                    }
                    std::reverse(entry.path.begin(), entry.path.end());
                }
                parents.push_back(std::move(entry));
            }
        }
        if (parents[lastSlot].shown)
            parents[lastSlot].rows.push_back(id);
    }

    // Each parent's selected rows as runs of consecutive rows: from the rows' own places
    // when they are few among their siblings, else from one walk over the siblings.
    struct Run {
        size_t parent;
        uint32_t first, last;
    };
    std::vector<Run> runs;
    std::vector<bool> wanted;
    QModelIndex first;
    for (size_t p = 0; p < parents.size(); ++p) {
        Parent& parent = parents[p];
        if (parent.rows.empty())
            continue;
        std::vector<uint32_t> places;
        if (parent.id == kTop) {
            places.push_back(0);
        } else if (parent.rows.size() * 16 < m_nodeModel->childCount(parent.id)) {
            for (uint32_t id : parent.rows)
                if (const QModelIndex index = m_nodeModel->indexForId(id); index.isValid())
                    places.push_back(uint32_t(index.row()));
            std::sort(places.begin(), places.end());
        } else {
            if (wanted.empty())
                wanted.assign(2 * size_t(n), false);
            for (uint32_t id : parent.rows)
                wanted[id] = true;
            const std::vector<uint32_t>& order = m_nodeModel->childOrder(parent.id);
            for (size_t row = 0; row < order.size(); ++row)
                if (wanted[order[row]])
                    places.push_back(uint32_t(row));
            for (uint32_t id : parent.rows)
                wanted[id] = false;
        }
        for (size_t i = 0; i < places.size(); ++i) {
            if (i > 0 && places[i] == places[i - 1])
                continue;
            if (!runs.empty() && runs.back().parent == p && runs.back().last + 1 == places[i])
                runs.back().last = places[i];
            else
                runs.push_back({p, places[i], places[i]});
        }
    }
    for (uint32_t id : ids) {  // the first selected row that is shown
        const auto slot = slotOf.find(id == 0 ? kTop : m_nodeModel->parentId(id));
        if (slot != slotOf.end() && !parents[slot->second].rows.empty()) {
            first = id == 0 ? m_nodeModel->index(0, 0) : m_nodeModel->indexForId(id);
            if (first.isValid())
                break;
        }
    }

    // The ranges go in view order (a parent's rows before its expanded children's, which sit
    // between them): the view finds each range's rows from the previous one's, where a
    // scattered order searches all rows each time.
    std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) {
        if (a.parent == b.parent)
            return a.first < b.first;
        const std::vector<uint32_t>& pa = parents[a.parent].path;
        const std::vector<uint32_t>& pb = parents[b.parent].path;
        const size_t common = std::min(pa.size(), pb.size());
        for (size_t i = 0; i < common; ++i)
            if (pa[i] != pb[i])
                return pa[i] < pb[i];
        // One parent holds the other: compare the run's row with the other's branch there.
        if (pa.size() < pb.size())
            return a.first <= pb[pa.size()];
        if (pb.size() < pa.size())
            return pa[pb.size()] < b.first;
        return a.parent < b.parent;
    });
    QItemSelection selection;
    selection.reserve(qsizetype(runs.size()));
    for (const Run& run : runs) {
        const QModelIndex parent = parents[run.parent].index;
        selection.append(QItemSelectionRange(m_nodeModel->index(int(run.first), 0, parent),
                                             m_nodeModel->index(int(run.last), NodeModel::ColumnCount - 1, parent)));
    }
    QItemSelectionModel* model = m_treeView->selectionModel();
    model->select(selection, QItemSelectionModel::ClearAndSelect);
    if (first.isValid()) {
        model->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
        m_treeView->scrollTo(first, QAbstractItemView::PositionAtCenter);
    }
}

int MainWindow::viewDepth(uint32_t rowId) const {
    int depth = 0;
    for (uint32_t at = rowId; at != 0 && depth <= kMaxViewDepth; at = m_nodeModel->parentId(at))
        ++depth;
    return depth;
}

void MainWindow::updateSelectionSummary() {
    updateSelectionActions();
    const svl::ScanTree* tree = m_displayedTree.get();
    if (!tree || tree->nodeCount == 0) {
        m_selectionLabel->clear();
        return;
    }
    const std::vector<uint32_t>& ids = currentSelection();
    if (ids.empty()) {
        m_selectionLabel->setText(m_scanPathText);
        return;
    }
    // The file list counts its rows; the tree side counts the files its rows hold. With the
    // root's row among them (Select All) every other row lies below it: the root's own totals
    // are the answer, without a pass over millions of rows.
    const bool fileViewPage = currentFileViewPage() != nullptr;
    const svl::ScanNode& root = tree->node(0);
    svl::SelectionTotals totals;
    if (!fileViewPage && !(root.flags & svl::NodeFlag::Removed) && std::find(ids.begin(), ids.end(), 0u) != ids.end()) {
        totals.size = root.size;
        totals.allocated = (root.flags & svl::NodeFlag::ExtraHardLink) ? 0 : root.allocated;
        totals.files = root.isFolder() ? root.filesBelow : 1;
    } else {
        totals = svl::selectionTotals(*tree, ids);
    }
    const uint64_t count = fileViewPage ? totals.rows : totals.files;
    m_selectionLabel->setText(tr("Selected Files: %1  Total Size: %2  Allocated: %3")
                                  .arg(formatNumber(count), isolateText(formatSize(totals.size)),
                                       isolateText(formatSize(totals.allocated))));
}

void MainWindow::onTabChanged() {
    const bool fileViewPage = currentFileViewPage() != nullptr;
    m_fileViewRule->setVisible(fileViewPage);
    m_fileViewSummaryLabel->setVisible(fileViewPage);
    updateSelectionSummary();
    if (fileViewPage && isVisible())
        m_fileView->searchField()->setFocus();
}

void MainWindow::showHoverText(int64_t id) {
    QString text;
    if (m_displayedTree && id == kFreeSpaceId)
        text = tr("Space Free: %1").arg(isolateText(formatSize(m_header->spaceFree())));
    else if (m_displayedTree && id >= 0 && id < int64_t(m_displayedTree->nodeCount))
        text = isolatePath(QString::fromStdString(m_displayedTree->fullPath(uint32_t(id))));
    m_hoverText = text;
    m_hoverLabel->setText(text);
}

void MainWindow::selectParent() {
    const std::vector<uint32_t>& ids = currentSelection();
    if (!m_displayedTree || ids.empty())
        return;
    const svl::ScanTree& tree = *m_displayedTree;
    const uint32_t n = tree.nodeCount;
    const uint32_t x = ids.front();
    const bool virtualRoot = n > 0 && (tree.node(0).flags & svl::NodeFlag::VirtualRoot);
    uint32_t target;
    if (x == 0) {
        return;
    } else if (x < n) {
        target = tree.node(x).parent;
        if (target == 0 && virtualRoot)
            return;
    } else if (x == n) {
        if (virtualRoot)
            return;
        target = 0;
    } else if (x - n < n) {
        target = x - n;
    } else {
        return;
    }
    std::vector<uint32_t> history = m_childHistory;
    history.push_back(x);
    m_tabs->setCurrentIndex(m_tabs->indexOf(m_mainSplit));
    setSelection({target}, FromBoth);
    m_childHistory = std::move(history);
}

void MainWindow::reselectChild() {
    if (!m_displayedTree || m_childHistory.empty())
        return;
    std::vector<uint32_t> history = m_childHistory;
    const uint32_t child = history.back();
    history.pop_back();
    m_tabs->setCurrentIndex(m_tabs->indexOf(m_mainSplit));
    setSelection({child}, FromBoth);
    m_childHistory = std::move(history);
}

void MainWindow::zoomTreemapToSelection() {
    const std::vector<uint32_t>& ids = currentSelection();
    if (m_displayedTree && !ids.empty())
        m_treemapPanel->treemap()->zoomTo(ids.front());
}

void MainWindow::rememberViewState() {
    forgetViewState();
    if (!m_displayedTree)
        return;
    const svl::ScanTree& tree = *m_displayedTree;
    const uint32_t n = tree.nodeCount;
    // Rows by their paths, file-group rows by their folders' paths.
    const auto remember = [&](const auto& rowIds, size_t& nodes, size_t& groups) {
        std::vector<uint32_t> groupFolders;
        for (uint32_t id : rowIds) {
            if (id < n) {
                m_savedView.add(tree, id);
                ++nodes;
            } else if (id - n < n) {
                groupFolders.push_back(id - n);
            }
        }
        for (uint32_t folder : groupFolders)
            m_savedView.add(tree, folder);
        groups = groupFolders.size();
    };
    remember(m_expandedIds, m_savedViewCounts[0], m_savedViewCounts[1]);
    remember(m_treeSelection, m_savedViewCounts[2], m_savedViewCounts[3]);
    const uint32_t zoomRoot = m_treemapPanel->treemap()->zoomRoot();
    if (zoomRoot > 0 && zoomRoot < n) {
        m_savedView.add(tree, zoomRoot);
        m_savedViewCounts[4] = 1;
    }
}

void MainWindow::forgetViewState() {
    m_savedView.clear();
    m_savedViewCounts = {};
}

void MainWindow::restoreViewState() {
    if (m_savedView.empty())
        return;
    svl::SavedPaths paths = std::exchange(m_savedView, {});
    const std::array<size_t, 5> counts = std::exchange(m_savedViewCounts, {});
    const std::shared_ptr<svl::ScanTree> tree = m_displayedTree;
    if (!tree || tree->nodeCount == 0)
        return;
    // Finding the paths costs them and the children of their folders: with many of either
    // it runs on a tree reader, and the window answers meanwhile.
    constexpr size_t kPathsOnThread = 10000;
    constexpr uint32_t kNodesOnThread = 1000000;
    if (paths.size() < kPathsOnThread && tree->nodeCount < kNodesOnThread) {
        applyRestoredView(paths.resolve(*tree), counts);
        return;
    }
    const QPointer<MainWindow> window(this);
    const int generation = m_viewGeneration;
    QThread* thread = QThread::create([window, generation, tree, paths = std::move(paths), counts] {
        std::vector<int64_t> found = paths.resolve(*tree);
        QMetaObject::invokeMethod(
            qApp,
            [window, generation, tree, found = std::move(found), counts] {
                if (window && window->m_viewGeneration == generation && window->m_displayedTree == tree)
                    window->applyRestoredView(found, counts);
            },
            Qt::QueuedConnection);
    });
    startTreeReader(thread);
}

void MainWindow::applyRestoredView(const std::vector<int64_t>& found, const std::array<size_t, 5>& counts) {
    const std::shared_ptr<svl::ScanTree> tree = m_displayedTree;
    if (!tree || tree->nodeCount == 0)
        return;
    const uint32_t n = tree->nodeCount;
    const int groupMinimum = m_nodeModel->fileGroupMinSize();
    const auto folderAt = [&](size_t i) -> int64_t {
        return found[i] >= 0 && tree->node(uint32_t(found[i])).isFolder() ? found[i] : -1;
    };
    // A folder's file-group row exists only when the model groups that many files.
    const auto groupRow = [&](int64_t folder) -> int64_t {
        if (folder < 0 || groupMinimum <= 0)
            return -1;
        const uint32_t files = tree->directFilesSummary(uint32_t(folder)).count;
        return files >= uint32_t(groupMinimum) ? folder + n : -1;
    };
    size_t at = 0;
    const auto next = [&](size_t kind) {
        const size_t begin = at;
        at += counts[kind];
        return std::pair{begin, at};
    };

    std::vector<uint32_t> expand;
    for (auto [i, end] = next(0); i < end; ++i)
        if (const int64_t id = folderAt(i); id >= 0 && viewDepth(uint32_t(id)) < kMaxViewDepth)
            expand.push_back(uint32_t(id));
    std::sort(expand.begin(), expand.end());  // parents before their children
    for (auto [i, end] = next(1); i < end; ++i)
        if (const int64_t row = groupRow(folderAt(i)); row >= 0 && viewDepth(uint32_t(row)) < kMaxViewDepth)
            expand.push_back(uint32_t(row));
    QModelIndexList rows;
    rows.reserve(qsizetype(expand.size()));
    for (uint32_t id : expand)
        if (const QModelIndex index = m_nodeModel->indexForId(id); index.isValid())
            rows.append(index);
    m_treeView->expandRows(rows);

    std::vector<uint32_t> selected;
    for (auto [i, end] = next(2); i < end; ++i)
        if (found[i] >= 0)
            selected.push_back(uint32_t(found[i]));
    for (auto [i, end] = next(3); i < end; ++i)
        if (const int64_t row = groupRow(folderAt(i)); row >= 0)
            selected.push_back(uint32_t(row));
    int64_t zoom = -1;
    for (auto [i, end] = next(4); i < end; ++i)
        zoom = folderAt(i);

    const auto selectAndZoom = [this, generation = m_viewGeneration, selected = std::move(selected), zoom] {
        if (generation != m_viewGeneration)
            return;
        // What the user selected while the paths were looked for stays.
        if (!selected.empty() && m_treeSelection.empty())
            setSelection(selected, FromBoth);
        if (zoom > 0)
            m_treemapPanel->treemap()->zoomTo(uint32_t(zoom));
    };
    if (!m_nodeModel->sortingInBackground()) {
        selectAndZoom();
        return;
    }
    // Long child lists just opened are being sorted on the model's worker: the selection
    // goes in once their rows are in, rather than the window waiting for them.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(m_nodeModel, &NodeModel::backgroundSortChanged, this,
                          [connection, selectAndZoom](bool running) {
                              if (running)
                                  return;
                              QObject::disconnect(*connection);
                              selectAndZoom();
                          });
}
