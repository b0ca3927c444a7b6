/*
 * Reads, writes and removes small files in the user's data and configuration folders, and quotes
 * strings for a shell, for XML and for a desktop entry's Exec value. Writing and removing share
 * openEntryFolder, which reaches the file's folder from its base one name at a time without
 * following a link. Writing then builds the new content through ReplacementFile in that folder and
 * commits it. Readers never follow a final link and never wait on a pipe. Failures go through
 * failWith, which sets an optional message and returns false.
 */
#include "integration/EntryFiles.h"

#include "app/DirectionalText.h"
#include "integration/OwnedFd.h"
#include "integration/ReplacementFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("EntryFiles", text);
}

// strerror's text, decoded in the local encoding.
QString errnoText(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

QString linkRefusal(const QString& path) {
    return tr("Hollowmere doesn't write through the symbolic link %1").arg(isolatePath(path));
}

// The user's own folder that holds `path` (the data or the configuration folder), reached
// as it is named, links included; elsewhere the file's own folder.
QString baseFolderOf(const QString& path) {
    // The data folder is tried before the configuration folder. The path must lie strictly below a
    // base: with base /home/u/.local/share, the path /home/u/.local/share/applications/x.desktop
    // matches, and the base itself does not.
    for (const auto location : {QStandardPaths::GenericDataLocation, QStandardPaths::GenericConfigLocation}) {
        const QString base = QDir::cleanPath(QStandardPaths::writableLocation(location));
        if (!base.isEmpty() && path.startsWith(base + QLatin1Char('/')))
            return base;
    }
    return QFileInfo(path).absolutePath();
}

// The folder that holds `path`, opened from its base folder one name at a time without
// following a link (O_PATH). With `create` missing folders are made. -1 with the reason in
// *reason and the errno value in *code (ELOOP for a symbolic link on the way).
int openEntryFolder(const QString& filePath, bool create, QString* reason, int* code) {
    const QString path = QDir::cleanPath(filePath);
    const QString base = baseFolderOf(path);
    // The mkpath result is ignored, so a failure shows up at the open below.
    if (create)
        QDir().mkpath(base);
    OwnedFd folder(::open(QFile::encodeName(base).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) {
        *code = errno;
        *reason = errnoText(*code);
        return -1;
    }
    QString reached = base;
    // The folders still to walk: "/applications" in the example above. For a file outside both
    // bases it is empty, and the base opened is the file's own folder.
    const QString rest = QFileInfo(path).absolutePath().mid(base.size());
    for (const QString& part : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        reached += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(part);
        int next = ::openat(folder.fd, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // EEXIST means the folder appeared since the failed open, so it is opened again; the mode
        // 0777 is narrowed by the umask.
        if (next == -1 && errno == ENOENT && create && (::mkdirat(folder.fd, name.constData(), 0777) == 0 || errno == EEXIST))
            next = ::openat(folder.fd, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            *code = errno;
            struct stat st {};
            // Whatever errno openat gave, a link at the name is reported as ELOOP, with the
            // refusal naming the path walked so far.
            const bool link = ::fstatat(folder.fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            if (link)
                *code = ELOOP;
            *reason = link ? linkRefusal(reached) : errnoText(*code);
            return -1;
        }
        folder.reset(next);
    }
    // Setting fd to -1 hands the descriptor to the caller instead of leaving it with folder.
    const int fd = folder.fd;
    folder.fd = -1;
    return fd;
}

}  // namespace

// Every failure returns empty bytes, so a missing file, a link and an unreadable file all read
// like an empty file.
QByteArray readFileBytes(const QString& path) {
    // O_NONBLOCK: a pipe at the name reads as empty instead of waiting for a writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    QFile file;
    // With AutoCloseHandle the QFile closes fd itself; only when its open fails is fd closed here.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    return file.readAll();
}

QString readTextFile(const QString& path) {
    return QString::fromUtf8(readFileBytes(path));
}

// A missing file counts as success with bytes left empty. Unlike readFileBytes, stat follows a
// link here.
bool readWholeFile(const QString& path, QByteArray* bytes, QString* error) {
    bytes->clear();
    const auto unreadable = [&](int code) {
        // Gone between the look and the read: nothing is there.
        return code == ENOENT || failWith(error, tr("%1 couldn't be read (%2), so it was left as it is")
                                                     .arg(isolatePath(path), errnoText(code)));
    };
    const auto notRegular = [&] {
        return failWith(error, tr("%1 is not a regular file, so it was left as it is").arg(isolatePath(path)));
    };
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0)
        return unreadable(errno);
    // Only a regular file is opened, so a device or a pipe never sees the open; O_NONBLOCK: a pipe
    // put there since the look does not wait for a writer.
    if (!S_ISREG(st.st_mode))
        return notRegular();
    OwnedFd file(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0)
        return unreadable(errno);
    // The type is checked again on the opened descriptor, as the name may have been replaced since
    // the stat.
    if (::fstat(file.fd, &st) != 0)
        return unreadable(errno);
    if (!S_ISREG(st.st_mode))
        return notRegular();
    QByteArray read;
    // The size only reserves space: the loop reads to end of file, so a file that grew or shrank
    // gives what read returns.
    read.reserve(qsizetype(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(file.fd, chunk, sizeof chunk);
        if (got == 0)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return unreadable(errno);
        read.append(chunk, got);
    }
    *bytes = std::move(read);
    return true;
}

// True for a link too, even one whose target is missing, since lstat does not follow it.
bool entryExists(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A mode of -1 keeps the permission bits of a regular file being replaced (0600 stays 0600); for a
// new file, or one replacing something that is not a regular file, no fchmod runs and the file
// keeps what create gave.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, int mode, QString* error) {
    // A failure names the file, and says so when one was there and stays as it was.
    const bool existed = entryExists(path);
    const auto failed = [&](const QString& reason) {
        return failWith(error, existed ? tr("%1 couldn't be written (%2), so it was left as it is")
                                             .arg(isolatePath(path), reason)
                                       : tr("%1 couldn't be created (%2)").arg(isolatePath(path), reason));
    };
    QString reason;
    int code = 0;
    OwnedFd folder(openEntryFolder(path, true, &reason, &code));
    if (folder.fd < 0)
        return code == ELOOP ? failWith(error, reason) : failed(reason);
    const std::string name = QFile::encodeName(QFileInfo(path).fileName()).toStdString();
    struct stat old {};
    const bool replacing = ::fstatat(folder.fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    // A link at the name is refused when the new file would take its place.
    ReplacementFile file;
    // Each step runs only while code is 0, so the first error is the one reported.
    code = file.create(folder.fd, name, 0666);
    if (code == 0 && (mode >= 0 || (replacing && S_ISREG(old.st_mode))) &&
        ::fchmod(file.fd(), mode >= 0 ? mode_t(mode) : old.st_mode & 07777) != 0)
        code = errno;
    if (code == 0)
        code = file.write(bytes.constData(), size_t(bytes.size()));
    if (code == 0)
        code = file.commit();
    // ELOOP from any step means a link at the name, reported for the file's own path.
    if (code == ELOOP)
        return failWith(error, linkRefusal(path));
    return code == 0 || failed(errnoText(code));
}

bool saveEntryFile(const QString& path, const QString& text, bool executable, QString* error) {
    return writeFileAtomically(path, text.toUtf8(), executable ? 0755 : 0644, error);
}

bool removeFileIfPresent(const QString& path, QString* error) {
    QString reason;
    int code = 0;
    // Missing folders are not created here; a missing folder on the way means the file is absent,
    // which counts as success.
    OwnedFd folder(openEntryFolder(path, false, &reason, &code));
    if (folder.fd < 0)
        return code == ENOENT || failWith(error, reason);
    // unlinkat without AT_REMOVEDIR removes a link itself rather than its target, and leaves a
    // folder at the name in place.
    if (::unlinkat(folder.fd, QFile::encodeName(QFileInfo(path).fileName()).constData(), 0) == 0 || errno == ENOENT)
        return true;
    return failWith(error, errnoText(errno));
}

// Always false, so callers write return failWith(...), or code == X || failWith(...) to make one
// code succeed.
bool failWith(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

bool hasLineBreak(const QString& text) {
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

// Each ' becomes '\'' inside single quotes: it's gives 'it'\''s'.
QString shellQuote(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString escapeXml(const QString& text) {
    QString escaped = text;
    // & goes first so the & of the entities added after it is not escaped again; "a<b" gives
    // "a&lt;b".
    escaped.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    escaped.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    escaped.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return escaped;
}

QString quoteExecArgument(const QString& text) {
    QString value = text;
    // % is doubled before anything else, so /x%y becomes /x%%y, quoted or not.
    value.replace(QLatin1Char('%'), QStringLiteral("%%"));
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = false;
    for (const QChar c : value)
        needsQuotes = needsQuotes || reserved.contains(c);
    // A value with no reserved character is returned as it is, such as /opt/x.AppImage.
    if (!needsQuotes)
        return value;
    QString escaped;
    for (const QChar c : value) {
        if (c == QLatin1Char('"') || c == QLatin1Char('$') || c == QLatin1Char('\\') || c == QLatin1Char('`'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    // The desktop file's string escape then doubles every backslash: /p$q becomes "/p\\$q", quotes
    // included, which parseExecProgram reads back.
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}
