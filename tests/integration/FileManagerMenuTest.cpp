/*
 * Checks that installing, refreshing and removing the program's context-menu entries for the
 * supported Linux file managers write, keep and take back exactly the expected bytes, modes and
 * files. The fixture pins which file managers and whether Nautilus python support are assumed
 * through environment overrides, and `runFrom` sets which program copy the calls run as. Expected
 * entry texts come from golden files filled in for that program path. Tests that need real
 * ownership or mounts run only as root and drop into the ordinary test account through
 * `runAsTestUser`. The later tests cover the helpers beneath: atomic writing, path quoting,
 * version parsing and detection of file managers and Nautilus python support.
 */
#include "integration/FileManagerMenu.h"

#include "integration/EntryFiles.h"
#include "integration/FileManagerEntries.h"
#include "integration/NautilusPython.h"
#include "integration/ProgramLocation.h"
#include "tests/integration/DesktopTestEnv.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QStandardPaths>
#include <QTranslator>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

using desktoptest::entriesOf;
using desktoptest::EnvOverride;
using desktoptest::golden;
using desktoptest::modeOf;
using desktoptest::readFile;

namespace {

// The program's block as installing writes it for `program`, in a file with CRLF line ends if `crlf`.
std::string blockFor(const QString& program, bool crlf = false) {
    // Cuts from the first comment to the last `</actions>`, so the result is the program's whole
    // block without the surrounding `<actions>` element, ready to be placed between any head and
    // tail.
    const std::string file = golden("uca.xml", program);
    const size_t from = file.find("<!--"), to = file.rfind("</actions>");
    const QByteArray block = QByteArray::fromStdString(file.substr(from, to - from));
    // `replace` edits in place, so the copy leaves `block` intact; every LF becomes CRLF, giving a
    // block as a CRLF file would hold it.
    return (crlf ? QByteArray(block).replace("\n", "\r\n") : block).toStdString();
}

// Every test starts as the copy that StartUpRefreshFollowsTheNewestFixedCopy later expects to find
// recorded as installed.
class FileManagerMenu : public desktoptest::DesktopFixture {
protected:
    void SetUp() override { runFrom(appImage("Hollowmere_4_34_20261117-x86_64.AppImage")); }
    QString script(const QString& folder) const { return folder + QStringLiteral("/Scan with Hollowmere"); }
    // Declared after nothing that reads them, these overrides stay in place for the whole test; a
    // test's own `EnvOverride` set later takes precedence while it lives.
    EnvOverride m_all{"ZRT_ASSUME_FILE_MANAGERS", "nautilus,caja,nemo,dolphin,thunar"};
    // Python support off by default, so Nautilus gets the script entry rather than the extension
    // unless a test turns it on.
    EnvOverride m_python{"ZRT_ASSUME_NAUTILUS_PYTHON", "0"};
};

// Turns the entry label into a text with a slash, as a translation might.
class SlashTranslator : public QTranslator {
public:
    bool isEmpty() const override { return false; }
    // Any other source yields a null string, so Qt falls back to the untranslated text for it;
    // only the entry label gains spaces around it and a slash.
    QString translate(const char*, const char* source, const char*, int) const override {
        return QString::fromUtf8(source) == QStringLiteral("Scan with Hollowmere") ? QStringLiteral(" Scan/Analyse ")
                                                                                   : QString();
    }
};

}  // namespace

