// The window's panels at small sizes: nothing asks for more width than the narrowest
// first size, and the folder tree's default columns fit their pane with whole dates.
#include "tests/ui/mainwindow/MainWindowTestSupport.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QTest>
#include <QTreeView>

#include "app/ValueFormat.h"
#include "ui/header/ElidingLabel.h"
#include "ui/header/HeaderPanel.h"
#include "ui/mainwindow/MainWindow.h"
#include "ui/treemap/TreemapPanel.h"
#include "ui/views/FileViewPanel.h"
#include "ui/views/NodeModel.h"

using windowtest::waitUntil;

// Saving is off so nothing this test changes reaches the stored settings; the 800-pixel bound is
// checked on the bare window, again after long texts, and again after a long folder is scanned.
TEST(MainWindowLayout, PanelsFitTheNarrowestFirstSize) {
    windowtest::clearSettings();
    AppSettings::instance()->setSaveEnabled(false);
    MainWindow window;
    EXPECT_LE(window.header()->minimumSizeHint().width(), 800);
    EXPECT_LE(window.fileView()->minimumSizeHint().width(), 800);
    EXPECT_LE(window.minimumSizeHint().width(), 800);

    // A 536-character selection and a status naming it stay within the window: each is shortened
    // in the middle, keeping both ends, and is whole in its tooltip.
    QString path = QStringLiteral("/media");
    // Each step appends "/folder-N" with N the current length: "/media" (6) becomes
    // "/media/folder-6" (15), then "/media/folder-6/folder-15"; the last step overshoots, so
    // truncate cuts the path to exactly 536 characters.
    while (path.size() < 536)
        path += QStringLiteral("/folder-%1").arg(path.size());
    path.truncate(536);
    // The status embeds the whole path, so it is longer still and must be shortened as well.
    const QString status = "Scan complete in 0.09 seconds - Could not read " + path + ": does not exist";
    window.header()->updateSpaceLabels(path);
    window.header()->setStatusText(status);
    EXPECT_LE(window.minimumSizeHint().width(), 800);
    window.resize(1280, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Had the long texts pushed the minimum width past 1280, the window would come out wider than
    // asked.
    EXPECT_EQ(window.width(), 1280);
    for (const char* name : {"selectionLabel", "statusLabel"}) {
        const auto* label = window.header()->findChild<ElidingLabel*>(QLatin1String(name));
        ASSERT_TRUE(label) << name;
        const QString shown = label->shownText();
        // Both ends are compared over 8 characters of the full text, with the ellipsis U+2026
        // somewhere between them.
        EXPECT_TRUE(shown.startsWith(label->text().left(8)) && shown.contains(QChar(0x2026)) &&
                    shown.endsWith(label->text().right(8)))
            << name << ": " << shown.toStdString();
        EXPECT_EQ(label->toolTip(), label->text()) << name;
    }
    EXPECT_EQ(window.header()->findChild<ElidingLabel*>(QStringLiteral("statusLabel"))->text(), status);

    // A scanned start folder of 536 characters: the treemap's title names it too, as shortened.
    hmtest::TempDir dir("hm-layout-long");
    // Built the same way as the path above but under the temporary folder; mkdir -p creates every
    // level so the scan has a real start folder.
    std::string deep = dir.path();
    while (deep.size() < 536)
        deep += "/folder-" + std::to_string(deep.size());
    deep.resize(536);
    ASSERT_EQ(hmtest::sh("mkdir -p " + hmtest::shQuote(deep)), 0);
    window.scanFolder(QString::fromStdString(deep));
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning() && window.displayedTree(); }));
    // Runs pending events before the title is read.
    QCoreApplication::processEvents();
    const auto* title = qobject_cast<const ElidingLabel*>(window.treemapPanel()->titleLabel());
    ASSERT_TRUE(title && title->isVisible());
    // Only the end of the title is checked; the tooltip must start with the full path followed by
    // a spaced em dash.
    EXPECT_TRUE(title->shownText().contains(QChar(0x2026)) && title->shownText().endsWith(title->text().right(8)))
        << title->shownText().toStdString();
    EXPECT_TRUE(title->toolTip().startsWith(QString::fromStdString(deep) + QStringLiteral(" \u2014 ")))
        << title->toolTip().toStdString();
    EXPECT_LE(window.minimumSizeHint().width(), 800);
    EXPECT_LE(window.minimumSize().width(), 800);
}

TEST(MainWindowLayout, DefaultTreeColumnsFitTheirPaneWithWholeDates) {
    windowtest::clearSettings();
    AppSettings::instance()->setSaveEnabled(false);
    hmtest::TempDir dir("hm-layout");
    windowtest::makeFolder(dir.path(), 3, 3);
    MainWindow window;
    window.resize(1240, 710);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.scanFolder(QString::fromStdString(dir.path()));
    ASSERT_TRUE(waitUntil([&] { return !window.isJobRunning(); }));
    QTreeView* tree = window.treeView();
    // The horizontal scroll bar going away means the columns were fitted to the viewport; up to 60
    // seconds are allowed.
    ASSERT_TRUE(waitUntil([&] { return tree->isVisible() && !tree->horizontalScrollBar()->isVisible(); }, 60000));
    QCoreApplication::processEvents();
    const QHeaderView* header = tree->header();
    EXPECT_LE(header->length(), tree->viewport()->width());
    // The date column must be strictly wider than one date of a fixed timestamp in the tree's
    // font, so no date is cut.
    const int date = tree->fontMetrics().horizontalAdvance(formatDateTime(1766534399));
    EXPECT_GT(header->sectionSize(NodeModel::ModifiedColumn), date);
    // The folder column keeps at least 150 pixels after the others are fitted.
    EXPECT_GE(header->sectionSize(NodeModel::FolderColumn), 150);
}
