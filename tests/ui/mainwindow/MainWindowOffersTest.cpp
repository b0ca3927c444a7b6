// The start-up offers and desktop-integration commands of the window, against private
// data and configuration folders: what is asked, how often, and what is remembered.
#include "tests/ui/mainwindow/MainWindowTestSupport.h"

#include "app/ProgramResources.h"
#include "integration/ApplicationMenuEntry.h"
#include "integration/FileManagerEntries.h"
#include "integration/FileManagerMenu.h"
#include "integration/NautilusPython.h"
#include "tests/integration/DesktopTestEnv.h"
#include "ui/mainwindow/MainWindow.h"

#include <QAction>
#include <QDir>
#include <QProcess>

#include <memory>

using desktoptest::EnvOverride;
using windowtest::BoxAnswerer;

namespace {

// Each test gets a window built after the settings store was cleared. m_fixedDrive is a member, so
// it is in place before SetUp runs: every window first sees ZRT_ASSUME_REMOVABLE as "0" unless a
// test sets "1" over it.
class MainWindowOffers : public desktoptest::DesktopFixture {
protected:
    // The order matters: the settings are cleared before the window exists, so the window never
    // reads values left by an earlier test. The hook is set before the two update calls, so the
    // first visibility of the commands is computed as for a run that is not elevated.
    void SetUp() override {
        initProgramResources();
        windowtest::clearSettings();
        m_window = std::make_unique<MainWindow>();
        // With this hook returning true, both the portable and the file-manager commands are
        // hidden (see IntegrationCommandsShowOnlyWhereTheyApply).
        m_window->elevatedHook = [] { return false; };
        m_window->updateApplicationMenuActions();
        m_window->updateNautilusPythonAction();
    }
    // A missing key reads as false, so "never stored" and "stored as false" look the same to the
    // tests.
    bool setting(const char* key) const {
        return AppSettings::instance()->settings()->value(QLatin1String(key), false).toBool();
    }
    // Runs the installation of a stand-in package whose command is a shell line.
    void install(const QString& shellLine, const QStringList& answers) {
        // The answerer lives only for this call, so its recorded texts and detail are copied into
        // members once both waits are over.
        BoxAnswerer answer(answers);
        // The package is named "pkg" and its command is /bin/sh -c with the given line, so each
        // test chooses the exit status and the output.
        m_window->runNautilusPythonInstall({QStringLiteral("pkg"), {QStringLiteral("/bin/sh"), "-c", shellLine}});
        // First the process child must be gone, then no modal box may remain, so every box of the
        // outcome has been answered before its text is read; each wait is bounded at 60000 ms.
        windowtest::waitUntil([&] { return !m_window->findChild<QProcess*>(); }, 60000);
        windowtest::waitUntil([&] { return QApplication::activeModalWidget() == nullptr; }, 60000);
        m_texts = answer.texts;
        m_detail = answer.detail;
    }
    // Held for the whole test, so the portable command starts hidden.
    EnvOverride m_fixedDrive{"ZRT_ASSUME_REMOVABLE", "0"};
    std::unique_ptr<MainWindow> m_window;
    QStringList m_texts;
    QString m_detail;
};

}  // namespace

TEST_F(MainWindowOffers, PortableOfferComesBackUntilAccepted) {
    // Here ZRT_ASSUME_REMOVABLE is still "0" from the fixture.
    m_window->offerPortableUse();  // not on a removable drive: nothing asked
    EnvOverride removable("ZRT_ASSUME_REMOVABLE", "1");
    // Visibility is worked out in updateApplicationMenuActions, so it must run again after the
    // environment changes.
    m_window->updateApplicationMenuActions();
    // Two rounds of Cancel each get the same single question: a refusal is not remembered.
    for (int start = 0; start < 2; ++start) {
        BoxAnswerer answer("Cancel");
        m_window->offerPortableUse();
        EXPECT_EQ(answer.texts, QStringList{"Prepare This Copy for Portable Use?"}) << start;
    }
    // The base folder lies below a file, so the data folder cannot be made.
    hmtest::writeFile(m_dir / "file", "x");
    // m_dir / "file" is a regular file, so no folder can be created below it.
    EnvOverride base("ZRT_PORTABLE_BASE", m_dir / "file/sub");
    // "Prepare" accepts the offer and "OK" closes the error box that follows.
    BoxAnswerer answer({"Prepare", "OK"});
    m_window->offerPortableUse();
    EXPECT_EQ(answer.texts, QStringList({"Prepare This Copy for Portable Use?", "Couldn't Prepare This Copy"}));
    EXPECT_EQ(answer.detail,
              QStringLiteral("A \"Hollowmere Data\" folder couldn't be created next to Hollowmere. Is the drive read-only?"));
    // After the failure the command stays visible, so preparing can be tried again.
    EXPECT_TRUE(m_window->preparePortableAction()->isVisible());
}

