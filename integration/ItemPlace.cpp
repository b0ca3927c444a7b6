/*
 * Records where a chosen item lies, and later reaches it again only if nothing on the way changed.
 * openParent turns a RemovalTarget into the limits of one saferemove walk from its top to the
 * parent; captureItemPlace runs that walk at choosing time and stores the parent's identity and
 * mount and the item's own identity, and openItemParent runs the same walk at acting time and
 * compares with them. Capturing returns errno values as they are, reopening returns them negated
 * in place of a descriptor, and the remaining functions turn such codes into the messages shown to
 * the user.
 */
#include "integration/ItemPlace.h"

#include "app/DirectionalText.h"
#include "app/PathText.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

// Opens the parent of `target.path` along the walk the target records: descriptor or -errno.
int openParent(const RemovalTarget& target, std::string* name)
{
    const std::string bytes = pathBytes(target.path);
    std::string parent;
    // A path isCleanAbsolutePath refuses, or one splitParent cannot split, gives -EINVAL before
    // anything is opened.
    if (!saferemove::isCleanAbsolutePath(bytes) || !saferemove::splitParent(bytes, &parent, name))
        return -EINVAL;
    saferemove::WalkLimits limits;
    // The limits point into `target`, which must outlive the walk.
    limits.topIdentity = target.topIdentity ? &*target.topIdentity : nullptr;
    limits.topWithoutLinks = target.topWithoutLinks;
    // An empty mount list still turns the mount check on: then no folder below the top may lie on
    // another mount.
    limits.stayOnMount = target.mounts.has_value();
    limits.entered = target.mounts ? &*target.mounts : nullptr;
    return saferemove::openFolderBelow(target.top.isEmpty() ? "/" : pathBytes(target.top), parent, limits);
}

ItemIdentity identityOfItem(const struct stat& st)
{
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), S_ISLNK(st.st_mode)};
}

