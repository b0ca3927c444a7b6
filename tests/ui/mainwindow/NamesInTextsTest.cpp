// Texts of the window that carry a name or a path keep their own words in reading order,
// whatever direction controls the name holds, and show a name that looks like markup as written.
#include "tests/ui/mainwindow/MainWindowTestSupport.h"

#include <QListWidget>
#include <QProxyStyle>
#include <QTest>

#include <filesystem>

#include "core/scan/ScanDriver.h"
#include "core/tree/ScanTree.h"
#include "tests/app/TextOrder.h"
#include "app/ProgramResources.h"
#include "app/StringsTranslator.h"
#include "app/ValueFormat.h"
#include "integration/ItemPlace.h"
#include "ui/dialogs/FolderChooser.h"
#include "ui/header/ElidingLabel.h"
#include "ui/header/HeaderPanel.h"
#include "ui/header/SourceList.h"
#include "ui/mainwindow/EmptyStateWidget.h"
#include "ui/mainwindow/FileCommandPlanner.h"
#include "ui/mainwindow/MainWindow.h"
#include "ui/mainwindow/ScanJob.h"
#include "ui/mainwindow/WindowRules.h"
#include "ui/treemap/TreemapPanel.h"
#include "ui/treemap/TreemapWidget.h"
#include "ui/views/DirectionalText.h"
#include "ui/views/FileListModel.h"
#include "ui/views/FileViewPanel.h"
#include "ui/views/NodeModel.h"

