// Exports from the window over real scanned folders: the CSV/TSV file and the treemap
// picture equal, byte for byte, what the headless run writes for the same tree; a name
// that gets its suffix after the save dialog asks again before replacing a file; files are
// never written through a planted link and go to the invoking user when one is named.
#include "tests/ui/mainwindow/MainWindowTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "program/CliAutomation.h"
#include "core/exchange/CliOptions.h"
#include "ui/dialogs/ExportCsvDialog.h"
#include "ui/header/HeaderPanel.h"
#include "ui/mainwindow/MainWindow.h"
#include "ui/mainwindow/UserOutputFile.h"
#include "tests/ui/treemap/TreemapTestSupport.h"
#include "app/Elevation.h"
#include "integration/ItemPlace.h"
#include "ui/treemap/TreemapImageDialog.h"
#include "ui/treemap/TreemapPanel.h"
#include "ui/treemap/TreemapWidget.h"
#include "ui/views/FileTypesView.h"

using shelltest::qs;
using windowtest::readAll;
using windowtest::waitUntil;

namespace {

// Answers the modal dialogs that open next, one step per dialog, in order.
class ModalAnswers {
public:
    // Each answer is found by a 10 ms timer that polls QApplication::activeModalWidget(); a modal
    // dialog's exec() runs its own event loop, so the timer fires while the window's call is still
    // blocked. A dialog equal to the last one answered is skipped, so one still open after its
    // step is not handed the next step. Steps are taken from the front, and with none left every
    // later dialog is left alone.
    explicit ModalAnswers(std::deque<std::function<void(QWidget*)>> steps) : m_steps(std::move(steps)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == m_last || m_steps.empty())
                return;
            m_last = modal;
            auto step = std::move(m_steps.front());
            m_steps.pop_front();
            step(modal);
        });
        m_timer.start(10);
    }
    // Checked after the call that opens the dialogs returns: false means fewer dialogs opened than
    // steps were given.
    bool allUsed() const { return m_steps.empty(); }

private:
    std::deque<std::function<void(QWidget*)>> m_steps;
    QTimer m_timer;
    // Only compared with the active modal widget and never dereferenced.
    QWidget* m_last = nullptr;
};

// Searches every QPushButton below `box` for an exact text match and clicks the first one found;
// with no match it records a non-fatal failure, so the calling test goes on.
void clickButton(QWidget* box, const QString& text) {
    for (QPushButton* button : box->findChildren<QPushButton*>())
        if (button->text() == text) {
            button->click();
            return;
        }
    ADD_FAILURE() << "no button " << text.toStdString();
}

class MainWindowExports : public ::testing::Test {
protected:
    // Every test starts from cleared settings with setSaveEnabled(false), and from a scan of a
    // fresh folder made by makeFolder(path, 4, 5), which the file-view test counts as 21 files.
    // The ASSERT stops the test when the scan never ends or shows no tree.
    void SetUp() override {
        windowtest::clearSettings();
        AppSettings::instance()->setSaveEnabled(false);
        windowtest::makeFolder(m_scanned.path(), 4, 5);
        m_window.scanFolder(qs(m_scanned.path()));
        ASSERT_TRUE(waitUntil([&] { return !m_window.isJobRunning() && m_window.displayedTree(); }));
    }

    // The headless run over the same folder with `adjust` applied to its keys.
    void runHeadless(const std::function<void(svl::CliOptions&)>& adjust) {
        // Only the input path is set before `adjust`, so every key the lambda leaves alone keeps
        // its CliOptions default; a headless exit code other than 0 fails the test.
        svl::CliOptions options;
        options.inputPaths = {m_scanned.path()};
        adjust(options);
        ASSERT_EQ(cliautomation::run(options), 0);
    }

    // Declared before m_window, so both folders exist before the window is built and outlive it.
    hmtest::TempDir m_scanned{"hm-export-src"};
    hmtest::TempDir m_out{"hm-export-out"};
    MainWindow m_window;
};

