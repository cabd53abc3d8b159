#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace korvel {

// The cheap identity of a file: enough to tell, without reading it, whether
// a file seen earlier is still the same. Size and modification time alone
// are not: copy tools (cp -p, rsync -t, archives) set them back on a file
// they rewrote. No tool can set back the status-change time, and a file
// replaced by a rename has another inode.
struct FileStamp {
    std::string path;
    int64_t size = 0;
    int64_t modified = INT64_MIN; // nanoseconds since the epoch; the distant past when unknown
    bool isRegularFile = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changed = INT64_MIN; // status change, nanoseconds since the epoch

    bool operator==(const FileStamp&) const = default;

    // Nothing when the file's attributes cannot be read.
    static std::optional<FileStamp> of(const std::filesystem::path& location);
};

} // namespace korvel

template <> struct std::hash<korvel::FileStamp> {
    size_t operator()(const korvel::FileStamp& s) const noexcept;
};
