// The commands that hand the selection to other programs or the clipboard (open, file
// manager, terminal, cut, copy, copy path, another instance) and the views' context menu.
#include "ui/mainwindow/MainWindow.h"

#include "app/ValueFormat.h"
#include "core/tree/ScanTree.h"
#include "ui/mainwindow/FileOperations.h"
#include "ui/treemap/TreemapPanel.h"
#include "ui/treemap/TreemapWidget.h"

#include <QAction>
#include <QMenu>

namespace {

// Adds one item whose trigger calls a MainWindow member with the window as the connection's
// context, so the connection ends with the window; the enabled flag is set once, when the menu is
// built, and is not updated while the menu stays open.
template <typename Command>
QAction* addMenuCommand(QMenu* menu, const QString& label, MainWindow* window, Command command, bool enabled)
{
    QAction* action = menu->addAction(label);
    QObject::connect(action, &QAction::triggered, window, command);
    action->setEnabled(enabled);
    return action;
}

}  // namespace

bool MainWindow::confirmManyWindows(int count, const QString& what)
{
    return fileOperations().confirmManyWindows(count, what);
}

// Open, Cut and Copy collect the selection with false as the first argument; the file manager,
// terminal and new-instance commands pass true.
void MainWindow::openSelection()
{
    fileOperations().open(collectSelection(false, true));
}

void MainWindow::showSelectionInFileManager()
{
    fileOperations().showInFileManager(collectSelection(true, true));
}

void MainWindow::openTerminalAtSelection()
{
    fileOperations().openTerminal(collectSelection(true, true));
}

void MainWindow::cutSelection()
{
    fileOperations().putOnClipboard(collectSelection(false, true), true);
}

void MainWindow::copySelection()
{
    fileOperations().putOnClipboard(collectSelection(false, true), false);
}

void MainWindow::copySelectionPaths()
{
    // The list from collectSelectionOffGui is handed back through releaseOffGui only after
    // copyPaths has used it; it is moved there, so it must not be read afterwards.
    QList<SelectedItem> items = collectSelectionOffGui(false, true);
    fileOperations().copyPaths(items);
    releaseOffGui(std::move(items));
}

void MainWindow::openSelectionInNewInstance()
{
    fileOperations().startInstance(collectSelection(true, true));
}

QMenu* MainWindow::buildContextMenu()
{
    auto* menu = new QMenu(this);
    // Only how many items there are: their paths are built when a command runs.
    const FileCommandPlanner planner(fileCommandContext());
    // Two counts with different collection flags: any enables most commands, while n sets both the
    // trash label and whether that item is enabled.
    const bool any = !planner.collectIds(currentSelection(), true, true).empty();
    const size_t n = planner.collectIds(currentSelection(), false, false).size();
    // Commands that change files stay off for imported trees and while a scan runs.
    const bool canChange = planner.canChangeFiles();
    addMenuCommand(menu, tr("Open"), this, &MainWindow::openSelection, any);
    addMenuCommand(menu, tr("Show in File Manager"), this, &MainWindow::showSelectionInFileManager, any);
    menu->addSeparator();
    // With n = 1 the label is "Move to Trash"; with n = 3 it is "Move 3 Items to Trash". The item
    // is enabled only when n > 0 and files may be changed.
    addMenuCommand(menu, n <= 1 ? tr("Move to Trash") : tr("Move %1 Items to Trash").arg(formatNumber(uint64_t(n))), this,
                   &MainWindow::moveSelectionToTrash, n > 0 && canChange);
    menu->addSeparator();
    addMenuCommand(menu, tr("Properties"), this, &MainWindow::showProperties, any);
    addMenuCommand(menu, tr("Cut"), this, &MainWindow::cutSelection, any);
    addMenuCommand(menu, tr("Copy"), this, &MainWindow::copySelection, any);
    addMenuCommand(menu, tr("Copy Path"), this, &MainWindow::copySelectionPaths, any);
    menu->addSeparator();
    addMenuCommand(menu, tr("New Terminal at Folder"), this, &MainWindow::openTerminalAtSelection, any);
    // Export also needs a displayed tree that holds at least one node.
    addMenuCommand(menu, tr("Export to .CSV file…"), this, &MainWindow::exportCsvFile,
                   any && m_displayedTree && m_displayedTree->nodeCount > 0);
    addMenuCommand(menu, QStringLiteral("Hollowmere"), this, &MainWindow::openSelectionInNewInstance, any);
    if (!currentFileViewPage()) {
        menu->addSeparator();
        addMenuCommand(menu, tr("Zoom in Treemap"), this, &MainWindow::zoomTreemapToSelection, any);
        TreemapWidget* treemap = m_treemapPanel->treemap();
        // Zoom out targets the treemap widget rather than the window, so it is connected here
        // instead of through addMenuCommand; it is enabled only once the treemap has zoomed away
        // from root 0.
        QAction* zoomOut = menu->addAction(tr("Zoom out Treemap"));
        connect(zoomOut, &QAction::triggered, treemap, &TreemapWidget::zoomOut);
        zoomOut->setEnabled(any && treemap->zoomRoot() != 0);
    }
    if (canRescanSelection()) {
        menu->addSeparator();
        // When it is shown at all, Rescan is always enabled.
        addMenuCommand(menu, tr("Rescan Selected Folder"), this, &MainWindow::rescanSelectedFolders, true);
    }
    return menu;
}

void MainWindow::showContextMenu(const QPoint& globalPos)
{
    // A fresh menu is built for each request, so every enabled state reflects the current
    // selection; exec blocks until the menu closes, and the menu is then deleted so that menus
    // parented to the window do not pile up.
    QMenu* menu = buildContextMenu();
    menu->exec(globalPos);
    delete menu;
}
