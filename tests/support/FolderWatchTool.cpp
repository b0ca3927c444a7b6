// hmfolderwatch OWNER-PID: started by a test process for its temporary folders, outside its
// process tree (a test stopped by its time limit is killed with its whole tree). Reads lines
// "+FOLDER" (made) and "-FOLDER" (removed) on standard input; when the input ends, which is when
// the test process has ended however it ended, lets go of every folder still listed.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/FolderRelease.h"

int main() {
    std::vector<std::string> folders;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, std::size_t(got));
        for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
            const std::string folder = text.substr(1, end - 1);
            if (text[0] == '+') {
                folders.push_back(folder);
            } else if (text[0] == '-') {
                const auto found = std::find(folders.rbegin(), folders.rend(), folder);
                if (found != folders.rend())
                    folders.erase(std::next(found).base());
            }
        }
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        hmtest::releaseFolder(*it, true);
    return 0;
}
