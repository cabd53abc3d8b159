/*
 * Unpacks a zip archive into a folder and refuses anything that could land outside that folder or
 * grow past the given limits. Entries are counted, and their bytes summed, against Limits. Each
 * path must be plain and relative, with no "..". Link entries are refused, as is any entry that is
 * neither a regular file nor a folder. Folders are made or found without following links, and
 * files are created exclusively without following links. Structural refusals surface as one
 * internal error, and system failures while writing surface as MediaFailure writing errors.
 * Cancellation is checked before each entry.
 */
#include "Adapters/Models/ModelArchive.hpp"

#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "korvel-engine/Jobs.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvel::ModelArchive {

namespace fs = std::filesystem;

namespace {

EngineFailure refused() { return EngineFailure::internalError("The model archive could not be unpacked."); }

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

struct Descriptor {
    int fd = -1;
    // The descriptor is closed on every exit from the entry, thrown errors included.
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The entry's path as components, or nothing when it is not a plain relative path.
std::optional<std::vector<std::string>> components(const char* name) {
    if (!name) return std::nullopt;
    std::string_view path(name);
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound is <= so the text after the last slash is taken as well. For example, "a//./b/"
    // splits into "a", "", ".", "b" and "", and keeps only {a, b}.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    // Names made only of separators and dots, such as "./", yield nothing.
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Makes (or finds) a real folder, never following a link.
void folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0755) == 0) return;
    // EEXIST means something is already there; anything else is a real write failure.
    if (errno != EEXIST) {
        throw MediaFailure::writing(std::make_exception_ptr(SystemError::posix(errno, "mkdir " + path.string())),
                                    MediaFailure::Phrase{"The speech models"}, path);
    }
    struct stat st {};
    // lstat does not follow links, so a link to a folder, or a file, at this path is refused.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw refused();
}

} // namespace

void unzip(const fs::path& archivePath, const fs::path& into, const Limits& limits) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    if (!reader) throw refused();
    archive* a = reader.get();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, archivePath.c_str(), 1 << 16) != ARCHIVE_OK) throw refused();

    int64_t entries = 0;
    int64_t bytes = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        Task::checkCancellation();
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) throw refused();
        // Entries are counted before their paths are checked, so refused entries count too.
        if (++entries > limits.entries) throw refused();

        const auto parts = components(archive_entry_pathname(entry));
        if (!parts) throw refused();
        const mode_t type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) throw refused();
        if (type != AE_IFREG && type != AE_IFDIR) throw refused();

        fs::path target = into;
        // Each parent component goes through folder, so no existing link along the way is ever
        // followed.
        for (size_t i = 0; i + 1 < parts->size(); ++i) {
            target /= (*parts)[i];
            folder(target);
        }
        target /= parts->back();
        if (type == AE_IFDIR) {
            folder(target);
            continue;
        }

        Descriptor out;
        // O_EXCL refuses any file already present, and O_NOFOLLOW refuses a link at the final
        // component.
        out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out.fd < 0) {
            if (errno == EEXIST) throw refused(); // a second entry of the same name
            throw MediaFailure::writing(std::make_exception_ptr(SystemError::posix(errno, "open " + target.string())),
                                        MediaFailure::Phrase{"The speech models"}, target);
        }
        for (;;) {
            const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) throw refused();
            bytes += n;
            // bytes is the running total over all entries, not per file. For example, with a limit
            // of 100, files of 60 and 50 bytes fail during the second file.
            if (bytes > limits.bytes) throw refused();
            // This loop handles short writes by resuming at off, and retries calls interrupted by
            // a signal.
            for (la_ssize_t off = 0; off < n;) {
                const ssize_t w = ::write(out.fd, buffer.data() + off, static_cast<size_t>(n - off));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw MediaFailure::writing(
                        std::make_exception_ptr(SystemError::posix(errno, "write " + target.string())),
                        MediaFailure::Phrase{"The speech models"}, target);
                }
                off += w;
            }
        }
    }
}

} // namespace korvel::ModelArchive
