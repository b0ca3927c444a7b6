// Deleting as administrator through stand-in pkexec and sudo programs placed first in
// PATH (no system bus runs here, so the real pkexec cannot). The pkexec stand-in runs the
// real root side of the program, so parent checks and mount refusals are exercised for real.
#include "integration/AdminDelete.h"

#include "app/ElevationTools.h"
#include "app/DirectionalText.h"
#include "app/PathText.h"
#include "integration/FileHelpers.h"
#include "tests/app/ShellTestEnv.h"
#include "core/scan/ScanDriver.h"
#include "core/tree/ScanTree.h"
#include "tests/integration/FileTestSupport.h"
#include "ui/mainwindow/FileOperations.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

using filetest::exists;
using filetest::put;
using hmtest::TempDir;
using shelltest::qs;
using shelltest::ScopedEnv;

namespace {

std::string readAll(const std::string& path)
{
    QFile f(qs(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

// A folder of stand-in tools that record their arguments (one per line) and environment.
class StandIns {
public:
    StandIns() : m_path(qEnvironmentVariable("PATH").toStdString())
    {
        ::mkdir((m_dir / "bin").c_str(), 0755);
        setenv("PATH", (m_dir / "bin:" + m_path).c_str(), 1);
    }
    ~StandIns() { setenv("PATH", m_path.c_str(), 1); }
    // `tail` runs after the recording: e.g. `exec "$@"` or `echo no >&2; exit 126`.
    void add(const std::string& name, const std::string& tail)
    {
        const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + hmtest::shQuote(m_dir / name) +
                                   ".args\nprintf '%s|%s' \"$SUDO_ASKPASS\" \"$ZRT_ASKPASS\" > " +
                                   hmtest::shQuote(m_dir / name) + ".env\n" + tail + "\n";
        hmtest::writeFile(m_dir / ("bin/" + name), script);
        ::chmod((m_dir / ("bin/" + name)).c_str(), 0755);
    }
    std::string args(const std::string& name) const { return readAll(m_dir / (name + ".args")); }
    std::string env(const std::string& name) const { return readAll(m_dir / (name + ".env")); }

private:
    TempDir m_dir{"hm-standin"};
    std::string m_path;
};

std::string programForTests()
{
    return std::string(getenv("HM_BINARY_DIR")) + "/hollowmere";
}

// The root side started as the window starts it, through a pkexec stand-in that runs it as it
// is (the test is root), with the built program as the AppImage.
struct RootSideThroughPkexec {
    RootSideThroughPkexec() { tools.add("pkexec", "exec \"$@\""); }
    StandIns tools;
    ScopedEnv appImage{"APPIMAGE", programForTests()};
};

RemovalTarget capture(const std::string& path)
{
    RemovalTarget target;
    QString error;
    EXPECT_TRUE(captureRemovalTarget(qs(path), &target, &error)) << error.toStdString();
    return target;
}

// The root side run directly with `input` on its standard input: what it wrote on its output.
std::string runRootSide(const std::string& input, const QStringList& arguments, int* code)
{
    QProcess root;
    root.start(qs(programForTests()), QStringList{kAdminRemovalSwitch} + arguments);
    root.write(QByteArray::fromStdString(input));
    root.closeWriteChannel();
    root.waitForFinished(-1);
    *code = root.exitCode();
    return root.readAllStandardOutput().toStdString();
}

// The root side run directly with `input` on its standard input and ZRT_REMOVAL_HOLD=`hold`:
// each line it says goes to `heldAt`, and where that answers true (the root side waits there)
// a line goes back to let it go on. Returns the exit code; `said` gets all it said.
int runRootSideHeld(const std::string& input, const char* hold, const std::function<bool(const std::string&)>& heldAt,
                    std::string* said)
{
    QProcess root;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZRT_REMOVAL_HOLD", hold);
    root.setProcessEnvironment(env);
    root.start(qs(programForTests()), {kAdminRemovalSwitch});
    root.write(QByteArray::fromStdString(input));
    do {
        while (root.canReadLine()) {
            const std::string line = root.readLine().toStdString();
            said->append(line);
            if (heldAt(line.substr(0, line.size() - 1))) {
                root.write("go on\n");
                root.waitForBytesWritten(-1);
            }
        }
    } while (root.waitForReadyRead(-1));
    root.waitForFinished(-1);
    said->append(root.readAllStandardOutput().toStdString());
    return root.exitCode();
}

// A fresh temporary folder for the administrator road (TMPDIR) while it lives: whatever the road
// leaves there shows, whatever other tests do in theirs.
class OwnTempFolder {
public:
    OwnTempFolder() : m_was(getenv("TMPDIR") ? getenv("TMPDIR") : "") { setenv("TMPDIR", m_dir.path().c_str(), 1); }
    ~OwnTempFolder() { m_was.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", m_was.c_str(), 1); }
    bool asItWas() const { return std::filesystem::is_empty(m_dir.path()); }

private:
    TempDir m_dir{"hm-own-tmp"};
    std::string m_was;
};

// A second ordinary account, "hmneighbour", in the group "hmteam" (both made when missing):
// the hostile neighbour of a folder its group may write to.
bool ensureNeighbour()
{
    if (getpwnam("hmneighbour") && getgrnam("hmteam"))
        return true;
    hmtest::SystemLock lock(hmtest::kAccountsLock);
    hmtest::sh("{ getent group hmteam || groupadd hmteam; getent passwd hmneighbour || "
               "useradd -M -N -g hmteam -s /bin/sh hmneighbour; } >/dev/null 2>&1");
    return getpwnam("hmneighbour") && getgrnam("hmteam");
}

// A folder owned by root and the group hmteam, group-writable without the sticky bit, holding
// the folders "junk" and "keep" of 300 root-owned files each.
std::string teamFolder(const TempDir& dir)
{
    const std::string team = dir / "t", quoted = hmtest::shQuote(team);
    EXPECT_EQ(hmtest::sh("chmod 755 " + hmtest::shQuote(dir.path()) + " && mkdir -p " + quoted + "/junk " + quoted +
                         "/keep && chgrp hmteam " + quoted + " && chmod 2775 " + quoted),
              0);
    EXPECT_TRUE(hmtest::makeEmptyFiles(team + "/junk", 300) && hmtest::makeEmptyFiles(team + "/keep", 300));
    return team;
}

// The neighbour's move: the chosen folder aside, and its own folder's neighbour in its place.
std::string swapCommand(const std::string& team)
{
    return "runuser -u hmneighbour -- sh -c " +
           hmtest::shQuote("cd " + hmtest::shQuote(team) + " && mv junk junk.moved && mv keep junk");
}

int filesIn(const std::string& folder)
{
    std::error_code error;
    return int(std::distance(std::filesystem::directory_iterator(folder, error), {}));
}

}  // namespace

TEST(AdminDelete, RefusesTopLevelAndLookAlikePathsBeforeRunningAnything)
{
    StandIns tools;
    tools.add("pkexec", "exit 0");
    const struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"/usr", "Refusing to delete \"/usr\" as Administrator: it is not a folder or file inside another."},
        {"/", "Refusing to delete \"/\" as Administrator: it is not a folder or file inside another."},
        {"/home/user/../../etc", "Refusing to delete \"/home/user/../../etc\" as Administrator: it is not a folder or "
                                 "file inside another."},
        {"/home/user/../x", "Refusing to delete \"/home/user/../x\" as Administrator: the path isn't a plain absolute "
                            "path."},
    };
    for (const auto& c : cases) {
        QString error;
        RemovalTarget target;
        target.path = c.path;
        EXPECT_FALSE(deleteAsAdministrator({target}, &error));
        EXPECT_EQ(error, c.message);
    }
    QString error;
    EXPECT_FALSE(deleteAsAdministrator({}, &error));
    EXPECT_EQ(error, "Nothing to delete.");
    // The helper takes text: a name that isn't UTF-8 would reach it as a look-alike.
    RemovalTarget target;
    EXPECT_FALSE(captureRemovalTarget(pathText("/tmp/bad\xff" "name"), &target, &error));
    EXPECT_EQ(error, "\"" + pathText("/tmp/bad\xff" "name") +
                         "\": Its name isn't valid text, so it can't be handed on without changing it.");
    EXPECT_EQ(tools.args("pkexec"), "");  // never started
}

TEST(AdminDelete, SudoGetsTheProgramAsPasswordPromptAndItsFailureIsWorded)
{
    if (exists("/usr/bin/pkexec"))
        GTEST_SKIP() << "a real pkexec would be chosen before the stand-in sudo";
    StandIns tools;
    tools.add("sudo", "exit 1");
    ScopedEnv appImage("APPIMAGE", programForTests());
    TempDir dir;
    hmtest::writeFile(dir / "f", "x");
    const OwnTempFolder temp;
    QString error;
    EXPECT_FALSE(deleteAsAdministrator({capture(dir / "f")}, &error));
    EXPECT_EQ(error, "Administrator access wasn't granted, or the password prompt was cancelled.");
    EXPECT_TRUE(temp.asItWas()) << "the password prompt's cancel folder stays";
    // Nothing of the items on the command line, where every account can read it.
    EXPECT_EQ(tools.args("sudo"), "-A\n--\n" + programForTests() + "\n--zrt-remove-as-administrator\n");
    EXPECT_EQ(tools.env("sudo"), programForTests() + "|1");
    EXPECT_TRUE(exists(dir / "f"));
}

TEST(AdminDelete, CancelledPkexecGivesTheNotGrantedMessageWhateverItPrinted)
{
    StandIns tools;
    tools.add("pkexec", "echo 'Error executing command as another user: Not authorized' >&2; exit 126");
    TempDir dir;
    hmtest::writeFile(dir / "f", "x");
    const OwnTempFolder temp;
    QString error;
    EXPECT_FALSE(deleteAsAdministrator({capture(dir / "f")}, &error));
    EXPECT_EQ(error, "Administrator access wasn't granted, or the password prompt was cancelled.");

    tools.add("pkexec", "echo 'rm: cannot remove' >&2; exit 1");
    EXPECT_FALSE(deleteAsAdministrator({capture(dir / "f")}, &error));
    EXPECT_EQ(error, "rm: cannot remove");
    tools.add("pkexec", "exit 3");
    EXPECT_FALSE(deleteAsAdministrator({capture(dir / "f")}, &error));
    EXPECT_EQ(error, "Deleting as Administrator failed (exit status 3).");
    EXPECT_TRUE(temp.asItWas()) << "the password prompt's cancel folder stays";
}

TEST(AdminDelete, RootSideRemovesOnlyInsideTheCheckedFolderAndNeverCrossesMounts)
{
    if (!hmtest::isRoot())
        GTEST_SKIP() << "the root side needs root";
    if (!exists(programForTests()))
        GTEST_SKIP() << "the program is not built at " << programForTests();
    RootSideThroughPkexec rootSide;
    TempDir dir;
    TempDir decoy;
    put(dir / "scan/sub/inner/f", "x");
    put(dir / "scan/plain", "x");
    put(decoy / "sub/inner/f", "decoy");
    put(decoy / "sub/precious", "decoy");

    // An ordinary removal of two items goes through.
    QString error;
    EXPECT_TRUE(deleteAsAdministrator({capture(dir / "scan/plain"), capture(dir / "scan/sub/inner")}, &error))
        << error.toStdString();
    EXPECT_FALSE(exists(dir / "scan/plain"));
    EXPECT_FALSE(exists(dir / "scan/sub/inner"));
    EXPECT_NE(rootSide.tools.args("pkexec").find("--zrt-remove-as-administrator"), std::string::npos);

    // The parent swapped for a link while the password was asked: nothing behind the link goes.
    put(dir / "scan/sub/precious", "x");
    const RemovalTarget chosen = capture(dir / "scan/sub/precious");
    ASSERT_EQ(::rename((dir / "scan/sub").c_str(), (dir / "scan/sub-moved").c_str()), 0);
    ASSERT_EQ(::symlink((decoy / "sub").c_str(), (dir / "scan/sub").c_str()), 0);
    EXPECT_FALSE(deleteAsAdministrator({chosen}, &error));
    EXPECT_TRUE(error.contains("symbolic link")) << error.toStdString();
    EXPECT_TRUE(exists(decoy / "sub/precious"));
    // A real folder put in its place is another folder: refused as well.
    ::unlink((dir / "scan/sub").c_str());
    put(dir / "scan/sub/precious", "new");
    EXPECT_FALSE(deleteAsAdministrator({chosen}, &error));
    EXPECT_TRUE(error.contains("replaced")) << error.toStdString();
    EXPECT_TRUE(exists(dir / "scan/sub/precious"));
    // The same folder seen through a bind mount made meanwhile is on another mount: refused.
    put(dir / "scan/same/precious", "x");
    const RemovalTarget same = capture(dir / "scan/same/precious");
    {
        hmtest::Mounts rebound;
        ASSERT_TRUE(rebound.bind(dir / "scan/same", dir / "scan/same"));
        EXPECT_FALSE(deleteAsAdministrator({same}, &error));
        EXPECT_TRUE(error.contains("is now a mount point")) << error.toStdString();
    }
    EXPECT_TRUE(exists(dir / "scan/same/precious"));

    // A list cut short, a line that isn't an item, or items on the command line: nothing goes.
    put(dir / "scan/kept", "x");
    const std::string line = adminRemovalLine(capture(dir / "scan/kept"));
    for (const auto& [input, arguments] : std::vector<std::pair<std::string, QStringList>>{
             {line + "\n", {}},
             {line.substr(0, line.rfind(' ')) + "\nend\n", {}},
             {line + "%4\nend\n", {}},
             {line + "\nend\n", {qs(dir / "scan/kept")}}}) {
        int code = 0;
        EXPECT_EQ(runRootSide(input, arguments, &code), "started\nunreadable\n") << input;
        EXPECT_EQ(code, 1);
        EXPECT_TRUE(exists(dir / "scan/kept")) << input;
    }
    // Nor anything of a list with one line beside it that the window would not write: an extra
    // number before the path, two paths, "/./", a NUL byte, a device of -1, a byte escaped that
    // needs none, two spaces before the path.
    const auto head = [](const RemovalTarget& t, const std::string& device) {
        return "item " + std::to_string(t.parent.device) + ' ' + std::to_string(t.parent.inode) + ' ' +
               std::to_string(t.parentMount) + ' ' + device + ' ' + std::to_string(t.item->inode) + ' ';
    };
    const auto plain = [&](const RemovalTarget& t) { return head(t, std::to_string(t.item->device)); };
    using OddLine = std::function<std::string(const RemovalTarget& target, const std::string& path)>;
    for (const OddLine& odd : std::vector<OddLine>{
             [&](auto& t, auto& path) { return plain(t) + "7 " + path; },
             [&](auto& t, auto& path) { return plain(t) + path + ' ' + path; },
             [&](auto& t, auto& path) { return plain(t) + path.substr(0, path.rfind('/')) + "/./kept2"; },
             [&](auto& t, auto& path) { return plain(t) + path + "%00"; },
             [&](auto& t, auto& path) { return head(t, "-1") + path; },
             [&](auto& t, auto& path) { return plain(t) + path.substr(0, path.size() - 1) + "%32"; },
             [&](auto& t, auto& path) { return plain(t) + ' ' + path; }}) {
        put(dir / "scan/kept", "x");
        put(dir / "scan/kept2", "x");
        const RemovalTarget other = capture(dir / "scan/kept2");
        const std::string written = adminRemovalLine(other), path = written.substr(written.rfind(' ') + 1);
        ASSERT_EQ(plain(other) + path, written);
        const std::string input = adminRemovalLine(capture(dir / "scan/kept")) + '\n' + odd(other, path) + "\nend\n";
        int code = 0;
        EXPECT_EQ(runRootSide(input, {}, &code), "started\nunreadable\n") << input;
        EXPECT_EQ(code, 1) << input;
        EXPECT_TRUE(exists(dir / "scan/kept")) << input;
        EXPECT_TRUE(exists(dir / "scan/kept2")) << input;
    }

    // An item listed after the folder that holds it went with that folder: nothing failed.
    put(dir / "scan/outer/inner/f", "x");
    EXPECT_TRUE(deleteAsAdministrator({capture(dir / "scan/outer"), capture(dir / "scan/outer/inner/f")}, &error))
        << error.toStdString();
    EXPECT_FALSE(exists(dir / "scan/outer"));
    // A bind mount made over a folder above the parent is named as the mount point.
    put(dir / "scan/above/sub/precious", "x");
    const RemovalTarget below = capture(dir / "scan/above/sub/precious");
    {
        hmtest::Mounts rebound;
        ASSERT_TRUE(rebound.bind(dir / "scan/above", dir / "scan/above"));
        EXPECT_FALSE(deleteAsAdministrator({below}, &error));
        EXPECT_EQ(error, placeChangedText(qs(dir / "scan/above/sub/precious"),
                                          kNowMountPoint + int(std::count(dir.path().begin(), dir.path().end(), '/')) + 2));
        EXPECT_TRUE(error.contains(qs(dir / "scan/above") + "\" is now a mount point")) << error.toStdString();
    }
    EXPECT_TRUE(exists(dir / "scan/above/sub/precious"));

    // A folder holding a bind mount is left whole, and so is what is mounted there.
    hmtest::Mounts mounts;
    put(dir / "scan/m/bound/.keep", "");
    ASSERT_TRUE(mounts.bind(decoy / "sub", dir / "scan/m/bound"));
    EXPECT_FALSE(deleteAsAdministrator({capture(dir / "scan/m")}, &error));
    EXPECT_TRUE(error.contains("mount point")) << error.toStdString();
    EXPECT_TRUE(exists(decoy / "sub/precious"));
    EXPECT_TRUE(exists(dir / "scan/m"));
}

// The root side run on one selected folder with ZRT_REMOVAL_HOLD, so that it waits after its
// first count: `midway` acts then, and the removal goes on. Returns the exit code; `said`
// gets its output.
int removeWithHold(const RemovalTarget& target, const std::function<void()>& midway, QString* said)
{
    bool counted = false;
    std::string out;
    const int code = runRootSideHeld(adminRemovalLine(target) + "\nend\n", "1", [&](const std::string& line) {
        if (counted || line.rfind("removed ", 0) != 0)
            return false;
        counted = true;
        midway();
        return true;
    }, &out);
    *said = QString::fromStdString(out);
    return counted ? code : -1;  // -1: ended without a count
}

// The root side never enters a bind mount made inside the selection while it runs, also of a
// folder of the same file system: the outside folder keeps every file, and the message says why.
TEST(AdminDelete, RootSideStopsAtABindMountMadeMidwayAndTheOutsideKeepsEveryFile)
{
    if (!hmtest::isRoot())
        GTEST_SKIP() << "the root side needs root";
    TempDir dir;
    for (int i = 0; i < 50; ++i)
        put(dir / ("outside/o" + std::to_string(i)));
    for (const char* sub : {"d0", "d1", "d2", "d3"}) {
        ASSERT_EQ(::mkdir((dir / "sel").c_str(), 0755) == 0 || errno == EEXIST, true);
        ASSERT_EQ(::mkdir((dir / "sel/" + sub).c_str(), 0755), 0);
        ASSERT_TRUE(hmtest::makeEmptyFiles(dir / "sel/" + sub, 300));
    }
    hmtest::Mounts mounts;
    QString said;
    const int code = removeWithHold(capture(dir / "sel"), [&] {
        // Into every folder not removed yet, the one being emptied too.
        for (const char* sub : {"d0", "d1", "d2", "d3"}) {
            const std::string into = dir / "sel/" + sub + "/bm";
            if (exists(dir / "sel/" + sub)) {
                ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
                EXPECT_TRUE(mounts.bind(dir / "outside", into)) << into;
            }
        }
    }, &said);
    EXPECT_EQ(code, 1);
    // Reported as the folder below the item where the mount is, for the window to word.
    const QRegularExpression named("\nfailed 0 inside d[0-3]/bm\n");
    EXPECT_TRUE(named.match(said).hasMatch()) << said.toStdString();
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(exists(dir / ("outside/o" + std::to_string(i)))) << i;
}

// The root side held right after each look that decides a removal, while the chosen item and
// a decoy of the same kind exchange names in a folder others may write to: whatever goes under
// the chosen name then, the chosen object is never reported removed while it is still there.
TEST(AdminDelete, RootSideNeverReportsSuccessForAChosenItemAnExchangeKeptAlive)
{
    if (!hmtest::isRoot() || !exists(programForTests()))
        GTEST_SKIP() << "the root side needs root and the built program";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    put(dir / "file", "chosen");
    put(dir / "file-decoy", "decoy");
    put(dir / "folder/f");
    ASSERT_EQ(::mkdir((dir / "folder-decoy").c_str(), 0755), 0);
    const RemovalTarget file = capture(dir / "file"), folder = capture(dir / "folder");
    const auto exchange = [&](const std::string& name) {
        EXPECT_EQ(::renameat2(AT_FDCWD, (dir / name).c_str(), AT_FDCWD, (dir / (name + "-decoy")).c_str(),
                              RENAME_EXCHANGE),
                  0)
            << name;
    };
    int held = 0;
    std::string said;
    const int code = runRootSideHeld(adminRemovalLine(file) + "\n" + adminRemovalLine(folder) + "\nend\n", "item",
                                     [&](const std::string& line) {
                                         if (line == "held" && ++held == 1)
                                             exchange("file");  // right before the unlink
                                         else if (line == "held emptied")
                                             exchange("folder");  // right before the emptied folder goes
                                         return line.rfind("held", 0) == 0;
                                     },
                                     &said);
    EXPECT_EQ(held, 2) << said;
    EXPECT_EQ(code, 1) << said;
    // The decoys went in their place, which the window words apart from a refusal.
    EXPECT_NE(said.find("\nfailed 0 other\n"), std::string::npos) << said;
    EXPECT_NE(said.find("\nfailed 1 emptied other\n"), std::string::npos) << said;
    // The chosen objects live on under the decoys' names; the decoys took their names and went.
    ItemIdentity now;
    EXPECT_EQ(captureItemIdentity(dir / "file-decoy", &now), 0);
    EXPECT_EQ(now, *file.item);
    EXPECT_EQ(captureItemIdentity(dir / "folder-decoy", &now), 0);
    EXPECT_EQ(now, *folder.item);
    EXPECT_FALSE(exists(dir / "folder-decoy/f"));
    EXPECT_FALSE(exists(dir / "file"));
    EXPECT_FALSE(exists(dir / "folder"));
}

// Delete as Administrator end to end through a stand-in pkexec that runs the root side
// itself: the removal is handed to the window's removal runner, the entries the root side
// reports show as progress, Cancel stops it midway, and the tree drops just what went.
TEST(AdminDelete, TheWindowsRoadShowsProgressStopsAtCancelAndTheTreeFollowsTheDisk)
{
    if (!hmtest::isRoot())
        GTEST_SKIP() << "the root side needs root";
    RootSideThroughPkexec rootSide;
    ScopedEnv hold("ZRT_REMOVAL_HOLD", "1");
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "root").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "root/big").c_str(), 0755), 0);
    ASSERT_TRUE(hmtest::makeEmptyFiles(dir / "root/big", 2000));
    put(dir / "root/small");
    std::unique_ptr<svl::ScanTree> tree = svl::scanSingle(dir / "root", {}, nullptr);
    ASSERT_TRUE(tree);
    FileCommandContext context;
    context.displayed = context.full = tree.get();
    std::vector<uint32_t> removed;
    QStringList errors;
    int runs = 0;
    uint64_t seen = 0, total = 0;
    FileOperationHooks hooks;
    hooks.ask = [](const QString&, const QString&, const QString&, const QString&) { return true; };
    hooks.showError = [&](const QString& t, const QString& d) { errors.append(t + " | " + d); };
    hooks.removeNodes = [&](const std::vector<uint32_t>& ids) {
        for (uint32_t id : ids) {
            removed.push_back(id);
            (void)tree->markRemoved(id);
        }
    };
    hooks.removeOffGui = [&](const QString&, RemovalProgress& progress, const std::function<void()>& work) {
        ++runs;
        total = progress.total;
        std::thread worker(work);
        // Cancel once the first count came in.
        while ((seen = progress.done.load()) == 0)
            std::this_thread::yield();
        progress.cancel.store(true);
        worker.join();
    };
    FileOperations operations(tree.get(), tree.get(), context, FileActionBackend::system(), hooks, false);
    const auto id = [&](const std::string& rel) {
        const std::string path = dir / ("root/" + rel);
        return uint32_t(tree->findPath(path.data(), path.size()));
    };
    operations.offerDeleteAsAdministrator(FileCommandPlanner(context).collect({id("big"), id("small")}, false, false));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(total, 2002u);
    EXPECT_GT(seen, 0u);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_TRUE(exists(dir / "root/small")) << "the item after the stop stays";
    const svl::ScanNode& big = tree->node(id("big"));
    uint32_t left = 0;
    for (uint32_t i = 0; i < big.childCount; ++i) {
        const bool there = exists(tree->fullPath(big.firstChild + i));
        left += there;
        EXPECT_NE(there, bool(tree->node(big.firstChild + i).flags & svl::NodeFlag::Removed)) << i;
    }
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, 2000u);
    EXPECT_EQ(big.filesBelow, left);
}

