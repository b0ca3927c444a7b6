/*
 * Carries out the window's file commands: putting paths on the clipboard, checking the unlink
 * permission, deleting item trees and renaming an item in its folder. Deletion by path cleans and
 * checks the path, then hands it to saferemove::removePath. Deletion of a recorded RemovalTarget
 * goes through ItemDeleter: it walks to the parent with openItemParent, keeps that descriptor for
 * later items of the same folder, and checks each item's identity before saferemove::removeEntry.
 * renameItem uses the same walk and renames inside that one descriptor. Failure codes become
 * messages through removalResult, placeChangedText or errnoText, stored only when the caller gave
 * a pointer.
 */
#include "integration/FileHelpers.h"

#include "app/DirectionalText.h"
#include "app/Elevation.h"
#include "app/PathText.h"
#include "integration/SafeRemoval.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace {

QString tr(const char* text) { return QCoreApplication::translate("FileHelpers", text); }

// Lets every failure path set its message unconditionally while callers may pass a null pointer.
void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

}  // namespace

void putFilesOnClipboard(const QList<QString>& paths, bool cut)
{
    if (paths.isEmpty())
        return;
    QList<QUrl> urls;
    QByteArray marker = cut ? "cut" : "copy";
    for (const QString& path : paths) {
        const QUrl url = QUrl::fromLocalFile(path);
        urls.append(url);
        marker += '\n' + url.toEncoded(QUrl::FullyEncoded);
    }
    // The clipboard takes ownership of the object given to setMimeData, so it is not deleted here.
    auto* data = new QMimeData;
    data->setUrls(urls);
    data->setData("x-special/gnome-copied-files", marker);
    data->setData("application/x-kde-cutselection", cut ? "1" : "0");
    data->setText(paths.join('\n'));
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

bool canDeleteWithoutAdministrator(const QString& path)
{
    // An effective uid of 0 skips every check below.
    if (::geteuid() == 0)
        return true;
    // The parent comes from the cleaned path, so "/tmp/x/" is judged by "/tmp", not by "/tmp/x".
    const QString clean = QDir::cleanPath(path);
    const std::string item = pathBytes(clean);
    const std::string parent = pathBytes(QFileInfo(clean).absolutePath());
    if (::access(parent.c_str(), W_OK | X_OK) != 0)
        return false;
    struct stat parentStat {};
    // A parent that cannot be stat'ed or is not sticky leaves the write-and-search check above as
    // the whole answer.
    if (::stat(parent.c_str(), &parentStat) != 0 || !(parentStat.st_mode & S_ISVTX))
        return true;
    struct stat itemStat {};
    // lstat, so a link's own owner counts; an item that is already gone has nothing to refuse its
    // removal.
    if (::lstat(item.c_str(), &itemStat) != 0)
        return true;
    return itemStat.st_uid == ::geteuid() || parentStat.st_uid == ::geteuid();
}

namespace {

bool removalResult(int code, QString* error, bool* permissionDenied)
{
    if (code == 0)
        return true;
    // EXDEV gets its own message and leaves permissionDenied as the caller reset it.
    if (code == EXDEV) {
        setError(error, tr("It holds another file system or mount point, which is never deleted."));
        return false;
    }
    setError(error, errnoText(code));
    // Only EACCES and EPERM set the flag; every other code leaves it false.
    if (permissionDenied)
        *permissionDenied = code == EACCES || code == EPERM;
    return false;
}

}  // namespace

bool deleteItems(const QString& path, QString* error, bool* permissionDenied)
{
    // Reset first so that every refusal below reports false here.
    if (permissionDenied)
        *permissionDenied = false;
    const QString clean = QDir::cleanPath(path);
    // Both the empty path and "/" are refused before anything touches the file system.
    if (clean.isEmpty() || clean == "/") {
        setError(error, tr("Refusing to delete the root of the filesystem."));
        return false;
    }
    // Never act on a look-alike: a relative path or one that cleaning would change.
    if (clean != path || !path.startsWith('/')) {
        // For example "/home/u/../x" cleans to "/x" and "/home/u/x/" loses its slash: both differ
        // from the input and are refused.
        setError(error, tr("The path \"%1\" isn't a plain absolute path, so nothing was deleted.")
                            .arg(isolatePathShowingControls(path)));
        return false;
    }
    // Whether the process is elevated is passed through unchanged to saferemove::removePath.
    return removalResult(saferemove::removePath(pathBytes(clean), isElevated()), error,
                         permissionDenied);
}

bool deleteItems(const RemovalTarget& target, QString* error, bool* permissionDenied,
                 const saferemove::RemovalControl& control)
{
    // A fresh ItemDeleter holds no descriptor, so this single removal always walks to the parent.
    return ItemDeleter().remove(target, error, permissionDenied, control);
}

bool ItemDeleter::remove(const RemovalTarget& target, QString* error, bool* permissionDenied,
                         const saferemove::RemovalControl& control, ChosenItemLeft* left)
{
    if (permissionDenied)
        *permissionDenied = false;
    if (left)
        *left = ChosenItemLeft::Unknown;
    const QString clean = QDir::cleanPath(target.path);
    if (clean.isEmpty() || clean == "/") {
        setError(error, tr("Refusing to delete the root of the filesystem."));
        return false;
    }
    std::string name;
    // The raw path's text before its last '/': "/a/b/c" gives "/a/b", "/c" gives "", and a path
    // without '/' also gives "".
    const QStringView folder = QStringView(target.path).left(std::max<qsizetype>(target.path.lastIndexOf(u'/'), 0));
    // The held descriptor is reused only for the same folder text, parent identity and top, while
    // fewer than kWalkEvery items have used it, and only for a target that records its own
    // identity.
    const bool again = m_parent.fd >= 0 && m_uses < kWalkEvery && target.parent == m_identity && target.top == m_top &&
                       folder == m_folder && target.item;
    if (again) {
        // The folder is the one walked to and checked for an earlier item: only this item's
        // own identity is left to check.
        const std::string bytes = pathBytes(target.path);
        std::string parent;
        ItemIdentity now;
        // EINVAL when the path is not clean and absolute or has no parent to split off; otherwise
        // the item's identity is read by name inside the held folder.
        int code = saferemove::isCleanAbsolutePath(bytes) && saferemove::splitParent(bytes, &parent, &name)
                       ? captureItemIdentityAt(m_parent.fd, name, &now)
                       : EINVAL;
        if (code == 0 && now != *target.item)
            code = kItemReplaced;
        if (code != 0) {
            if (left)
                *left = chosenItemLeft(code);
            if (isPlaceChange(code)) {
                setError(error, placeChangedText(target.path, code));
                return false;
            }
            return removalResult(code, error, permissionDenied);
        }
        // A walk sets the count to 1 and each reuse raises it, so one walk serves at most
        // kWalkEvery items (256) before the next call walks again.
        ++m_uses;
    } else {
        // Closing the old descriptor first means a failed walk leaves none held, so the next call
        // walks again as well.
        m_parent.reset();
        // A negative result is the failure code negated; on success `name` holds the item's last
        // path component.
        const int dir = openItemParent(target, &name);
        if (dir < 0) {
            if (left)
                *left = chosenItemLeft(-dir);
            if (isPlaceChange(-dir)) {
                setError(error, placeChangedText(target.path, -dir));
                return false;
            }
            return removalResult(-dir, error, permissionDenied);
        }
        m_parent.reset(dir);
        m_folder = folder.toString();
        // These keys are what `again` compares for the next item.
        m_identity = target.parent;
        m_top = target.top;
        m_uses = 1;
    }
    // The item is checked once more where it goes: another object renamed in meanwhile stays.
    saferemove::RemovalControl itemControl = control;
    // `own` lives until removeEntry returns, so the pointer stored in itemControl stays valid for
    // the whole call.
    const std::optional<saferemove::FolderIdentity> own =
        target.item ? std::optional(saferemove::FolderIdentity{target.item->device, target.item->inode})
                    : std::nullopt;
    itemControl.item = own ? &*own : nullptr;
    const int code = saferemove::removeEntry(m_parent.fd, name, itemControl);
    if (left)
        *left = chosenItemLeft(code);
    // A stop requested through the control's cancel flag returns false with an empty message and
    // permissionDenied still false.
    if (code == ECANCELED && control.cancel && control.cancel->load()) {
        setError(error, QString());
        return false;
    }
    // Any code for which chosenItemLeft reports something other than Unknown gets the
    // place-changed message instead of removalResult's.
    if (chosenItemLeft(code) != ChosenItemLeft::Unknown) {
        setError(error, placeChangedText(target.path, code));
        return false;
    }
    return removalResult(code, error, permissionDenied);
}

namespace {

// Rejects names that are empty, "." or "..", or contain '/' or NUL: "a/b" is refused, while "a b"
// and ".hidden" pass.
bool acceptableName(const QString& newName, QString* error)
{
    if (newName.isEmpty()) {
        setError(error, tr("The name can't be empty."));
        return false;
    }
    if (newName.contains('/') || newName.contains(QChar(0)) || newName == "." || newName == "..") {
        setError(error, tr("That isn't a valid file name."));
        return false;
    }
    return true;
}

}  // namespace

bool renameItem(const RemovalTarget& target, const QString& newName, QString* error)
{
    if (!acceptableName(newName, error))
        return false;
    std::string name;
    // The same walk as deletion: the rename only happens inside the folder the item was recorded
    // in.
    const int dir = openItemParent(target, &name);
    if (dir < 0) {
        setError(error, isPlaceChange(-dir) ? placeChangedText(target.path, -dir) : errnoText(-dir));
        return false;
    }
    // Source and destination share one folder descriptor, so the item cannot leave its folder.
    const int code = saferemove::renameEntry(dir, name, dir, pathBytes(newName));
    ::close(dir);
    if (code != 0) {
        // EEXIST gets its own message; any other code is reported with the system's text.
        setError(error, code == EEXIST ? tr("An item with that name already exists.") : errnoText(code));
        return false;
    }
    return true;
}
