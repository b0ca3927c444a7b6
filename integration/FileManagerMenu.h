// Installing, removing and re-pointing the file managers' "Scan with Hollowmere" entries
// (their files are described in FileManagerEntries). A file is written, replaced or deleted
// only when it carries the program's marker. Error outputs may be null and are set only on
// failure. GUI thread; no state is kept between calls (the files on disk are the state).
#pragma once

#include <QString>

// Rewrites the entries of every present file manager for the running program.
bool installFileManagerMenu(QString* error);
// Takes the program's block out of uca.xml and deletes every marked entry; changes nothing
// when uca.xml cannot be read whole, is not a regular file, holds a marker comment but no
// whole block, or is a symbolic link to a file that holds the block.
bool removeFileManagerMenu(QString* error);
// Any entry is there; in uca.xml a whole block, or a damaged one that still records a program.
bool fileManagerMenuInstalled();
// The program path that the installed entries point to (empty when none is recorded).
QString recordedFileManagerProgram();
// The start-up refresh: replaces a Nautilus script by the extension once python support is
// there, and re-points the entries when the recorded program is gone or this copy is a
// same-or-newer AppImage in a fixed place. True when it rewrote them successfully; false with
// `error` set when a rewrite it tried failed, false alone when none was due.
bool refreshFileManagerMenu(QString* error = nullptr);
// Running from a system-wide installation (/usr/ or /opt/, not an AppImage, not portable).
bool isSystemInstall();
