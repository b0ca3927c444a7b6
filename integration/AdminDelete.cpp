#include "integration/AdminDelete.h"

#include "app/DirectionalText.h"
#include "app/ElevationTools.h"
#include "app/PathText.h"
#include "integration/OwnedFd.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace {

// The root side's exit codes besides 0 (everything went).
constexpr int kSomeFailed = 1;
constexpr int kStopped = 3;
// How often the window side looks at its cancel flag while the root side runs.
constexpr int kStopLookMs = 50;

QString tr(const char* text) { return QCoreApplication::translate("AdminDelete", text); }

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Not "/" and not a top-level entry such as "/usr": at least two "/" in the clean path.
bool isInsideAnotherFolder(const QString& clean)
{
    return !clean.isEmpty() && clean.startsWith('/') && clean.count('/') >= 2;
}

// The parent folder handed to the root side: its identity and the mount it was on.
struct HandedParent {
    saferemove::FolderIdentity id;
    uint64_t mountId = 0;
};

std::string identityText(const RemovalTarget& target)
{
    return std::to_string(target.parent.device) + ':' + std::to_string(target.parent.inode) + ':' +
           std::to_string(target.parentMount);
}

bool parseIdentity(const char* text, HandedParent* out)
{
    unsigned long long device = 0, inode = 0, mount = 0;
    int used = 0;
    if (std::sscanf(text, "%llu:%llu:%llu%n", &device, &inode, &mount, &used) != 3 || text[used] != '\0')
        return false;
    *out = {{device, inode}, mount};
    return true;
}

int refuse(const char* path, const char* why)
{
    std::fprintf(stderr, "Not deleting \"%s\": %s\n", path, why);
    return kSomeFailed;
}

// Raised by a "stop" line on standard input, or by its end when it is the window's pipe.
std::atomic<bool> s_stop{false};
// Raised by any line: a removal held after its first report goes on (a test's way of acting
// midway at a known point).
std::atomic<bool> s_heard{false};

void listenForStop()
{
    struct stat st {};
    const bool pipe = ::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(0, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (pipe)
                s_stop.store(true);
            s_heard.store(true);
            return;
        }
        if (c != '\n') {
            if (line.size() < 64)
                line += c;
            continue;
        }
        // A terminal in between may add a carriage return.
        if (line == "stop" || line == "stop\r")
            s_stop.store(true);
        s_heard.store(true);
        line.clear();
    }
}

// Writes "removed N" lines at most every kReportMs, and the last count at the end.
class Reporter {
public:
    explicit Reporter(bool hold) : m_hold(hold) {}
    void maybeReport(uint64_t removed)
    {
        if ((removed & 255) != 0 || removed == m_reported)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_last < std::chrono::milliseconds(kReportMs))
            return;
        report(removed);
        m_last = now;
        if (std::exchange(m_hold, false)) {
            while (!s_heard.load())
                ::usleep(1000);
        }
    }
    void report(uint64_t removed)
    {
        m_reported = removed;
        std::printf("removed %llu\n", static_cast<unsigned long long>(removed));
        std::fflush(stdout);
    }

private:
    static constexpr int kReportMs = 50;
    bool m_hold;
    uint64_t m_reported = 0;
    std::chrono::steady_clock::time_point m_last{};
};

int removeOne(const HandedParent& expected, const std::string& path, const saferemove::RemovalControl& control)
{
    std::string parent, name;
    if (!saferemove::isCleanAbsolutePath(path) || !saferemove::splitParent(path, &parent, &name) || parent == "/")
        return refuse(path.c_str(), "it is not a folder or file inside another");
    const int dir = saferemove::openFolderNoFollow(parent);
    if (dir < 0)
        return refuse(path.c_str(), "a folder on its way is missing or is a symbolic link");
    OwnedFd parentFd(dir);
    saferemove::FolderIdentity seen;
    if (!saferemove::identityOf(dir, &seen) || seen != expected.id)
        return refuse(path.c_str(), "its folder was replaced after it was chosen");
    // The same folder seen through another mount (a bind mount made meanwhile) is not where it was chosen.
    uint64_t device = 0, mountId = 0;
    if (!saferemove::mountOf(dir, &device, &mountId) || mountId != expected.mountId)
        return refuse(path.c_str(), "its folder is now a mount point");
    // The walk the window's own removals use: nothing below is entered on another mount.
    std::string stoppedAt;
    saferemove::RemovalControl itemControl = control;
    itemControl.stoppedAt = &stoppedAt;
    const int code = saferemove::removeEntry(dir, name, itemControl);
    if (code == 0 || code == ENOENT)
        return 0;
    if (code == ECANCELED && s_stop.load())
        return kStopped;
    if (code == EXDEV)
        std::fprintf(stderr, "Couldn't delete \"%s\": \"%s\" is another file system or mount point, which is never "
                             "deleted.\n",
                     path.c_str(), stoppedAt.empty() ? path.c_str() : (path + '/' + stoppedAt).c_str());
    else
        std::fprintf(stderr, "Couldn't delete \"%s\": %s\n", path.c_str(), std::strerror(code));
    return kSomeFailed;
}

}  // namespace

bool captureRemovalTarget(const QString& path, RemovalTarget* out, QString* error)
{
    // The helper receives its paths as text: bytes that aren't UTF-8 would name another item.
    if (pathBytes(path) != path.toStdString()) {
        setError(error, tr("\"%1\": %2")
                            .arg(isolatePathShowingControls(path),
                                 tr("Its name isn't valid text, so it can't be handed on without changing it.")));
        return false;
    }
    switch (captureItemPlace(path, QString(), out)) {
    case 0:
        return true;
    case EINVAL:
        setError(error, tr("Refusing to delete \"%1\" as Administrator: the path isn't a plain absolute path.")
                            .arg(isolatePathShowingControls(path)));
        return false;
    default:
        setError(error, tr("Refusing to delete \"%1\" as Administrator: a folder on its way is missing or is a symbolic link.")
                            .arg(isolatePathShowingControls(path)));
        return false;
    }
}