TEST_F(MainWindowExports, CsvAndTsvEqualTheHeadlessRun) {
    // `tsvChosen` is the dialog's format flag. For example, "commas.csv" with tsvChosen true still
    // expects no tab, and "tabs.TSV" with an upper-case suffix expects tabs.
    struct Case {
        const char* name;
        bool tsvChosen;
        bool dates, sizes, split;
        int maxDepth;
    };
    // The separator follows the file name, whatever the dialog's format says.
    const Case cases[] = {{"plain.csv", false, false, false, false, 0},
                          {"tabs.TSV", false, true, true, true, 0},
                          {"commas.csv", true, false, true, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CsvExportChoice choice;
        choice.tsvFormat = c.tsvChosen;
        // The free space of a shared disk moves between two runs.
        choice.exportOptions.exportDriveCapacity = false;
        choice.exportOptions.exportDates = c.dates;
        choice.exportOptions.exportFolderSizes = c.sizes;
        choice.exportOptions.splitFileName = c.split;
        choice.exportOptions.maxDepth = c.maxDepth;
        // The window's file gets a "w-" prefix and the headless one an "h-" prefix, so both sit
        // side by side in m_out.
        const std::string fromWindow = m_out / (std::string("w-") + c.name);
        ASSERT_TRUE(m_window.exportCsvTo(qs(fromWindow), choice));
        const std::string headless = m_out / (std::string("h-") + c.name);
        // Each headless key mirrors one field of `choice`, so a byte mismatch points at the two
        // paths treating one option differently.
        runHeadless([&](svl::CliOptions& o) {
            o.exportPath = headless;
            o.exportDriveCapacity = false;
            o.exportAllDates = c.dates;
            o.exportAllSizes = c.sizes;
            o.exportSplitFileName = c.split;
            o.exportMaxDepth = c.maxDepth;
        });
        const QByteArray written = readAll(fromWindow);
        EXPECT_EQ(written, readAll(headless));
        // Tabs appear exactly for the ".TSV" name, whatever tsvChosen says.
        EXPECT_EQ(written.contains('\t'), std::string(c.name).ends_with(".TSV"));
        EXPECT_TRUE(written.contains("top.bbb"));
        // With maxDepth 0, the deeper file f4.aaa is written; with maxDepth 1 it is left out, so 0
        // means no depth limit.
        EXPECT_EQ(written.contains("f4.aaa"), c.maxDepth == 0);
    }
}

TEST_F(MainWindowExports, DriveColumnsEqualTheHeadlessRunAndComeBackOnImport) {
    // A volume of its own, whose free space no one else moves, with a reserve for the
    // administrator that ordinary users cannot write to.
    hmtest::LoopMount volume(m_out.path(), "mkfs.ext4 -q -F -m 20", 32);
    HM_ASSERT_SET_UP(volume);
    windowtest::makeFolder(volume.mountPoint(), 2, 2);
    // Rescans the window over the mount point, replacing the fixture's tree with one whose drive
    // figures come from the new volume.
    m_window.scanFolder(qs(volume.mountPoint()));
    ASSERT_TRUE(waitUntil([&] { return !m_window.isJobRunning() && m_window.displayedTree(); }));
    const uint64_t headerFree = m_window.header()->spaceFree();
    ASSERT_GT(headerFree, 0u);
    CsvExportChoice choice;
    const std::string fromWindow = m_out / "drive-window.csv";
    ASSERT_TRUE(m_window.exportCsvTo(qs(fromWindow), choice));
    // The default choice keeps drive capacity, so the header's free byte count must appear as a
    // whole comma-bounded field.
    EXPECT_TRUE(readAll(fromWindow).contains("," + QByteArray::number(qulonglong(headerFree)) + ","));
    const std::string headless = m_out / "drive-headless.csv";
    svl::CliOptions options;
    options.inputPaths = {volume.mountPoint()};
    options.exportPath = headless;
    // Default keys here, so the headless run also writes the drive columns.
    ASSERT_EQ(cliautomation::run(options), 0);
    EXPECT_EQ(readAll(fromWindow), readAll(headless));

    // Importing the headless file must bring back the same free-space figure in the header: the
    // drive columns survive a round trip.
    m_window.importCsvFile(qs(headless));
    ASSERT_TRUE(waitUntil([&] { return !m_window.isJobRunning(); }));
    EXPECT_EQ(m_window.header()->spaceFree(), headerFree);
}

// Roots the scan could not reach are named, not exported: the window's file has the rows of
// the headless run's, whichever of the roots is missing or does not answer.
TEST_F(MainWindowExports, UnreachedRootsAreLeftOutAsByTheHeadlessRun) {
    hmtest::TempDir roots("hm-export-roots");
    for (const char* name : {"r1", "r2"}) {
        ASSERT_EQ(::mkdir((roots / name).c_str(), 0755), 0);
        windowtest::makeFolder(roots / name, 2, 2);
    }
    // The first name of each case is the root that cannot be reached ("gone" is never created);
    // the rest are real roots.
    std::vector<std::vector<std::string>> cases = {{"gone", "r1", "r2"}, {"gone", "r1"}};
    std::unique_ptr<hmtest::DeadFuseMount> dead;
    // The dead FUSE case is added only as root and only when its folder and mount were made;
    // otherwise it is dropped.
    if (hmtest::isRoot() && ::mkdir((roots / "dead").c_str(), 0755) == 0) {
        dead = std::make_unique<hmtest::DeadFuseMount>(roots / "dead");
        if (dead->ok()) {
            dead->abortAfter(std::chrono::seconds(60));  // a scan that waits in it fails instead of hanging
            cases.push_back({"dead", "r1", "r2"});
        }
    }
    CsvExportChoice choice;
    choice.exportOptions.exportDriveCapacity = false;
    for (const auto& names : cases) {
        SCOPED_TRACE(names.front() + " " + names.back());
        QStringList paths;
        svl::CliOptions options;
        for (const std::string& name : names) {
            paths.append(qs(roots / name));
            options.inputPaths.push_back(roots / name);
        }
        m_window.scanMultiple(paths);
        // Waits up to 60 s, matching the abort set on the dead mount.
        ASSERT_TRUE(waitUntil([&] { return !m_window.isJobRunning() && m_window.displayedTree(); }, 60000));
        const std::string fromWindow = m_out / "w-roots.csv";
        ASSERT_TRUE(m_window.exportCsvTo(qs(fromWindow), choice));
        options.exportPath = m_out / "h-roots.csv";
        options.exportDriveCapacity = false;
        // The headless run reports an unreached root with exit code 1 but still writes its file,
        // which must equal the window's.
        EXPECT_EQ(cliautomation::run(options), 1);
        const QByteArray written = readAll(fromWindow);
        EXPECT_EQ(written, readAll(options.exportPath));
        EXPECT_TRUE(written.contains(QByteArray::fromStdString(roots / "r1/")));
        // The unreached root's path must not appear anywhere in the window's file.
        EXPECT_FALSE(written.contains(QByteArray::fromStdString(roots / names.front()))) << written.toStdString();
    }
}

TEST_F(MainWindowExports, FileViewSourceWritesOneRowPerFile) {
    CsvExportChoice choice;
    choice.fromFileView = true;
    choice.exportOptions.exportDriveCapacity = false;
    const std::string path = m_out / "files.csv";
    ASSERT_TRUE(m_window.exportCsvTo(qs(path), choice));
    // trimmed() drops the final newline, so split() yields no empty last line to miscount.
    const QList<QByteArray> lines = readAll(path).trimmed().split('\n');
    // A header and the 4 x 5 + 1 files, no folder rows.
    EXPECT_EQ(lines.size(), 1 + 21);
    for (const QByteArray& line : lines.mid(1))
        EXPECT_FALSE(line.contains("\"d1\"") || line.endsWith("/d1\"")) << line.toStdString();
}

TEST_F(MainWindowExports, TreemapPictureEqualsTheHeadlessOne) {
    // Shown and sized so the treemap panel draws the image the save command needs.
    m_window.show();
    m_window.resize(900, 700);
    // Stands in for the save dialog: the title and starting path are checked, and the name comes
    // back without a suffix.
    m_window.saveFileNameHook = [&](const QString& title, const QString& start, const QString&) {
        EXPECT_EQ(title, "Save Treemap Image as .png File");
        EXPECT_EQ(start, QDir::home().filePath("treemap.png"));
        return qs(m_out / "window");  // gets ".png"
    };
    // The one step sizes the picture at 320 x 200, matching the headless width and height below.
    ModalAnswers answers({[](QWidget* dialog) {
        auto* imageDialog = qobject_cast<TreemapImageDialog*>(dialog);
        ASSERT_NE(imageDialog, nullptr);
        imageDialog->setImageSize(320, 200);
        imageDialog->accept();
    }});
    // The command needs a treemap that the window has drawn.
    ASSERT_TRUE(waitUntil([&] { return !m_window.treemapPanel()->treemap()->image().isNull(); }));
    // Returns only after the image dialog opened, was answered and closed.
    m_window.saveTreemapImage();
    EXPECT_TRUE(answers.allUsed());
    const std::string headless = m_out / "headless.png";
    runHeadless([&](svl::CliOptions& o) {
        o.treemapImageFile = headless;
        o.treemapImageWidth = 320;
        o.treemapImageHeight = 200;
        o.treemapImageShowAllocated = true;  // the window's default
    });
    const QByteArray picture = readAll(m_out / "window.png");
    // The bytes must begin with the PNG signature, not only match the headless output.
    EXPECT_TRUE(picture.startsWith("\x89PNG"));
    EXPECT_EQ(picture, readAll(headless));
}

TEST_F(MainWindowExports, FileTypesCsvEqualsTheHeadlessOne) {
    // The scanned tree has two extensions, so two rows mean the view has counted them.
    ASSERT_TRUE(waitUntil([&] { return m_window.fileTypes()->model()->rowCount() == 2; }));
    m_window.saveFileNameHook = [&](const QString& title, const QString&, const QString&) {
        EXPECT_EQ(title, "Export File Types to CSV File");
        return qs(m_out / "types.CSV");  // keeps its suffix
    };
    // Emitting the view's signal runs the window's export path just as the view's own request
    // would.
    emit m_window.fileTypes()->exportRequested();
    const std::string headless = m_out / "types-headless.csv";
    // The view's default order is by allocated size.
    runHeadless([&](svl::CliOptions& o) {
        o.exportFileTypes = headless;
        o.sortByFileTypes = 2;
    });
    const QByteArray written = readAll(m_out / "types.CSV");
    // The header row checks that the ".CSV" name was written as comma separated.
    EXPECT_TRUE(written.startsWith("Extension,File Type,"));
    EXPECT_EQ(written, readAll(headless));
}

TEST_F(MainWindowExports, SuffixedNameIsAskedAboutBeforeReplacing) {
    const std::string existing = m_out / "report.tsv";
    hmtest::writeFile(existing, "keep me");
    // The hook answers "report" with no suffix. Choosing TSV then makes it report.tsv, which
    // exists, and the window must ask before replacing it.
    m_window.saveFileNameHook = [&](const QString&, const QString&, const QString&) { return qs(m_out / "report"); };
    // The TSV choice is clicked through invokeMethod on any child whose text property matches, so
    // the widget's class does not matter; then the dialog is accepted.
    auto chooseTsv = [](QWidget* dialog) {
        ASSERT_NE(qobject_cast<ExportCsvDialog*>(dialog), nullptr);
        for (QWidget* child : dialog->findChildren<QWidget*>())
            if (child->property("text").toString() == "Tab Separated Values (.tsv)")
                QMetaObject::invokeMethod(child, "click");
        qobject_cast<QDialog*>(dialog)->accept();
    };
    {
        // Cancel on the replace question must leave "keep me" in the file.
        ModalAnswers answers({chooseTsv, [](QWidget* box) { clickButton(box, "Cancel"); }});
        m_window.exportCsvFile();
        EXPECT_TRUE(answers.allUsed());
    }
    EXPECT_EQ(readAll(existing), "keep me");
    {
        // Replace writes the tab-separated table over it.
        ModalAnswers answers({chooseTsv, [](QWidget* box) { clickButton(box, "Replace"); }});
        m_window.exportCsvFile();
        EXPECT_TRUE(answers.allUsed());
    }
    const QByteArray replaced = readAll(existing);
    EXPECT_TRUE(replaced.contains('\t') && replaced.contains("top.bbb")) << replaced.left(80).toStdString();
    // The folder of the last CSV export is recorded, even with setSaveEnabled(false).
    EXPECT_EQ(AppSettings::instance()->settings()->value("csvExportLastFolder").toString(), qs(m_out.path()));

    // The chosen folder replaced by another while the question is open: neither gets the file.
    const std::string folder = m_out / "chosen", moved = m_out / "chosen.old";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    hmtest::writeFile(folder + "/report.tsv", "keep me");
    m_window.saveFileNameHook = [&](const QString&, const QString&, const QString&) { return qs(folder + "/report"); };
    QString shown;
    {
        ModalAnswers answers({chooseTsv,
                              [&](QWidget* box) {
                                  // Runs while the replace question is open. The bitwise OR of the
                                  // two return codes is 0 only when both the rename and the mkdir
                                  // succeed.
                                  ASSERT_EQ(::rename(folder.c_str(), moved.c_str()) | ::mkdir(folder.c_str(), 0755), 0);
                                  clickButton(box, "Replace");
                              },
                              [&](QWidget* box) {
                                  // A third dialog must appear, and its informative text is kept
                                  // for the check below.
                                  shown = qobject_cast<QMessageBox*>(box)->informativeText();
                                  clickButton(box, "OK");
                              }});
        m_window.exportCsvFile();
        EXPECT_TRUE(answers.allUsed());
    }
    // The message is placeChangedText for the full name; the old file, now in chosen.old, keeps
    // its contents, and the new empty folder stays empty.
    EXPECT_EQ(shown, placeChangedText(qs(folder + "/report.tsv")));
    EXPECT_EQ(readAll(moved + "/report.tsv"), "keep me");
    EXPECT_EQ(hmtest::shOutput("ls -A " + hmtest::shQuote(folder)), "");
}

TEST_F(MainWindowExports, AdministratorCopyWritesNothingThroughALinkAndHandsTheUserOnlyANewFile) {
    // Skipped unless running as root with a test account to act for.
    if (!hmtest::isRoot() || hmtest::testUserUid() == uid_t(-1))
        GTEST_SKIP() << "the administrator copy's road needs root and the ordinary test account";
    const uid_t uid = hmtest::testUserUid();
    const gid_t gid = hmtest::testUserGid();
    // These two variables name the invoking user whose files the administrator copy writes.
    shelltest::ScopedEnv userUid("ZRT_USER_UID", std::to_string(uid));
    shelltest::ScopedEnv userGid("ZRT_USER_GID", std::to_string(gid));
    // The invoking user's folder holds out -> rootonly, a folder only root may enter.
    const std::string shared = m_out / "shared", rootonly = m_out / "rootonly", out = shared + "/out";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755) | ::mkdir(rootonly.c_str(), 0700), 0);
    // The link `out` itself is chowned to the user with lchown, so it looks like the user's own
    // entry while it leads into rootonly.
    ASSERT_EQ(::symlink(rootonly.c_str(), out.c_str()) | ::lchown(out.c_str(), uid, gid), 0);
    ASSERT_EQ(::chown(shared.c_str(), uid, gid), 0);
    // Three writers share the checks below: the CSV table with default choices, the file types
    // table through the save hook, and a 64 x 48 treemap image.
    const std::pair<const char*, std::function<void(const std::string&)>> writers[] = {
        {"victim.csv", [&](const std::string& path) { m_window.exportCsvTo(qs(path), CsvExportChoice{}); }},
        {"victim-types.csv",
         [&](const std::string& path) {
             m_window.saveFileNameHook = [path](const QString&, const QString&, const QString&) { return qs(path); };
             m_window.exportFileTypesCsv();
         }},
        {"victim.png", [&](const std::string& path) { m_window.writeTreemapImage(qs(path), 64, 48, false, false); }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        // What each attempt showed: empty when it wrote the file.
        const auto attempt = [&, &write = write](const std::string& path) {
            windowtest::BoxAnswerer ok(QStringLiteral("OK"));
            write(path);
            QCoreApplication::processEvents();
            return ok.text + QLatin1Char('\n') + ok.detail;
        };
        const std::string victim = rootonly + "/" + name, mine = shared + "/" + name;
        // Root's file, mode 0600, is the one a write through either link would reach.
        hmtest::writeFile(victim, "root's");
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        // Through the linked folder, and through a link at the name itself.
        EXPECT_TRUE(attempt(out + "/" + name).contains(belowLinkText(qs(out + "/" + name))));
        ASSERT_EQ(::symlink(victim.c_str(), mine.c_str()), 0);
        EXPECT_TRUE(attempt(mine).contains(belowLinkText(qs(mine))));
        struct stat st {};
        EXPECT_EQ(readAll(victim), "root's");
        // Both link attempts must leave the file's contents and root ownership as they were.
        EXPECT_TRUE(::stat(victim.c_str(), &st) == 0 && st.st_uid == 0);
        // Nor is a pipe replaced, nor root's file in the user's folder taken from root.
        ASSERT_EQ(::unlink(mine.c_str()) | ::mkfifo(mine.c_str(), 0600), 0);
        EXPECT_TRUE(attempt(mine).contains("Not a regular file."));
        ASSERT_EQ(::unlink(mine.c_str()), 0);
        // Written as root, this file in the user's folder belongs to root, so it must be refused
        // and keep its contents.
        hmtest::writeFile(mine, "root's too");
        EXPECT_TRUE(attempt(mine).contains("belongs to another account"));
        EXPECT_EQ(readAll(mine), "root's too");
        // The user's own file is replaced, keeping its permissions, and a new one is the user's.
        ASSERT_EQ(::chown(mine.c_str(), uid, gid) | ::chmod(mine.c_str(), 0640), 0);
        EXPECT_EQ(attempt(mine), "\n");
        EXPECT_NE(readAll(mine), "root's too");
        EXPECT_EQ(attempt(shared + "/new-" + name), "\n");
        // The loop ends with `st` from `mine`, so the mode check after it tests the replaced file
        // and expects 0640.
        for (const std::string& path : {shared + "/new-" + name, mine}) {
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_TRUE(st.st_uid == uid && st.st_gid == gid) << path;
        }
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file's permissions stay";
    }
    // A folder put at the name while the file is written is named as such.
    const std::string late = shared + "/late.csv";
    // The writer creates a folder at the final name and then writes one byte; it reports success
    // only when both work.
    const auto folderMeanwhile = [&](QIODevice& f, QString*) { return ::mkdir(late.c_str(), 0755) == 0 && f.write("a") == 1; };
    QString error;
    // The folder that appeared during the write makes replaceUserFile fail with the EISDIR text.
    EXPECT_FALSE(replaceUserFile(qs(late), 0644, folderMeanwhile, &error));
    EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(EISDIR)));
    // A folder that is not there is named missing, not a link.
    EXPECT_FALSE(replaceUserFile(qs(shared + "/absent/x.csv"), 0644, folderMeanwhile, &error));
    EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(ENOENT)));
    // Lists names starting with "." in the shared folder; `|| true` keeps the status at zero when
    // grep finds none, and the output must be empty.
    EXPECT_EQ(hmtest::shOutput("ls -A " + hmtest::shQuote(shared) + " | grep '^[.]' || true"), "") << "no leftovers";
    // Started by root itself, the copy still leaves another account's file alone.
    ::setenv("ZRT_USER_UID", "0", 1);
    // Earlier in the loop this file was chowned to the test user, so with ZRT_USER_UID set to 0 it
    // belongs to another account and is refused.
    const std::string users = shared + "/victim.csv";
    EXPECT_FALSE(replaceUserFile(qs(users), 0644, folderMeanwhile, &error));
    EXPECT_TRUE(error.contains("belongs to another account")) << error.toStdString();
}