TEST_F(MainWindowOffers, IntegrationCommandsShowOnlyWhereTheyApply) {
    EXPECT_FALSE(m_window->preparePortableAction()->isVisible()) << "not on a removable drive";
    EXPECT_TRUE(m_window->fileManagerMenuAction()->isVisible());
    EnvOverride removable("ZRT_ASSUME_REMOVABLE", "1");
    m_window->updateApplicationMenuActions();
    EXPECT_TRUE(m_window->preparePortableAction()->isVisible());

    // Visibility follows the hook only after the next update call.
    m_window->elevatedHook = [] { return true; };
    m_window->updateApplicationMenuActions();
    EXPECT_FALSE(m_window->preparePortableAction()->isVisible());
    EXPECT_FALSE(m_window->fileManagerMenuAction()->isVisible());
}

TEST_F(MainWindowOffers, ApplicationMenuQuestionIsAskedOnceAndNeverOverAForeignLauncher) {
    // Not run from an AppImage: nothing is asked and nothing is stored.
    m_window->offerMenuEntry();
    EXPECT_FALSE(m_window->addToMenuAction()->isVisible()) << "not an AppImage";
    EXPECT_FALSE(setting("menuEntryAsked"));

    // runFrom and appImage are fixture helpers; from here on the window is run from an AppImage
    // file.
    runFrom(appImage("Hollowmere_4_34_20261117-x86_64.AppImage"));
    {
        BoxAnswerer answer("Cancel");
        // The first call stores menuEntryAsked even though it was cancelled, so the second call
        // asks nothing; texts holds exactly one question.
        m_window->offerMenuEntry();
        m_window->offerMenuEntry();
        EXPECT_EQ(answer.texts, QStringList{"Add Hollowmere to the application menu?"});
    }
    EXPECT_TRUE(setting("menuEntryAsked"));
    EXPECT_TRUE(m_window->addToMenuAction()->isVisible());
    EXPECT_FALSE(m_window->removeFromMenuAction()->isVisible());
    {
        // Adding hides Add and shows Remove, as the next two checks show.
        BoxAnswerer answer("OK");
        m_window->addToApplicationMenu();
        EXPECT_EQ(answer.texts, QStringList{"Hollowmere was added to the application menu."});
    }
    EXPECT_FALSE(m_window->addToMenuAction()->isVisible());
    EXPECT_TRUE(m_window->removeFromMenuAction()->isVisible());
    {
        BoxAnswerer answer("OK");
        m_window->removeFromApplicationMenu();
        EXPECT_EQ(answer.texts, QStringList{"Hollowmere was removed from the application menu."});
    }

    // Another program's launcher: no question even on a fresh start, and adding says why not.
    QDir().mkpath(QFileInfo(menuEntryPath()).absolutePath());
    // A launcher with other content now sits where the menu entry goes.
    hmtest::writeFile(menuEntryPath().toStdString(), "[Desktop Entry]\nName=Other\n");
    // The flag is removed, so only the foreign launcher can keep the question from coming.
    AppSettings::instance()->settings()->remove(QStringLiteral("menuEntryAsked"));
    BoxAnswerer answer("OK");
    m_window->offerMenuEntry();
    // No question was asked, so nothing is stored.
    EXPECT_FALSE(setting("menuEntryAsked"));
    m_window->addToApplicationMenu();
    EXPECT_EQ(answer.texts, QStringList{"Couldn't Add to Application Menu"});
    EXPECT_EQ(answer.detail, QStringLiteral("The launcher was not created by Hollowmere"));
    // The refused add leaves the foreign launcher byte for byte as written.
    EXPECT_EQ(desktoptest::readFile(menuEntryPath()), "[Desktop Entry]\nName=Other\n");
}

