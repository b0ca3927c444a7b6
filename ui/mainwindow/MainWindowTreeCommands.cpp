// Commands on the selection and the tree view that touch no files: selecting every file of
// one extension (capped) and "Expand All" (three levels only below a very large folder,
// opened in slices), so that trees of millions of nodes keep the window responsive, and
// the folders a rescan of the selection would read.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QSplitter>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "app/ValueFormat.h"
#include "core/analysis/ExtensionOf.h"
#include "core/tree/ScanTree.h"
#include "ui/header/HeaderPanel.h"
#include "ui/mainwindow/MainWindow.h"
#include "ui/mainwindow/PageTabs.h"
#include "ui/mainwindow/WaitCursor.h"
#include "ui/views/NodeModel.h"

void MainWindow::selectFilesWithExtension(const QString& extension) {
    const std::shared_ptr<svl::ScanTree> tree = m_displayedTree;
    if (!tree || tree->nodeCount == 0)
        return;
    const std::string wanted = extension.toStdString();
    std::vector<uint32_t> ids;
    bool cut = false;
    for (uint32_t id = 0; id < tree->nodeCount; ++id) {
        const svl::ScanNode& node = tree->node(id);
        if (node.isFolder() || svl::extensionOf(node.name, node.nameLength) != wanted)
            continue;
        if (ids.size() == kMaxExtensionSelection) {
            cut = true;
            break;
        }
        ids.push_back(id);
    }
    {
        WaitCursor wait;
        m_tabs->setCurrentIndex(m_tabs->indexOf(m_mainSplit));
        setSelection(ids, FromBoth);
    }
    if (cut)
        m_hoverLabel->setText(tr("Selected the first %1 matching files").arg(formatNumber(kMaxExtensionSelection)));
}

void MainWindow::expandAll() {
    if (!m_displayedTree || m_displayedTree->nodeCount == 0)
        return;
    const QModelIndex current = m_treeView->currentIndex();
    expandBelow(current.isValid() ? current : m_nodeModel->index(0, 0));
}

namespace {

// The longest a slice of an expansion keeps the event loop waiting, about; one row's own
// expansion is never cut.
constexpr qint64 kExpandSliceMs = 40;
// How often rows waiting for their long child lists are looked at again.
constexpr int kExpandWaitMs = 20;

}  // namespace

struct MainWindow::Expansion {
    struct Row {
        uint32_t id;
        int depth;  // below the start row
    };
    uint64_t serial = 0;
    std::shared_ptr<svl::ScanTree> tree;
    int levels = 0;      // rows at this depth open, their children do not
    bool note = false;   // limited to three levels: says so when done
    // Depth first with the next row on top, so each row opens right below the rows already
    // open and the view inserts its children with little to move behind them.
    std::vector<Row> stack;
    // Rows whose long child lists the model sorts on a worker: their children come later.
    std::vector<Row> waiting;
    WaitCursor cursor;
};

void MainWindow::expandBelow(const QModelIndex& index) {
    stopExpansion();
    const std::shared_ptr<svl::ScanTree> tree = m_displayedTree;
    if (!tree || tree->nodeCount == 0 || !index.isValid())
        return;
    const QModelIndex start = index.siblingAtColumn(0);
    const uint32_t n = tree->nodeCount;
    const uint32_t startId = uint32_t(start.internalId());
    const uint32_t folder = startId >= n ? startId - n : startId;
    if (folder >= n)
        return;
    const svl::ScanNode& node = tree->node(folder);
    const uint64_t items = uint64_t(node.filesBelow) + node.foldersBelow;
    const bool whole = items <= kMaxFullExpansion;
    const int depthLeft = std::max(0, kMaxViewDepth - viewDepth(startId));

    auto run = std::make_shared<Expansion>();
    run->serial = ++m_expansionSerial;
    run->tree = tree;
    run->levels = whole ? depthLeft : std::min(3, depthLeft);
    run->note = !whole;
    run->stack.push_back({startId, 0});
    m_expansion = std::move(run);
    expandSlice();
}

void MainWindow::stopExpansion() {
    m_expansion.reset();
}

