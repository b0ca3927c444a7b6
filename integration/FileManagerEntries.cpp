/*
 * Produces the text of each file-manager entry the program installs (a shell script, a python
 * extension, action files, a service menu, and a block inside a shared XML actions file), the
 * paths where they go below the user's data and configuration folders, and the checks for which
 * file managers and python extension support are present. Every text embeds kFileManagerMarker and
 * a kProgramKey line followed by the program path; markedFilesIn, hasFileManagerMarker and
 * readProgramMarker read these back to find and identify entries written earlier. Because the XML
 * file also holds the user's own actions, the program's action sits between kThunarBlockStart and
 * kThunarBlockEnd comments: thunarBlocks finds intact blocks, removeThunarBlock and
 * insertThunarBlock edit only those bytes, and thunarBlockDamaged flags markers that enclose no
 * intact block.
 */
#include "integration/FileManagerEntries.h"

#include "integration/EntryFiles.h"

#include <QByteArrayMatcher>
#include <QByteArrayView>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

namespace {

QString dataFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString configFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

// A double-quoted JSON (and so python) string literal.
QString jsonString(const QString& text) {
    // A one-element array is serialized and its brackets cut off: a"b becomes ["a\"b"], then
    // "a\"b", quotes and escapes included.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// Filled as %1 marker, %2%3 program key then program path, %4 the shell-quoted program. The
// multi-argument arg fills all places in one pass, so a '%' in the program path is not read as a
// place marker, and printf's %s is left alone because it is not %digit.
const QString kScriptTemplate = QStringLiteral(R"TXT(#!/bin/sh
# %1
# %2%3
# Added by Hollowmere (Options > File Manager Context Menu). Turning that option off deletes this file.
p=$(printf '%s\n' "${NAUTILUS_SCRIPT_SELECTED_FILE_PATHS:-$CAJA_SCRIPT_SELECTED_FILE_PATHS}" | head -n 1)
[ -n "$p" ] || p=$PWD
[ -d "$p" ] || p=$(dirname -- "$p")
exec %4 "$p"
)TXT");

// %4 and %5 take jsonString literals for the program and the label, so quotes or backslashes in
// either stay inside the python strings.
const QString kExtensionTemplate = QStringLiteral(R"TXT(# %1
# %2%3
# Added by Hollowmere (Options > File Manager Context Menu). Turning that option off deletes this file.
import os
import subprocess

import gi

try:
    gi.require_version('Nautilus', '4.0')
except ValueError:
    gi.require_version('Nautilus', '3.0')
from gi.repository import GObject, Nautilus

PROGRAM = %4
LABEL = %5


def folder_of(info):
    # The folder to scan: the item itself if it is one, else the folder it is in. A share opened in the file
    # manager has a path too (under /run/user/<uid>/gvfs); a place with no path is left alone.
    location = info.get_location() if info is not None else None
    path = location.get_path() if location is not None else None
    if not path:
        return None
    return path if info.is_directory() else os.path.dirname(path)


class HollowmereMenu(GObject.GObject, Nautilus.MenuProvider):
    def item(self, name, path):
        entry = Nautilus.MenuItem(name='Hollowmere::' + name, label=LABEL, tip=LABEL, icon='hollowmere')
        entry.connect('activate', lambda _entry: subprocess.Popen([PROGRAM, path], start_new_session=True))
        return entry

    # Nautilus 4.0 passes (files) / (folder); 3.0 passes (window, files) / (window, folder): the last argument is it.
    def get_file_items(self, *args):
        files = args[-1]
        path = folder_of(files[0]) if files else None
        return [self.item('item', path)] if path else []

    def get_background_items(self, *args):
        path = folder_of(args[-1])
        return [self.item('background', path)] if path else []
)TXT");

// %3, %4 and %5 differ between the entry for a selected item and the one for a folder's
// background; %6 to %8 carry the marker and the program key line.
const QString kNemoTemplate = QStringLiteral(R"TXT([Nemo Action]
Name=%1
Comment=%1
Exec=%2 %3
Icon-Name=hollowmere
Selection=%4
%5
Quote=double
%6
%7%8
)TXT");

// %1 to %3 are the marker and program key lines, %4 the label, %5 the program quoted for an Exec
// line.
const QString kDolphinTemplate = QStringLiteral(R"TXT([Desktop Entry]
Type=Service
MimeType=inode/directory;
Actions=hollowmereScan;
X-KDE-Priority=TopLevel
%1
%2%3

[Desktop Action hollowmereScan]
Name=%4
Icon=hollowmere
Exec=%5 %f
)TXT");

// Used when the existing file is blank, so an action can still be inserted before its closing tag.
const QByteArray kThunarSkeleton =
    QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n</actions>\n");

// %1 is used for both name and description; the command is shell-quoted first and then
// XML-escaped, so it survives both layers.
const QString kThunarActionTemplate = QStringLiteral(
    "<action>\n"
    "\t<icon>hollowmere</icon>\n"
    "\t<name>%1</name>\n"
    "\t<unique-id>hollowmere-scan</unique-id>\n"
    "\t<command>%2 %f</command>\n"
    "\t<description>%1</description>\n"
    "\t<patterns>*</patterns>\n"
    "\t<directories/>\n"
    "</action>\n");

const QByteArray kActionsEnd = QByteArrayLiteral("</actions>");
const QByteArray kByteOrderMark = QByteArrayLiteral("\xEF\xBB\xBF");

// What insertThunarBlock writes between the markers: "\n<!-- " and the program key up to
// " -->\n", then one <action> element of the program's own. `inner` has LF line ends only.
bool isProgramAction(QByteArrayView inner) {
    // The marker comment must start right after the block start's line end, which is why `inner`
    // begins with "\n".
    const QByteArray comment = "\n<!-- " + kProgramKey.toUtf8();
    // Searching from 1 skips that leading line feed and finds the end of the comment line.
    const qsizetype lineEnd = inner.indexOf('\n', 1);
    if (!inner.startsWith(comment) || lineEnd < 0 || !inner.first(lineEnd).endsWith(" -->"))
        return false;
    const QByteArrayView action = inner.sliced(lineEnd + 1);
    // Exactly one action element carrying the program's unique-id line counts; a user's action
    // edited into the block makes it no longer the program's.
    return action.startsWith("<action>\n") && action.endsWith("</action>\n") && action.count("<action") == 1 &&
           action.count("</action>") == 1 && action.contains("\n\t<unique-id>hollowmere-scan</unique-id>\n");
}

// The file's own line end at `at`: that of the line before, else of the first line after; LF in a
// file of one line. An editor that keeps CRLF keeps it on every line it saved.
QByteArray lineEndAt(const QByteArray& text, qsizetype at) {
    // For "a\r\nb\n</actions>" with `at` on the closing tag, the nearest earlier LF follows "b",
    // so LF is returned.
    qsizetype feed = at > 0 ? text.lastIndexOf('\n', at - 1) : -1;
    if (feed < 0)
        feed = text.indexOf('\n', at);
    // feed 0 means the LF is the first byte, with nothing before it to be a CR.
    return feed > 0 && text.at(feed - 1) == '\r' ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
}

}  // namespace

QString entryLabel() {
    return QCoreApplication::translate("FileManagerMenu", "Scan with Hollowmere");
}

QString entryLabelFileName() {
    // Slashes become spaces and the ends are trimmed, so the label can serve as a single path
    // component.
    return entryLabel().replace(QLatin1Char('/'), QLatin1Char(' ')).trimmed();
}

QString nautilusScriptsFolder() {
    return dataFolder() + QStringLiteral("/nautilus/scripts");
}

QString cajaScriptsFolder() {
    return configFolder() + QStringLiteral("/caja/scripts");
}

QString nautilusExtensionPath() {
    return dataFolder() + QStringLiteral("/nautilus-python/extensions/hollowmere.py");
}

QString nemoActionsFolder() {
    return dataFolder() + QStringLiteral("/nemo/actions");
}

QString nemoActionPath() {
    return nemoActionsFolder() + QStringLiteral("/hollowmere.nemo_action");
}

QString nemoBackgroundActionPath() {
    return nemoActionsFolder() + QStringLiteral("/hollowmere-here.nemo_action");
}

QString dolphinServiceMenuPath() {
    return dataFolder() + QStringLiteral("/kio/servicemenus/hollowmere.desktop");
}

QString thunarActionsPath() {
    return configFolder() + QStringLiteral("/Thunar/uca.xml");
}

QStringList detectFileManagers() {
    // A comma-separated list in ZRT_ASSUME_FILE_MANAGERS adds names even without an executable on
    // PATH; "nemo,thunar" adds those two.
    const QStringList assumed = qEnvironmentVariable("ZRT_ASSUME_FILE_MANAGERS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    QStringList present;
    // The result keeps this fixed order whatever order the variable lists.
    for (const char* id : {"nautilus", "caja", "nemo", "dolphin", "thunar"}) {
        const QString name = QString::fromLatin1(id);
        if (assumed.contains(name) || !QStandardPaths::findExecutable(name).isEmpty())
            present << name;
    }
    return present;
}

bool hasNautilusPython(const QString& usrFolder) {
    const QString assumed = qEnvironmentVariable("ZRT_ASSUME_NAUTILUS_PYTHON");
    // Any value other than "0" counts as present; an empty or unset variable falls through to the
    // search.
    if (!assumed.isEmpty())
        return assumed != QStringLiteral("0");
    QStringList candidates;
    const auto addFolders = [&](const QString& parent, const QString& pattern) {
        const QDir dir(parent);
        for (const QString& name : dir.entryList({pattern}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted))
            candidates << parent + QLatin1Char('/') + name;
    };
    addFolders(usrFolder, QStringLiteral("lib*"));
    // With "/usr" this checks folders such as /usr/lib64 and /usr/lib/x86_64-linux-gnu, each for
    // nautilus/extensions-4 and nautilus/extensions-3.0.
    addFolders(usrFolder + QStringLiteral("/lib"), QStringLiteral("*-linux-gnu*"));
    for (const QString& folder : candidates)
        for (const char* version : {"extensions-4", "extensions-3.0"})
            if (QFileInfo::exists(folder + QStringLiteral("/nautilus/") + QLatin1String(version) +
                                  QStringLiteral("/libnautilus-python.so")))
                return true;
    return false;
}

QStringList markedFilesIn(const QString& folder) {
    QStringList marked;
    const QDir dir(folder);
    // readTextFile gives empty text for a symbolic link, so a link never counts as a marked file
    // even when it points to one.
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files, QDir::Unsorted))
        if (readTextFile(info.absoluteFilePath()).contains(kFileManagerMarker))
            marked << info.absoluteFilePath();
    return marked;
}

