// The window on a real X server (a private Xvfb) with real input from xdotool: keypad keys
// and double clicks take paths there that offscreen test events do not.
#include "tests/ui/mainwindow/MainWindowTestSupport.h"

#include "tests/core/analysis/AnalysisTestTree.h"
#include "tests/support/XServer.h"

#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QStyleHints>
#include <QUrl>
#include <QItemSelectionModel>
#include <QTest>
#include <QTreeView>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/tree/ScanTree.h"
#include "ui/mainwindow/MainWindow.h"
#include "ui/treemap/TreemapPanel.h"
#include "ui/treemap/TreemapWidget.h"
#include "ui/views/FileListModel.h"
#include "ui/views/FileViewPanel.h"
#include "ui/views/NodeModel.h"

using analysistest::Entry;

namespace {

// Starts Xvfb before the test environment makes the application, which then runs on it.
// Without Xvfb or xdotool the application stays offscreen and the tests skip.
class PrivateDisplay {
public:
    PrivateDisplay() {
        if (!hmtest::haveTool("Xvfb") || !hmtest::haveTool("xdotool"))
            return;
        m_server = std::make_unique<hmtest::XServer>("1600x1000");
        if (!m_server->ok())
            return;
        setenv("DISPLAY", m_server->display().c_str(), 1);
        unsetenv("XAUTHORITY");
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    // Runs xdotool on the display; whether it succeeded.
    bool xdotool(const std::string& args) const {
        return hmtest::sh("DISPLAY=" + m_server->display() + " xdotool " + args + " >/dev/null 2>&1") == 0;
    }

private:
    std::unique_ptr<hmtest::XServer> m_server;
};

const PrivateDisplay display;

constexpr uint16_t kFolder = svl::NodeFlag::Folder;

// Counts the mouse button releases that reach the object it filters.
class ReleaseCounter : public QObject {
public:
    explicit ReleaseCounter(int& releases) : m_releases(releases) {}
    bool eventFilter(QObject*, QEvent* event) override {
        m_releases += event->type() == QEvent::MouseButtonRelease;
        return false;
    }

private:
    int& m_releases;
};

class MainWindowX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs Xvfb and xdotool (scripts/setup.sh installs them)";
        windowtest::clearSettings();
        // root / a / b / c.txt, root / d.txt
        analysistest::BuiltTree built = analysistest::buildTree({{-1, "/r", 0, 0, 0, kFolder},
                                                                 {0, "a", 0, 0, 0, kFolder},
                                                                 {0, "d.txt", 10, 4096},
                                                                 {1, "b", 0, 0, 0, kFolder},
                                                                 {3, "c.txt", 5000, 8192}});
        m_idOf = built.idOf;
        m_window = std::make_unique<MainWindow>();
        m_window->installTree(std::shared_ptr<svl::ScanTree>(std::move(built.tree)), false);
        m_window->resize(1200, 800);
        m_window->show();
        m_window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    }
    QModelIndex indexOf(int entry) const { return m_window->nodeModel()->indexForId(m_idOf[entry]); }
    // Presses a key on the keypad for real and waits until `done` holds.
    bool press(const char* key, const std::function<bool()>& done) {
        return display.xdotool(std::string("key ") + key) && windowtest::waitUntil(done, 60000);
    }

    std::vector<uint32_t> m_idOf;
    std::unique_ptr<MainWindow> m_window;
};

}  // namespace

