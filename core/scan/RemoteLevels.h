// The order in which a remote source enters the folders of a share whose server shows one
// folder under several names (a link the server follows). The walk goes level by level from
// the start folder; a folder met under several names is entered under one of them only: the
// shallowest, then the first in byte order among those of that depth. Names are ranked only
// once their whole level is known, so every walk enters the same names whatever the number
// of connections and the order their listings come back in. A name whose folder is one of its
// own ancestors is a loop. A walk of a folder standing for its part of a walk from higher up
// (RemoteFrame) ranks by depth from the frame's top, counts the folders above it among every
// name's ancestors (first listing those whose ids the frame lacks, for their ids only, and its
// parent, whose entry for it gives its own figures), and leaves a folder the earlier walk
// entered outside it under that name: it cannot change what lies outside, so even a name it
// meets that would rank first is counted there, never twice.
// A source keeps one per walk and uses it from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/scan/RemoteSource.h"

namespace svl {

class RemoteLevels {
public:
    // A folder of the current level, to be listed at `path`.
    struct Folder {
        std::string path;
        uint32_t index;  // its handle for offer() and setId()
    };
    // What advance() decided about a name it does not enter.
    enum class Verdict {
        Loop,       // the folder is one of the name's own ancestors
        OtherName,  // the folder is entered under `holder`
    };
    using Report = std::function<void(const std::string& path, Verdict verdict, const std::string& holder)>;

    explicit RemoteLevels(std::string start);
    // A walk of `start` as part of a walk of `frame.top`; a top not at or above `start` is
    // ignored, and so are the ids above it when they are not one per folder above.
    RemoteLevels(std::string start, const RemoteFrame& frame);

    // The folders of the current level (the start alone at first), in the order they were offered.
    const std::vector<Folder>& level() const { return m_level; }
    // The current level is folders above the start, listed only for their ids (setId): their
    // entries are never offered, and reported only as reports() says.
    bool identifying() const { return m_identifying; }
    // Whether the listing of the current level's folder at `path` goes to the visitor: every
    // one but those of folders above the start, except the start's parent.
    bool reports(const std::string& path) const { return !m_identifying || path == m_startParentPath; }
    // The server's id of a listed folder, when it was not known from its parent's listing (the
    // start's own entry); 0 means unknown.
    void setId(uint32_t folder, uint64_t id);
    // A subfolder that a listed folder of the current level holds and the walk would enter;
    // `id` 0 (unknown) never matches another. Ignored while identifying.
    void offer(uint32_t parent, const char* name, uint64_t id);
    // Once every folder of the current level was listed: ranks the names offered, reports
    // those not entered, and makes the others the current level. False when none is left.
    bool advance(const Report& report);

private:
    struct Entered {
        uint32_t parent;  // kNone for the start
        uint64_t id;
        std::string name;  // the path for the start
    };
    struct Offered {
        uint32_t parent;
        uint64_t id;
        std::string path;
    };
    static constexpr uint32_t kNone = UINT32_MAX;
    bool isAncestorOrSelf(uint32_t candidate, uint32_t folder) const;
    void enterStart();
    std::string pathOf(uint32_t folder) const;
    const std::string& levelPath(uint32_t folder) const { return m_level[folder - m_levelBase].path; }

    std::vector<Entered> m_entered;  // every folder entered so far, by index
    std::unordered_map<uint64_t, uint32_t> m_holder;  // server id -> the folder entered under it
    std::vector<Folder> m_level;
    uint32_t m_levelBase = 0;  // index of the current level's first folder
    std::vector<Offered> m_offered;  // names for the next level
    bool m_identifying = false;
    uint32_t m_above = 0;  // the folders above the start, top first: the first entries
    std::string m_start;  // while identifying: the start, entered next under m_startParent
    uint32_t m_startParent = kNone;
    std::string m_startParentPath;  // while identifying
    std::function<std::string(uint64_t)> m_outside;  // the frame's enteredOutside
};

}  // namespace svl
