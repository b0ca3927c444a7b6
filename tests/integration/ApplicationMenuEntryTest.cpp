/*
 * Tests the application-menu launcher functions against the temporary desktop set up by
 * DesktopFixture. Each test first calls runFrom with an AppImage path, which sets the program that
 * the launcher's Exec line must name. It then drives createMenuEntry, removeMenuEntry and
 * refreshMenuEntry, and checks the files on disk: launcher text against a golden copy, file mode
 * and icon bytes. It also checks the ownership queries menuEntryIsOurs, menuEntryIsForeign and
 * menuEntryPointsHere. Refusals are checked by their exact error text and by the target files
 * being left as they were.
 */
#include "integration/ApplicationMenuEntry.h"

#include "app/ProgramResources.h"
#include "integration/EntryFiles.h"
#include "tests/integration/DesktopTestEnv.h"

#include <QDir>
#include <QImage>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

using desktoptest::entriesOf;
using desktoptest::golden;
using desktoptest::modeOf;
using desktoptest::readFile;

namespace {

class ApplicationMenuEntry : public desktoptest::DesktopFixture {
protected:
    // Runs initProgramResources before each test, because the icon source is the Qt resource path
    // :/sorvale.png that these tests read.
    void SetUp() override { initProgramResources(); }
    void writeLauncher(const std::string& text) {
        // mkpath makes the launcher's folder, so writeFile succeeds even when no createMenuEntry
        // call has created that folder yet.
        QDir().mkpath(QFileInfo(menuEntryPath()).absolutePath());
        hmtest::writeFile(menuEntryPath().toStdString(), text);
    }
    // The icon file holds the resource's bytes, unchanged, and is as large as its 128x128 folder demands.
    static ::testing::AssertionResult iconIsTheResource() {
        const std::string icon = readFile(menuIconPath()), resource = readFile(QStringLiteral(":/sorvale.png"));
        // Compares the whole file byte for byte, so a rescaled or re-encoded copy fails even if it
        // is a valid image; the message gives both sizes.
        if (icon != resource)
            return ::testing::AssertionFailure() << "icon of " << icon.size() << " bytes, resource of "
                                                 << resource.size();
        // Decodes the icon with QImage, so an unreadable file reports a null size rather than
        // 128x128.
        const QSize size = QImage(menuIconPath()).size();
        if (size != QSize(128, 128))
            return ::testing::AssertionFailure() << "icon of " << size.width() << "x" << size.height();
        return ::testing::AssertionSuccess();
    }
};

}  // namespace

TEST_F(ApplicationMenuEntry, CreateWritesAValidLauncherAndIconThatRemoveTakesBack) {
    QString error;
    // Nothing has called runFrom yet, so creation must refuse with this message.
    EXPECT_FALSE(createMenuEntry(&error, QStringLiteral(":/sorvale.png")));
    EXPECT_EQ(error, QStringLiteral("Not running from an AppImage"));

    runFrom(appImage("Hollowmere_4_34_20261117-x86_64.AppImage"));
    ASSERT_TRUE(createMenuEntry(&error, QStringLiteral(":/sorvale.png"))) << error.toStdString();
    EXPECT_EQ(readFile(menuEntryPath()), golden("launcher.desktop", program()));
    // 0744 means the owner may read, write and execute, and everyone else may only read.
    EXPECT_EQ(modeOf(menuEntryPath()), 0744);
    EXPECT_TRUE(iconIsTheResource());
    EXPECT_TRUE(menuEntryIsOurs());
    EXPECT_TRUE(menuEntryPointsHere());
    // Returns false because the launcher already names the running program, so there is nothing to
    // repoint.
    EXPECT_FALSE(refreshMenuEntry());

    // Searches only /usr/bin and /bin, and a missing validator is reported as a failure, not a
    // skip.
    const QString validator =
        QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"), {"/usr/bin", "/bin"});
    if (validator.isEmpty()) {
        ADD_FAILURE() << "desktop-file-validate is missing (package desktop-file-utils)";
    } else {
        int status = -1;
        const std::string output =
            hmtest::shOutput(validator.toStdString() + " " + hmtest::shQuote(menuEntryPath().toStdString()) + " 2>&1",
                             &status);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, "");
    }

    ASSERT_TRUE(removeMenuEntry(&error)) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(menuEntryPath()));
    EXPECT_FALSE(QFileInfo::exists(menuIconPath()));
    // With the launcher gone a leftover icon of the program's own still goes.
    ASSERT_TRUE(createMenuEntry(&error, QStringLiteral(":/sorvale.png")));
    ::unlink(menuEntryPath().toLocal8Bit().constData());
    EXPECT_TRUE(removeMenuEntry(&error));
    EXPECT_FALSE(QFileInfo::exists(menuIconPath()));
}

