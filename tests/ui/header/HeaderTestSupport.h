// Shared by the header tests: a stand-in for the mount table, the size answers and the
// gvfs shares, with paths whose size query blocks until the test ends (a dead network
// mount), plus a settings reset per test.
#pragma once

#include "tests/app/ShellTestEnv.h"

#include "app/AppSettings.h"
#include "core/scan/MountWatch.h"
#include "ui/header/VolumeProbe.h"

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace headertest {

// A mountinfo line; `id` also orders bind mounts.
inline std::string mountLine(int id, const std::string& dev, const std::string& root, const std::string& point,
                             const std::string& type, const std::string& source) {
    return std::to_string(id) + " 1 " + dev + " " + root + " " + point + " rw - " + type + " " + source + " rw\n";
}

// Blocks callers until released; shared with the stuck query threads, so it outlives the test.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// The stand-in's answers live in a state its calls share, so that a call still running on a
// query thread after the test ended reads nothing freed.
class FakeVolumes {
    struct State {
        std::mutex mutex;
        std::string table;
        std::map<std::string, VolumeUsage> usage;
        std::set<std::string> blocking;
        std::vector<svl::SmbMountInfo> shares;
        std::map<std::string, QString> labels;
        int usageCalls = 0;
        std::map<std::string, int> callsByPath;
    };
    // First: the references below are bound to it.
    const std::shared_ptr<State> m_state = std::make_shared<State>();

public:
    FakeVolumes() : m_gate(std::make_shared<Gate>()) { install(); }
    ~FakeVolumes() {
        m_gate->release();
        resetVolumeSystem();
    }
    FakeVolumes(const FakeVolumes&) = delete;
    FakeVolumes& operator=(const FakeVolumes&) = delete;

    // Changed by the test only while no call is asked (or the calls asked are blocked).
    std::string& table = m_state->table;
    // Path (mount point or any path below it) to its answer; unknown paths fail.
    std::map<std::string, VolumeUsage>& usage = m_state->usage;
    std::set<std::string>& blocking = m_state->blocking;
    std::vector<svl::SmbMountInfo>& shares = m_state->shares;
    std::map<std::string, QString>& labels = m_state->labels;
    int usageCalls() {
        std::lock_guard lock(m_state->mutex);
        return m_state->usageCalls;
    }
    int callsFor(const std::string& path) {
        std::lock_guard lock(m_state->mutex);
        return m_state->callsByPath[path];
    }

    static VolumeUsage answer(uint64_t total, uint64_t available) {
        VolumeUsage u;
        u.state = VolumeUsage::State::Answered;
        u.total = total;
        u.available = available;
        return u;
    }

private:
    void install() {
        VolumeSystem& system = volumeSystem();
        const std::shared_ptr<State> state = m_state;
        system.readMounts = [state] { return svl::parseMountInfo(state->table); };
        auto gate = m_gate;
        system.queryUsage = [state, gate](const std::string& path) {
            bool blocks = false;
            VolumeUsage result;
            {
                std::lock_guard lock(state->mutex);
                ++state->usageCalls;
                ++state->callsByPath[path];
                blocks = state->blocking.count(path) != 0;
                const std::vector<svl::MountEntry> entries = svl::parseMountInfo(state->table);
                auto it = state->usage.find(path);
                if (it == state->usage.end()) {
                    // Below a known mount point: its volume's answer.
                    const svl::MountEntry* mount = svl::mountContaining(entries, path);
                    if (mount && path.size() > mount->mountPoint.size())
                        it = state->usage.find(mount->mountPoint);
                }
                if (it != state->usage.end())
                    result = it->second;
            }
            if (blocks)
                gate->wait();
            return result;
        };
        system.listShares = [state] { return state->shares; };
        system.deviceLabel = [state](const std::string& device) {
            auto it = state->labels.find(device);
            return it == state->labels.end() ? QString() : it->second;
        };
    }

    std::shared_ptr<Gate> m_gate;
};

inline void clearSettings() {
    AppSettings::instance()->settings()->clear();
}

}  // namespace headertest
