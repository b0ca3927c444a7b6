#include "core/scan/RemoteLevels.h"

#include "core/scan/MountTable.h"

namespace svl {

namespace {

// `path` is `base` or lies below it ("" holds every path).
bool within(std::string_view path, std::string_view base) { return base.empty() || isPathWithin(path, base); }

}  // namespace

RemoteLevels::RemoteLevels(std::string start) : RemoteLevels(start, RemoteFrame{start}) {}

RemoteLevels::RemoteLevels(std::string start, const RemoteFrame& frame) : m_outside(frame.enteredOutside) {
    const std::string top = within(start, frame.top) ? frame.top : start;
    // The folders from the top down to the start's parent, each entered under the one before;
    // those whose ids the frame lacks are listed first, and so is the parent.
    if (start.size() > top.size()) {
        std::vector<std::string> paths{top};
        for (size_t from = top.empty() ? 0 : top.size() + 1, slash;
             (slash = start.find('/', from)) != std::string::npos; from = slash + 1)
            paths.push_back(start.substr(0, slash));
        m_above = uint32_t(paths.size());
        for (uint32_t i = 0; i < m_above; ++i) {
            const uint64_t id = frame.above.size() == m_above ? frame.above[i] : 0;
            const size_t slash = paths[i].rfind('/');
            m_entered.push_back(Entered{i == 0 ? kNone : i - 1, id,
                                        i == 0 ? paths[i] : paths[i].substr(slash == std::string::npos ? 0 : slash + 1)});
            if (id == 0 || i + 1 == m_above)
                m_level.push_back(Folder{std::move(paths[i]), i});
        }
        m_startParent = m_above - 1;
        m_startParentPath = m_level.back().path;
    }
    m_start = std::move(start);
    m_identifying = !m_level.empty();
    if (!m_identifying)
        enterStart();
}

void RemoteLevels::setId(uint32_t folder, uint64_t id) {
    Entered& e = m_entered[folder];
    if (e.id != 0 || id == 0)
        return;
    if (m_identifying) {
        e.id = id;  // held once the start is entered
        return;
    }
    // An id already held stays with its holder.
    if (m_holder.emplace(id, folder).second)
        e.id = id;
}

void RemoteLevels::offer(uint32_t parent, const char* name, uint64_t id) {
    if (m_identifying)
        return;
    const std::string& base = levelPath(parent);
    m_offered.push_back(Offered{parent, id, base.empty() ? std::string(name) : base + "/" + name});
}

bool RemoteLevels::isAncestorOrSelf(uint32_t candidate, uint32_t folder) const {
    for (; folder != kNone; folder = m_entered[folder].parent)
        if (folder == candidate)
            return true;
    return false;
}

std::string RemoteLevels::pathOf(uint32_t folder) const {
    if (folder >= m_levelBase)
        return levelPath(folder);
    std::vector<uint32_t> chain;
    for (; m_entered[folder].parent != kNone; folder = m_entered[folder].parent)
        chain.push_back(folder);
    std::string path = m_entered[folder].name;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path += '/';
        path += m_entered[*it].name;
    }
    return path;
}

// The folders above the start were entered before it.
void RemoteLevels::enterStart() {
    for (uint32_t i = 0; i < m_above; ++i)
        if (m_entered[i].id != 0)
            m_holder.emplace(m_entered[i].id, i);
    const uint32_t index = uint32_t(m_entered.size());
    m_entered.push_back(
        Entered{m_startParent, 0, m_startParent == kNone ? m_start : m_start.substr(m_start.rfind('/') + 1)});
    m_level.assign(1, Folder{std::move(m_start), index});
    m_levelBase = index;
}

bool RemoteLevels::advance(const Report& report) {
    if (m_identifying) {
        m_identifying = false;
        m_startParentPath.clear();
        enterStart();
        return true;
    }
    // Ids already entered at a shallower level keep their holder; among the names of this
    // level the first in byte order wins.
    std::unordered_map<uint64_t, size_t> best;  // id -> offered index of the winner so far
    std::vector<bool> enter(m_offered.size(), true);
    for (size_t i = 0; i < m_offered.size(); ++i) {
        const Offered& o = m_offered[i];
        if (o.id == 0)
            continue;
        if (const auto held = m_holder.find(o.id); held != m_holder.end()) {
            enter[i] = false;
            if (isAncestorOrSelf(held->second, o.parent))
                report(o.path, Verdict::Loop, {});
            else
                report(o.path, Verdict::OtherName, pathOf(held->second));
            continue;
        }
        // Entered outside the walked folder: it stays counted there, even where a walk from the
        // top would rank this name first.
        if (std::string outside = m_outside ? m_outside(o.id) : std::string(); !outside.empty()) {
            enter[i] = false;
            report(o.path, Verdict::OtherName, outside);
            continue;
        }
        const auto [at, first] = best.emplace(o.id, i);
        if (first)
            continue;
        if (o.path < m_offered[at->second].path) {
            enter[at->second] = false;
            at->second = i;
        } else {
            enter[i] = false;
        }
    }
    for (size_t i = 0; i < m_offered.size(); ++i) {
        const Offered& o = m_offered[i];
        if (enter[i] || o.id == 0 || m_holder.count(o.id) || !best.count(o.id))
            continue;
        // A name listed twice in one folder is one name.
        if (const std::string& holder = m_offered[best.at(o.id)].path; holder != o.path)
            report(o.path, Verdict::OtherName, holder);
    }

    std::vector<Folder> next;
    const uint32_t base = uint32_t(m_entered.size());
    for (size_t i = 0; i < m_offered.size(); ++i) {
        if (!enter[i])
            continue;
        Offered& o = m_offered[i];
        const uint32_t index = uint32_t(m_entered.size());
        const size_t slash = o.path.rfind('/');
        m_entered.push_back(Entered{o.parent, o.id, o.path.substr(slash == std::string::npos ? 0 : slash + 1)});
        if (o.id != 0)
            m_holder.emplace(o.id, index);
        next.push_back(Folder{std::move(o.path), index});
    }
    m_offered.clear();
    m_level = std::move(next);
    m_levelBase = base;
    return !m_level.empty();
}

}  // namespace svl