TEST_F(ApplicationMenuEntry, AnIconOfTheSameNameIsReplacedAndRemovedWithTheLauncher) {
    runFrom(appImage("Hollowmere_4_34_20261117-x86_64.AppImage"));
    const std::string older = "an older copy's png";
    QDir().mkpath(QFileInfo(menuIconPath()).absolutePath());
    // An unrelated file already sits at the icon's name; createMenuEntry must overwrite it with
    // the resource bytes.
    hmtest::writeFile(menuIconPath().toStdString(), older);
    QString error;
    ASSERT_TRUE(createMenuEntry(&error, QStringLiteral(":/sorvale.png"))) << error.toStdString();
    EXPECT_TRUE(iconIsTheResource());
    // The icon is overwritten again before removal, so removal deletes it without comparing its
    // contents.
    hmtest::writeFile(menuIconPath().toStdString(), older);
    ASSERT_TRUE(removeMenuEntry(&error)) << error.toStdString();
    EXPECT_FALSE(entryExists(menuIconPath()));
    // Without a launcher the icon goes too.
    hmtest::writeFile(menuIconPath().toStdString(), older);
    ASSERT_TRUE(removeMenuEntry(&error)) << error.toStdString();
    EXPECT_FALSE(entryExists(menuIconPath()));
}

TEST_F(ApplicationMenuEntry, ExecPathsReadBackExactly) {
    // Both names put spaces, a percent sign, double quotes, a dollar sign, a backtick and a
    // backslash into the Exec path; the loop checks that each one reads back unchanged.
    QDir().mkpath(QString::fromStdString(m_dir / "My Apps/100%"));
    for (const char* name : {"My Apps/Hollowmere.AppImage", "My Apps/100%/H\"q\"$`\\.AppImage"}) {
        runFrom(appImage(name));
        ASSERT_TRUE(createMenuEntry(nullptr, QStringLiteral(":/sorvale.png"))) << name;
        EXPECT_EQ(menuEntryProgram(), program()) << name;
        EXPECT_TRUE(menuEntryPointsHere());
    }
    // Only the second name's launcher remains. Its percent sign is doubled so that it is not taken
    // as an Exec field code.
    EXPECT_NE(readFile(menuEntryPath()).find("%%"), std::string::npos);
    // In the file, the double quote becomes backslash, backslash, quote: the Exec quoting escapes
    // it, and the general string escaping then doubles that backslash.
    EXPECT_NE(readFile(menuEntryPath()).find("Exec=\"" + (m_dir / "My Apps/100%%/H") + "\\\\\"q"), std::string::npos)
        << readFile(menuEntryPath());
    // Leading spaces and the trailing %f field code are dropped.
    EXPECT_EQ(parseExecProgram(QStringLiteral("  /opt/H.AppImage %f")), QStringLiteral("/opt/H.AppImage"));
    // Here the text is "/a b\\\\c" with four backslashes; two rounds of unescaping leave one.
    EXPECT_EQ(parseExecProgram(QStringLiteral("\"/a b\\\\\\\\c\" %f")), QStringLiteral("/a b\\c"));
}