// On both roads the chosen item and a decoy exchange names right after the look that decides
// the removal: the message says the decoy went in the chosen one's place, the count holds what
// went, and the tree keeps the chosen item, which still exists, dropping only its contents.
TEST(AdminDelete, AnExchangeAfterTheLookIsWordedAsWhatWentOnBothRoadsAndTheTreeKeepsTheChosenItem)
{
    if (!hmtest::isRoot() || !exists(programForTests()))
        GTEST_SKIP() << "the root side needs root and the built program";
    RootSideThroughPkexec rootSide;
    ScopedEnv hold("ZRT_REMOVAL_HOLD", "item");
    for (const bool administrator : {false, true}) {
        TempDir dir;
        const std::string root = dir / "root";
        put(root + "/file", "chosen");
        put(root + "/file-decoy");
        put(root + "/folder/f");
        ASSERT_EQ(::mkdir((root + "/folder-decoy").c_str(), 0755), 0);
        ASSERT_EQ(::chmod(root.c_str(), 0777), 0);  // names others may change: a file is held too
        std::unique_ptr<svl::ScanTree> tree = svl::scanSingle(root, {}, nullptr);
        FileCommandContext context;
        context.displayed = context.full = tree.get();
        QStringList errors;
        std::vector<uint64_t> counted;
        std::string swapped;  // exchanged with its decoy at the hold before the call that removes it
        FileOperationHooks hooks;
        hooks.ask = [](const QString&, const QString&, const QString&, const QString&) { return true; };
        hooks.showError = [&](const QString&, const QString& d) { errors.append(d); };
        hooks.removeNodes = [&](const std::vector<uint32_t>& ids) {
            for (uint32_t id : ids)
                (void)tree->markRemoved(id);
        };
        hooks.removeOffGui = [&](const QString&, RemovalProgress& progress, const std::function<void()>& work) {
            progress.itemChecked = [&](bool emptied) {
                const std::string path = root + "/" + swapped, decoy = path + "-decoy";
                if (emptied == (swapped == "folder")) {
                    EXPECT_EQ(::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0);
                }
            };
            work();
            counted.push_back(progress.done.load());
        };
        FileOperations operations(tree.get(), tree.get(), context, FileActionBackend::system(), hooks, false);
        std::map<std::string, uint32_t> id;
        for (const std::string rel : {"file", "file-decoy", "folder", "folder/f", "folder-decoy"})
            id[rel] = uint32_t(tree->findPath((root + "/" + rel).data(), root.size() + 1 + rel.size()));
        for (const char* name : {"file", "folder"}) {
            swapped = name;
            const QList<SelectedItem> items = FileCommandPlanner(context).collect({id[name]}, false, false);
            administrator ? operations.offerDeleteAsAdministrator(items) : operations.deleteImmediately(items);
        }
        EXPECT_EQ(errors, QStringList({"\"" + qs(root) + "/file\" was replaced after it was chosen: the item that took "
                                       "its name was deleted instead, and the chosen item still exists elsewhere.",
                                       "The contents of \"" + qs(root) + "/folder\" were deleted, but the folder was "
                                       "replaced before it could go: the empty folder that took its name was deleted "
                                       "instead, and the emptied folder still exists elsewhere."}))
            << administrator;
        EXPECT_EQ(counted, (std::vector<uint64_t>{1, 2}));
        EXPECT_EQ(readAll(root + "/file-decoy"), "chosen");
        for (const auto& [rel, node] : id)
            EXPECT_EQ(bool(tree->node(node).flags & svl::NodeFlag::Removed), rel == "folder/f") << rel << administrator;
    }
}

