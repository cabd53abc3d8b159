#pragma once

// Where the kernel tells this process's limits: the folders of the control
// groups it is in, read by what sizes itself to them (kept memory, threads).

#include <filesystem>
#include <string_view>
#include <vector>

namespace korvel::ControlGroups {

// The folders of the groups this process is in under one controller, its
// own group first and then each one above it, up to the hierarchy's root:
// the unified hierarchy's, and the controller's own where it is mounted
// apart. `unified` says which, since their files are named apart.
struct Folder {
    std::filesystem::path path;
    bool unified;
};
std::vector<Folder> folders(std::string_view controller);

} // namespace korvel::ControlGroups