TEST_F(MainWindowExports, OrdinaryRunWritesThroughALink) {
    if (!hmtest::isRoot() || hmtest::testUserUid() == uid_t(-1))
        GTEST_SKIP() << "switching to the ordinary test account needs root";
    // A folder the account may write in, holding a link to its earlier export.
    const std::string shared = m_out / "user", target = shared + "/earlier.csv", picture = shared + "/picture.png";
    const std::string link = shared + "/latest.csv", pictureLink = shared + "/latest.png";
    // m_out becomes 755 so the test account can pass through it, and the shared folder is 777 so
    // the account can write there.
    hmtest::sh("chmod 755 " + hmtest::shQuote(m_out.path()) + " && mkdir -m 777 " + hmtest::shQuote(shared));
    for (const std::string& file : {target, picture}) {
        hmtest::writeFile(file, "old");
        ::chmod(file.c_str(), 0666);
    }
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()) | ::symlink(picture.c_str(), pictureLink.c_str()), 0);
    // The lambda runs as the test account. Its code tells which step failed: 1 the CSV export, 3
    // the denied write, 2 the write through the picture link; 0 means all passed.
    const int rc = hmtest::runAsTestUser([&] {
        ::alarm(60);  // a message box would wait for ever
        CsvExportChoice choice;
        choice.exportOptions.exportDriveCapacity = false;
        if (!m_window.exportCsvTo(qs(link), choice))
            return 1;
        const auto write = [](QIODevice& f, QString*) { return f.write("png") == 3; };
        // A folder the account may not write in is named as such.
        QString error;
        // m_out is not writable by the account, so the write must fail with exactly "Permission
        // denied".
        if (replaceUserFile(qs(m_out / "denied.png"), 0666, write, &error) || error != "Permission denied")
            return 3;
        return replaceUserFile(qs(pictureLink), 0666, write, nullptr) ? 0 : 2;
    });
    ASSERT_EQ(rc, 0);
    // Both writes went to the links' targets, and the links themselves remain links.
    EXPECT_TRUE(readAll(target).contains("top.bbb"));
    EXPECT_EQ(readAll(picture), "png");
    EXPECT_TRUE(QFileInfo(qs(link)).isSymLink() && QFileInfo(qs(pictureLink)).isSymLink()) << "the links stay";
}

