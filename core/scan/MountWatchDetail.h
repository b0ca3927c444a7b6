// The mount watch's inner parts: a thread's watch as the walker's supervisor reads and gives up
// its workers' calls, and the seam the watch (and the walk's cancel deadlines) reach the system
// through (the time and the mount table), which tests replace with a manual one ticked by
// hand, with a hook between a give-up and its notice. Not for other callers.
// Threads: as each function says; everything here may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/scan/MountTable.h"
#include "core/scan/MountWatch.h"

namespace svl::mountwatch_detail {

// The calling thread's watch (never freed; handed on to a later thread when this one ends).
Slot* threadSlot();
// Returns false when the call must not be made: the mount was given up and still holds calls.
bool beginCall(Slot* slot, MountKey mount);
// Returns false when the call was given up while it waited (its result is to be dropped).
bool endCall(Slot* slot);
// Gives up the call `slot` is in now; false when it is in none.
bool giveUpCall(Slot* slot);
// The number of the call `slot` is in now (numbers are never reused by a slot); 0 when in none.
uint64_t callInProgress(const Slot* slot);
// Whether the calling thread's work was abandoned by its owner.
bool threadAbandoned();

// What the watch asks of the system: the time (steady, in nanoseconds) and the mount table,
// by which it tells a mount's limit and a device number used again by a new mount.
class WatchEnv {
public:
    virtual ~WatchEnv() = default;
    virtual int64_t nowNs() const = 0;
    virtual std::vector<MountEntry> mountTable() const = 0;
};

// The time as the watch reads it (steady, in nanoseconds): the environment's when one is in
// place, so that whatever else waits on elapsed time in a walk moves with a test's clock too.
[[nodiscard]] int64_t nowNs();

// Puts `env` in place of the system (null: the system again) and forgets what the watch knew
// of every mount. While one is in place the watchdog thread does not tick: runTick does, on the
// caller's thread. `env` must outlive its time in place.
void setEnv(const WatchEnv* env);
// One tick of the watch on the calling thread: dates the calls begun and answered since the
// last tick, gives up the calls of mounts silent for their limit and tells their sinks.
void runTick();
// Called on the ticking thread for each sink about to be told of a give-up: after its call was
// marked given up, before the sink's givenUp (null: none). For tests that make the call come
// back in that gap.
void setAfterGiveUpBeforeNotice(std::function<void(GiveUpSink&)> hook);
// Whether calls to `mount` get no answer now: given up with nothing answered since.
[[nodiscard]] bool mountGivenUp(MountKey mount);

// A manual environment for tests: time moves only when advanced, the watch ticks only when
// told, and the mount table is the one given. In place from construction to destruction.
class ManualWatch : public WatchEnv {
public:
    explicit ManualWatch(std::vector<MountEntry> table = {});
    ~ManualWatch() override;
    ManualWatch(const ManualWatch&) = delete;
    ManualWatch& operator=(const ManualWatch&) = delete;

    void advance(std::chrono::nanoseconds by) { m_now.fetch_add(by.count()); }
    void tick() { runTick(); }
    void setMountTable(std::vector<MountEntry> table);

    int64_t nowNs() const override { return m_now.load(); }
    std::vector<MountEntry> mountTable() const override;

private:
    std::atomic<int64_t> m_now;
    mutable std::mutex m_mutex;
    std::vector<MountEntry> m_table;
};

}  // namespace svl::mountwatch_detail