// A neighbour in the folder's group reads what it can while the password is asked and puts
// its own neighbour folder under the chosen name: neither road removes anything of it, the
// refusal names the item, and nothing of the list shows to other accounts.
TEST(AdminDelete, ANeighboursSwapWhileAskedRemovesNothingOfTheirFolderOnEitherRoad)
{
    if (!hmtest::isRoot() || !exists(programForTests()))
        GTEST_SKIP() << "the root side needs root and the built program";
    ASSERT_TRUE(ensureNeighbour());
    TempDir dir;
    const std::string team = teamFolder(dir);
    StandIns tools;
    // The question is open while the stand-in runs: the neighbour looks and swaps then.
    tools.add("pkexec", "ps -eo args > " + hmtest::shQuote(dir / "ps.txt") + "; " + swapCommand(team) +
                            " || exit 9; exec \"$@\"");
    ScopedEnv appImage("APPIMAGE", programForTests());
    const auto putBack = [&] {
        ASSERT_EQ(::rename((team + "/junk").c_str(), (team + "/keep").c_str()), 0);
        ASSERT_EQ(::rename((team + "/junk.moved").c_str(), (team + "/junk").c_str()), 0);
    };
    QString error;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(deleteAsAdministrator({capture(team + "/junk")}, &error));
        EXPECT_EQ(error, placeChangedText(qs(team + "/junk"), kItemReplaced));
        EXPECT_EQ(filesIn(team + "/junk"), 300) << "the neighbour's folder under the chosen name";
        EXPECT_EQ(filesIn(team + "/junk.moved"), 300);
        EXPECT_EQ(tools.args("pkexec"), programForTests() + "\n--zrt-remove-as-administrator\n");
        EXPECT_EQ(readAll(dir / "ps.txt").find(dir.path()), std::string::npos);
        EXPECT_NE(readAll(dir / "ps.txt").find("--zrt-remove-as-administrator"), std::string::npos);
        putBack();
    }
    // The ordinary road, with the swap made right before the removal's first entry goes, and
    // once the chosen folder is empty, right before the folder itself goes.
    uint64_t swapAt = 0;
    const std::function<void(uint64_t)> swap = [&](uint64_t removed) {
        if (removed == swapAt) {
            EXPECT_EQ(hmtest::sh(swapCommand(team)), 0);
        }
    };
    saferemove::RemovalControl control;
    control.beforeEntry = &swap;
    EXPECT_FALSE(deleteItems(capture(team + "/junk"), &error, nullptr, control));
    EXPECT_EQ(error, placeChangedText(qs(team + "/junk"), kItemReplaced));
    EXPECT_EQ(filesIn(team + "/junk"), 300);
    EXPECT_EQ(filesIn(team + "/junk.moved"), 300);
    putBack();
    swapAt = 300;
    EXPECT_FALSE(deleteItems(capture(team + "/junk"), &error, nullptr, control));
    EXPECT_EQ(error, placeChangedText(qs(team + "/junk"), kReplacedWhenEmptied));
    EXPECT_EQ(filesIn(team + "/junk"), 300);
    EXPECT_TRUE(exists(team + "/junk.moved"));
    EXPECT_EQ(filesIn(team + "/junk.moved"), 0);
}

