#include "Adapters/Files/TempOutput.hpp"

#include "Adapters/Files/CacheFile.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Files/WholeFile.hpp"
#include "korvel-engine/JSONValue.hpp"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

namespace fs = std::filesystem;

namespace korvel {

namespace {

// Outputs of this process that are still being written. The sweep treats an
// entry with our own pid as a dead namesake's, unless it is listed here: a
// second engine assembled in this process must not delete live outputs.
struct LiveOutputs {
    std::mutex lock;
    std::set<std::string> uuids;
    static LiveOutputs& shared() {
        static auto* live = new LiveOutputs; // outlives job threads at exit
        return *live;
    }
    void insert(const std::string& u) {
        std::lock_guard g(lock);
        uuids.insert(u);
    }
    void erase(const std::string& u) {
        std::lock_guard g(lock);
        uuids.erase(u);
    }
    bool contains(const std::string& u) {
        std::lock_guard g(lock);
        return uuids.count(u) > 0;
    }
};

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Every system call stops at a NUL: removing such a path would remove the
// truncated one, some other file.
void removeQuietly(const fs::path& p) {
    if (holdsNul(p.native())) return;
    std::error_code ec;
    fs::remove(p, ec);
}

// A device, FIFO or socket at the final path is never replaced by an output.
bool replaceable(const fs::path& final) {
    struct stat st {};
    if (::lstat(final.c_str(), &st) != 0) return true; // nothing there, or creation words the error
    return !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool isFolder(const fs::path& final) {
    struct stat st {};
    return !holdsNul(final.native()) && ::lstat(final.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Twelve upper-case hexadecimal digits: short enough that the partial
// folder's name fits beside any name, random enough never to meet another.
constexpr size_t shortIdLength = 12;

std::string makeShortId() {
    uuid_t id;
    uuid_generate_random(id);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < shortIdLength / 2; ++i) {
        text += digits[id[i] >> 4];
        text += digits[id[i] & 0xf];
    }
    return text;
}

bool isShortId(std::string_view text) {
    if (text.size() != shortIdLength) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Outputs written before the short names had their partial folder named
// after the output and a UUID; their leftovers are still swept.
bool isUUID(const std::string& text) {
    uuid_t parsed;
    return text.size() == 36 && uuid_parse(text.c_str(), parsed) == 0;
}

// The missing folders on the way to `folder`, innermost first: the ones
// this output makes, and may take away again.
std::vector<fs::path> missingFolders(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
        const std::string last = p.filename().string();
        if (last.empty() || last == "." || last == "..") break;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) break;
        missing.push_back(p);
    }
    return missing;
}

// Empties the folder `name` in `parent`, its own folders too, a few deep.
bool emptyFolder(int parent, const std::string& name, int depth) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool emptied = true;
    while (const dirent* item = ::readdir(dir)) {
        const std::string inner = item->d_name;
        if (inner == "." || inner == "..") continue;
        if (::unlinkat(fd, inner.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno == EISDIR && depth < 8 && emptyFolder(fd, inner, depth + 1) &&
            ::unlinkat(fd, inner.c_str(), AT_REMOVEDIR) == 0)
            continue;
        emptied = false;
    }
    ::closedir(dir);
    return emptied;
}

// Removes the partial folder `name` (its shape checked by the caller) in the
// folder open as `parent`: the one file written there by name, which takes
// no descriptor, then anything else a writer left. True once it is gone.
bool removePartial(int parent, const std::string& name, const std::string& written) {
    if (!written.empty()) ::unlinkat(parent, (name + "/" + written).c_str(), 0);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
    return emptyFolder(parent, name, 0) && (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// A path into the folder open as `fd` that is short whatever the folder's
// own path: the writers open files by path, and a long path would stop
// them where the file system takes the output.
fs::path throughDescriptor(int fd) {
    static const bool procMounted = ::access("/proc/self/fd", X_OK) == 0;
    if (!procMounted) return {};
    return fs::path("/proc/self/fd") / std::to_string(fd);
}

} // namespace

std::string makeUUID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

void TempOutput::refuseFolder(const fs::path& final) {
    if (isFolder(final)) throw EngineFailure::writeFailed(nameOf(final) + " is a folder.");
}

TempOutput::TempOutput(const fs::path& final, const std::optional<fs::path>& journal) : final_(final) {
    name_ = final.filename().string();
    // A path with no file name (empty, or ending in a separator) names no file to write.
    if (name_.empty() || holdsNul(final.native()) || (journal && holdsNul(journal->native())) || !replaceable(final)) {
        throw EngineFailure::writeFailed(nameOf(final) + " could not be written.");
    }
    refuseFolder(final);
    id_ = makeShortId();
    const std::string folderName = std::string(partialMarker) + id_;
    const fs::path parent = final.parent_path();
    folder_ = parent / folderName;
    auto failed = [&](int error, const std::string& doing) {
        auto failure = MediaFailure::writing(std::make_exception_ptr(SystemError::posix(error, doing)), nameOf(final), final);
        discard();
        return failure;
    };
    open_ = true; // from here on, discard() undoes what is made
    if (!parent.empty()) {
        created_ = missingFolders(parent);
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw failed(ec.value(), "create " + parent.string());
    }
    parent_ = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent_ < 0) throw failed(errno, "open " + parent.string());
    // The entry comes first: a process killed at any point after it leaves
    // nothing the next start does not sweep.
    if (journal) journalEntry_ = journaled(*journal);
    if (::mkdirat(parent_, folderName.c_str(), 0755) != 0) {
        const int error = errno;
        closeParent(); // a folder of that name is not this output's to remove
        throw failed(error, "create " + folder_.string());
    }
    const fs::path through = throughDescriptor(parent_);
    path_ = (through.empty() ? folder_ : through / folderName) / name_;
}

std::optional<fs::path> TempOutput::journaled(const fs::path& journal) {
    LiveOutputs::shared().insert(id_);
    const fs::path entryFile = journal / (id_ + ".json");
    try {
        std::error_code ec;
        fs::create_directories(journal, ec);
        if (ec) throw std::system_error(ec, "create " + journal.string());
        JSONValue::Object entry{{"path", JSONValue(fs::absolute(folder_).string())},
                                {"pid", JSONValue(static_cast<int64_t>(::getpid()))}};
        const std::string text = JSONValue(std::move(entry)).plain();
        WholeFile::write(entryFile, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        return entryFile;
    } catch (...) {
        // The journal only serves the sweep after a crash: a full or
        // read-only cache costs this output its entry, never the output, and
        // is no news on every request while the cache stays so.
        removeQuietly(entryFile);
        return std::nullopt;
    }
}

TempOutput::TempOutput(TempOutput&& other) noexcept
    : path_(std::move(other.path_)), folder_(std::move(other.folder_)), final_(std::move(other.final_)),
      journalEntry_(std::move(other.journalEntry_)), id_(std::move(other.id_)), name_(std::move(other.name_)),
      created_(std::move(other.created_)), parent_(other.parent_), open_(other.open_), flushed_(other.flushed_), oldKept_(other.oldKept_) {
    other.parent_ = -1;
    other.open_ = false;
}

TempOutput::~TempOutput() {
    if (open_) discard();
}

namespace {

// fsync of the file or folder `name` in the folder open as `folder`; 0 or an
// errno. A file system that can't sync (EINVAL) keeps what it has as it is.
int synced(int folder, const char* name, int flags) {
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags);
    if (fd < 0) return errno;
    int error = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP ? 0 : errno;
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    return error;
}

} // namespace

EngineFailure TempOutput::failing(int error, const std::string& doing) {
    auto failure = std::make_exception_ptr(SystemError::posix(error, doing));
    discard();
    return MediaFailure::writing(failure, nameOf(final_), final_);
}

void TempOutput::flush() {
    if (flushed_) return;
    const std::string written = std::string(partialMarker) + id_ + "/" + name_;
    if (const int error = synced(parent_, written.c_str(), 0)) throw failing(error, "sync " + final_.string());
    flushed_ = true;
}

namespace {

// The name, inside the partial folder, of the old file's second link: what
// a commit puts back when its rename can't be made to last.
constexpr std::string_view keptOld = "old";

struct Folder {
    int fd = -1;
    ~Folder() {
        if (fd >= 0) ::close(fd);
    }
};

bool sameFile(int folder, const char* name, const struct stat& file) {
    struct stat now {};
    return ::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == file.st_dev &&
           now.st_ino == file.st_ino;
}

} // namespace

void TempOutput::commit(Sync sync) {
    if (!replaceable(final_)) {
        discard();
        throw EngineFailure::writeFailed(nameOf(final_) + " could not be written.");
    }
    const std::string partial = std::string(partialMarker) + id_;
    const std::string written = partial + "/" + name_;
    // As databases commit: the data on the disk before the name points at
    // it, and the name on the disk before the answer says done. A power cut
    // leaves the old file or the whole new one.
    Folder folder;
    struct stat landing {};
    if (sync == Sync::disk) {
        flush();
        // Everything the folder's sync needs is had before the rename, so
        // a refusal (no descriptor, no memory) leaves the old file. A folder
        // this user may write but not read can't be synced by anyone but
        // its owner: the rename stands as the file system keeps it.
        folder.fd = ::openat(parent_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder.fd < 0 && errno != EACCES && errno != EPERM) {
            throw failing(errno, "open " + final_.parent_path().string());
        }
        if (::fstatat(parent_, written.c_str(), &landing, AT_SYMLINK_NOFOLLOW) != 0) {
            throw failing(errno, "read " + final_.string());
        }
        // A second name for the old file, so that a rename that can't be
        // made to last is taken back to it. Without one (none there, or a
        // file system without links) it is taken back to nothing.
        oldKept_ = ::linkat(parent_, name_.c_str(), parent_, (partial + "/" + std::string(keptOld)).c_str(), 0) == 0;
    }
    if (::renameat(parent_, written.c_str(), parent_, name_.c_str()) != 0) {
        auto error = std::make_exception_ptr(SystemError::posix(errno, "replace " + final_.string()));
        discard();
        refuseFolder(final_);
        throw MediaFailure::writing(error, nameOf(final_), final_);
    }
    if (folder.fd >= 0 && ::fsync(folder.fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
        // The new name may not outlive a power cut, so the answer can't
        // say done; and a failed answer leaves no new file at the path.
        const int error = errno;
        if (sameFile(parent_, name_.c_str(), landing)) {
            const std::string old = partial + "/" + std::string(keptOld);
            if (!oldKept_ || ::renameat(parent_, old.c_str(), parent_, name_.c_str()) != 0) {
                ::unlinkat(parent_, name_.c_str(), 0);
            }
        }
        throw failing(error, "sync " + final_.parent_path().string());
    }
    created_.clear(); // they hold the output now
    discard();
}

bool TempOutput::removeFolder() noexcept {
    if (parent_ < 0) return true;
    try {
        const std::string partial = std::string(partialMarker) + id_;
        if (oldKept_) ::unlinkat(parent_, (partial + "/" + std::string(keptOld)).c_str(), 0);
        return removePartial(parent_, partial, name_);
    } catch (...) {
        return false;
    }
}

void TempOutput::closeParent() noexcept {
    if (parent_ >= 0) ::close(parent_);
    parent_ = -1;
}

void TempOutput::discard() noexcept {
    if (!open_) return;
    open_ = false;
    // Folder first: a crash in between leaves an entry, never an orphan
    // folder; and a folder that stays keeps its entry for the next start.
    const bool gone = removeFolder();
    closeParent();
    if (gone) {
        if (journalEntry_) removeQuietly(*journalEntry_);
        for (const auto& folder : created_)
            if (::rmdir(folder.c_str()) != 0) break; // holds something else now
    }
    LiveOutputs::shared().erase(id_);
}

bool TempOutput::isFolderWritten(std::string_view entryName, std::string_view path) {
    std::string stem(entryName);
    if (auto dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
    const bool isShort = isShortId(stem);
    if (!isShort && !isUUID(stem)) return false;
    if (path.empty() || path.front() != '/' || holdsNul(path)) return false;
    // Short ids name the whole folder; a UUID followed the output's own name.
    const std::string suffix = (isShort ? "/" : "") + std::string(partialMarker) + stem;
    if (path.size() < suffix.size() || path.substr(path.size() - suffix.size()) != suffix) return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    struct stat st {};
    if (::lstat(std::string(path).c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode);
}

namespace {

// The swept folder at `path` (checked by isFolderWritten) is gone.
bool sweptAway(const fs::path& path) {
    const int parent = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return errno == ENOENT;
    const bool gone = removePartial(parent, path.filename().string(), "");
    ::close(parent);
    return gone;
}

} // namespace

void TempOutput::sweep(const fs::path& journal) noexcept {
    try {
        std::error_code ec;
        fs::directory_iterator it(journal, ec);
        if (ec) return;
        const pid_t self = ::getpid();
        for (const auto& item : it) {
            const std::string name = item.path().filename().string();
            if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
            std::optional<std::string> path;
            std::optional<int64_t> pid;
            try {
                // A FIFO or a link to a device here must not hold the engine's start.
                const std::string bytes = CacheFile::read(item.path(), 1 << 20).value_or(std::string());
                auto entry = JSONValue::parsing(bytes);
                if (const auto* p = entry.member("path")) path = p->stringValue();
                if (const auto* p = entry.member("pid")) pid = p->intValue();
            } catch (...) {
            }
            if (!path || !pid || *pid < INT32_MIN || *pid > INT32_MAX) {
                removeQuietly(item.path());
                continue;
            }
            std::string stem = name.substr(0, name.size() - 5);
            bool gone;
            if (*pid <= 0) {
                gone = true; // no engine ever had such an id; signal 0 would reach a group
            } else if (*pid == self) {
                gone = !LiveOutputs::shared().contains(stem);
            } else {
                gone = ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno != EPERM;
            }
            if (!gone) continue;
            // A folder that can't be removed now keeps its entry for the next start.
            if (isFolderWritten(name, *path) && !sweptAway(*path)) continue;
            removeQuietly(item.path());
        }
    } catch (...) {
        // The sweep is best effort and must never stop the engine.
    }
}

} // namespace korvel