QString manualDeleteCommand(const QList<QString>& paths)
{
    QList<QString> quoted;
    for (const QString& path : paths)
        quoted.append(shellQuoted(path));
    return "sudo rm -rf --one-file-system -- " + quoted.join(' ');
}

bool deleteAsAdministrator(const QList<RemovalTarget>& targets, QString* error,
                           const saferemove::RemovalControl& control)
{
    QList<QString> cleaned;
    for (const RemovalTarget& target : targets) {
        const QString clean = QDir::cleanPath(target.path);
        if (!isInsideAnotherFolder(clean)) {
            setError(error, tr("Refusing to delete \"%1\" as Administrator: it is not a folder or file inside another.")
                                .arg(isolatePathShowingControls(target.path)));
            return false;
        }
        // The cleaned form of a name holding ".." would name another item: never act on it.
        if (clean != target.path) {
            setError(error, tr("Refusing to delete \"%1\" as Administrator: the path isn't a plain absolute path.")
                                .arg(isolatePathShowingControls(target.path)));
            return false;
        }
        cleaned.append(clean);
    }
    if (cleaned.isEmpty()) {
        setError(error, tr("Nothing to delete."));
        return false;
    }
    const ElevationToolChoice choice = chooseElevationTool(elevationSearchFolders());
    if (choice.tool == ElevationTool::None) {
        setError(error, tr("Neither pkexec nor sudo was found. To delete it as Administrator, run this in a terminal:\n\n%1")
                            .arg(manualDeleteCommand(cleaned)));
        return false;
    }

    QList<QString> helper{programFilePath(), QString::fromLatin1(kAdminRemovalSwitch)};
    for (const RemovalTarget& target : targets)
        helper << QString::fromStdString(identityText(target)) << target.path;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (choice.tool == ElevationTool::Sudo) {
        process.setArguments(QList<QString>{"-A", "--"} + helper);
        env.insert("SUDO_ASKPASS", programFilePath());
        env.insert("ZRT_ASKPASS", "1");
    } else {
        process.setArguments(helper);
    }
    process.setProgram(choice.path);
    process.setProcessEnvironment(env);

    // Runs on the calling thread without an event loop: the window calls it from a worker.
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        setError(error, tr("Couldn't start %1.").arg(isolatePath(choice.path)));
        return false;
    }
    bool started = false, stopSent = false;
    uint64_t counted = 0;
    QByteArray pending;
    const auto readReports = [&] {
        pending += process.readAllStandardOutput();
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (line == "started")
                started = true;
            else if (line.startsWith("removed ") && control.removed) {
                bool ok = false;
                const uint64_t n = line.mid(8).toULongLong(&ok);
                if (ok && n > counted) {
                    control.removed->fetch_add(n - counted);
                    counted = n;
                }
            }
        }
    };
    while (process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(kStopLookMs);
        readReports();
        if (!stopSent && control.cancel && control.cancel->load()) {
            stopSent = true;
            process.write("stop\n");
            process.waitForBytesWritten(kStopLookMs);
            // Still asking for the password: that question ends with the tool.
            if (!started)
                process.terminate();
        }
    }
    readReports();
    const int code = process.exitCode();
    if (process.exitStatus() == QProcess::NormalExit && code == 0)
        return true;
    const QString stderrText = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    const bool crashed = process.exitStatus() != QProcess::NormalExit;
    if (stopSent && (crashed || code == kStopped || !started)) {
        // Stopped when told: only failures met before then are worth a word.
        setError(error, started && code == kStopped ? stderrText : QString());
        return false;
    }
    if (!crashed && choice.tool == ElevationTool::Pkexec && (code == 126 || code == 127))
        setError(error, elevationFailureMessage(choice.tool, code));
    else if (!crashed && choice.tool == ElevationTool::Sudo && code == 1 && !started)
        setError(error, stderrText.isEmpty() ? elevationFailureMessage(choice.tool, code) : stderrText);
    else
        setError(error, stderrText.isEmpty() ? tr("Deleting as Administrator failed (exit status %1).").arg(code)
                                             : stderrText);
    return false;
}

int runAdminRemoval(int argc, char** argv)
{
    if (argc == 0 || argc % 2 != 0) {
        std::fprintf(stderr, "Nothing to delete.\n");
        return kSomeFailed;
    }
    std::thread(listenForStop).detach();
    const char* hold = std::getenv("ZRT_REMOVAL_HOLD");
    Reporter reporter(hold && std::strcmp(hold, "1") == 0);
    std::atomic<uint64_t> removed{0};
    const std::function<void(uint64_t)> beforeEntry = [&](uint64_t) { reporter.maybeReport(removed.load()); };
    saferemove::RemovalControl control;
    control.cancel = &s_stop;
    control.removed = &removed;
    control.beforeEntry = &beforeEntry;
    std::printf("started\n");
    std::fflush(stdout);
    int result = 0;
    for (int i = 0; i + 1 < argc && !s_stop.load(); i += 2) {
        HandedParent expected;
        if (!parseIdentity(argv[i], &expected)) {
            result = std::max(result, refuse(argv[i + 1], "its folder's identity is missing"));
            continue;
        }
        result = std::max(result, removeOne(expected, argv[i + 1], control));
    }
    reporter.report(removed.load());
    if (s_stop.load())
        result = kStopped;
    return result;
}
