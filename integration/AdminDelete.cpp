#include "integration/AdminDelete.h"

#include "app/DirectionalText.h"
#include "app/ElevationTools.h"
#include "app/PathText.h"
#include "integration/OwnedFd.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// The root side's exit codes besides 0 (everything went).
constexpr int kSomeFailed = 1;
constexpr int kStopped = 3;
// How often the window side looks at its cancel flag while the root side runs.
constexpr int kStopLookMs = 50;
// From this many items on the root side takes them in inode order.
constexpr size_t kInodeOrderFrom = 10000;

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

// Names go over the pipes one to a line, percent-encoded: no line feed or control is left.
std::string escaped(std::string_view bytes)
{
    std::string out;
    appendPercentEncoded(out, bytes);
    return out;
}

bool unescaped(std::string_view text, std::string* out)
{
    const auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        out->push_back(char(high * 16 + low));
        i += 2;
    }
    return true;
}

// ---- The root side ----

// One item as handed over: its parent's identity and mount, its own identity and its path.
struct HandedItem {
    saferemove::FolderIdentity parent;
    uint64_t parentMount = 0;
    saferemove::FolderIdentity item;
    std::string path;
    size_t nameAt = 0;   // where the path's last name starts, once read
    uint32_t index = 0;  // its place in the list
};

// The one form of an item's line, written by the window and read back by the root side.
std::string itemLine(const HandedItem& item)
{
    return "item " + std::to_string(item.parent.device) + ' ' + std::to_string(item.parent.inode) + ' ' +
           std::to_string(item.parentMount) + ' ' + std::to_string(item.item.device) + ' ' +
           std::to_string(item.item.inode) + ' ' + escaped(item.path);
}

// Lines of standard input, read in blocks: the list first, then the stop lines.
class InputLines {
public:
    // False at the end of input or on a read error.
    bool next(std::string* line)
    {
        for (;;) {
            const size_t end = m_buffer.find('\n', m_at);
            if (end != std::string::npos) {
                line->assign(m_buffer, m_at, end - m_at);
                m_at = end + 1;
                return true;
            }
            m_buffer.erase(0, m_at);
            m_at = 0;
            char block[65536];
            const ssize_t got = ::read(0, block, sizeof block);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            m_buffer.append(block, size_t(got));
        }
    }

private:
    std::string m_buffer;
    size_t m_at = 0;
};

// True only for a line exactly as the window writes it (itemLine gives it back byte for byte),
// naming a plain path inside a folder other than "/": whatever else came is no list of ours.
bool parseItem(const std::string& line, HandedItem* out)
{
    unsigned long long parentDevice = 0, parentInode = 0, mount = 0, device = 0, inode = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "item %llu %llu %llu %llu %llu %n", &parentDevice, &parentInode, &mount, &device,
                    &inode, &used) != 5 ||
        used == 0 || line[size_t(used) - 1] != ' ')
        return false;
    if (!unescaped(std::string_view(line).substr(size_t(used)), &out->path) || out->path.empty())
        return false;
    out->parent = {parentDevice, parentInode};
    out->parentMount = mount;
    out->item = {device, inode};
    out->nameAt = out->path.rfind('/') + 1;
    return itemLine(*out) == line && saferemove::isCleanAbsolutePath(out->path) && out->nameAt > 1;
}

void say(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Raised by a "stop" line on standard input, or by its end when it is the window's pipe.
std::atomic<bool> s_stop{false};
// Lines heard after the list, and whether the input ended: a removal held at a known point (a
// test's way of acting there) goes on at the next line.
std::atomic<uint64_t> s_heard{0};
std::atomic<bool> s_inputEnded{false};

// Says `line` and waits for the next line on standard input, or its end.
void holdAfter(const std::string& line)
{
    const uint64_t before = s_heard.load();
    say(line);
    while (s_heard.load() == before && !s_inputEnded.load())
        ::usleep(1000);
}

void listenForStop(InputLines* input)
{
    struct stat st {};
    const bool pipe = ::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    std::string line;
    while (input->next(&line)) {
        // A terminal in between may add a carriage return.
        if (line == "stop" || line == "stop\r")
            s_stop.store(true);
        s_heard.fetch_add(1);
    }
    if (pipe)
        s_stop.store(true);
    s_inputEnded.store(true);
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
        m_last = now;
        m_reported = removed;
        const std::string line = "removed " + std::to_string(removed);
        if (std::exchange(m_hold, false))
            holdAfter(line);
        else
            say(line);
    }
    void report(uint64_t removed)
    {
        m_reported = removed;
        say("removed " + std::to_string(removed));
    }

private:
    static constexpr int kReportMs = 50;
    bool m_hold;
    uint64_t m_reported = 0;
    std::chrono::steady_clock::time_point m_last{};
};