TEST_F(MainWindowExports, PictureOnAFullDiskShowsOnlyItsErrorNamingTheCause) {
    if (!hmtest::isRoot())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string full = m_out / "full";
    ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
    hmtest::Mounts mounts;
    // A 64 KiB tmpfs that a 2000 x 1500 picture cannot fit in.
    ASSERT_TRUE(mounts.mount("-t tmpfs -o size=64k none", full));
    m_window.show();
    ASSERT_TRUE(waitUntil([&] { return !m_window.treemapPanel()->treemap()->image().isNull(); }));
    // The error stays open past the progress dialog's own show timer (4 s).
    QString shown;
    bool progressSeen = false;
    QTimer watch;
    // Only the first message box is recorded; the non-empty `shown` guard keeps later ticks from
    // replacing it.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !shown.isEmpty())
            return;
        shown = box->text();
        // Closes the box at 4.5 s, just past the progress dialog's 4 s show timer, and checks
        // first whether any QProgressDialog became visible over it.
        QTimer::singleShot(4500, box, [&, box] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                progressSeen = progressSeen || (qobject_cast<QProgressDialog*>(widget) && widget->isVisible());
            clickButton(box, "OK");
        });
    });
    watch.start(10);
    EXPECT_FALSE(m_window.writeTreemapImage(qs(full + "/t.png"), 2000, 1500, false, false));
    EXPECT_FALSE(progressSeen) << "the progress dialog came back over the error";
    // The message ends with a blank line followed by the system's ENOSPC text.
    EXPECT_TRUE(shown.endsWith("\n\n" + QString::fromLocal8Bit(std::strerror(ENOSPC)))) << shown.toStdString();
    EXPECT_EQ(hmtest::shOutput("ls -A " + hmtest::shQuote(full)), "") << "nothing is left behind";
    // A table on the full disk names the cause too.
    hmtest::sh("head -c 65536 /dev/zero > " + hmtest::shQuote(full + "/filler") + " 2>/dev/null || true");
    {
        windowtest::BoxAnswerer ok(QStringLiteral("OK"));
        // The CSV export must also fail, with ENOSPC in the box's detail.
        EXPECT_FALSE(m_window.exportCsvTo(qs(full + "/t.csv"), CsvExportChoice{}));
        EXPECT_TRUE(ok.detail.contains(QString::fromLocal8Bit(std::strerror(ENOSPC)))) << ok.detail.toStdString();
    }
    EXPECT_EQ(hmtest::shOutput("ls -A " + hmtest::shQuote(full)), "filler\n") << "nothing is left behind";
}

