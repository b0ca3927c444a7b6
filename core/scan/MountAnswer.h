// How a mount answers, the one answer for every part that asks (the mount watch, the root's
// examination, the volume class, the live monitor, the source list): a local disk answers, if
// slowly (a sleeping disk spins up first); a mount served by a network server or by a user-space
// daemon may stop answering altogether, and gets the shorter limit. A user-space driver of a
// local disk (ntfs-3g on /dev/sdb1) reads that disk: it is a local disk.
// Threads: any. The limits are process-wide (one place, here); tests shorten them.
#pragma once

#include <chrono>
#include <string_view>

namespace svl {

struct AnswerLimits {
    std::chrono::milliseconds network{5000};  // mounts that may stop answering
    std::chrono::milliseconds local{15000};   // local disks, which may take seconds to spin up
};
// The limits in force. Tests shorten them through setAnswerLimits.
[[nodiscard]] AnswerLimits answerLimits();
void setAnswerLimits(AnswerLimits limits);

struct MountAnswer {
    bool mayStopAnswering = false;  // served over a network or by a user-space daemon
    std::chrono::milliseconds limit{};  // how long calls to it may go unanswered (the limits in force)
};

// The answer for a mount of type `fsType` (as the mount table writes it) with source `source`.
[[nodiscard]] MountAnswer mountAnswer(std::string_view fsType, std::string_view source);

}  // namespace svl