TEST_F(FileManagerMenu, InstallWritesEveryEntryExactlyAndRemoveTakesThemBack) {
    QString error;
    // With all five file managers assumed, one install must write all six entries, Nemo getting
    // both a selection action and a background one.
    ASSERT_TRUE(installFileManagerMenu(&error)) << error.toStdString();
    const struct {
        QString path;
        const char* golden;
        int mode;
    } entries[] = {{script(nautilusScriptsFolder()), "script.sh", 0755},
                   {script(cajaScriptsFolder()), "script.sh", 0755},
                   {nemoActionPath(), "hollowmere.nemo_action", 0644},
                   {nemoBackgroundActionPath(), "hollowmere-here.nemo_action", 0644},
                   {dolphinServiceMenuPath(), "servicemenu.desktop", 0755},
                   {thunarActionsPath(), "uca.xml", 0644}};
    for (const auto& entry : entries) {
        // Byte-exact comparison with the golden text for this program path, plus the mode each
        // format needs: scripts and the Dolphin service menu executable, the rest 0644.
        EXPECT_EQ(readFile(entry.path), golden(entry.golden, program())) << entry.path.toStdString();
        EXPECT_EQ(modeOf(entry.path), entry.mode) << entry.path.toStdString();
    }
    // Python support is assumed absent, so no extension may appear.
    EXPECT_FALSE(QFileInfo::exists(nautilusExtensionPath()));
    EXPECT_TRUE(fileManagerMenuInstalled());
    EXPECT_EQ(recordedFileManagerProgram(), program());

    // With python support Nautilus gets the extension instead of the script; installing
    // again leaves one block in uca.xml.
    EnvOverride python("ZRT_ASSUME_NAUTILUS_PYTHON", "1");
    ASSERT_TRUE(installFileManagerMenu(&error)) << error.toStdString();
    EXPECT_EQ(readFile(nautilusExtensionPath()), golden("hollowmere.py", program()));
    EXPECT_EQ(modeOf(nautilusExtensionPath()), 0644);
    // Turning python support on moves Nautilus from script to extension, and the old script must
    // be gone rather than left beside it.
    EXPECT_TRUE(markedFilesIn(nautilusScriptsFolder()).isEmpty());
    // Still equal to the golden file after a second install, so the earlier block was replaced,
    // not duplicated.
    EXPECT_EQ(readFile(thunarActionsPath()), golden("uca.xml", program()));

    ASSERT_TRUE(removeFileManagerMenu(&error)) << error.toStdString();
    for (const QString& path : {nautilusExtensionPath(), script(cajaScriptsFolder()), nemoActionPath(),
                                nemoBackgroundActionPath(), dolphinServiceMenuPath()})
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    // Removal empties Thunar's file back to a bare actions element instead of deleting it.
    EXPECT_EQ(readFile(thunarActionsPath()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n</actions>\n");
    EXPECT_FALSE(fileManagerMenuInstalled());
    EXPECT_TRUE(recordedFileManagerProgram().isEmpty());
}

TEST_F(FileManagerMenu, ForeignFilesAreNeverOverwrittenOrRemoved) {
    EnvOverride only("ZRT_ASSUME_FILE_MANAGERS", "nemo,caja");
    // The first install writes entries that the failing second install must take back.
    ASSERT_TRUE(installFileManagerMenu(nullptr));
    // Someone else's Nemo action at the background action's path, and their own script.
    hmtest::writeFile((nemoBackgroundActionPath()).toStdString(), "[Nemo Action]\nName=Theirs\n");
    hmtest::writeFile((cajaScriptsFolder() + QStringLiteral("/Their script")).toStdString(), "#!/bin/sh\n");
    QString error;
    // A file at an entry's path without the program's marker stops the install; the whole attempt
    // is rolled back, which is why the earlier Nemo selection action no longer exists afterwards.
    EXPECT_FALSE(installFileManagerMenu(&error));
    EXPECT_EQ(error, nemoBackgroundActionPath() + QStringLiteral(" was not created by Hollowmere"));
    EXPECT_FALSE(QFileInfo::exists(nemoActionPath())) << "earlier entries are gone, nothing new written";
    EXPECT_TRUE(markedFilesIn(cajaScriptsFolder()).isEmpty());
    EXPECT_EQ(readFile(nemoBackgroundActionPath()), "[Nemo Action]\nName=Theirs\n");
    // Removal succeeds while leaving the foreign background action and the user's own Caja script
    // alone.
    EXPECT_TRUE(removeFileManagerMenu(&error));
    EXPECT_EQ(readFile(cajaScriptsFolder() + QStringLiteral("/Their script")), "#!/bin/sh\n");

    // Symbolic links into the user's dotfiles, with nothing behind them yet, are never written
    // through: one at an entry's name counts as someone else's file; one at uca.xml or for a
    // folder on the way is refused by name.
    const std::string dotfiles = m_dir / "dotfiles";
    QDir().mkpath(QString::fromStdString(dotfiles));
    // Replaces whatever is at `path` with a link into the dotfiles folder to a target that does
    // not exist yet, creating the parent folders first.
    const auto link = [&](const QString& path, const char* target) {
        ::unlink(path.toLocal8Bit().constData());
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_EQ(::symlink((dotfiles + "/" + target).c_str(), path.toLocal8Bit().constData()), 0);
    };
    link(nemoBackgroundActionPath(), "here.nemo_action");
    // A dangling link at an entry's name has no marker to read, so it is reported as someone
    // else's file.
    EXPECT_FALSE(installFileManagerMenu(&error));
    EXPECT_EQ(error, nemoBackgroundActionPath() + QStringLiteral(" was not created by Hollowmere"));
    ASSERT_EQ(::unlink(nemoBackgroundActionPath().toLocal8Bit().constData()), 0);
    EnvOverride withThunar("ZRT_ASSUME_FILE_MANAGERS", "nemo,caja,thunar");
    link(thunarActionsPath(), "uca.xml");
    EXPECT_FALSE(installFileManagerMenu(&error));
    EXPECT_EQ(error, "Hollowmere doesn't write through the symbolic link " + thunarActionsPath());
    ASSERT_EQ(::unlink(thunarActionsPath().toLocal8Bit().constData()), 0);
    ASSERT_EQ(::rmdir(nemoActionsFolder().toLocal8Bit().constData()), 0);
    // The Nemo actions folder itself becomes a link; the install must refuse by name and write
    // nothing through it, which the dotfiles listing then confirms.
    link(nemoActionsFolder(), "actions");
    QDir().mkpath(QString::fromStdString(dotfiles + "/actions"));
    EXPECT_FALSE(installFileManagerMenu(&error));
    EXPECT_EQ(error, "Hollowmere doesn't write through the symbolic link " + nemoActionsFolder());
    // The Caja script written earlier in this failed install is taken back as well.
    EXPECT_TRUE(markedFilesIn(cajaScriptsFolder()).isEmpty()) << "what this install wrote is taken back";
    EXPECT_EQ(entriesOf(dotfiles), QStringList{"actions"});
    EXPECT_TRUE(entriesOf(dotfiles + "/actions").isEmpty());
    // Nor a linked folder right below the configuration folder.
    ASSERT_EQ(::unlink(nemoActionsFolder().toLocal8Bit().constData()), 0);
    const QString thunar = QFileInfo(thunarActionsPath()).absolutePath();
    ASSERT_TRUE(QDir(thunar).removeRecursively());
    // The Thunar folder directly below the configuration folder is linked away too, and refused
    // the same way.
    link(thunar, "Thunar");
    QDir().mkpath(QString::fromStdString(dotfiles + "/Thunar"));
    EXPECT_FALSE(installFileManagerMenu(&error));
    EXPECT_EQ(error, "Hollowmere doesn't write through the symbolic link " + thunar);
    EXPECT_TRUE(entriesOf(dotfiles + "/Thunar").isEmpty());

    // An empty assumed list means no file manager at all, which is an error rather than a no-op.
    EnvOverride none("ZRT_ASSUME_FILE_MANAGERS", "");
    EXPECT_FALSE(installFileManagerMenu(&error));
    EXPECT_EQ(error, QStringLiteral("No supported file manager was found"));
}

// A file where a folder on the way should be is no symbolic link: the entry that could not be
// made is named with the reason, and the file stays.
TEST_F(FileManagerMenu, AFileInPlaceOfAFolderOnTheWayIsNamedWithTheReason) {
    EnvOverride only("ZRT_ASSUME_FILE_MANAGERS", "nautilus");
    // The parent of the Nautilus scripts folder is replaced by a regular file, so creating the
    // script's folder fails with ENOTDIR.
    const QString nautilus = QFileInfo(nautilusScriptsFolder()).absolutePath();
    QDir().mkpath(QFileInfo(nautilus).absolutePath());
    hmtest::writeFile(nautilus.toStdString(), "mine\n");
    QString error;
    EXPECT_FALSE(installFileManagerMenu(&error));
    // The error names the script that could not be made, with the system's reason text.
    EXPECT_EQ(error, script(nautilusScriptsFolder()) + " couldn't be created (Not a directory)");
    EXPECT_EQ(readFile(nautilus), "mine\n");
}

TEST_F(FileManagerMenu, ThunarBlockLivesInsideTheUsersOwnActions) {
    EnvOverride only("ZRT_ASSUME_FILE_MANAGERS", "nemo,thunar");
    // A user's own uca.xml with one action and an XML declaration.
    const std::string users = "<?xml version=\"1.0\"?>\n<actions>\n<action><name>Mine</name></action>\n</actions>\n";
    QDir().mkpath(QFileInfo(thunarActionsPath()).absolutePath());
    hmtest::writeFile(thunarActionsPath().toStdString(), users);
    ASSERT_TRUE(installFileManagerMenu(nullptr));
    const std::string installed = readFile(thunarActionsPath());
    EXPECT_EQ(installed.find("<action><name>Mine</name></action>\n<!-- X-Hollowmere-FileManager begin -->"), 32u);
    ASSERT_TRUE(removeFileManagerMenu(nullptr));
    EXPECT_EQ(readFile(thunarActionsPath()), users) << "removal gives back the user's file exactly";

    // Content without an actions element is not Thunar's format; the install refuses and rolls
    // back the Nemo action it wrote first.
    hmtest::writeFile(thunarActionsPath().toStdString(), "<menu>not Thunar's</menu>\n");
    QString error;
    EXPECT_FALSE(installFileManagerMenu(&error));
    EXPECT_EQ(error, QStringLiteral("Thunar's custom actions file is not in the form expected"));
    EXPECT_FALSE(QFileInfo::exists(nemoActionPath())) << "what this install wrote is taken back";
    // A file of only whitespace counts as empty and is rebuilt as the golden file.
    hmtest::writeFile(thunarActionsPath().toStdString(), " \n\t\n");
    ASSERT_TRUE(installFileManagerMenu(nullptr));
    EXPECT_EQ(readFile(thunarActionsPath()), golden("uca.xml", program()));
}

// Only whole blocks are the program's: markers around a user's action, even after a program
// comment, stay as they are, and the recorded program is the whole block's.
TEST_F(FileManagerMenu, OnlyAWholeThunarBlockIsTheProgramsOwn) {
    // Inserting into a bare `</actions>` and dropping its last 10 characters, the length of
    // `</actions>`, leaves only the program's block.
    const QByteArray block = insertThunarBlock("</actions>", "/old/H", nullptr).chopped(10);
    // A user-made section that has the start marker and even a program comment, but holds a user
    // action.
    const QByteArray theirs = kThunarBlockStart + "\n<!-- X-Hollowmere-Program=/p -->\n<action>Mine</action>\n";
    // Both whole program blocks go, while the user's section between markers stays byte for byte.
    EXPECT_EQ(removeThunarBlock(theirs + kThunarBlockEnd + block + block), theirs + kThunarBlockEnd);
    // That user section alone is reported as damaged, since it is not a block the program would
    // write.
    EXPECT_TRUE(thunarBlockDamaged(theirs + kThunarBlockEnd));
    QDir().mkpath(QFileInfo(thunarActionsPath()).absolutePath());
    hmtest::writeFile(thunarActionsPath().toStdString(), (theirs + block).toStdString());
    // The recorded program comes from the whole block that follows, not the `/p` comment inside
    // the user's section.
    EXPECT_EQ(recordedFileManagerProgram(), QStringLiteral("/old/H"));
}

// Around the block the start-up refresh re-points, install rewrites and removal takes out, the
// user's bytes stay as they were: a byte order mark, bytes that are not UTF-8, a comment after the
// actions, CRLF line ends; and 20,000 start comments that never close, before 1 MB of actions, cost
// one pass. The block is rewritten with the line ends of the file around it.
TEST_F(FileManagerMenu, UsersBytesAroundTheThunarBlockStayExactly) {
    EnvOverride only("ZRT_ASSUME_FILE_MANAGERS", "thunar");
    // The head holds 20,000 start markers that never close; if each searched to the end of the
    // file, the work would grow with their number times the file size.
    std::string strays = "<actions>\n";
    for (int i = 0; i < 20000; ++i)
        strays += kThunarBlockStart.toStdString() + "\n";
    // Filler actions grow the head until it is at least 2,000,000 bytes.
    while (strays.size() < 2000000)
        strays += "<action><name>Mine " + std::to_string(strays.size()) + "</name></action>\n";
    const struct {
        std::string head, tail;
        bool crlfBefore, crlfAfter;  // the block's line ends before and after the rewrite
    } shapes[] = {
        {"\xEF\xBB\xBF<actions>\n<action>Caf\xE9 \xFF\xC3(</action>\n", "</actions>\n<!-- \xE9t\xE9 -->", true, false},
        {strays, "</actions>\n", false, false},
        {"<?xml version=\"1.0\"?>\r\n<actions>\r\n<action>Mine</action>\r\n", "</actions>\r\n", true, true}};
    QDir().mkpath(QFileInfo(thunarActionsPath()).absolutePath());
    for (const auto& [head, tail, crlfBefore, crlfAfter] : shapes) {
        SCOPED_TRACE(testing::Message() << "a file of " << head.size() + tail.size() << " bytes besides the block");
        // A copy that is deleted right after its block is written, so the block names a vanished
        // program that the refresh must re-point to the running one.
        const std::string gone = appImage("Hollowmere_4_30-x86_64.AppImage");
        hmtest::writeFile(thunarActionsPath().toStdString(),
                          head + blockFor(QString::fromStdString(gone), crlfBefore) + tail);
        ::unlink(gone.c_str());
        const std::string now = head + blockFor(program(), crlfAfter) + tail;
        // Refresh, a fresh install and removal each leave every user byte around the block
        // unchanged; removal leaves head and tail joined exactly.
        EXPECT_TRUE(refreshFileManagerMenu() && readFile(thunarActionsPath()) == now);
        EXPECT_TRUE(installFileManagerMenu(nullptr) && readFile(thunarActionsPath()) == now);
        EXPECT_TRUE(removeFileManagerMenu(nullptr) && readFile(thunarActionsPath()) == head + tail);
    }
}

// Root's 0600 uca.xml in the user's folder (as a file manager run with sudo leaves it), a folder
// the user may not write to, a full disk, a pipe there, a link to the user's dotfiles: the start-up
// refresh, install and removal stop before any change and say why, naming the file.
TEST_F(FileManagerMenu, ThunarActionsThatCannotBeReadOrWrittenAreLeftAlone) {
    if (!hmtest::isRoot() || hmtest::testUserUid() == uid_t(-1))
        GTEST_SKIP() << "needs root and the ordinary test account";
    EnvOverride only("ZRT_ASSUME_FILE_MANAGERS", "nemo,thunar");
    const std::string gone = appImage("Hollowmere_4_30-x86_64.AppImage"), file = thunarActionsPath().toStdString();
    runFrom(gone);
    QDir().mkpath(QFileInfo(thunarActionsPath()).absolutePath());
    hmtest::writeFile(file, "<actions>\n<action>Mine</action>\n</actions>\n");
    ASSERT_TRUE(installFileManagerMenu(nullptr));
    const std::string installed = readFile(thunarActionsPath());
    ::unlink(gone.c_str());
    runFrom(appImage("Hollowmere_4_34-x86_64.AppImage"));
    // Each of the three calls must fail with the same message: Thunar's path followed by the given
    // reason.
    const auto everyCall = [](const QString& why) {
        QString a, b, c;
        return !refreshFileManagerMenu(&a) && !installFileManagerMenu(&b) && !removeFileManagerMenu(&c) &&
               QStringList({a, b, c}) == QStringList(3, thunarActionsPath() + why);
    };
    // The file keeps its type and the Nemo action keeps its marker, proving no call removed or
    // rewrote anything before stopping.
    const auto untouched = [&](mode_t type) {
        struct stat st {};
        return ::lstat(file.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type &&
               hasFileManagerMarker(nemoActionPath());
    };
    // Hands the fixture's data and configuration trees to the test account, links included without
    // following them, so only uca.xml's own ownership or mode can block it.
    for (const std::string& folder : {m_dir / "data", m_dir / "config"}) {
        ASSERT_EQ(::chown(folder.c_str(), hmtest::testUserUid(), hmtest::testUserGid()), 0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            ASSERT_EQ(::lchown(entry.path().c_str(), hmtest::testUserUid(), hmtest::testUserGid()), 0);
    }
    // Root-owned and 0600, as a file manager run with sudo leaves it: the test account can neither
    // read nor replace its content usefully.
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const char* denied = " couldn't be read (Permission denied), so it was left as it is";
    EXPECT_EQ(hmtest::runAsTestUser([&] { return everyCall(denied) ? 0 : 1; }), 0);
    EXPECT_TRUE(untouched(S_IFREG) && readFile(thunarActionsPath()) == installed);
    EXPECT_EQ(modeOf(thunarActionsPath()), 0600);

    const std::string thunar = QFileInfo(thunarActionsPath()).absolutePath().toStdString();
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // The folder becomes read-only, so a new file cannot be created beside uca.xml to replace it.
    ASSERT_EQ(::chmod(thunar.c_str(), 0555), 0);
    const char* readOnly = " couldn't be written (Permission denied), so it was left as it is";
    EXPECT_EQ(hmtest::runAsTestUser([&] { return everyCall(readOnly) ? 0 : 1; }), 0);
    EXPECT_TRUE(untouched(S_IFREG) && readFile(thunarActionsPath()) == installed);
    {
        hmtest::Mounts mounts;
        // A 64 KiB tmpfs over the Thunar folder.
        ASSERT_TRUE(mounts.mount("-t tmpfs -o size=64k none", thunar));
        // About 40 KB of comment plus the installed file fits once, but a second copy written
        // beside it does not, so the write fails with ENOSPC.
        const std::string large = "<!-- " + std::string(40000, 'x') + " -->\n" + installed;  // no room for two
        hmtest::writeFile(file, large);
        EXPECT_TRUE(everyCall(" couldn't be written (No space left on device), so it was left as it is"));
        EXPECT_TRUE(untouched(S_IFREG) && readFile(thunarActionsPath()) == large);
        // Only uca.xml remains, so the failed write left no temporary file behind.
        EXPECT_EQ(entriesOf(thunar), QStringList{"uca.xml"});
    }

    ASSERT_EQ(::unlink(file.c_str()), 0);
    // A named pipe at the path is refused before any read that could block.
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    EXPECT_TRUE(everyCall(" is not a regular file, so it was left as it is"));
    EXPECT_TRUE(untouched(S_IFIFO));

    // The block behind a link is neither written through nor said gone; without one, removal works.
    hmtest::writeFile(m_dir / "uca.xml", installed);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    // A link to a file elsewhere: removal must not write through it, and must not treat the block
    // behind it as gone.
    ASSERT_EQ(::symlink((m_dir / "uca.xml").c_str(), file.c_str()), 0);
    QString error;
    EXPECT_FALSE(removeFileManagerMenu(&error));
    EXPECT_EQ(error, "Hollowmere doesn't write through the symbolic link " + thunarActionsPath());
    EXPECT_TRUE(untouched(S_IFLNK) && readFile(thunarActionsPath()) == installed);
    hmtest::writeFile(m_dir / "uca.xml", "<actions>\n</actions>\n");
    // Once the link's target holds no block, removal goes ahead and also removes the Nemo action.
    EXPECT_TRUE(removeFileManagerMenu(nullptr) && !QFileInfo::exists(nemoActionPath()));

    // With no file there yet, the one that couldn't be made is named.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    const QString created = thunarActionsPath() + " couldn't be created (Permission denied)";
    // The Thunar folder is still mode 0555, so the test account cannot create uca.xml; the lambda
    // returns 0 only when install fails with exactly that message.
    EXPECT_EQ(hmtest::runAsTestUser([&] { return installFileManagerMenu(&error) || error != created; }), 0);
}

TEST_F(FileManagerMenu, ScriptsAreFoundByMarkerAndNamedAfterTheLabel) {
    EnvOverride only("ZRT_ASSUME_FILE_MANAGERS", "caja");
    // A script named after an earlier translated label but carrying the program's marker, so it is
    // found by content, not by name.
    const QString old = cajaScriptsFolder() + QStringLiteral("/Mit Hollowmere scannen");
    QDir().mkpath(cajaScriptsFolder());
    hmtest::writeFile(old.toStdString(), scriptEntryText(QStringLiteral("/old/Hollowmere")).toStdString());
    SlashTranslator translator;
    QCoreApplication::installTranslator(&translator);
    // The translator is active only for the install call and removed before any assertion can
    // return early.
    const bool installed = installFileManagerMenu(nullptr);
    QCoreApplication::removeTranslator(&translator);
    ASSERT_TRUE(installed);
    EXPECT_FALSE(QFileInfo::exists(old));
    // The label " Scan/Analyse " becomes the file name "Scan Analyse": the slash turns into a
    // space and the outer spaces are trimmed, and the old script is gone.
    EXPECT_EQ(markedFilesIn(cajaScriptsFolder()), QStringList{cajaScriptsFolder() + QStringLiteral("/Scan Analyse")});
}

TEST_F(FileManagerMenu, ProgramPathsAreQuotedForEachFormatAndLineBreaksRefused) {
    // A single quote inside is closed, escaped and reopened as `'\''`.
    EXPECT_EQ(shellQuote(QStringLiteral("/a b/it's")), QStringLiteral("'/a b/it'\\''s'"));
    // Only ampersand and angle brackets are escaped; both kinds of quote pass through.
    EXPECT_EQ(escapeXml(QStringLiteral("a&<b>\"'")), QStringLiteral("a&amp;&lt;b&gt;\"'"));
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {{"/opt/Hollowmere.AppImage", "/opt/Hollowmere.AppImage"},
                 {"/my apps/H.AppImage", "\"/my apps/H.AppImage\""},
                 {"/a%1/H", "/a%%1/H"},
                 {"/a \"q\"/H", "\"/a \\\\\"q\\\\\"/H\""},
                 {"/a\\b $x/H", "\"/a\\\\\\\\b \\\\$x/H\""}};
    for (const auto& c : cases) {
        EXPECT_EQ(quoteExecArgument(QString::fromUtf8(c.path)), QString::fromUtf8(c.exec)) << c.path;
        // Every path round-trips through the Dolphin service menu text and its program marker.
        EXPECT_EQ(readProgramMarker(dolphinServiceMenuText(QString::fromUtf8(c.path))), QString::fromUtf8(c.path));
    }
    // XML entities in a Thunar marker are decoded back to the path.
    EXPECT_EQ(readProgramMarker(QStringLiteral("<!-- X-Hollowmere-Program=/a&amp;b&lt;c -->\n")),
              QStringLiteral("/a&b<c"));

    // A program path with a newline would break every line-based entry format, so install refuses
    // before writing and nothing counts as installed.
    runFrom(appImage("line\nbreak.AppImage"));
    QString error;
    EXPECT_FALSE(installFileManagerMenu(&error));
    EXPECT_EQ(error, QStringLiteral("The program's path contains a line break"));
    EXPECT_FALSE(fileManagerMenuInstalled());
}

TEST_F(FileManagerMenu, StartUpRefreshFollowsTheNewestFixedCopy) {
    const std::string installedCopy = m_dir / "Hollowmere_4_34_20261117-x86_64.AppImage";
    ASSERT_TRUE(installFileManagerMenu(nullptr));
    // A copy whose name carries an older version must not take over entries installed by a newer
    // one.
    runFrom(appImage("Hollowmere_4_33_20260901-x86_64.AppImage"));
    EXPECT_FALSE(refreshFileManagerMenu()) << "an older copy leaves the entries alone";
    EXPECT_EQ(recordedFileManagerProgram().toStdString(), installedCopy);

    QDir().mkpath(QString::fromStdString(m_dir / "other"));
    runFrom(appImage("other/Hollowmere_4_34_20261117-x86_64.AppImage"));
    // The same version at another path does take over.
    EXPECT_TRUE(refreshFileManagerMenu()) << "the same version takes them";
    EXPECT_EQ(recordedFileManagerProgram(), program());

    // From a portable copy only a vanished program loses the entries.
    QDir().mkpath(QString::fromStdString(m_dir / "base/Hollowmere Data"));
    runFrom(appImage("Hollowmere_5_0-x86_64.AppImage"));
    EXPECT_FALSE(refreshFileManagerMenu());
    ::unlink((m_dir / "other/Hollowmere_4_34_20261117-x86_64.AppImage").c_str());
    EXPECT_TRUE(refreshFileManagerMenu());
    EXPECT_EQ(recordedFileManagerProgram(), program());

    // Once python support is there the script gives way to the extension.
    EnvOverride python("ZRT_ASSUME_NAUTILUS_PYTHON", "1");
    // Turning python support on makes refresh swap the script for the extension; a second refresh
    // finds nothing to change and returns false.
    EXPECT_TRUE(refreshFileManagerMenu());
    EXPECT_TRUE(markedFilesIn(nautilusScriptsFolder()).isEmpty());
    EXPECT_TRUE(hasFileManagerMarker(nautilusExtensionPath()));
    EXPECT_FALSE(refreshFileManagerMenu());
    EXPECT_FALSE(isSystemInstall()) << "an AppImage is never a system installation";
}

// The one writer of the entry files: the mode asked for, or (-1) that of the regular file it
// replaces; and with descriptor 0 free (a start without standard input) the folders and files
// opened there are used like any others.
TEST_F(FileManagerMenu, EntryFilesGetTheirModeAndWorkWithStandardInputClosed) {
    const QString data = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    const QString file = data + QStringLiteral("/entry");
    const std::string bytes = file.toStdString();
    // With umask 022 the default mode comes out 0644; the old mask is restored afterwards.
    const mode_t mask = ::umask(022);
    const struct {
        int old;  // -1: no file there, -2: a pipe with mode 0600
        int mode, expected;
    } cases[] = {{-1, -1, 0644}, {-1, 0, 0}, {0600, -1, 0600}, {0600, 0, 0}, {0600, 0755, 0755}, {-2, -1, 0644}};
    for (const auto& c : cases) {
        ::unlink(bytes.c_str());
        if (c.old == -2) {
            ASSERT_EQ(::mkfifo(bytes.c_str(), 0600), 0);
        } else if (c.old >= 0) {
            hmtest::writeFile(bytes, "old");
            ::chmod(bytes.c_str(), mode_t(c.old));
        }
        QString error;
        EXPECT_TRUE(writeFileAtomically(file, "new", c.mode, &error)) << error.toStdString();
        EXPECT_EQ(modeOf(file), c.expected) << "old " << c.old << ", mode " << c.mode;
    }
    ::umask(mask);

    QStringList results;
    for (const QString& path : {file, data + QStringLiteral("/a/b/entry")}) {
        // Descriptor 0 is free for the whole iteration, so folders and files opened during it may
        // get descriptor 0 and must still work.
        hmtest::StandardInputClosed closed;
        QString error;
        const bool saved = saveEntryFile(path, QStringLiteral("zero"), false, &error);
        const QByteArray read = readFileBytes(path);
        const bool removed = removeFileIfPresent(path, &error) && !entryExists(path);
        // Each result reads "saved content removed error"; an empty error string ends the line
        // with a space.
        results << QStringLiteral("%1 %2 %3 %4").arg(saved).arg(QString::fromUtf8(read)).arg(removed).arg(error);
    }
    // The second path needs folders a and b created on the way, and behaves the same.
    EXPECT_EQ(results, QStringList({"1 zero 1 ", "1 zero 1 "}));
    // Removing an absent file in a missing folder counts as success.
    EXPECT_TRUE(removeFileIfPresent(data + QStringLiteral("/gone/entry"), nullptr));
    EXPECT_FALSE(entryExists(data + QStringLiteral("/gone"))) << "removing makes no folder";
}

TEST(AppImageVersions, NamesAreComparedByMajorMinorAndDate) {
    const struct {
        const char* name;
        AppImageVersion version;
    } cases[] = {{"/x/Hollowmere_4_34_20261117-x86_64.AppImage", {4, 34, 20261117, true}},
                 {"Hollowmere_4_34-x86_64.AppImage", {4, 34, 0, true}},
                 {"Hollowmere_4_34_2026111-x86_64.AppImage", {4, 34, 0, true}},
                 {"Hollowmere_99999999999_1", {0, 1, 0, true}},
                 {"Hollowmere-4_34.AppImage", {0, 0, 0, false}},
                 {"/Hollowmere_4_34/other", {0, 0, 0, false}}};
    for (const auto& c : cases) {
        const AppImageVersion v = parseAppImageVersion(QString::fromUtf8(c.name));
        EXPECT_EQ(std::tie(v.major, v.minor, v.date, v.matched),
                  std::tie(c.version.major, c.version.minor, c.version.date, c.version.matched))
            << c.name;
    }
}

TEST_F(FileManagerMenu, PresentFileManagersAndNautilusPythonSupport) {
    // An empty item, a repeated name in other case and an unknown manager are all dropped.
    EnvOverride assumed("ZRT_ASSUME_FILE_MANAGERS", "thunar,,nemo,Nemo,explorer");
    QDir().mkpath(QString::fromStdString(m_dir / "bin"));
    hmtest::writeFile(m_dir / "bin/caja", "#!/bin/sh\n");
    ::chmod((m_dir / "bin/caja").c_str(), 0755);
    // The caja executable placed in the fixture's bin folder is found as well, and the list comes
    // back in alphabetical order.
    EXPECT_EQ(detectFileManagers(), QStringList({"caja", "nemo", "thunar"}));

    const QString usr = QString::fromStdString(m_dir / "usr");
    // An empty override means really looking for the python extension library under `usr`.
    EnvOverride look("ZRT_ASSUME_NAUTILUS_PYTHON", "");
    EXPECT_FALSE(hasNautilusPython(usr));
    QDir().mkpath(usr + QStringLiteral("/lib/x86_64-linux-gnu/nautilus/extensions-4"));
    hmtest::writeFile(m_dir / "usr/lib/x86_64-linux-gnu/nautilus/extensions-4/libnautilus-python.so", "");
    EXPECT_TRUE(hasNautilusPython(usr));
    // An override of "0" wins over the library being present.
    EnvOverride no("ZRT_ASSUME_NAUTILUS_PYTHON", "0");
    EXPECT_FALSE(hasNautilusPython(usr));
    // Missing python support counts only when Nautilus is among the file managers.
    EXPECT_FALSE(nautilusPythonMissing()) << "nautilus is not present";
    EnvOverride with("ZRT_ASSUME_FILE_MANAGERS", "nautilus");
    EXPECT_TRUE(nautilusPythonMissing());
}

TEST_F(FileManagerMenu, NautilusPythonCommandRunsProgramsByAbsolutePath) {
    const QString bin = QString::fromStdString(m_dir / "sys");
    QDir().mkpath(bin);
    for (const char* tool : {"pkexec", "sh", "apt-get", "dnf"}) {
        hmtest::writeFile(m_dir / (std::string("sys/") + tool), "#!/bin/sh\n");
        ::chmod((m_dir / (std::string("sys/") + tool)).c_str(), 0755);
    }
    const std::string release = m_dir / "os-release";
    EnvOverride file("ZRT_OS_RELEASE", release);
    const auto command = [&](const std::string& text) {
        hmtest::writeFile(release, text);
        // Tools are looked up only in the given folder, and each program in the command is named
        // by its absolute path there.
        const std::optional<NautilusPythonInstall> install = nautilusPythonInstallCommand({bin});
        return install ? install->package + QLatin1Char(':') + install->command.join(QLatin1Char('|')) : QString();
    };
    const QString apt = bin + QStringLiteral("/apt-get");
    // Debian-like systems are found through ID_LIKE; the command installs through pkexec and sh,
    // retrying after a package list update if the first install fails.
    EXPECT_EQ(command("NAME=Mint\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\n"),
              QStringLiteral("python3-nautilus:%1/pkexec|%1/sh|-c|DEBIAN_FRONTEND=noninteractive %2 install -y "
                             "python3-nautilus || { %2 update && DEBIAN_FRONTEND=noninteractive %2 install -y "
                             "python3-nautilus; }")
                  .arg(bin, apt));
    // A single-quoted, capitalised ID still matches Fedora and gives a dnf command.
    EXPECT_EQ(command("ID='Fedora'\n"),
              QStringLiteral("nautilus-python:%1/pkexec|%1/dnf|install|-y|nautilus-python").arg(bin));
    // Arch needs a tool absent from the folder given, so no command results.
    EXPECT_EQ(command("ID=arch\n"), QString()) << "no pacman in the system folders";
    EXPECT_EQ(command("ID=opensuse-tumbleweed\n"), QString());
    // A key counts only at the start of a line, so a leading space hides the ID.
    EXPECT_EQ(command(" ID=debian\nVERSION_ID=12\n"), QString()) << "ids count only at the start of a line";
    EnvOverride missing("ZRT_OS_RELEASE", m_dir / "none");
    // Without an os-release file there is no command at all.
    EXPECT_FALSE(nautilusPythonInstallCommand({bin}).has_value());
}