namespace {

// The texts of a list's cells as the common style draws them, elided to the room of the cell.
struct DrawnCellTexts : QProxyStyle {
    // Records each view item's text as it would fit the item's text rectangle, then draws as
    // usual. The elision uses the item's own font and elide mode, so the recorded string matches
    // what is painted. Other elements, and options that are not view item options, pass straight
    // through.
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* item = qstyleoption_cast<const QStyleOptionViewItem*>(option);
        if (element == CE_ItemViewItem && item) {
            // Only the text sub-rectangle counts, not the whole cell, since icon and margins take
            // part of it. Eliding to the full cell width would record strings longer than those
            // painted.
            const int room = subElementRect(SE_ItemViewItemText, item, widget).width();
            drawn << QFontMetrics(item->font).elidedText(item->text, item->textElideMode, room);
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    // It is mutable because drawControl is const. It is never cleared, so one style kept across
    // many widths collects every paint's texts in order.
    mutable QStringList drawn;
};

}  // namespace

// Names with a direction control must not reorder the words around them, and the questions and
// errors about the item must show the control as a visible mark.
TEST(NamesInTexts, DirectionControlsInANameStayInsideIt)
{
    // The name mixes a direction control and another invisible character with plain letters. It is
    // written to disk so that the scan gives it a real id.
    const QString evil = QChar(0x202E) + QStringLiteral("evil") + QChar(0x200B) + QStringLiteral("gpj.exe");
    const QString world = QChar(0x202E) + QStringLiteral("dlrow");
    hmtest::TempDir dir("hm-names");
    hmtest::writeFile(dir / evil.toStdString(), std::string(12288, 'x'));
    std::shared_ptr<svl::ScanTree> tree = svl::scanSingle(dir.path(), {}, nullptr);
    const std::string evilPath = dir / evil.toStdString();
    // findPath returns a signed value, and anything not above zero is treated as not found. The
    // assert therefore guards the uint32_t casts below.
    const int64_t evilId = tree->findPath(evilPath.data(), evilPath.size());
    ASSERT_GT(evilId, 0);
    TreemapWidget treemap;
    treemap.setTree(tree);

    // The item is built by hand from the path and name, so the planner's texts are checked without
    // any window.
    const SelectedItem file{uint32_t(evilId), shelltest::qs(evilPath), evil, false};
    TitleSource roots;
    // There are two roots and only the first holds a control; the title must keep the words around
    // it in left-to-right order.
    roots.roots = {"/data/" + world, "/backup"};
    const struct {
        const char* place;
        QString text;
        QString name;
    } cases[] = {
        {"window title", windowTitleFor(roots), roots.roots[0]},
        {"status", jobOutcome(nullptr, false, JobKind::Folder, "/data/" + world, "No such file").statusText,
         "/data/" + world},
        {"treemap label", treemap.labelText(uint32_t(evilId), false), evil},
    };
    // Each case pairs a text with the name inside it; here only left-to-right reading is checked.
    for (const auto& c : cases)
        EXPECT_TRUE(textorder::wordsKeepTheirOrder(c.text, c.name, Qt::LeftToRight)) << c.place;

    // The questions and errors about the item show its control as a mark, in its place.
    const QString marked = "<U+202E>evil" + QString(QChar(0x200B)) + "gpj.exe";
    // The expected path is the file's path with the raw name chopped off its end and the marked
    // name appended. Chopping evil.size() UTF-16 units works because the path ends with that name.
    const QString markedPath = file.path.chopped(evil.size()) + marked;
    // The layout direction is global to the application, so each question and error is checked
    // under both directions.
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        QGuiApplication::setLayoutDirection(direction);
        EXPECT_TRUE(textorder::readsAsAlone(FileCommandPlanner::trashQuestion({file}), marked, direction));
        EXPECT_TRUE(textorder::readsAsAlone(FileCommandPlanner::deleteQuestion({file}), marked, direction));
        // The refusal and place-changed texts carry the full path, so they are checked against
        // markedPath rather than against the marked name alone.
        EXPECT_TRUE(textorder::readsAsAlone(FileCommandPlanner::refusalText({{file, "Permission denied"}}), markedPath,
                                            direction));
        EXPECT_TRUE(textorder::readsAsAlone(placeChangedText(file.path), markedPath, direction));
    }
    // Puts the global direction back so later tests in the same process start left to right.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST(NamesInTexts, MarkupInANameShowsAsWritten)
{
    // These names look like tags, links or entities. One also holds a double space, which HTML
    // rendering would collapse, so it survives only if shown as written.
    const QString names[] = {"<b>big.txt", "<img src=x>", "<a href=x>link", "&lt;i&gt; x", "x <i>two  spaces"};
    hmtest::TempDir dir("hm-markup");
    for (const QString& name : names)
        hmtest::writeFile(dir / name.toStdString(), std::string(20000, 'x'));
    // Empties the settings and turns the treemap zoom animation off before the window is built.
    windowtest::clearSettings();
    MainWindow window;
    window.resize(1000, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    std::shared_ptr<svl::ScanTree> tree = svl::scanSingle(dir.path(), {}, nullptr);
    window.installTree(tree, false);
    TreemapWidget* treemap = window.treemapPanel()->treemap();
    // The first QLabel under the treemap is taken as its information label, which the loop expects
    // to become visible on hover.
    auto* info = treemap->findChild<QLabel*>();
    ASSERT_NE(info, nullptr);

    for (const QString& name : names) {
        const std::string path = dir / name.toStdString();
        const int64_t id = tree->findPath(path.data(), path.size());
        ASSERT_GT(id, 0);
        // Waits until layout gives the file a rectangle more than 2 pixels wide, so that its
        // center lies inside it.
        ASSERT_TRUE(windowtest::waitUntil([&] { return treemap->rectOf(uint32_t(id)).width() > 2; }, 60000));
        QTest::mouseMove(treemap, treemap->rectOf(uint32_t(id)).center().toPoint());
        ASSERT_TRUE(windowtest::waitUntil([&] { return info->isVisible(); }, 60000)) << name.toStdString();
        // shownText renders the label as its format makes Qt read it. A name parsed as markup
        // would lose its tags here and fail the count below.
        const QString hover = windowtest::shownText(window.hoverLabel()->text(), window.hoverLabel()->textFormat());
        const QString information = windowtest::shownText(info->text(), info->textFormat());
        const SelectedItem item{uint32_t(id), shelltest::qs(path), name, false};
        // The answerer must exist before askConfirmation, which blocks in the box's modal loop.
        // Its timer fires inside that loop, records the labels and clicks Cancel.
        windowtest::BoxAnswerer cancel(QStringLiteral("Cancel"));
        window.askConfirmation(FileCommandPlanner::trashQuestion({item}), QString(), "Move to Trash", QString());
        const QString question = cancel.shown;
        // The first answerer is still alive but has used up its one button, so it returns early
        // and leaves the error box to this one.
        windowtest::BoxAnswerer ok(QStringLiteral("OK"));
        window.showError(FileCommandPlanner::refusalText({{item, "Permission denied"}}), item.path);
        const QModelIndex row = window.nodeModel()->indexForId(uint32_t(id));
        const struct {
            const char* place;
            QString shown;
            // copies is the least number of times the name must appear. The error box shows it in
            // both its text and its detail, hence 2.
            qsizetype copies;
        } cases[] = {
            {"hover label", hover, 1},
            {"treemap information", information, 1},
            {"question box", question, 1},
            {"error box and its detail", ok.shown, 2},
            {"tool tip", windowtest::shownText(row.data(Qt::ToolTipRole).toString()), 1},
        };
        // Counts substring occurrences; at least, not exactly, since a text may also carry the
        // name inside a path.
        for (const auto& c : cases)
            EXPECT_GE(c.shown.count(name), c.copies) << c.place << ": " << c.shown.toStdString();
    }

    // The failed scan's page names the folder it couldn't read.
    window.scanFolder(shelltest::qs(dir / "<b>gone"));
    ASSERT_TRUE(windowtest::waitUntil([&] { return !window.isJobRunning() && window.isEmptyPageShown(); }));
    QString page;
    for (const QLabel* label : window.emptyState()->findChildren<QLabel*>())
        page += windowtest::shownText(label->text(), label->textFormat()) + '\n';
    // Labels are rendered per their format, so a folder name read as a bold tag would be missing
    // from page.
    EXPECT_TRUE(page.contains("<b>gone")) << page.toStdString();
}

// A folder name with a direction control leaves every path through it in order: slashes and
// names left to right in the status bar, the treemap, the header, the File View, tool tips,
// errors and the window title, in English and in the right-to-left Hebrew and Arabic windows,
// where sizes, dates, patterns and devices also keep their own order.
TEST(NamesInTexts, PathsSizesAndDatesKeepTheirOrderInEitherDirection)
{
    initProgramResources();
    hmtest::TempDir dir("hm-paths");
    QStringList folders;
    // There are eight controls, each in its own "top<control>dir/sub" folder with one bold.txt.
    // One scan covers all of them, and the search "bold" lists each file once.
    for (const char16_t control : {0x202E, 0x202B, 0x2066, 0x2067, 0x2068, 0x2069, 0x200F, 0x061C}) {
        folders << "top" + QString(QChar(control)) + "dir/sub";
        std::filesystem::create_directories(dir / folders.back().toStdString());
        hmtest::writeFile(dir / (folders.back() + "/bold.txt").toStdString(), std::string(60000, 'x'));
    }
    std::shared_ptr<svl::ScanTree> tree = svl::scanSingle(dir.path(), {}, nullptr);
    // The assert below confirms that the Hebrew and Arabic translators flip the layout to right to
    // left and that English keeps it left to right.
    for (const QString& tag : {QStringLiteral("en"), QStringLiteral("he"), QStringLiteral("ar")}) {
        SCOPED_TRACE(tag.toStdString());
        windowtest::clearSettings();
        AppSettings::instance()->setSaveEnabled(false);
        installTranslator(tag);
        QLocale::setDefault(QLocale(tag));
        const Qt::LayoutDirection direction = QGuiApplication::layoutDirection();
        ASSERT_EQ(direction, tag == "en" ? Qt::LeftToRight : Qt::RightToLeft);
        MainWindow window;
        window.resize(1800, 700);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.installTree(tree, false);
        FileViewPanel* files = window.fileView();
        // refreshNow runs the search at once; the wait lets the listing finish before rows are
        // looked up.
        files->setSearchText(QStringLiteral("bold"));
        files->refreshNow();
        ASSERT_TRUE(windowtest::waitUntil([&] { return !files->isBusy(); }, 60000));
        auto* detail = window.header()->findChild<ElidingLabel*>(QStringLiteral("selectionDetailLabel"));
        ASSERT_NE(detail, nullptr);

        for (const QString& folder : folders) {
            const QString folderPath = shelltest::qs(dir / folder.toStdString());
            const QString path = folderPath + "/bold.txt";
            const std::string bytes = path.toStdString(), folderBytes = folderPath.toStdString();
            const int64_t id = tree->findPath(bytes.data(), bytes.size());
            const int64_t folderId = tree->findPath(folderBytes.data(), folderBytes.size());
            ASSERT_GT(id, 0);
            // Selection, zoom, header path, space labels and hover text are all set first, so each
            // case below reads this folder's state.
            window.selectNode(uint32_t(folderId));
            window.zoomTreemapToSelection();
            window.header()->selectPath(folderPath);
            window.header()->updateSpaceLabels(folderPath);
            window.showHoverText(id);
            int row = 0;
            FileListModel* list = files->model();
            // This is a linear search for the file's row. If the file is missing, row ends at
            // rowCount, the index is invalid and the assert stops the test.
            while (row < list->rowCount() && list->nodeId(list->index(row, 0)) != uint32_t(id))
                ++row;
            const QModelIndex pathCell = files->model()->index(row, FileListModel::PathColumn);
            ASSERT_TRUE(pathCell.isValid());
            TitleSource title;
            title.selectedPath = folderPath;
            title.selectedIsFolder = true;
            // The folder label case asks for the parent of folderId, that is "top<control>dir". It
            // expects the first section of folder plus a trailing slash.
            const struct {
                const char* place;
                QString text;
                QString path;
            } cases[] = {
                {"status bar", window.hoverLabel()->text(), path},
                {"treemap header", window.treemapPanel()->titleLabel()->text(), folderPath},
                {"treemap folder label", window.treemapPanel()->treemap()->labelText(tree->node(uint32_t(folderId)).parent, true),
                 folder.section(QLatin1Char('/'), 0, 0) + QLatin1Char('/')},
                {"header selection", detail->drawnText(), folderPath},
                {"File View path", isolatedCellText(pathCell.data().toString(), pathCell, direction), path},
                {"tool tip", window.nodeModel()->indexForId(uint32_t(id)).data(Qt::ToolTipRole).toString(), path},
                {"window title", windowTitleFor(title), folderPath},
                {"error", jobOutcome(nullptr, false, JobKind::Folder, path, "No such file").statusText, path},
            };
            // pathKeepsItsOrder checks that slashes and names read in order under the current
            // direction.
            for (const auto& c : cases)
                EXPECT_TRUE(textorder::pathKeepsItsOrder(c.text, c.path, direction))
                    << c.place << ": " << c.text.toStdString();
        }

        const std::string first = dir / (folders.first() + "/bold.txt").toStdString();
        const uint32_t id = uint32_t(tree->findPath(first.data(), first.size()));
        // The header detail label then shows an imported file's path. clearImportedSource undoes
        // this before the selection is read again.
        window.header()->showImportedFile(QString::fromStdString(first), false, 0, 0, false);
        EXPECT_TRUE(textorder::pathKeepsItsOrder(detail->drawnText(), QString::fromStdString(first), direction))
            << "header import: " << detail->drawnText().toStdString();
        window.header()->clearImportedSource();
        window.selectNode(id);
        // Both sizes are formatted the way the window formats them. The treemap label case below
        // picks whichever of the two the label contains.
        const QString size = formatSize(tree->node(id).size), allocated = formatSize(tree->node(id).allocated);
        const QString label = window.treemapPanel()->treemap()->labelText(id, false);
        const QModelIndex modified = files->model()->index(0, FileListModel::ModifiedColumn);
        // The raw cell date is the value looked for, and the text checked is that date as the cell
        // presents it under this direction.
        const QString date = modified.data().toString(), shownDate = isolatedCellText(date, modified, direction);
        const QString total = window.selectionLabel()->text();
        VolumeRecord volume;
        volume.rootPath = "/";
        volume.device = "/dev/vda";
        // The rescan must finish before the filter is applied, so that the filter note reads the
        // finished tree's state.
        window.scanFolder(shelltest::qs(dir.path()));
        ASSERT_TRUE(windowtest::waitUntil([&] { return !window.isJobRunning(); }));
        window.setFilterTexts(QStringLiteral("*.txt"), QString());
        window.applyFilterPanel();
        // A chooser place too long for its list, elided in the middle at every width: wherever the
        // cut falls, the brackets stay where English has them.
        VolumeRecord share{"/mnt/nas/L2", "//nas.example.lan/backup/p/srv/small", {}, {}, {}};
        DrawnCellTexts style;
        FolderChooser chooser(QStringLiteral("Choose"), QStringLiteral("/"));
        auto* places = chooser.findChild<QListWidget*>(QStringLiteral("places"));
        places->setStyle(&style);
        // The last place whose text contains "/" is given the long share text.
        places->findItems(QStringLiteral("/"), Qt::MatchContains).constLast()->setText(volumeItemText(share));
        // Widths 100 to 298 in steps of 3 make 67 widths. grab forces a paint at each, so the
        // style records the elided share text at every width.
        for (int width = 100; width <= 300; width += 3) {
            places->setFixedWidth(width);
            places->grab();
        }
        int elided = 0;
        for (const QString& drawn : style.drawn) {
            QString alone = drawn;
            // Removing format characters strips the invisible controls added around the text. Only
            // the elided share item, starting "/m" and holding an ellipsis, is checked.
            alone.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
            if (!alone.startsWith(QStringLiteral("/m")) || !alone.contains(QChar(0x2026)))
                continue;
            ++elided;
            EXPECT_TRUE(textorder::readsAsAlone(drawn, alone, direction)) << "chooser place";
        }
        // More than 10 of the recorded paints must have cut the share text.
        EXPECT_GT(elided, 10);
        const struct {
            const char* place;
            QString text;
            QString value;
        } values[] = {
            {"status bar total", total, allocated},
            {"treemap label", label, label.contains(size) ? size : allocated},
            {"Modified column", shownDate, date},
            {"filter note", window.filterLabel()->text(), QStringLiteral("*.txt")},
            {"source picker", volumeItemText(volume), volume.device},
            {"source picker, whole", volumeItemText(volume), QStringLiteral("/ (/dev/vda)")},
        };
        for (const auto& v : values)
            EXPECT_TRUE(textorder::readsAsAlone(v.text, v.value, direction)) << v.place;
        // Drops the translator and restores the en_US default, so the next language and later
        // tests start from English.
        localization::removeTranslator();
        QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    }
}