// More items than a command line holds start, as the list goes on standard input, and each
// one removed shows as progress.
TEST(AdminDelete, SixtyThousandSeparateItemsStartAndAllGo)
{
    if (!hmtest::isRoot() || !exists(programForTests()))
        GTEST_SKIP() << "the root side needs root and the built program";
    RootSideThroughPkexec rootSide;
    TempDir dir;
    const std::string folder = dir / "a-folder-name-of-some-length";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    constexpr int kItems = 60000;
    ASSERT_TRUE(hmtest::makeEmptyFiles(folder, kItems));
    QList<RemovalTarget> targets;
    for (int i = 0; i < kItems; ++i)
        targets.append(capture(folder + "/f" + std::to_string(i)));
    std::atomic<uint64_t> removed{0};
    saferemove::RemovalControl control;
    control.removed = &removed;
    QString error;
    EXPECT_TRUE(deleteAsAdministrator(targets, &error, control)) << error.toStdString();
    EXPECT_EQ(removed.load(), uint64_t(kItems));
    EXPECT_EQ(filesIn(folder), 0);
}

// Cancel while sudo asks for the password: the question, which is this program, ends itself,
// though sudo (as the stand-in here) ignores the terminate signal meanwhile; nothing goes.
TEST(AdminDelete, CancelWhileThePasswordIsAskedEndsTheQuestion)
{
    if (exists("/usr/bin/pkexec") || !exists(programForTests()))
        GTEST_SKIP() << "needs the stand-in sudo chosen and the built program";
    StandIns tools;
    TempDir dir;
    const std::string pid = dir / "askpass.pid", status = dir / "askpass.status";
    tools.add("sudo", "trap '' TERM; \"$SUDO_ASKPASS\" 'Password:' > /dev/null & echo $! > " + hmtest::shQuote(pid) +
                          "; wait $!; s=$?; echo $s > " + hmtest::shQuote(status) +
                          "; [ $s = 0 ] || exit 1; shift 2; exec \"$@\"");
    ScopedEnv appImage("APPIMAGE", programForTests());
    ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    put(dir / "sel/f", "x");
    const RemovalTarget target = capture(dir / "sel/f");
    const OwnTempFolder temp;
    std::atomic<bool> cancel{false};
    saferemove::RemovalControl control;
    control.cancel = &cancel;
    bool ok = true;
    QString error = "unset";
    std::thread worker([&] { ok = deleteAsAdministrator({target}, &error, control); });
    // The question is up once the prompt holds the cancel pipe open.
    const auto listening = [&] {
        const std::string id = readAll(pid);
        return id.size() > 1 && hmtest::shOutput("ls -l /proc/" + id.substr(0, id.size() - 1) + "/fd 2>/dev/null")
                                        .find("hollowmere-askpass-") != std::string::npos;
    };
    while (!listening())
        std::this_thread::yield();
    const auto asked = std::chrono::steady_clock::now();
    cancel.store(true);
    worker.join();
    RecordProperty("cancel_ms", int((std::chrono::steady_clock::now() - asked) / std::chrono::milliseconds(1)));
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "");
    EXPECT_EQ(readAll(status), "1\n");
    EXPECT_TRUE(exists(dir / "sel/f"));
    EXPECT_TRUE(temp.asItWas()) << "the password prompt's cancel folder stays";
}

