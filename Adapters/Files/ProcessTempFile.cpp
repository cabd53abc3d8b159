/*
 * Names, creates and removes scratch files whose names carry the creating process id, and sweeps
 * those left by processes that are gone. pathFor builds the name that owner parses back, so the
 * two must agree on the layout: prefix, pid, a hyphen-free name, a UUID, then the extension. sweep
 * relies on owner to pick only names of that exact shape, and on kill to tell whether the owner
 * still runs.
 */
#include "Adapters/Files/ProcessTempFile.hpp"

#include "Adapters/Files/TempOutput.hpp"
#include "Core/AsciiText.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace korvel::ProcessTempFile {

namespace {

// Accepts an optional sign and digits only, and returns 1 to 2147483647: "+12" gives 12, while
// "0", "-5" and "2147483648" give nothing. The loop stops once the value passes 2147483648, so
// long digit runs can't overflow.
std::optional<int> positiveInt32(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!AsciiText::isDigit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value <= 0 || value > 2147483647LL) return std::nullopt;
    return static_cast<int>(value);
}

// Only the hyphen layout and hex digits are checked, not any version or variant field.
bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
        } else if (!AsciiText::isHexDigit(text[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

fs::path pathFor(std::string_view name, std::string_view pathExtension, const fs::path& folder) {
    std::string file(prefix);
    // The pid comes right after the prefix, where owner reads it back.
    file += std::to_string(::getpid());
    file += "-";
    file += name;
    file += "-";
    file += makeUUID();
    file += ".";
    file += pathExtension;
    return folder / file;
}

fs::path defaultFolder() {
    if (const char* dir = std::getenv(folderVariable)) return fs::path(dir);
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    // /tmp when the system names no temporary folder.
    return ec ? fs::path("/tmp") : tmp;
}

int create(const fs::path& path) {
    auto open = [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); };
    int fd = open();
    // Only a missing folder (ENOENT) leads to a retry; with O_EXCL an existing file fails with
    // EEXIST, which is returned as is.
    if (fd >= 0 || errno != ENOENT) return fd;
    std::error_code ec;
    // A failure here is not reported itself; the second open's errno tells it.
    fs::create_directories(path.parent_path(), ec);
    return open();
}

std::optional<int> owner(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.size() < prefix.size()) return std::nullopt;
    // The extension is cut at the last dot. Example: korvel-engine-123-preview-<UUID>.png leaves
    // 123, preview and the UUID; stopping at two splits keeps the UUID's own hyphens inside the
    // third piece.
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    if (name.size() < prefix.size()) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    // At most two splits at "-". An empty piece means no owner: a name like
    // "korvel-engine--5-..." must never be read as process 5.
    std::vector<std::string_view> pieces;
    for (int split = 0; split < 2; ++split) {
        const size_t cut = rest.find('-');
        if (cut == std::string_view::npos) break;
        pieces.push_back(rest.substr(0, cut));
        rest = rest.substr(cut + 1);
    }
    pieces.push_back(rest);
    for (auto p : pieces)
        if (p.empty()) return std::nullopt;
    if (pieces.size() != 3) return std::nullopt;
    auto pid = positiveInt32(pieces[0]);
    // A name part holding a hyphen pushes extra text into the third piece, which then fails
    // isUUID.
    if (!pid || !isUUID(pieces[2])) return std::nullopt;
    return pid;
}

void sweep(const fs::path& folder) noexcept {
    // Looked at and removed through one open folder: a path swapped in
    // between never leads the removal elsewhere.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return;
    }
    while (const dirent* item = ::readdir(listing)) {
        const std::string_view name(item->d_name);
        if (!name.starts_with(prefix)) continue;
        const auto pid = owner(name);
        if (!pid) continue;
        // A live process, or one this user may not signal (EPERM), keeps its files; so does any
        // process that now holds the same id.
        if (::kill(*pid, 0) == 0 || errno == EPERM) continue;
        struct stat st {};
        // Links are not followed, so only regular files in the folder itself are removed, never a
        // link's target or a folder.
        if (::fstatat(dir, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlinkat(dir, item->d_name, 0);
    }
    ::closedir(listing);
}

Scoped::~Scoped() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing; a file already gone is no error.
    fs::remove(path_, ec);
}

} // namespace korvel::ProcessTempFile
