/*
 * Installs, removes, detects and re-points the file managers' entries by joining the paths and
 * texts of FileManagerEntries with the file helpers of EntryFiles. Installing always runs the same
 * removal first, so a rewrite leaves one entry per file manager and never mixes an old program
 * path with the new one. The marker is the only proof of ownership: removal, detection and the
 * recorded program look only at marked files and at the marked blocks in uca.xml, and an unmarked
 * file at an entry's path stops installation.
 */
#include "integration/FileManagerMenu.h"

#include "app/DirectionalText.h"
#include "app/PortableMode.h"
#include "integration/EntryFiles.h"
#include "integration/FileManagerEntries.h"
#include "integration/ProgramLocation.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("FileManagerMenu", text);
}

// The single-file entries, in the order they are checked, removed and read.
QStringList markedSingleFiles() {
    return {nautilusExtensionPath(), nemoActionPath(), nemoBackgroundActionPath(), dolphinServiceMenuPath()};
}

// Takes the program's whole blocks out of uca.xml, then deletes the marked files. Stops before
// any change, naming uca.xml, when it cannot be read whole or is not a regular file, or when its
// marker comments hold no whole block of the program's; a block in the file a link at its name
// points to is refused by the writer, also before any change.
bool removeEntries(QString* error) {
    const QString path = thunarActionsPath();
    QByteArray text;
    if (!readWholeFile(path, &text, error))
        return false;
    if (thunarBlockDamaged(text))
        return failWith(error, tr("Hollowmere's marker comments in %1 are damaged, so the file was left as it is")
                                   .arg(isolatePath(path)));
    const QByteArray kept = removeThunarBlock(text);
    // Rewritten only when a block was taken out, so a uca.xml without one is not touched.
    if (kept != text && !writeFileAtomically(path, kept, 0644, error))
        return false;
    // Every marked file in the script folders goes, whatever its name, not only the one named by
    // the current label.
    for (const QString& folder : {nautilusScriptsFolder(), cajaScriptsFolder()})
        for (const QString& file : markedFilesIn(folder))
            if (!removeFileIfPresent(file, error))
                return false;
    // An unmarked file at one of these paths stays where it is.
    for (const QString& file : markedSingleFiles())
        if (hasFileManagerMarker(file) && !removeFileIfPresent(file, error))
            return false;
    return true;
}

// uca.xml as it is; empty when it cannot be read.
QByteArray thunarActions() {
    QByteArray text;
    // A failure gives empty text, which holds no block and no program key, so callers see no
    // Thunar entry.
    readWholeFile(thunarActionsPath(), &text, nullptr);
    return text;
}

// uca.xml holds the entry: a whole block, or a damaged one that still records a program.
bool thunarEntryPresent(const QByteArray& text) {
    return !thunarBlocks(text).isEmpty() || (thunarBlockDamaged(text) && text.contains(kProgramKey.toUtf8()));
}

bool writeThunarBlock(const QString& program, QString* error) {
    const QString path = thunarActionsPath();
    QByteArray text;
    if (!readWholeFile(path, &text, error))
        return false;
    // Old blocks come out first, so the file ends with one block, for `program`; when the text has
    // no "</actions>", insertThunarBlock gives empty with `error` set and nothing is written.
    const QByteArray updated = insertThunarBlock(removeThunarBlock(text), program, error);
    return !updated.isEmpty() && writeFileAtomically(path, updated, 0644, error);
}

// Any name other than the four checked here is taken as thunar.
bool writeEntries(const QString& manager, const QString& program, const QString& scriptName, QString* error) {
    if (manager == QStringLiteral("nautilus")) {
        if (hasNautilusPython())
            return saveEntryFile(nautilusExtensionPath(), nautilusExtensionText(program), false, error);
        return saveEntryFile(nautilusScriptsFolder() + QLatin1Char('/') + scriptName, scriptEntryText(program), true,
                             error);
    }
    if (manager == QStringLiteral("caja"))
        return saveEntryFile(cajaScriptsFolder() + QLatin1Char('/') + scriptName, scriptEntryText(program), true, error);
    // The background action is written only after the first action succeeded; a failure between
    // them leaves the first for the caller's rollback.
    if (manager == QStringLiteral("nemo"))
        return saveEntryFile(nemoActionPath(), nemoActionText(program, false), false, error) &&
               saveEntryFile(nemoBackgroundActionPath(), nemoActionText(program, true), false, error);
    if (manager == QStringLiteral("dolphin"))
        return saveEntryFile(dolphinServiceMenuPath(), dolphinServiceMenuText(program), true, error);
    return writeThunarBlock(program, error);
}

}  // namespace