TEST_F(MainWindowOffers, FileManagerOptionRemembersOnlyWhatTheUserDecided) {
    EnvOverride managers("ZRT_ASSUME_FILE_MANAGERS", "nemo");
    // With nemo assumed, enabling succeeds: the option is ticked and the decision is stored.
    m_window->setFileManagerMenu(true);
    EXPECT_TRUE(m_window->fileManagerMenuAction()->isChecked());
    EXPECT_TRUE(setting("fileManagerMenuDecided"));
    // The flag is cleared so that the check after the removal can show whether the removal stored
    // it.
    AppSettings::instance()->settings()->remove(QStringLiteral("fileManagerMenuDecided"));
    m_window->setFileManagerMenu(false);
    EXPECT_FALSE(m_window->fileManagerMenuAction()->isChecked());
    EXPECT_FALSE(setting("fileManagerMenuDecided")) << "a successful removal stores nothing";

    // With an empty list no file manager is found.
    EnvOverride none("ZRT_ASSUME_FILE_MANAGERS", "");
    BoxAnswerer answer("OK");
    m_window->setFileManagerMenu(true);
    EXPECT_EQ(answer.texts, QStringList{"Failed to update file manager context menu"});
    EXPECT_EQ(answer.detail,
              QStringLiteral("No supported file manager was found. Nautilus, Dolphin, Nemo, Thunar and Caja are supported."));
    // A failed enable still stores the decision, while the tick stays off because nothing was
    // written.
    EXPECT_TRUE(setting("fileManagerMenuDecided"));
    EXPECT_FALSE(m_window->fileManagerMenuAction()->isChecked());
}

TEST_F(MainWindowOffers, StartUpRefreshMovesEntriesFromAVanishedProgram) {
    EnvOverride managers("ZRT_ASSUME_FILE_MANAGERS", "nemo");
    const std::string old = appImage("Hollowmere_4_30-x86_64.AppImage");
    // The entries are installed while the program runs from the first AppImage, which is then
    // deleted.
    runFrom(old);
    ASSERT_TRUE(installFileManagerMenu(nullptr));
    ::unlink(old.c_str());
    // The second name carries a lower number than the deleted one, yet at start-up the entries
    // move to it: the move is decided by the old file being gone, not by the number.
    runFrom(appImage("Hollowmere_4_20-x86_64.AppImage"));
    m_window->offerFileManagerMenu();
    EXPECT_EQ(recordedFileManagerProgram(), program());
    EXPECT_TRUE(m_window->fileManagerMenuAction()->isChecked());
    EXPECT_FALSE(setting("fileManagerMenuDecided")) << "not a system installation: nothing decided";
}

