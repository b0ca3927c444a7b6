#include "core/scan/RemoteLevels.h"

namespace svl {

RemoteLevels::RemoteLevels(std::string start) {
    m_entered.push_back(Entered{kNone, 0, start});
    m_level.push_back(Folder{std::move(start), 0});
}

void RemoteLevels::setId(uint32_t folder, uint64_t id) {
    Entered& e = m_entered[folder];
    if (e.id != 0 || id == 0)
        return;
    // An id already held stays with its holder.
    if (m_holder.emplace(id, folder).second)
        e.id = id;
}

void RemoteLevels::offer(uint32_t parent, const char* name, uint64_t id) {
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

bool RemoteLevels::advance(const Report& report) {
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
        if (enter[i] || o.id == 0 || m_holder.count(o.id))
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
