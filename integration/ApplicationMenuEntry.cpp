/*
 * Manages the launcher file and its icon in the user's data folder for a program run from an
 * AppImage. Creating writes the icon and then the launcher text, built from a template that holds
 * the quoted program path and the ownership marker. Removing and re-pointing first check that
 * marker. parseExecProgram reads the Exec line back, so the launcher's program can be compared
 * with the running one at start-up.
 */
#include "integration/ApplicationMenuEntry.h"

#include "integration/EntryFiles.h"
#include "integration/ProgramLocation.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("ApplicationMenuEntry", text);
}

// %1 takes the Exec-quoted program and %2 the marker line; %f is not a number, so arg leaves it
// for the desktop entry's own field code.
const QString kLauncherTemplate = QStringLiteral(R"TXT([Desktop Entry]
Type=Application
Version=1.0
Name=Hollowmere
GenericName=Disk Space Analyzer
Comment=Find what is using the space on a drive or in a folder
Exec=%1 %f
Icon=hollowmere
Terminal=false
Categories=System;Filesystem;
MimeType=inode/directory;
Keywords=disk;space;usage;analyzer;treemap;files;folders;size;
StartupWMClass=hollowmere
%2
)TXT");

}  // namespace

QString menuEntryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/applications/hollowmere.desktop");
}

QString menuIconPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/icons/hicolor/128x128/apps/hollowmere.png");
}

QString menuEntryText(const QString& program) {
    // Both values go in one arg call, which substitutes in a single pass, so a % left in the
    // quoted path is never taken as a place for the marker.
    return kLauncherTemplate.arg(quoteExecArgument(program), kMenuEntryMarker);
}

bool createMenuEntry(QString* error, const QString& iconResource) {
    const QString program = appImagePath();
    if (program.isEmpty())
        return failWith(error, tr("Not running from an AppImage"));
    if (hasLineBreak(program))
        return failWith(error, tr("The program's path contains a line break"));
    if (menuEntryIsForeign())
        return failWith(error, tr("The launcher was not created by Hollowmere"));
    QFile icon(iconResource);
    if (!icon.open(QIODevice::ReadOnly))
        return failWith(error, icon.errorString());
    // The icon goes first, and when it fails the launcher is not written. Mode -1 keeps a replaced
    // regular icon's permission bits; the launcher gets 0744.
    return writeFileAtomically(menuIconPath(), icon.readAll(), -1, error) &&
           writeFileAtomically(menuEntryPath(), menuEntryText(program).toUtf8(), 0744, error);
}

bool removeMenuEntry(QString* error) {
    if (menuEntryIsForeign())
        return failWith(error, tr("The launcher was not created by Hollowmere"));
    // The launcher goes first, so a failure there leaves both files in place.
    if (!removeFileIfPresent(menuEntryPath(), error))
        return false;
    // The icon has no marker of its own: it goes with the program's launcher, or alone.
    return removeFileIfPresent(menuIconPath(), error);
}

bool menuEntryIsOurs() {
    return readTextFile(menuEntryPath()).contains(kMenuEntryMarker);
}

bool menuEntryIsForeign() {
    // A symbolic link there, dangling or not, is never the program's own launcher.
    return entryExists(menuEntryPath()) && !menuEntryIsOurs();
}

QString menuEntryProgram() {
    if (!menuEntryIsOurs())
        return {};
    // The first Exec= line wins; with none the result is empty.
    for (const QString& line : readTextFile(menuEntryPath()).split(QLatin1Char('\n')))
        if (line.startsWith(QStringLiteral("Exec=")))
            return parseExecProgram(line.mid(5));
    return {};
}

bool menuEntryPointsHere() {
    const QString program = appImagePath();
    return !program.isEmpty() && menuEntryProgram() == program;
}

bool refreshMenuEntry() {
    // False means nothing was rewritten: the launcher is not ours, there is no AppImage, it
    // already points here, or preferRunningProgram declines. The null error drops any failure
    // message.
    if (!menuEntryIsOurs() || appImagePath().isEmpty() || menuEntryPointsHere())
        return false;
    if (!preferRunningProgram(menuEntryProgram(), appImagePath()))
        return false;
    return createMenuEntry(nullptr, QStringLiteral(":/sorvale.png"));
}

QString parseExecProgram(const QString& exec) {
    const QString text = exec.trimmed();
    QString program;
    if (text.startsWith(QLatin1Char('"'))) {
        // Undo the desktop file's string escape (\\ -> \), then read the quoted argument.
        QString unescaped;
        // Example: the written value "/p\\$q" (from /p$q) becomes /p\$q" here, and the loop below
        // drops the backslash before $ and stops at the closing quote, giving /p$q.
        for (qsizetype i = 1; i < text.size(); ++i) {
            if (text.at(i) == QLatin1Char('\\') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\\'))
                ++i;
            unescaped += text.at(i);
        }
        for (qsizetype i = 0; i < unescaped.size(); ++i) {
            const QChar c = unescaped.at(i);
            if (c == QLatin1Char('"'))
                break;
            if (c == QLatin1Char('\\') && i + 1 < unescaped.size())
                program += unescaped.at(++i);
            else
                program += c;
        }
    } else {
        // An unquoted value gives its first space-separated word, so "/opt/x.AppImage %f" gives
        // /opt/x.AppImage.
        program = text.section(QLatin1Char(' '), 0, 0);
    }
    // The %% doubling is undone last, after the quotes and escapes are gone.
    return program.replace(QStringLiteral("%%"), QStringLiteral("%"));
}
