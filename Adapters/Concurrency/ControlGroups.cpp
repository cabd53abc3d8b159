/*
 * Reads /proc/self/cgroup and, for each line on the unified hierarchy or on the asked controller's
 * own, lists that group's folder under /sys/fs/cgroup and every folder above it.
 */
#include "Adapters/Concurrency/ControlGroups.hpp"

#include <fstream>
#include <string>

namespace korvel::ControlGroups {

std::vector<Folder> folders(std::string_view controller) {
    std::vector<Folder> found;
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        // "0::/path" on the unified hierarchy, "N:<controller>:/path" on a
        // controller's own.
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        // Lines without two colons name no group and are skipped.
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        std::filesystem::path root;
        if (controllers.empty()) root = "/sys/fs/cgroup";
        else if (controllers == controller) root = std::filesystem::path("/sys/fs/cgroup") / controller;
        else continue;
        // For "/a/b" this adds root/a/b, root/a and then the root itself, where the path equals
        // its parent and the walk stops.
        for (std::filesystem::path at = line.substr(second + 1);; at = at.parent_path()) {
            found.push_back({root / at.relative_path(), controllers.empty()});
            if (at == at.parent_path()) break;
        }
    }
    return found;
}

} // namespace korvel::ControlGroups