TEST_F(ApplicationMenuEntry, AnotherProgramsLauncherIsNeverTouched) {
    runFrom(appImage("Hollowmere_4_34_20261117-x86_64.AppImage"));
    // This text has no X-Hollowmere-MenuEntry marker line, so it counts as another program's
    // launcher.
    const std::string theirs = "[Desktop Entry]\nType=Application\nName=Hollowmere\nExec=/usr/bin/hollowmere %f\n";
    writeLauncher(theirs);
    EXPECT_TRUE(menuEntryIsForeign());
    EXPECT_FALSE(menuEntryIsOurs());
    EXPECT_TRUE(menuEntryProgram().isEmpty());
    QString error;
    EXPECT_FALSE(createMenuEntry(&error, QStringLiteral(":/sorvale.png")));
    EXPECT_EQ(error, QStringLiteral("The launcher was not created by Hollowmere"));
    EXPECT_FALSE(QFileInfo::exists(menuIconPath())) << "nor its icon";
    EXPECT_FALSE(refreshMenuEntry());
    EXPECT_FALSE(removeMenuEntry(&error));
    EXPECT_EQ(error, QStringLiteral("The launcher was not created by Hollowmere"));
    // All three refused calls left the foreign text byte for byte.
    EXPECT_EQ(readFile(menuEntryPath()), theirs);

    runFrom(appImage("line\nbreak.AppImage"));
    ::unlink(menuEntryPath().toLocal8Bit().constData());
    EXPECT_FALSE(createMenuEntry(&error, QStringLiteral(":/sorvale.png")));
    EXPECT_EQ(error, QStringLiteral("The program's path contains a line break"));
    EXPECT_FALSE(QFileInfo::exists(menuEntryPath()));
}

