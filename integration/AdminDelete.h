// Deleting as administrator: the items go to a root copy of this program (through
// pkexec, else sudo with the program as its password prompt) that reopens each parent
// folder from "/" without following links, checks it is the folder seen before the user
// was asked, and removes the item with the walk of the window's own removals (no link
// followed, no other mount entered). It writes "started" and then "removed N" lines on its
// standard output and stops between entries at a line on its standard input. The user
// side blocks its calling thread (any thread); the root side (runAdminRemoval) is plain
// POSIX and runs before anything else of the program starts.
#pragma once

#include "integration/ItemPlace.h"

#include <QList>
#include <QString>

// The program switch of the root side, followed by pairs "device:inode:mount id" of the
// parent folder, and path.
inline constexpr char kAdminRemovalSwitch[] = "--zrt-remove-as-administrator";

// Records the parent's identity now, resolving it from "/" without following links.
// False with a message for a path not clean and absolute, or below a link or missing folder.
bool captureRemovalTarget(const QString& path, RemovalTarget* out, QString* error);

// Hands every target to the root side in one run; true when all were removed. On false
// the message goes through `error` when it is not null (empty when there is nothing to say,
// as after a stop with no failure before it). `control` counts the entries the root side
// reports removed; its cancel flag, raised, tells the root side to stop (or ends the
// password question); beforeEntry is not used.
bool deleteAsAdministrator(const QList<RemovalTarget>& targets, QString* error,
                           const saferemove::RemovalControl& control = {});

// "sudo rm -rf --one-file-system -- 'path' ...": the command the user can run by hand.
QString manualDeleteCommand(const QList<QString>& paths);

// The root side: argv holds the pairs after the switch. Refuses (and reports on standard
// error) an item whose parent changed or is seen through another mount or lies below a
// link; removes the others with saferemove::removeEntry, which stops at a mount inside
// (reported too). 0 when every item went, 3 when told to stop, else 1. With ZRT_REMOVAL_HOLD
// set to 1 it waits after its first count until a line comes on its standard input.
int runAdminRemoval(int argc, char** argv);