bool hasFileManagerMarker(const QString& path) {
    return readTextFile(path).contains(kFileManagerMarker);
}

QString readProgramMarker(const QString& text) {
    const qsizetype key = text.indexOf(kProgramKey);
    if (key < 0)
        return {};
    // The value is the rest of the key's line after the key, or the rest of the text when no line
    // feed follows.
    const qsizetype start = key + kProgramKey.size();
    const qsizetype end = text.indexOf(QLatin1Char('\n'), start);
    QString value = text.mid(start, end < 0 ? -1 : end - start).trimmed();
    // The XML comment form ends with "-->", which is not part of the path.
    if (value.endsWith(QStringLiteral("-->")))
        value = value.chopped(3).trimmed();
    value.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    value.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    // &amp; is undone last, so "&amp;lt;" yields "&lt;" rather than "<". For example
    // "KEY/opt/a&amp;b -->" reads back as "/opt/a&b"; without the key the result is empty.
    value.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return value;
}

QList<std::pair<qsizetype, qsizetype>> thunarBlocks(const QByteArray& text) {
    // Both marker comments begin alike, so one search finds the next of either: the text is read
    // once however many start comments never close.
    static const QByteArrayMatcher markers(QByteArrayLiteral("<!-- X-Hollowmere-FileManager "));
    QList<std::pair<qsizetype, qsizetype>> blocks;
    qsizetype open = -1;  // the last start comment not yet closed
    qsizetype at = markers.indexIn(text);
    while (at >= 0) {
        const QByteArrayView rest = QByteArrayView(text).sliced(at);
        qsizetype next = at + markers.pattern().size();
        // A later start comment replaces an unclosed earlier one, so only the last start before an
        // end can open a block.
        if (rest.startsWith(kThunarBlockStart)) {
            open = at;
            next = at + kThunarBlockStart.size();
        } else if (rest.startsWith(kThunarBlockEnd)) {
            next = at + kThunarBlockEnd.size();
            if (open >= 0) {
                // A block saved with CRLF line ends (or some of them) is still the program's.
                const qsizetype inner = open + kThunarBlockStart.size();
                if (isProgramAction(text.sliced(inner, at - inner).replace("\r\n", "\n"))) {
                    const QByteArrayView after = QByteArrayView(text).sliced(next);
                    // The pair's end also covers the line end after the end comment, so removing
                    // the block leaves no blank line behind.
                    next += after.startsWith("\r\n") ? 2 : after.startsWith('\n') ? 1 : 0;
                    blocks.append({open, next});
                }
            }
            open = -1;
        }
        at = markers.indexIn(text, next);
    }
    return blocks;
}