TEST_F(MainWindowX11, DoubleClickingAFolderRowTogglesItOnce) {
    QTreeView* view = m_window->treeView();
    const QModelIndex a = indexOf(1);
    ASSERT_FALSE(view->isExpanded(a));
    // Two clicks make a double click however long the machine takes between them.
    QStyleHints* hints = QGuiApplication::styleHints();
    const int interval = hints->mouseDoubleClickInterval();
    hints->setMouseDoubleClickInterval(60000);
    int releases = 0;
    ReleaseCounter counter(releases);
    view->viewport()->installEventFilter(&counter);
    for (const bool expanded : {true, false}) {
        const QPoint at = view->viewport()->mapToGlobal(view->visualRect(a).center());
        releases = 0;
        ASSERT_TRUE(display.xdotool("mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                                    " click --repeat 2 --delay 60 1"));
        // Both clicks arrive; the second toggles, and nothing toggles back.
        ASSERT_TRUE(windowtest::waitUntil([&] { return releases == 2; }, 60000)) << expanded;
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(view->isExpanded(a), expanded);
    }
    hints->setMouseDoubleClickInterval(interval);
}

TEST_F(MainWindowX11, KeypadKeysRunTheirCommandsInTheTreeAndTheTreemap) {
    QTreeView* view = m_window->treeView();
    TreemapWidget* treemap = m_window->treemapPanel()->treemap();
    const uint32_t b = m_idOf[3], c = m_idOf[4];
    const auto selected = [&](uint32_t id) { return m_window->currentSelection() == std::vector<uint32_t>{id}; };
    for (QWidget* focus : {static_cast<QWidget*>(view), static_cast<QWidget*>(treemap)}) {
        SCOPED_TRACE(focus == view ? "tree view" : "treemap");
        m_window->selectNode(c);
        focus->setFocus();
        ASSERT_TRUE(windowtest::waitUntil([&] { return QApplication::focusWidget() == focus; }, 60000));

        // Keypad /: Select Parent, not the view's search for "/".
        EXPECT_TRUE(press("KP_Divide", [&] { return selected(b); }));
        // Keypad *: Reselect Child, not the expansion of everything below.
        EXPECT_TRUE(press("KP_Multiply", [&] { return selected(c); }));
        m_window->selectNode(b);
        // Keypad + and -: Zoom Treemap to the selection and out again.
        EXPECT_TRUE(press("KP_Add", [&] { return treemap->zoomRoot() == b; }));
        EXPECT_TRUE(press("KP_Subtract", [&] { return treemap->zoomRoot() != b; }));
        EXPECT_TRUE(view->isExpanded(indexOf(3))) << "the tree's own - would collapse the current row";
    }
}

// Takes drops and keeps the last one's "text/uri-list" bytes.
class DropTarget : public QWidget {
public:
    DropTarget() { setAcceptDrops(true); }
    QByteArray received;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override { event->acceptProposedAction(); }
    void dragMoveEvent(QDragMoveEvent* event) override { event->acceptProposedAction(); }
    void dropEvent(QDropEvent* event) override {
        received = event->mimeData()->data(QStringLiteral("text/uri-list"));
        event->acceptProposedAction();
    }
};

TEST_F(MainWindowX11, DraggedFileRowsArriveAsTheirPathsOwnBytes) {
    // A name that is not UTF-8 must arrive as its bytes, not as replacement characters.
    svl::ScanTree& tree = *m_window->displayedTree();
    const std::string latin1 = "c\xE9.txt";
    ASSERT_TRUE(tree.rename(m_idOf[4], latin1.data(), latin1.size()));
    m_window->showFileViewPage();
    FileViewPanel* panel = m_window->fileView();
    ASSERT_TRUE(windowtest::waitUntil([&] { return !panel->isBusy() && !panel->listedIds().empty(); }, 60000));
    panel->view()->selectAll();
    std::vector<uint32_t> ids = panel->selectedIds();
    ASSERT_FALSE(ids.empty());

    DropTarget target;
    target.setGeometry(m_window->frameGeometry().right() + 40, 100, 200, 200);
    target.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&target));
    const QPoint from = panel->view()->viewport()->mapToGlobal(
        panel->view()->visualRect(panel->model()->index(0, 0)).center());
    const QPoint to = target.mapToGlobal(target.rect().center());
    auto move = [&](QPoint p) { return "mousemove " + std::to_string(p.x()) + " " + std::to_string(p.y()); };
    // xdotool runs beside the event loop, which must answer the drag's X messages meanwhile.
    std::atomic<bool> done{false};
    std::thread hand([&] {
        display.xdotool(move(from) + " sleep 0.2 mousedown 1 sleep 0.2 " + move(from + QPoint(20, 20)) +
                        " sleep 0.2 " + move(to - QPoint(20, 20)) + " sleep 0.3 " + move(to) + " sleep 0.3 mouseup 1");
        done = true;
    });
    windowtest::waitUntil([&] { return done.load(); }, 60000);
    hand.join();
    ASSERT_TRUE(windowtest::waitUntil([&] { return !target.received.isEmpty(); }, 60000));

    std::vector<std::string> arrived;
    for (const QByteArray& line : target.received.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QUrl url = QUrl::fromEncoded(line.trimmed());
        arrived.push_back(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString());
    }
    std::vector<std::string> expected;
    for (uint32_t id : ids)
        expected.push_back(tree.fullPath(id));
    EXPECT_EQ(arrived, expected);
    EXPECT_NE(std::find(expected.begin(), expected.end(), "/r/a/b/" + latin1), expected.end());
}