TEST_F(ApplicationMenuEntry, SymbolicLinksAreNeverWrittenThroughOrRemoved) {
    runFrom(appImage("Hollowmere_4_34_20261117-x86_64.AppImage"));
    QString error;
    ASSERT_TRUE(createMenuEntry(&error, QStringLiteral(":/sorvale.png"))) << error.toStdString();
    const std::string launcher = menuEntryPath().toStdString(), icon = menuIconPath().toStdString();
    const std::string ours = m_dir / "ours", dotfiles = m_dir / "dotfiles";
    QDir().mkpath(QString::fromStdString(ours));
    QDir().mkpath(QString::fromStdString(dotfiles));
    // The program's real files are moved aside, and dangling links take their names, pointing into
    // the still-empty dotfiles folder.
    ASSERT_EQ(::rename(launcher.c_str(), (ours + "/hollowmere.desktop").c_str()), 0);
    ASSERT_EQ(::rename(icon.c_str(), (ours + "/hollowmere.png").c_str()), 0);
    // Links at the launcher's and the icon's names into the user's dotfiles, nothing there yet.
    ASSERT_EQ(::symlink((dotfiles + "/hollowmere.desktop").c_str(), launcher.c_str()), 0);
    ASSERT_EQ(::symlink((dotfiles + "/hollowmere.png").c_str(), icon.c_str()), 0);
    const auto isLink = [](const std::string& path) { return QFileInfo(QString::fromStdString(path)).isSymLink(); };
    const QString foreign = QStringLiteral("The launcher was not created by Hollowmere");
    EXPECT_TRUE(menuEntryIsForeign());
    EXPECT_FALSE(createMenuEntry(&error, QStringLiteral(":/sorvale.png")));
    EXPECT_EQ(error, foreign);
    // The dangling link at the launcher's name is refused as foreign, and nothing is created at
    // its target.
    EXPECT_TRUE(entriesOf(dotfiles).isEmpty());
    // With the program's own files behind them the links are still not the program's.
    ASSERT_EQ(::rename(ours.c_str(), dotfiles.c_str()), 0);
    const std::string launcherText = readFile(menuEntryPath()), iconBytes = readFile(menuIconPath());
    EXPECT_FALSE(menuEntryIsOurs());
    EXPECT_FALSE(removeMenuEntry(&error));
    EXPECT_EQ(error, foreign);
    EXPECT_TRUE(isLink(launcher) && isLink(icon));

    // A link at the icon's name alone is not written through; removal takes the link itself.
    ASSERT_EQ(::unlink(launcher.c_str()), 0);
    const std::string iconTarget = dotfiles + "/hollowmere.png";
    // The icon link is made dangling again, so the test can check that creation writes nothing
    // through it.
    ASSERT_EQ(::rename(iconTarget.c_str(), (iconTarget + ".away").c_str()), 0);
    EXPECT_FALSE(createMenuEntry(&error, QStringLiteral(":/sorvale.png")));
    EXPECT_EQ(error, "Hollowmere doesn't write through the symbolic link " + menuIconPath());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(iconTarget)));
    // The refused icon stops creation before any launcher is left on disk.
    EXPECT_FALSE(entryExists(menuEntryPath()));
    ASSERT_EQ(::rename((iconTarget + ".away").c_str(), iconTarget.c_str()), 0);
    ASSERT_TRUE(removeMenuEntry(&error)) << error.toStdString();
    EXPECT_FALSE(entryExists(menuIconPath()));
    // Removal unlinks the link at the icon's name, while its target keeps the bytes it had.
    EXPECT_EQ(readFile(QString::fromStdString(iconTarget)), iconBytes);

    // Nor is a linked folder on the way followed, for writing or for removing.
    const std::string applications = QFileInfo(menuEntryPath()).absolutePath().toStdString();
    // rmdir succeeds only because the launcher and icon are both gone at this point.
    ASSERT_EQ(::rmdir(applications.c_str()), 0);
    ASSERT_EQ(::symlink(dotfiles.c_str(), applications.c_str()), 0);
    const QString refusal = "Hollowmere doesn't write through the symbolic link " + QString::fromStdString(applications);
    EXPECT_FALSE(createMenuEntry(&error, QStringLiteral(":/sorvale.png")));
    EXPECT_EQ(error, refusal);
    EXPECT_FALSE(removeMenuEntry(&error));
    EXPECT_EQ(error, refusal);
    // Neither refused call changed the files reached through the linked folder.
    EXPECT_EQ(entriesOf(dotfiles), QStringList({"hollowmere.desktop", "hollowmere.png"}));
    EXPECT_EQ(readFile(QString::fromStdString(dotfiles + "/hollowmere.desktop")), launcherText);
}

TEST_F(ApplicationMenuEntry, StartUpRepointsOnlyToASameOrNewerCopy) {
    const std::string newer = appImage("Hollowmere_4_34_20261117-x86_64.AppImage");
    runFrom(newer);
    ASSERT_TRUE(createMenuEntry(nullptr, QStringLiteral(":/sorvale.png")));
    // A copy whose name marks an older release must not take over a launcher that names the newer
    // copy.
    runFrom(appImage("Hollowmere_4_33_20260901-x86_64.AppImage"));
    EXPECT_FALSE(menuEntryPointsHere());
    EXPECT_FALSE(refreshMenuEntry());
    EXPECT_EQ(menuEntryProgram().toStdString(), newer);
    ::unlink(newer.c_str());
    // Once the newer copy is deleted, the launcher points at nothing that exists, so refresh
    // repoints it here.
    EXPECT_TRUE(refreshMenuEntry()) << "the newer copy is gone";
    EXPECT_TRUE(menuEntryPointsHere());

    // The program's own launcher without an Exec line is re-pointed too.
    writeLauncher("[Desktop Entry]\nName=Hollowmere\nX-Hollowmere-MenuEntry=1\n");
    EXPECT_TRUE(menuEntryProgram().isEmpty());
    EXPECT_TRUE(refreshMenuEntry());
    EXPECT_EQ(readFile(menuEntryPath()), golden("launcher.desktop", program()));
}
