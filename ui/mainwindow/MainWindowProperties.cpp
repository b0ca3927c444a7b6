// Properties of the selection and the size listing on the clipboard.
#include "ui/mainwindow/MainWindow.h"

#include "core/tree/ScanTree.h"
#include "ui/mainwindow/FileOperations.h"
#include "ui/views/FileListModel.h"
#include "ui/views/FileViewPanel.h"
#include "ui/views/NodeModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTreeView>

void MainWindow::showProperties()
{
    // Collected off the GUI thread. The list is then handed to releaseOffGui rather than destroyed
    // here, so freeing a large selection does not hold up the window.
    QList<SelectedItem> items = collectSelectionOffGui(true, true);
    fileOperations().showProperties(items);
    releaseOffGui(std::move(items));
}

void MainWindow::copyFileAndSizeInfo()
{
    if (!m_displayedTree || m_displayedTree->nodeCount == 0)
        return;
    FileViewPanel* fileView = currentFileViewPage();
    const bool listMode = fileView != nullptr;
    std::vector<uint32_t> ids = currentSelection();
    // With nothing selected, the list page lists all its rows, and the tree side lists the root,
    // id 0.
    if (ids.empty())
        ids = listMode ? fileView->model()->ids() : std::vector<uint32_t>{0};
    FileCommandPlanner::RowAccess rows;
    // The row callbacks are filled only when a tree model exists; otherwise the planner gets an
    // empty RowAccess.
    if (NodeModel* model = treeModel()) {
        rows.isExpanded = [this, model](uint32_t row) {
            const QModelIndex index = model->indexForId(row);
            return index.isValid() && m_treeView->isExpanded(index);
        };
        rows.childRows = [model](uint32_t row) { return model->childOrder(row); };
        rows.groupLabel = [model](uint32_t row) { return model->pathOf(row); };
    }
    const QString text = FileCommandPlanner(fileCommandContext()).sizeListing(std::move(ids), listMode, rows);
    // An empty listing leaves the clipboard as it was.
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}