TEST_F(MainWindowExports, LargePictureIsWrittenOnAWorkerAndCancelLeavesNoFile) {
    // 40 folders of 1000 files each make 40,000 files. Folders are added under node 0 first, and
    // each file's parent is 1 + f, the folder made f-th.
    treemaptest::TreeBuilder builder("/big");
    constexpr int kFolders = 40, kFilesEach = 1000;
    for (int f = 0; f < kFolders; ++f)
        builder.folder(0, "folder" + std::to_string(f));
    for (int f = 0; f < kFolders; ++f)
        for (int i = 0; i < kFilesEach; ++i)
            builder.file(uint32_t(1 + f), "file" + std::to_string(i) + (i % 3 ? ".aaa" : ".bbb"), 1000 + i * 37);
    m_window.installTree(builder.finish(), false);
    m_window.show();
    // Waits until no layout build is pending and an image exists, so the export does not overlap
    // the on-screen build.
    ASSERT_TRUE(waitUntil([&] {
        TreemapWidget* onScreen = m_window.treemapPanel()->treemap();
        return !onScreen->buildPending() && !onScreen->image().isNull();
    }));
    constexpr int kSide = 4096;
    // Returns a dialog step bound to `side`, so the same answer serves 4096 and 8192.
    const auto chooseSize = [](int side) {
        return [side](QWidget* dialog) {
            auto* imageDialog = qobject_cast<TreemapImageDialog*>(dialog);
            ASSERT_NE(imageDialog, nullptr);
            imageDialog->setImageSize(side, side);
            imageDialog->accept();
        };
    };
    const std::string path = m_out / "big.png";
    m_window.saveFileNameHook = [&](const QString&, const QString&, const QString&) { return qs(path); };

    // The window keeps answering: the longest pause between the ticks of a 10 ms timer,
    // and the memory that the export takes beyond the picture's own bytes.
    const auto resident = [] {
        QFile statm(QStringLiteral("/proc/self/statm"));
        // The second field of /proc/self/statm is the resident page count; 0 when the file cannot
        // be read.
        const qint64 pages = statm.open(QIODevice::ReadOnly) ? statm.readAll().split(' ').value(1).toLongLong() : 0;
        return int64_t(pages) * int64_t(::sysconf(_SC_PAGESIZE));
    };
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    const int64_t before = resident();
    int64_t peak = before;
    QTimer tick;
    // Each tick records the longest gap since the previous tick and the highest resident size
    // seen.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
        peak = std::max(peak, resident());
    });
    {
        ModalAnswers answers({chooseSize(kSide)});
        clock.start();
        tick.start(10);
        m_window.saveTreemapImage();
        // Also counts the gap from the last tick to the return, so a freeze at the end is not
        // missed.
        longest = std::max(longest, clock.elapsed() - last);
        tick.stop();
        EXPECT_TRUE(answers.allUsed());
    }
    std::printf("export of %dx%d: %lld ms, longest pause %lld ms, memory +%lld MiB\n", kSide, kSide,
                static_cast<long long>(clock.elapsed()), static_cast<long long>(longest),
                static_cast<long long>((peak - before) >> 20));
    EXPECT_LT(longest, 500) << "the window froze";
    // 4096 * 4096 * 4 = 67,108,864 bytes (64 MiB), so the allowed growth is 2 * 64 + 32 = 160 MiB.
    const int64_t pictureBytes = int64_t(kSide) * kSide * 4;
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed memory resident for a while
    EXPECT_LT(peak - before, 2 * pictureBytes + (32 << 20)) << "more than the picture and its layout";
#endif
    // The file holds what the synchronous render draws.
    const QImage written(qs(path));
    // Both images are converted to RGB32 before comparing, so only the pixels count and not the
    // stored format.
    const QImage expected = m_window.renderTreemapImage(kSide, kSide, false, false);
    ASSERT_FALSE(written.isNull());
    EXPECT_TRUE(written.convertToFormat(QImage::Format_RGB32) == expected.convertToFormat(QImage::Format_RGB32));

    // Cancelled over an earlier file: that file stays whole and nothing else is left.
    hmtest::writeFile(path, "earlier");
    {
        // The second step clicks Cancel on the progress dialog shown during the 8192 x 8192
        // export.
        ModalAnswers answers({chooseSize(8192), [](QWidget* progress) { clickButton(progress, "Cancel"); }});
        m_window.saveTreemapImage();
        EXPECT_TRUE(answers.allUsed());
    }
    EXPECT_EQ(readAll(path), "earlier");
    // Hidden files are listed too, so any temporary file left behind would show here.
    EXPECT_EQ(QDir(qs(m_out.path())).entryList(QDir::Files | QDir::Hidden), QStringList{"big.png"});
}

}  // namespace