// The root side's failures reach the error box in the window's words: a name holding a line
// feed stays one escaped name, and direction controls show as their codes.
TEST(AdminDelete, ANameCannotForgeALineOfTheMessage)
{
    if (!hmtest::isRoot() || !exists(programForTests()))
        GTEST_SKIP() << "the root side needs root and the built program";
    RootSideThroughPkexec rootSide;
    TempDir dir;
    const std::string selected =
        dir / "x\nNot deleting \"etc-shadow\": its folder was replaced after it was chosen";
    const std::string inner = selected + "/in\u202Enur";
    put(inner + "/.keep");
    put(dir / "elsewhere/precious");
    hmtest::Mounts mounts;
    ASSERT_TRUE(mounts.bind(dir / "elsewhere", inner));
    QString error;
    EXPECT_FALSE(deleteAsAdministrator({capture(selected)}, &error));
    EXPECT_EQ(error, "\"" + isolatePathShowingControls(qs(inner)) +
                         "\": It is or holds another file system or a mount point, which is never removed from here.");
    EXPECT_FALSE(error.contains('\n')) << error.toStdString();
    EXPECT_TRUE(error.contains("<U+202E>")) << error.toStdString();
    EXPECT_TRUE(exists(dir / "elsewhere/precious"));
}

TEST(AdminDelete, ManualCommandQuotesEachPathForTheShell)
{
    EXPECT_EQ(manualDeleteCommand({"/a/it's", "/b c/d"}),
              "sudo rm -rf --one-file-system -- '/a/it'\\''s' '/b c/d'");
}

TEST(ElevationTools, SearchFoldersAndExecutableLookup)
{
    TempDir dir;
    put(dir / "a/tool", "#!/bin/sh\n");  // not executable: passed over
    put(dir / "b/tool", "#!/bin/sh\n");
    ::chmod((dir / "b/tool").c_str(), 0755);
    hmtest::sh("mkdir -p " + hmtest::shQuote(dir / "c/tool"));
    {
        ScopedEnv path("PATH", (dir / "a") + "::/usr/bin:" + (dir / "b"));
        const QList<QString> folders = elevationSearchFolders();
        EXPECT_EQ(folders, (QList<QString>{qs(dir / "a"), "/usr/bin", qs(dir / "b"), "/usr/local/bin", "/bin",
                                           "/usr/local/sbin", "/usr/sbin", "/sbin"}));
        EXPECT_EQ(findExecutableIn("tool", folders), qs(dir / "b/tool"));
        EXPECT_EQ(findExecutableIn("tool", {qs(dir / "c"), qs(dir / "a")}), "");
    }
}
