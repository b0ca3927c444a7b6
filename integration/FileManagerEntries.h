// The "Scan with Hollowmere" entries of the file managers' context menus as files: where
// each file manager looks for them, their exact texts, the ownership marker every one
// carries, which file managers are present, and the marked block that the program owns
// inside Thunar's own uca.xml. Installing and removing them is FileManagerMenu.
// GUI thread; reads the environment and the file system.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

inline const QString kFileManagerMarker = QStringLiteral("X-Hollowmere-FileManager=1");
inline const QString kProgramKey = QStringLiteral("X-Hollowmere-Program=");
inline const QByteArray kThunarBlockStart = QByteArrayLiteral("<!-- X-Hollowmere-FileManager begin -->");
inline const QByteArray kThunarBlockEnd = QByteArrayLiteral("<!-- X-Hollowmere-FileManager end -->");

// The translated entry label, and its form as a script file name ("/" as a space, trimmed).
QString entryLabel();
QString entryLabelFileName();

QString nautilusScriptsFolder();
QString cajaScriptsFolder();
QString nautilusExtensionPath();
QString nemoActionsFolder();
QString nemoActionPath();
QString nemoBackgroundActionPath();
QString dolphinServiceMenuPath();
QString thunarActionsPath();

// Present file managers among nautilus, caja, nemo, dolphin, thunar (in that order): those
// listed in ZRT_ASSUME_FILE_MANAGERS (comma-separated) and those found on the search path.
QStringList detectFileManagers();
// ZRT_ASSUME_NAUTILUS_PYTHON when set ("0" false), else whether libnautilus-python.so lies
// in a library folder below `usrFolder`.
bool hasNautilusPython(const QString& usrFolder = QStringLiteral("/usr"));

// The program's files in the folder (regular, not hidden): those whose text holds the marker.
QStringList markedFilesIn(const QString& folder);
bool hasFileManagerMarker(const QString& path);
// The path after the program key, trimmed, without a closing "-->", XML entities decoded.
QString readProgramMarker(const QString& text);

// The program's blocks in uca.xml, each as [begin, end) with the line end after it. A block is
// the program's only when it is whole: a start comment, the program comment and one action of
// the program's own, then the next end comment, with no other start comment between; its line
// ends may be LF or CRLF. Marker comments anywhere else belong to no block. One pass over the
// text. uca.xml is handled as bytes, so that everything outside the blocks stays byte for byte.
QList<std::pair<qsizetype, qsizetype>> thunarBlocks(const QByteArray& text);
// The text without the program's blocks; nothing outside them changes.
QByteArray removeThunarBlock(const QByteArray& text);
// A marker comment is there but no whole block: the file is left to the user as it is.
bool thunarBlockDamaged(const QByteArray& text);
// The text with the program's block before the last "</actions>" (blank text, after a byte
// order mark if any, becomes the empty skeleton first), in the line ends of the line before it
// (else of the line after; LF when the text has none); empty with `error` set when the text
// has no "</actions>".
QByteArray insertThunarBlock(const QByteArray& text, const QString& program, QString* error);

QString scriptEntryText(const QString& program);
QString nautilusExtensionText(const QString& program);
QString nemoActionText(const QString& program, bool background);
QString dolphinServiceMenuText(const QString& program);