void MainWindow::expandSlice() {
    const std::shared_ptr<Expansion> run = m_expansion;
    if (!run)
        return;
    if (run->tree != m_displayedTree || m_nodeModel->tree() != run->tree) {
        stopExpansion();
        return;
    }
    QElapsedTimer clock;
    clock.start();
    const uint32_t n = run->tree->nodeCount;
    const auto openChildren = [&](const Expansion::Row& row) {
        const std::vector<uint32_t>& order = m_nodeModel->childOrder(row.id);
        for (auto child = order.rbegin(); child != order.rend(); ++child)
            if (m_nodeModel->childCount(*child) > 0)
                run->stack.push_back({*child, row.depth + 1});
    };
    for (auto row = run->waiting.begin(); row != run->waiting.end();) {
        if (const QModelIndex index = m_nodeModel->indexForId(row->id); m_nodeModel->canFetchMore(index)) {
            m_nodeModel->fetchMore(index);  // asked again: a changed sort order drops the list asked for
            ++row;
            continue;
        }
        openChildren(*row);
        row = run->waiting.erase(row);
    }
    while (!run->stack.empty() && clock.elapsed() < kExpandSliceMs) {
        const Expansion::Row row = run->stack.back();
        run->stack.pop_back();
        const QModelIndex index = m_nodeModel->indexForId(row.id);
        if (!index.isValid())
            continue;
        m_treeView->expand(index);
        if (row.depth >= run->levels || row.id >= n)
            continue;  // a group row holds files only
        if (m_nodeModel->canFetchMore(index))
            run->waiting.push_back(row);  // its rows arrive sorted later
        else
            openChildren(row);
    }
    if (run->stack.empty() && run->waiting.empty()) {
        stopExpansion();
        if (run->note)
            m_hoverLabel->setText(tr("Expanded the first %1 levels (the folder is very large)").arg(3));
        return;
    }
    QTimer::singleShot(run->stack.empty() ? kExpandWaitMs : 0, this, [this, serial = run->serial] {
        if (m_expansion && m_expansion->serial == serial)
            expandSlice();
    });
}

std::vector<uint32_t> MainWindow::rescanTargets(bool* wholeRescan) const {
    *wholeRescan = false;
    if (!m_displayedTree || !m_currentTree || m_jobThread || !m_header->importedFile().isEmpty()
        || m_currentTree->nodeCount == 0)
        return {};
    const svl::ScanTree& shown = *m_displayedTree;
    const svl::ScanTree& full = *m_currentTree;
    const svl::ScanNode& fullRoot = full.node(0);
    std::vector<uint32_t> targets;
    std::unordered_set<uint32_t> targetSet;
    // The selection's nodes as the collector takes them (a group row for its folder, removed
    // nodes left out), read straight from the ids: the menu asks this on every selection
    // change, and a million selected files must not each get their path built.
    const uint32_t n = shown.nodeCount;
    std::unordered_set<uint32_t> seenFolders;
    for (const uint32_t row : currentSelection()) {
        if (row >= n && row - n >= n)
            continue;
        const uint32_t id = row < n ? row : row - n;
        const svl::ScanNode& item = shown.node(id);
        if (item.flags & svl::NodeFlag::Removed)
            continue;
        const uint32_t folder = item.isFolder() ? id : item.parent;
        if (!seenFolders.insert(folder).second)
            continue;
        if (folder == 0) {
            if ((fullRoot.flags & svl::NodeFlag::Removed) || !fullRoot.isFolder())
                continue;
            *wholeRescan = true;
            return {};
        }
        const std::string path = shown.fullPath(folder);
        const int64_t found = full.findPath(path.data(), path.size());
        if (found < 0)
            continue;
        const svl::ScanNode& node = full.node(uint32_t(found));
        // Folders the first scan did not enter (another device, a bind-mount target) stay unread.
        constexpr uint16_t kNotEntered = svl::NodeFlag::Removed | svl::NodeFlag::OtherDevice | svl::NodeFlag::BindMount;
        if ((node.flags & kNotEntered) || !node.isFolder())
            continue;
        if (found == 0 || ((fullRoot.flags & svl::NodeFlag::VirtualRoot) && node.parent == 0)) {
            *wholeRescan = true;
            return {};
        }
        if (targetSet.insert(uint32_t(found)).second)
            targets.push_back(uint32_t(found));
    }
    // Whether a node or one of its ancestors is a target, remembered along each walk up so
    // that deep chains of selected folders are walked once.
    std::unordered_map<uint32_t, bool> coveredAtOrAbove{{0, targetSet.count(0) > 0}};
    const auto covered = [&](uint32_t start) {
        std::vector<uint32_t> walked;
        uint32_t at = start;
        bool result = false;
        for (;;) {
            if (const auto known = coveredAtOrAbove.find(at); known != coveredAtOrAbove.end()) {
                result = known->second;
                break;
            }
            if (targetSet.count(at)) {
                result = true;
                break;
            }
            walked.push_back(at);
            at = full.node(at).parent;
        }
        for (uint32_t id : walked)
            coveredAtOrAbove[id] = result;
        return result;
    };
    std::vector<uint32_t> topmost;
    for (uint32_t id : targets)
        if (!covered(full.node(id).parent))
            topmost.push_back(id);
    return topmost;
}

bool MainWindow::canRescanSelection() const {
    if (!m_displayedTree || m_jobThread)
        return false;
    bool whole = false;
    return !rescanTargets(&whole).empty() || whole;
}