// The order matters: removal first, which also stops on a damaged uca.xml before anything is
// written; then every path the program will own is checked for a foreign file; only then are
// entries written.
bool installFileManagerMenu(QString* error) {
    const QStringList managers = detectFileManagers();
    if (managers.isEmpty())
        return failWith(error, tr("No supported file manager was found"));
    const QString program = runningProgramPath();
    // A line break in the path would add lines of its own to every entry file.
    if (hasLineBreak(program))
        return failWith(error, tr("The program's path contains a line break"));
    if (!removeFileManagerMenu(error))
        return false;
    const QString scriptName = entryLabelFileName();
    const QStringList ownedPaths = QStringList{nautilusScriptsFolder() + QLatin1Char('/') + scriptName,
                                               cajaScriptsFolder() + QLatin1Char('/') + scriptName} +
                                   markedSingleFiles();
    // Checked after the removal deleted every marked file, so anything still at these paths lacks
    // the marker.
    for (const QString& path : ownedPaths)
        if (entryExists(path) && !hasFileManagerMarker(path))
            return failWith(error, tr("%1 was not created by Hollowmere").arg(isolatePath(path)));
    for (const QString& manager : managers) {
        QString failure;
        if (!writeEntries(manager, program, scriptName, &failure)) {
            // Rolls back what earlier file managers got; its own failure is dropped so that the
            // failed write's reason is the one reported.
            removeEntries(nullptr);
            return failWith(error, failure);
        }
    }
    return true;
}

bool removeFileManagerMenu(QString* error) {
    return removeEntries(error);
}

bool fileManagerMenuInstalled() {
    if (!markedFilesIn(nautilusScriptsFolder()).isEmpty() || !markedFilesIn(cajaScriptsFolder()).isEmpty())
        return true;
    for (const QString& path : markedSingleFiles())
        if (hasFileManagerMarker(path))
            return true;
    return thunarEntryPresent(thunarActions());
}

// The first marked source wins, in the order scripts folders, single files, uca.xml; when several
// disagree only that first is read.
QString recordedFileManagerProgram() {
    for (const QString& folder : {nautilusScriptsFolder(), cajaScriptsFolder()}) {
        const QStringList marked = markedFilesIn(folder);
        if (!marked.isEmpty())
            return readProgramMarker(readTextFile(marked.first()));
    }
    for (const QString& path : markedSingleFiles()) {
        const QString text = readTextFile(path);
        if (text.contains(kFileManagerMarker))
            return readProgramMarker(text);
    }
    const QByteArray text = thunarActions();
    const auto blocks = thunarBlocks(text);
    if (!blocks.isEmpty()) {
        const auto [begin, end] = blocks.first();
        return readProgramMarker(QString::fromUtf8(text.mid(begin, end - begin)));
    }
    // No whole block: all of uca.xml is searched, so a damaged block's program comment still gives
    // its path; text without the key gives empty.
    return readProgramMarker(QString::fromUtf8(text));
}

bool refreshFileManagerMenu(QString* error) {
    if (!fileManagerMenuInstalled())
        return false;
    // A Nautilus script, with python support now present, is swapped for the extension by a full
    // reinstall, whatever program it records.
    if (!markedFilesIn(nautilusScriptsFolder()).isEmpty() && hasNautilusPython() &&
        detectFileManagers().contains(QStringLiteral("nautilus")))
        return installFileManagerMenu(error);
    const QString recorded = recordedFileManagerProgram();
    const QString running = runningProgramPath();
    if (recorded == running)
        return false;
    const bool fixedAppImage = !appImagePath().isEmpty() && !isPortable() && !isOnRemovableDrive();
    const bool newer = fixedAppImage && preferRunningProgram(recorded, running);
    // A recorded AppImage that was deleted fails QFileInfo::exists, and the entries move to the
    // running copy; a recorded path that still exists is kept unless this copy is a fixed-place
    // AppImage that preferRunningProgram prefers.
    if (recorded.isEmpty() || !QFileInfo::exists(recorded) || newer)
        return installFileManagerMenu(error);
    return false;
}

bool isSystemInstall() {
    if (!appImagePath().isEmpty() || isPortable())
        return false;
    const QString program = QCoreApplication::applicationFilePath();
    // Both prefixes end in "/", so "/usr2/bin/x" does not count while "/usr/local/bin/x" does.
    return program.startsWith(QStringLiteral("/usr/")) || program.startsWith(QStringLiteral("/opt/"));
}
