// Letting go of what a test made in a temporary folder: the mounts below it, the loop devices
// attached to its files and the folder itself. Shared by TempDir and by the watch process
// (hmfolderwatch) that does the same for a test process that was killed. No shell and no PATH:
// a test may have changed either.
#pragma once

#include <string>

namespace hmtest {

// Unmounts lazily every mount at or below `folder` (the last mounted first), then removes the
// folder with its contents. `ownerGone`: the process that made them has ended, so nothing of
// theirs is in use any more: FUSE connections below are aborted first (a daemon that no longer
// answers holds nothing up), and loop devices attached to files below are detached (lazily,
// when still held) after the FUSE daemons serving from them are killed. Errors are ignored:
// whatever could not be let go stays.
void releaseFolder(const std::string& folder, bool ownerGone);

// Aborts the FUSE connections of the mounts at or below `folder`: every wait on them ends with
// an error, also that of a forked child which holds a copy of a server's device.
void abortFuseConnectionsBelow(const std::string& folder);

// Aborts the FUSE connection numbered `connection` (its mount's device number in the kernel's
// form, major << 20 | minor): every wait on it ends with an error. False when that could not be done.
bool abortFuseConnection(unsigned connection);

}  // namespace hmtest