QByteArray removeThunarBlock(const QByteArray& text) {
    // The pairs come in increasing order and never overlap, because the scan only moves forward.
    const auto blocks = thunarBlocks(text);
    if (blocks.isEmpty())
        return text;
    QByteArray kept;
    kept.reserve(text.size());
    qsizetype from = 0;
    // Bytes between blocks are copied unchanged, keeping the user's content and line ends byte for
    // byte.
    for (const auto& [begin, end] : blocks) {
        kept.append(QByteArrayView(text).sliced(from, begin - from));
        from = end;
    }
    kept.append(QByteArrayView(text).sliced(from));
    return kept;
}

bool thunarBlockDamaged(const QByteArray& text) {
    // Damaged means marker text is present but no intact block was found; a file with one intact
    // block plus a stray marker is not damaged.
    return (text.contains(kThunarBlockStart) || text.contains(kThunarBlockEnd)) && thunarBlocks(text).isEmpty();
}

QByteArray insertThunarBlock(const QByteArray& text, const QString& program, QString* error) {
    QByteArray base = text;
    // A leading byte order mark is kept in front of whatever follows, including the skeleton.
    const qsizetype mark = text.startsWith(kByteOrderMark) ? kByteOrderMark.size() : 0;
    if (text.sliced(mark).trimmed().isEmpty())
        base = text.first(mark) + kThunarSkeleton;
    // The block goes before the last closing tag; a file without one gets an error and an empty
    // result rather than a guessed edit.
    const qsizetype at = base.lastIndexOf(kActionsEnd);
    if (at < 0) {
        if (error)
            *error = QCoreApplication::translate("FileManagerMenu",
                                                 "Thunar's custom actions file is not in the form expected");
        return {};
    }
    const QString action = kThunarActionTemplate.arg(escapeXml(entryLabel()), escapeXml(shellQuote(program)));
    QByteArray block = kThunarBlockStart +
                       QStringLiteral("\n<!-- %1%2 -->\n").arg(kProgramKey, escapeXml(program)).toUtf8() +
                       action.toUtf8() + kThunarBlockEnd + '\n';
    // Every LF in the block takes the file's line end at the insertion point, so in a CRLF file
    // each "\n" becomes "\r\n".
    return base.insert(at, block.replace("\n", lineEndAt(base, at)));
}

QString scriptEntryText(const QString& program) {
    return kScriptTemplate.arg(kFileManagerMarker, kProgramKey, program, shellQuote(program));
}

QString nautilusExtensionText(const QString& program) {
    return kExtensionTemplate.arg(kFileManagerMarker, kProgramKey, program, jsonString(program),
                                  jsonString(entryLabel()));
}

QString nemoActionText(const QString& program, bool background) {
    // A background action gets %P, selection "none" and any extension; an item action gets %F,
    // selection "s" and folders only.
    return kNemoTemplate.arg(entryLabel(), shellQuote(program),
                             background ? QStringLiteral("%P") : QStringLiteral("%F"),
                             background ? QStringLiteral("none") : QStringLiteral("s"),
                             background ? QStringLiteral("Extensions=any;") : QStringLiteral("Extensions=dir;"),
                             kFileManagerMarker, kProgramKey, program);
}

QString dolphinServiceMenuText(const QString& program) {
    // Only the Exec value uses quoteExecArgument; the marker lines carry the program path as it
    // is.
    return kDolphinTemplate.arg(kFileManagerMarker, kProgramKey, program, entryLabel(), quoteExecArgument(program));
}