// Whether a folder on the way to `path` is a symbolic link now.
bool linkOnTheWay(const QString& path)
{
    const std::string bytes = pathBytes(path);
    // Starts after the leading slash and stops before the last name, so for "/a/b/c" it checks
    // "/a" and "/a/b", never the item; a prefix lstat cannot read counts as no link.
    for (size_t slash = bytes.find('/', 1); slash != std::string::npos; slash = bytes.find('/', slash + 1)) {
        struct stat st {};
        if (::lstat(bytes.substr(0, slash).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return true;
    }
    return false;
}

}  // namespace

int captureItemPlace(const QString& path, const QString& top, RemovalTarget* out,
                     std::optional<saferemove::FolderIdentity> topIdentity,
                     std::optional<std::vector<saferemove::EnteredMount>> mounts, bool topWithoutLinks)
{
    // The item identity starts unset and parentMount at 0; both are filled below only when they
    // can be read.
    RemovalTarget place{path, {}, top, topIdentity, std::nullopt, topWithoutLinks, std::move(mounts), 0};
    std::string name;
    const int dir = openParent(place, &name);
    // openParent's negative code turned back into a positive errno, the form this function
    // returns.
    if (dir < 0)
        return -dir;
    uint64_t device = 0;
    const bool ok = saferemove::identityOf(dir, &place.parent) && saferemove::mountOf(dir, &device, &place.parentMount);
    // Saved at once, since fstatat and close below may overwrite errno.
    const int code = errno;
    struct stat st {};
    // An item that cannot be seen leaves `item` unset rather than failing, and openItemParent then
    // checks only the parent.
    if (ok && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        place.item = identityOfItem(st);
    ::close(dir);
    if (!ok)
        return code;
    *out = std::move(place);
    return 0;
}

int captureItemIdentity(const std::string& path, ItemIdentity* out)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    *out = identityOfItem(st);
    return 0;
}

int captureItemIdentityAt(int dirFd, const std::string& name, ItemIdentity* out)
{
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    *out = identityOfItem(st);
    return 0;
}

int captureAdministratorPlace(const QString& path, const QString& scanTop,
                              std::optional<saferemove::FolderIdentity> scanTopIdentity, RemovalTarget* out,
                              std::optional<std::vector<saferemove::EnteredMount>> mounts)
{
    // A link on the way fails these walks with ENOTDIR: they open each folder with O_PATH and
    // O_NOFOLLOW, which opens a link itself, and O_DIRECTORY, which refuses it.
    if (!scanTopIdentity || scanTop.isEmpty()) {
        const int code = captureItemPlace(path, QStringLiteral("/"), out);
        // ENOTDIR with no link among the folders on the way, say a file where a folder was, stays
        // ENOTDIR.
        return code == ENOTDIR && linkOnTheWay(path) ? kBelowSymbolicLink : code;
    }
    // First try: the scanned top must be reached from "/" without following any link.
    const int code = captureItemPlace(path, scanTop, out, scanTopIdentity, mounts, true);
    if (code != ENOTDIR)
        return code;
    // A link on the way to the top: the walk starts at `scanTop` as given, links resolved, with
    // the same identity and mount checks.
    return captureItemPlace(path, scanTop, out, scanTopIdentity, std::move(mounts));
}

int openItemParent(const RemovalTarget& target, std::string* name)
{
    const int dir = openParent(target, name);
    if (dir < 0)
        return dir;
    saferemove::FolderIdentity id;
    // Checked on the descriptor that is acted through.
    if (!saferemove::identityOf(dir, &id) || id != target.parent) {
        ::close(dir);
        return -ESTALE;
    }
    if (target.item) {
        struct stat st {};
        // An item deleted since it was chosen gives -ENOENT, and another file put under its name
        // gives -kItemReplaced; either way the descriptor is closed first.
        const int code = ::fstatat(dir, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                             ? (identityOfItem(st) == *target.item ? 0 : kItemReplaced)
                             : errno;
        if (code != 0) {
            ::close(dir);
            return -code;
        }
    }
    return dir;
}

ChosenItemLeft chosenItemLeft(int code)
{
    switch (code) {
    case kItemReplaced:
    case kOtherItemRemoved:
        return ChosenItemLeft::Whole;
    case kReplacedWhenEmptied:
    case kOtherFolderRemovedWhenEmptied:
        return ChosenItemLeft::Emptied;
    default:
        return ChosenItemLeft::Unknown;
    }
}

bool isPlaceChange(int code)
{
    // Codes from kNowMountPoint upward all count here, whatever number of names they encode.
    return code == ESTALE || code == ELOOP || code == ENOTDIR || code == kItemReplaced || code >= kNowMountPoint;
}

QString placeChangedText(const QString& path, int code)
{
    // For example kNowMountPoint + 2 with "/mnt/data/x" takes sections 0 to 2, the empty one
    // before the first slash, "mnt" and "data", which gives "/mnt/data".
    if (code >= kNowMountPoint) {
        // The folder is the path's first names, as many as the code counts.
        return QCoreApplication::translate("ItemPlace", "\"%1\" is now a mount point; nothing was changed.")
            .arg(isolatePathShowingControls(path.section(u'/', 0, code - kNowMountPoint)));
    }
    if (code == kReplacedWhenEmptied)
        return QCoreApplication::translate("ItemPlace", "The contents of \"%1\" were deleted, but the folder was moved "
                                                        "or replaced before it could go; nothing else was changed.")
            .arg(isolatePathShowingControls(path));
    if (code == kOtherFolderRemovedWhenEmptied)
        return QCoreApplication::translate("ItemPlace", "The contents of \"%1\" were deleted, but the folder was "
                                                        "replaced before it could go: the empty folder that took its "
                                                        "name was deleted instead, and the emptied folder still exists "
                                                        "elsewhere.")
            .arg(isolatePathShowingControls(path));
    if (code == kOtherItemRemoved)
        return QCoreApplication::translate("ItemPlace", "\"%1\" was replaced after it was chosen: the item that took "
                                                        "its name was deleted instead, and the chosen item still "
                                                        "exists elsewhere.")
            .arg(isolatePathShowingControls(path));
    if (code == kItemReplaced)
        return QCoreApplication::translate("ItemPlace", "\"%1\" was replaced after it was chosen, so nothing was changed.")
            .arg(isolatePathShowingControls(path));
    // ESTALE, ENOTDIR, ELOOP and any other code get this text.
    return QCoreApplication::translate("ItemPlace", "A folder on the way to \"%1\" was replaced or became a symbolic "
                                                    "link after it was chosen, so nothing was changed.")
        .arg(isolatePathShowingControls(path));
}

QString belowLinkText(const QString& path)
{
    return QCoreApplication::translate("ItemPlace", "The way to \"%1\" goes through a symbolic link, which Hollowmere "
                                                    "doesn't follow when running as Administrator, so nothing was "
                                                    "changed.")
        .arg(isolatePathShowingControls(path));
}

// The standard library's generic text for the code, as strerror would give it.
QString errnoText(int code) { return QString::fromStdString(std::generic_category().message(code)); }