// A uca.xml with damaged marker comments between the user's own actions, through start-up and
// two clicks on the option: only a whole block (start, the program's action, the next end, no
// start between) is re-pointed or removed; with markers but no such block the file stays byte
// for byte, the window names it, and the tick shows what the file holds.
TEST_F(MainWindowOffers, DamagedThunarMarkersNeverCostTheUsersActions) {
    EnvOverride managers("ZRT_ASSUME_FILE_MANAGERS", "thunar");
    const std::string gone = appImage("Hollowmere_4_30-x86_64.AppImage");
    // insertThunarBlock puts a block in front of "</actions>". chopped(10) drops those 10
    // characters again, leaving the block alone. The file named in the block is deleted next, so
    // at start-up this block points at a program that has gone.
    const QString oldBlock = insertThunarBlock("</actions>", QString::fromStdString(gone), nullptr).chopped(10);
    ::unlink(gone.c_str());
    runFrom(appImage("Hollowmere_4_34-x86_64.AppImage"));
    const QString newBlock = insertThunarBlock("</actions>", program(), nullptr).chopped(10);
    const QString start = kThunarBlockStart + '\n', end = kThunarBlockEnd;
    // mid keeps the character that follows the start marker and drops the marker itself; chopped
    // drops the end marker together with the one character after it. So kThunarBlockStart + action
    // reads like the block without its end line.
    const QString action = oldBlock.mid(start.size() - 1).chopped(end.size() + 1);  // without the markers
    const QString open = "<?xml version=\"1.0\"?>\n<actions>\n", close = "</actions>\n";
    const QString mine = "<action>Mine 1</action>\n<action>Mine 2</action>\n";
    const QString more = "<action>Mine 3</action>\n<action>Mine 4</action>\n";
    const QString head = open + mine, tail = more + close;
    // Step 0 is start-up and steps 1 and 2 are clicks. In shape 0 a stray start sits before the
    // user's actions and a whole old block sits between them: start-up moves only that block to
    // the end, pointed at the running program. The first click removes it. The second click finds
    // only the stray marker and leaves the file alone. Shape 1 has a lone start and nothing
    // ticked. Shapes 2 and 3 hold the action with a missing or misplaced end, so it stays ticked
    // and every step reports the damage.
    const struct {
        QString file, afterStartUp, afterRemoval;  // empty: unchanged
        bool ticked[3], message[3];                // after start-up and each click
    } shapes[] = {{open + start + mine + oldBlock + tail, open + start + mine + more + newBlock + close,
                   open + start + mine + tail, {true, false, false}, {false, false, true}},
                  {head + start + tail, {}, {}, {false, false, false}, {false, true, true}},
                  {head + kThunarBlockStart + action + tail, {}, {}, {true, true, true}, {true, true, true}},
                  {head + end + action + start + tail, {}, {}, {true, true, true}, {true, true, true}}};
    const QString damaged =
        "Hollowmere's marker comments in " + thunarActionsPath() + " are damaged, so the file was left as it is";
    QDir().mkpath(QFileInfo(thunarActionsPath()).absolutePath());
    // Each shape rewrites the file before its three steps, so the shapes do not affect one
    // another.
    for (const auto& s : shapes) {
        hmtest::writeFile(thunarActionsPath().toStdString(), s.file.toStdString());
        for (int step = 0; step < 3; ++step) {
            // &s - shapes is the index of the shape, for the failure trace.
            SCOPED_TRACE(testing::Message() << "shape " << &s - shapes << ", step " << step);
            BoxAnswerer answer("OK");
            if (step == 0)
                m_window->offerFileManagerMenu();
            else
                m_window->fileManagerMenuAction()->trigger();
            const QString expected = step == 0 ? s.afterStartUp : s.afterRemoval;
            // An empty expected text means the file must still equal what was written for this
            // shape.
            EXPECT_EQ(desktoptest::readFile(thunarActionsPath()), (expected.isEmpty() ? s.file : expected).toStdString());
            EXPECT_EQ(m_window->fileManagerMenuAction()->isChecked(), s.ticked[step]);
            EXPECT_EQ(answer.detail, s.message[step] ? damaged : QString());
        }
    }
}

TEST_F(MainWindowOffers, PackageInstallationOutcomes) {
    EnvOverride managers("ZRT_ASSUME_FILE_MANAGERS", "nautilus");
    // The extension counts as missing, so the install command can be offered.
    EnvOverride python("ZRT_ASSUME_NAUTILUS_PYTHON", "0");
    m_window->updateNautilusPythonAction();
    // Whether the command shows depends on nautilusPythonInstallCommand finding an install command
    // on this system.
    EXPECT_EQ(m_window->nautilusPythonAction()->isVisible(), nautilusPythonInstallCommand().has_value());

    install("exit 127", {"Install"});
    EXPECT_EQ(m_texts.size(), 1) << "a refused password ends without a message";

    // The command prints 100 lines and exits with 3.
    install("i=0; while [ $i -lt 100 ]; do printf 'line %03d of the output\\n' $i; i=$((i+1)); done; exit 3",
            {"Install", "OK"});
    EXPECT_EQ(m_texts, QStringList({"To add Hollowmere to the menu you get by right-clicking empty space in Files, "
                                    "the package \"pkg\" has to be installed.",
                                    "Failed to install pkg"}));
    EXPECT_EQ(m_detail.size(), 800);
    EXPECT_TRUE(m_detail.endsWith(QStringLiteral("line 099 of the output")));

    // Installed: the entries are written again, now with the extension.
    EnvOverride installed("ZRT_ASSUME_NAUTILUS_PYTHON", "1");
    // The second box is the installed note; answering it with Cancel is enough to close it.
    install("echo done", {"Install", "Cancel"});
    EXPECT_EQ(m_texts.value(1), QStringLiteral("pkg is installed. Files has to be restarted before the new menu entry shows up."));
    // With the extension assumed installed, the entries are written again, and the option ends up
    // ticked, decided and with its install command hidden.
    EXPECT_TRUE(hasFileManagerMarker(nautilusExtensionPath()));
    EXPECT_TRUE(m_window->fileManagerMenuAction()->isChecked());
    EXPECT_TRUE(setting("fileManagerMenuDecided"));
    EXPECT_FALSE(m_window->nautilusPythonAction()->isVisible());
}
