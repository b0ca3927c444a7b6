// Deleting as administrator: the items go to a root copy of this program (through
// pkexec, else sudo with the program as its password prompt) on its standard input, so no
// other account sees them and any number fits. The root side reopens each parent folder
// from "/" without following links, checks it is the folder seen before the user was
// asked, and removes the item only when it is still the object the user chose, with the
// walk of the window's own removals (no link followed, no other mount entered). It reports
// on its standard output in lines the window words: "started", "removed N" and one
// "failed" line per item it refused or could not remove; a "stop" line on its standard
// input stops it between entries. The user side blocks its calling thread (any thread);
// the root side (runAdminRemoval) is plain POSIX and runs before anything else of the
// program starts.
#pragma once

#include "integration/ItemPlace.h"
#include "integration/OwnedFd.h"

#include <QList>
#include <QString>

#include <string>
#include <vector>

// The program switch of the root side; the items follow on its standard input.
inline constexpr char kAdminRemovalSwitch[] = "--zrt-remove-as-administrator";

// The password prompt's variable naming the pipe whose first byte ends the question: the
// window's Cancel reaches it there, as sudo ignores signals while the question is open.
inline constexpr char kAskpassCancelVariable[] = "ZRT_ASKPASS_CANCEL";

// Records the parent's identity and the item's own now, resolving the parent from "/"
// without following links. False with a message for a path not clean and absolute, below
// a link or missing folder, or an item that is not there.
bool captureRemovalTarget(const QString& path, RemovalTarget* out, QString* error);

// captureRemovalTarget for many items in a row: items of one folder in a row share one walk
// to it. One thread at a time.
class RemovalTargetCapture {
public:
    bool capture(const QString& path, RemovalTarget* out, QString* error);

private:
    std::string m_folder;  // walked to last; m_code 0: open as m_fd
    int m_code = EINVAL;
    OwnedFd m_fd;
    saferemove::FolderIdentity m_id;
    uint64_t m_mount = 0;
};

// Hands every target to the root side in one run; true when all were removed. On false
// the message goes through `error` when it is not null (empty when there is nothing to say,
// as after a stop with no failure before it). `control` counts the entries the root side
// reports removed; its cancel flag, raised, tells the root side to stop, or ends the
// password question; beforeEntry is not used; itemChecked is called where a root side run
// with ZRT_REMOVAL_HOLD=item holds, which then goes on. `left`, when not null, gets for each
// target what is known to be left of it (Unknown for every item that went or failed otherwise).
bool deleteAsAdministrator(const QList<RemovalTarget>& targets, QString* error,
                           const saferemove::RemovalControl& control = {},
                           std::vector<ChosenItemLeft>* left = nullptr);

// "sudo rm -rf --one-file-system -- 'path' ...": the command the user can run by hand.
QString manualDeleteCommand(const QList<QString>& paths);

// One item as the root side reads it: "item" and the parent's device, inode and mount id,
// the item's device and inode, and its path with "%", controls and DEL as "%XX". The list
// ends with an "end" line.
std::string adminRemovalLine(const RemovalTarget& target);

// The root side: reads the list from standard input (with nothing after the switch on its
// command line), refusing it whole (1, nothing removed) for any line not exactly as
// adminRemovalLine writes it for a plain path inside a folder other than "/"; then removes each
// item whose parent is still the folder recorded, on the same mount, and which is still the
// object recorded, as told by that object once its name went. 0 when every item went, 3 when
// told to stop, else 1. With ZRT_REMOVAL_HOLD set to 1 it waits after its first count until a
// line comes on its standard input; set to "item", it says "held" right after each look that
// decides a removal of an item (the unlink of a file, the emptying of a folder), and "held
// emptied" before an emptied folder goes, and waits for a line each time.
int runAdminRemoval(int argc, char** argv);