// How many names the path of the folder that is now the mount point of `dir` has: the first
// folder going up from `dir` (whose path has `names` names) that is a mount's root.
int mountPointNames(int dir, int names)
{
    OwnedFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (int at = names; at > 0 && cur.fd >= 0; --at) {
        struct statx sx {};
        if (::statx(cur.fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO, &sx) != 0)
            break;
        if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
            return at;
        cur.reset(::openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return names;
}

// The parent folder last opened: siblings listed in a row share its walk and its checks.
struct OpenParent {
    std::string path;
    saferemove::FolderIdentity id;
    uint64_t mountId = 0;
    OwnedFd fd;
    std::string refusal;  // empty: checked and good
    bool namesOnlyOurs = false;
};

class RootRemoval {
public:
    explicit RootRemoval(const saferemove::RemovalControl& control) : m_control(control) {}

    // 0 when the item went (or went with one listed before), kStopped, or kSomeFailed after its
    // "failed" line.
    int remove(const HandedItem& item)
    {
        const auto fail = [&](const std::string& reason) {
            say("failed " + std::to_string(item.index) + ' ' + reason);
            return kSomeFailed;
        };
        const std::string_view folder(item.path.data(), item.nameAt - 1);
        if (m_parent.path != folder || m_parent.id != item.parent || m_parent.mountId != item.parentMount)
            openParent(std::string(folder), item);
        if (!m_parent.refusal.empty()) {
            // Gone with an item listed before that held it: nothing is left to do.
            if (m_parent.refusal == "way" && insideRemoved(item.path))
                return 0;
            return fail(m_parent.refusal);
        }
        std::string stoppedAt;
        saferemove::RemovalControl itemControl = m_control;
        itemControl.stoppedAt = &stoppedAt;
        itemControl.item = &item.item;
        itemControl.namesOnlyOurs = m_parent.namesOnlyOurs;
        const int code = saferemove::removeEntry(m_parent.fd.fd, item.path.substr(item.nameAt), itemControl);
        if (code == 0) {
            m_went.push_back(&item.path);
            return 0;
        }
        // Not under its name: gone with an item listed before, or moved away, which isn't deleted.
        if (code == ENOENT && (removedPaths().count(item.path) || insideRemoved(item.path)))
            return 0;
        if (code == ECANCELED && s_stop.load())
            return kStopped;
        if (code == saferemove::kNotTheItem)
            return fail("item");
        if (code == saferemove::kReplacedWhenEmptied)
            return fail("emptied");
        if (code == saferemove::kOtherItemRemoved)
            return fail("other");
        if (code == saferemove::kOtherFolderRemovedWhenEmptied)
            return fail("emptied other");
        if (code == EXDEV)
            return fail(stoppedAt.empty() ? std::string("inside") : "inside " + escaped(stoppedAt));
        return fail("errno " + std::to_string(code));
    }

private:
    void openParent(const std::string& parent, const HandedItem& item)
    {
        m_parent.path = parent;
        m_parent.id = item.parent;
        m_parent.mountId = item.parentMount;
        m_parent.refusal.clear();
        m_parent.namesOnlyOurs = false;
        m_parent.fd.reset(saferemove::openFolderNoFollow(parent));
        if (m_parent.fd.fd < 0) {
            m_parent.refusal = "way";
            return;
        }
        saferemove::FolderIdentity seen;
        if (!saferemove::identityOf(m_parent.fd.fd, &seen) || seen != item.parent) {
            m_parent.refusal = "folder";
            return;
        }
        // The same folder seen through another mount (a bind mount made meanwhile) is not
        // where it was chosen.
        uint64_t device = 0, mountId = 0;
        if (!saferemove::mountOf(m_parent.fd.fd, &device, &mountId) || mountId != item.parentMount) {
            const int names = int(std::count(parent.begin(), parent.end(), '/'));
            m_parent.refusal = "mount " + std::to_string(mountPointNames(m_parent.fd.fd, names));
        }
        m_parent.namesOnlyOurs = saferemove::namesOnlyOurs(m_parent.fd.fd);
    }

    // The paths of the items removed so far, looked up only after a failure.
    const std::unordered_set<std::string_view>& removedPaths()
    {
        for (; m_indexed < m_went.size(); ++m_indexed)
            m_removed.insert(*m_went[m_indexed]);
        return m_removed;
    }

    bool insideRemoved(const std::string& path)
    {
        const std::string_view view(path);
        for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
            if (removedPaths().count(view.substr(0, slash)))
                return true;
        }
        return false;
    }

    const saferemove::RemovalControl& m_control;
    OpenParent m_parent;
    std::vector<const std::string*> m_went;  // removed, in order; the list outlives the removal
    size_t m_indexed = 0;                    // of them in m_removed
    std::unordered_set<std::string_view> m_removed;
};

// ---- The window side ----

// The removal's code behind a failure the root side names for the item's own object, else 0.
int itemCode(const QByteArray& reason)
{
    return reason == "item"            ? kItemReplaced
           : reason == "emptied"       ? kReplacedWhenEmptied
           : reason == "other"         ? kOtherItemRemoved
           : reason == "emptied other" ? kOtherFolderRemovedWhenEmptied
                                       : 0;
}

// What the root side said of one item, as the window words it.
QString failureText(const QString& path, const QByteArray& reason)
{
    const QString shown = isolatePathShowingControls(path);
    if (const int code = itemCode(reason))
        return placeChangedText(path, code);
    if (reason == "way")
        return tr("Refusing to delete \"%1\" as Administrator: a folder on its way is missing or is a symbolic link.")
            .arg(shown);
    if (reason == "folder")
        return placeChangedText(path);
    if (reason.startsWith("mount ")) {
        bool ok = false;
        const int names = reason.mid(6).toInt(&ok);
        if (ok && names > 0)
            return placeChangedText(path, kNowMountPoint + names);
    } else if (reason == "inside" || reason.startsWith("inside ")) {
        // Named by the folder where the other mount is, which is the item or inside it.
        std::string inside;
        if (reason.size() == 6 || unescaped(reason.mid(7).toStdString(), &inside)) {
            const QString at = inside.empty() ? path : path + '/' + pathText(inside);
            return tr("\"%1\": %2").arg(isolatePathShowingControls(at),
                                       tr("It is or holds another file system or a mount point, which is never "
                                          "removed from here."));
        }
    } else if (reason.startsWith("errno ")) {
        bool ok = false;
        const int code = reason.mid(6).toInt(&ok);
        if (ok)
            return tr("\"%1\": %2").arg(shown, errnoText(code));
    }
    return tr("Couldn't delete \"%1\"").arg(shown);
}

// A pipe in a folder of this account's own: its first byte ends the password question.
class AskpassCancel {
public:
    AskpassCancel()
    {
        const QByteArray base = QFile::encodeName(QDir::tempPath()) + "/hollowmere-askpass-XXXXXX";
        std::string folder = base.toStdString();
        if (!::mkdtemp(folder.data()))
            return;
        m_folder = folder;
        m_pipe = folder + "/cancel";
        if (::mkfifo(m_pipe.c_str(), 0600) != 0)
            return;
        // Read and write: the open neither waits for the prompt nor ends when it closes.
        m_fd.reset(::open(m_pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }
    ~AskpassCancel()
    {
        m_fd.reset();
        if (!m_pipe.empty())
            ::unlink(m_pipe.c_str());
        if (!m_folder.empty())
            ::rmdir(m_folder.c_str());
    }
    bool ready() const { return m_fd.fd >= 0; }
    QString path() const { return QFile::decodeName(QByteArray::fromStdString(m_pipe)); }
    void raise() const
    {
        if (m_fd.fd >= 0)
            (void)!::write(m_fd.fd, "x", 1);
    }

private:
    std::string m_folder, m_pipe;
    OwnedFd m_fd;
};

}  // namespace

std::string adminRemovalLine(const RemovalTarget& target)
{
    const ItemIdentity item = target.item.value_or(ItemIdentity{});
    HandedItem handed;
    handed.parent = target.parent;
    handed.parentMount = target.parentMount;
    handed.item = {item.device, item.inode};
    handed.path = pathBytes(target.path);
    return itemLine(handed);
}

bool captureRemovalTarget(const QString& path, RemovalTarget* out, QString* error)
{
    return RemovalTargetCapture().capture(path, out, error);
}

bool RemovalTargetCapture::capture(const QString& path, RemovalTarget* out, QString* error)
{
    // The helper receives its paths as text: bytes that aren't UTF-8 would name another item.
    const std::string bytes = pathBytes(path);
    if (bytes != path.toStdString()) {
        setError(error, tr("\"%1\": %2")
                            .arg(isolatePathShowingControls(path),
                                 tr("Its name isn't valid text, so it can't be handed on without changing it.")));
        return false;
    }
    std::string folder, name;
    if (!saferemove::isCleanAbsolutePath(bytes) || !saferemove::splitParent(bytes, &folder, &name)) {
        setError(error, tr("Refusing to delete \"%1\" as Administrator: the path isn't a plain absolute path.")
                            .arg(isolatePathShowingControls(path)));
        return false;
    }
    if (folder != m_folder) {
        // From "/" without following any link, as the root side walks.
        m_folder = folder;
        m_fd.reset(saferemove::openFolderNoFollow(folder));
        uint64_t device = 0;
        m_code = m_fd.fd < 0 ? -m_fd.fd
                 : saferemove::identityOf(m_fd.fd, &m_id) && saferemove::mountOf(m_fd.fd, &device, &m_mount) ? 0
                                                                                                             : errno;
    }
    if (m_code != 0) {
        setError(error, tr("Refusing to delete \"%1\" as Administrator: a folder on its way is missing or is a symbolic link.")
                            .arg(isolatePathShowingControls(path)));
        return false;
    }
    // The root side removes the object seen now, and nothing else found under its name.
    ItemIdentity item;
    if (const int code = captureItemIdentityAt(m_fd.fd, name, &item); code != 0) {
        setError(error, tr("\"%1\": %2").arg(isolatePathShowingControls(path), errnoText(code)));
        return false;
    }
    RemovalTarget target;
    target.path = path;
    target.parent = m_id;
    target.item = item;
    target.parentMount = m_mount;
    *out = std::move(target);
    return true;
}

QString manualDeleteCommand(const QList<QString>& paths)
{
    QList<QString> quoted;
    for (const QString& path : paths)
        quoted.append(shellQuoted(path));
    return "sudo rm -rf --one-file-system -- " + quoted.join(' ');
}

bool deleteAsAdministrator(const QList<RemovalTarget>& targets, QString* error,
                           const saferemove::RemovalControl& control, std::vector<ChosenItemLeft>* left)
{
    if (left)
        left->assign(size_t(targets.size()), ChosenItemLeft::Unknown);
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
        // Without the item's own identity any object under its name would go.
        if (!target.item) {
            setError(error, tr("\"%1\": %2").arg(isolatePathShowingControls(target.path), errnoText(ENOENT)));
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

    // Only the switch on the command line: every account can read it.
    const QList<QString> helper{programFilePath(), QString::fromLatin1(kAdminRemovalSwitch)};
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    AskpassCancel askpassCancel;
    if (choice.tool == ElevationTool::Sudo) {
        process.setArguments(QList<QString>{"-A", "--"} + helper);
        env.insert("SUDO_ASKPASS", programFilePath());
        env.insert("ZRT_ASKPASS", "1");
        if (askpassCancel.ready())
            env.insert(kAskpassCancelVariable, askpassCancel.path());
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
    QByteArray list;
    for (const RemovalTarget& target : targets)
        list += QByteArray::fromStdString(adminRemovalLine(target)) + '\n';
    list += "end\n";
    process.write(list);

    bool started = false, stopSent = false;
    uint64_t counted = 0;
    QByteArray pending;
    QStringList failures;
    const auto readReports = [&] {
        pending += process.readAllStandardOutput();
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line == "started") {
                started = true;
            } else if (line.startsWith("removed ") && control.removed) {
                bool ok = false;
                const uint64_t n = line.mid(8).toULongLong(&ok);
                if (ok && n > counted) {
                    control.removed->fetch_add(n - counted);
                    counted = n;
                }
            } else if (line.startsWith("failed ")) {
                const qsizetype space = line.indexOf(' ', 7);
                bool ok = false;
                const qsizetype index = line.mid(7, space - 7).toLongLong(&ok);
                if (ok && space > 0 && index >= 0 && index < targets.size()) {
                    failures.append(failureText(targets[index].path, line.mid(space + 1)));
                    if (left)
                        (*left)[size_t(index)] = chosenItemLeft(itemCode(line.mid(space + 1)));
                }
            } else if (line == "held" || line == "held emptied") {
                // The root side waits at its seam between a look and its call until a line comes.
                if (control.itemChecked)
                    (*control.itemChecked)(line == "held emptied");
                process.write("go on\n");
                process.waitForBytesWritten(kStopLookMs);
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
            // Still asking for the password: the question ends itself, then the tool.
            if (!started) {
                askpassCancel.raise();
                process.terminate();
            }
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
        setError(error, started ? failures.join('\n') : QString());
        return false;
    }
    // A list the root side could not read ends with its exit status: nothing went.
    if (!failures.isEmpty())
        setError(error, failures.join('\n'));
    else if (!crashed && choice.tool == ElevationTool::Pkexec && (code == 126 || code == 127))
        setError(error, elevationFailureMessage(choice.tool, code));
    else if (!crashed && choice.tool == ElevationTool::Sudo && code == 1 && !started)
        setError(error, stderrText.isEmpty() ? elevationFailureMessage(choice.tool, code) : stderrText);
    else
        setError(error, stderrText.isEmpty() ? tr("Deleting as Administrator failed (exit status %1).").arg(code)
                                             : stderrText);
    return false;
}

int runAdminRemoval(int argc, char** /*argv*/)
{
    say("started");
    // The items come on standard input only, the whole list before anything goes.
    auto* input = new InputLines;  // the listener's for the rest of the run
    std::vector<HandedItem> items;
    std::string line;
    bool whole = argc == 0;
    while (whole) {
        if (!input->next(&line)) {
            whole = false;
            break;
        }
        if (line == "end")
            break;
        HandedItem item;
        whole = parseItem(line, &item);
        item.index = uint32_t(items.size());
        items.push_back(std::move(item));
    }
    if (!whole) {
        say("unreadable");
        return kSomeFailed;
    }
    std::thread(listenForStop, input).detach();
    const char* holdAt = std::getenv("ZRT_REMOVAL_HOLD");
    const std::string hold = holdAt ? holdAt : "";
    Reporter reporter(hold == "1");
    std::atomic<uint64_t> removed{0};
    const std::function<void(uint64_t)> beforeEntry = [&](uint64_t) { reporter.maybeReport(removed.load()); };
    const std::function<void(bool)> holdAtItem = [](bool emptied) { holdAfter(emptied ? "held emptied" : "held"); };
    saferemove::RemovalControl control;
    control.cancel = &s_stop;
    control.removed = &removed;
    control.beforeEntry = &beforeEntry;
    if (hold == "item")
        control.itemChecked = &holdAtItem;
    // Many items go folder by folder in inode order, as a folder's own entries do: disk file
    // systems keep their inode table's writes together then.
    if (items.size() >= kInodeOrderFrom) {
        const auto key = [](const HandedItem& i) { return std::tie(i.parent.device, i.parent.inode, i.item.inode); };
        std::sort(items.begin(), items.end(), [&](const HandedItem& a, const HandedItem& b) { return key(a) < key(b); });
    }
    RootRemoval removal(control);
    int result = 0;
    for (size_t k = 0; k < items.size() && !s_stop.load(); ++k)
        result = std::max(result, removal.remove(items[k]));
    reporter.report(removed.load());
    if (s_stop.load())
        result = kStopped;
    return result;
}
