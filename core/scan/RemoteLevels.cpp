#include "core/scan/RemoteLevels.h"

#include <algorithm>

#include "core/scan/MountTable.h"

namespace svl {

namespace {

size_t depthOf(std::string_view path) {
    return path.empty() ? 0 : size_t(std::count(path.begin(), path.end(), '/')) + 1;
}

// `path` is `base` or lies below it ("" holds every path).
bool within(std::string_view path, std::string_view base) { return base.empty() || isPathWithin(path, base); }

}  // namespace

RemoteLevels::RemoteLevels(std::string start) : RemoteLevels(start, RemoteFrame{start, {}}) {}

RemoteLevels::RemoteLevels(std::string start, const RemoteFrame& frame) {
    const std::string top = within(start, frame.top) ? frame.top : start;
    // The folders from the top down to the start's parent, each entered under the one before.
    if (start.size() > top.size()) {
        m_entered.push_back(Entered{kNone, 0, top});
        m_level.push_back(Folder{top, 0});
        size_t from = top.empty() ? 0 : top.size() + 1;
        for (size_t slash; (slash = start.find('/', from)) != std::string::npos; from = slash + 1) {
            m_entered.push_back(Entered{uint32_t(m_entered.size() - 1), 0, start.substr(from, slash - from)});
            m_level.push_back(Folder{start.substr(0, slash), uint32_t(m_entered.size() - 1)});
        }
        m_startParent = uint32_t(m_entered.size() - 1);
    }
    m_above = uint32_t(m_entered.size());
    m_depth = depthOf(start) - depthOf(top);
    for (const std::string& holder : frame.holders) {
        if (!within(holder, top) || within(holder, start) || within(start, holder))
            continue;
        m_holders.push_back(Holder{uint32_t(m_entered.size()), depthOf(holder) - depthOf(top)});
        m_entered.push_back(Entered{kNone, 0, holder});
        m_level.push_back(Folder{holder, m_holders.back().folder});
    }
    if (m_level.empty()) {
        m_entered.push_back(Entered{kNone, 0, start});
        m_level.push_back(Folder{std::move(start), 0});
        return;
    }
    // Taken from the back: shallowest first, then in byte order.
    std::sort(m_holders.begin(), m_holders.end(), [this](const Holder& a, const Holder& b) {
        return a.depth != b.depth ? a.depth > b.depth : m_entered[a.folder].name > m_entered[b.folder].name;
    });
    m_identifying = true;
    m_start = std::move(start);
}

void RemoteLevels::setId(uint32_t folder, uint64_t id) {
    Entered& e = m_entered[folder];
    if (e.id != 0 || id == 0)
        return;
    if (m_identifying) {
        e.id = id;  // held once its depth is ranked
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

void RemoteLevels::enterHolders(size_t depth) {
    for (; !m_holders.empty() && m_holders.back().depth <= depth; m_holders.pop_back())
        if (const uint32_t folder = m_holders.back().folder; m_entered[folder].id != 0)
            m_holder.emplace(m_entered[folder].id, folder);
}

bool RemoteLevels::advance(const Report& report) {
    if (m_identifying) {
        // The folders above the start were entered, and so were the holders not below its depth.
        m_identifying = false;
        for (uint32_t i = 0; i < m_above; ++i)
            if (m_entered[i].id != 0)
                m_holder.emplace(m_entered[i].id, i);
        enterHolders(m_depth);
        const uint32_t index = uint32_t(m_entered.size());
        m_entered.push_back(Entered{m_startParent, 0,
                                    m_startParent == kNone ? m_start : m_start.substr(m_start.rfind('/') + 1)});
        m_level.assign(1, Folder{std::move(m_start), index});
        m_levelBase = index;
        return true;
    }
    ++m_depth;
    // The holders of this depth compete with its names.
    for (; !m_holders.empty() && m_holders.back().depth <= m_depth; m_holders.pop_back()) {
        const uint32_t folder = m_holders.back().folder;
        if (m_entered[folder].id != 0)
            m_offered.push_back(Offered{kNone, m_entered[folder].id, m_entered[folder].name, folder});
    }
    // Ids already entered at a shallower level keep their holder; among the names of this
    // level the first in byte order wins.
    std::unordered_map<uint64_t, size_t> best;  // id -> offered index of the winner so far
    std::vector<bool> enter(m_offered.size());
    for (size_t i = 0; i < m_offered.size(); ++i) {
        const Offered& o = m_offered[i];
        enter[i] = o.parent != kNone;
        if (o.id == 0)
            continue;
        if (const auto held = m_holder.find(o.id); held != m_holder.end()) {
            enter[i] = false;
            if (o.parent == kNone)
                continue;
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
        if (enter[i] || o.id == 0 || o.parent == kNone || m_holder.count(o.id))
            continue;
        // A name listed twice in one folder is one name.
        if (const std::string& holder = m_offered[best.at(o.id)].path; holder != o.path)
            report(o.path, Verdict::OtherName, holder);
    }
    // A holder that ranked first keeps its folder; one that did not is left as it is.
    for (const auto& [id, i] : best)
        if (m_offered[i].parent == kNone)
            m_holder.emplace(id, m_offered[i].holder);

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
