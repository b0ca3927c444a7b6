// Joining a folder's path and an entry's name as the walk names its folders.
// Threads: any.
#pragma once

#include <cstddef>
#include <string>

namespace svl {

// out = folder + "/" + name, without doubling a trailing "/".
inline void joinPath(std::string& out, const std::string& folder, const char* name, size_t nameLength) {
    out.reserve(folder.size() + 1 + nameLength);  // one allocation at most
    out.assign(folder);
    if (out.empty() || out.back() != '/')
        out.push_back('/');
    out.append(name, nameLength);
}

}  // namespace svl
