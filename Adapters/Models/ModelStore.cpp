/*
 * Installs catalog models under root, each in a folder named by its id that holds the model file
 * and a marker with its SHA-256. A model counts as installed only while the marker matches and its
 * file is present, with the size checked unless it came from a zip. Each fetch works in a uniquely
 * named staging folder held by a flock'd descriptor, so sweeps from any process remove only
 * folders no one holds. The download is checksummed and then unpacked or renamed, moved into place
 * and synced, and the marker is written last. lock_ and changed_ guard background_, installing_
 * and lastError_. installing_ lets only one fetchMissing run at a time, and an explicit install
 * first stops the background one.
 */
#include "Adapters/Models/ModelStore.hpp"

#include "Adapters/Concurrency/BlockingExecutor.hpp"
#include "Adapters/Files/CacheFile.hpp"
#include "Adapters/Files/FileDigest.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Core/ClientText.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view modelsName = "The speech models";

// A staging folder is held by an open, locked descriptor of the folder
// itself, for as long as its download runs: a sweep removes only folders
// nobody holds, whichever process (or engine of a host) sweeps.
class StagingLock {
public:
    explicit StagingLock(const fs::path& folder) {
        // O_DIRECTORY with O_NOFOLLOW makes a link, or anything that is not a folder, fail to
        // open, leaving the lock unheld.
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) return;
        // The lock is non-blocking: a holder elsewhere makes it fail at once with EWOULDBLOCK, and
        // the descriptor is dropped so holds() is false.
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
        } else if (errno == EWOULDBLOCK) {
            ::close(fd_);
            fd_ = -1;
        }
        // Else a file system without locks: the folder is used unlocked, and
        // no sweep there ever removes one.
    }
    ~StagingLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    StagingLock(const StagingLock&) = delete;
    StagingLock& operator=(const StagingLock&) = delete;
    // Locked by this descriptor: nobody else holds the folder.
    bool locked() const { return locked_; }
    // Open (locked where locks exist), and still the folder at that path: a
    // sweep may have taken a new folder in the moment before its lock.
    bool holds(const fs::path& folder) const {
        struct stat mine {}, there {};
        // The open folder and the path must name the same device and inode, and lstat keeps a link
        // at the path from matching.
        return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && ::lstat(folder.c_str(), &there) == 0 &&
               mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
    }

private:
    int fd_ = -1;
    bool locked_ = false;
};

// fsync a file or folder through a fresh descriptor. errno is saved before close so close cannot
// replace it.
void syncPath(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw SystemError::posix(errno, "open " + path.string());
    const int status = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (status != 0) throw SystemError::posix(error, "sync " + path.string());
}

// Every file and folder of an installed item on the disk, before its marker.
void syncTree(const fs::path& item) {
    // Directory links are not entered by the iterator, and only real files and folders are synced.
    // The item itself is synced last.
    if (fs::is_directory(fs::symlink_status(item))) {
        for (const auto& e : fs::recursive_directory_iterator(item)) {
            const auto status = e.symlink_status();
            if (fs::is_regular_file(status) || fs::is_directory(status)) syncPath(e.path());
        }
    }
    syncPath(item);
}

// The marker goes in by temporary file and rename, so it is whole or absent.
void writeMarker(const fs::path& folder, const std::string& sha256) {
    const fs::path marker = folder / std::string(ModelStore::markerName);
    // The dot name with a fresh UUID, together with O_EXCL, keeps concurrent writers off each
    // other's temporary files.
    const fs::path temporary = folder / ("." + std::string(ModelStore::markerName) + "-" + makeUUID());
    {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) throw SystemError::posix(errno, "open " + temporary.string());
        size_t off = 0;
        while (off < sha256.size()) {
            const ssize_t n = ::write(fd, sha256.data() + off, sha256.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int error = errno;
                ::close(fd);
                throw SystemError::posix(error, "write " + temporary.string());
            }
            off += static_cast<size_t>(n);
        }
        const int status = ::fsync(fd);
        const int error = errno;
        ::close(fd);
        if (status != 0) throw SystemError::posix(error, "sync " + temporary.string());
    }
    // rename replaces any old marker in one step, and syncing the folder makes that rename
    // durable.
    fs::rename(temporary, marker);
    syncPath(folder);
}

// Accepts only names usable as a single path component under root.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

// A status with no models is ready.
bool ModelStore::Status::ready() const {
    for (const Model& m : models)
        if (!m.installed) return false;
    return true;
}

std::shared_ptr<ModelStore> ModelStore::make(fs::path root, std::vector<ModelEntry> catalog,
                                             std::shared_ptr<const ModelSource> source, Settings settings) {
    return std::shared_ptr<ModelStore>(new ModelStore(std::move(root), std::move(catalog), std::move(source), std::move(settings)));
}

ModelStore::ModelStore(fs::path root, std::vector<ModelEntry> catalog, std::shared_ptr<const ModelSource> source,
                       Settings settings)
    : root(std::move(root)), catalog(std::move(catalog)), source(std::move(source)), settings_(std::move(settings)) {}

// Accepts only stagingPrefix followed by 36 characters in UUID layout with uppercase hex. For
// example, a lowercase "a" in the UUID part is rejected, so that folder is never swept.
bool ModelStore::isStagingName(std::string_view name) {
    if (!name.starts_with(stagingPrefix)) return false;
    const std::string_view uuid = name.substr(stagingPrefix.size());
    if (uuid.size() != 36) return false;
    for (size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

void ModelStore::sweepStaging(const fs::path& root) noexcept {
    try {
        std::error_code ec;
        // An error while listing ends the sweep quietly, and error codes rather than exceptions
        // keep it noexcept.
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path path = it->path();
            if (!isStagingName(path.filename().string())) continue;
            std::error_code looking;
            // Links and plain files with a staging name are skipped.
            if (!fs::is_directory(fs::symlink_status(path, looking)) || looking) continue;
            // Opened without following a link; its lock taken only when no
            // live download holds it, here or in another process.
            StagingLock lock(path);
            // The folder is skipped when another descriptor holds its lock, when it could not be
            // opened, or when the path no longer names the folder just locked.
            if (!lock.locked() || !lock.holds(path)) continue;
            std::error_code removing;
            fs::remove_all(path, removing); // links inside are removed, never followed
        }
    } catch (...) {
        // out of memory: what is left is swept by a later start or install
    }
}

std::optional<fs::path> ModelStore::installedPath(const ModelEntry& entry) const {
    if (!isPlainName(entry.id) || !isPlainName(entry.fileName)) return std::nullopt;
    const fs::path folder = root / entry.id;
    // At most as many bytes as the expected digest are read, and the marker must equal it exactly.
    const auto content = CacheFile::read(folder / std::string(markerName), static_cast<int64_t>(entry.sha256.size()));
    if (!content || *content != entry.sha256) return std::nullopt;
    const fs::path file = folder / entry.fileName;
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    // A zip model's file may be a folder, so only its presence is checked.
    if (entry.archive == ModelEntry::Archive::zip) return file;
    // Anything that is not a regular file counts as size -1, so it fails the size comparison.
    const auto size = fs::is_regular_file(status) ? static_cast<int64_t>(fs::file_size(file, ec)) : -1;
    if (ec || size != entry.byteLength) return std::nullopt;
    return file;
}

// Removing only the marker makes the model count as missing. Its files stay until the next fetch
// replaces the folder.
void ModelStore::setAside(const ModelEntry& entry) noexcept {
    try {
        if (!isPlainName(entry.id)) return;
        ::unlink((root / entry.id / std::string(markerName)).c_str());
    } catch (...) {
        // out of memory: the model stays, and is tried again next time
    }
}

ModelStore::Status ModelStore::status() const {
    Status status;
    for (const ModelEntry& entry : catalog) {
        // Each entry reports whether it is installed and whether the source has an address for it.
        status.models.push_back(
            {entry.id, installedPath(entry).has_value(), source->url(entry).has_value(), entry.byteLength, entry.license});
    }
    std::lock_guard g(lock_);
    status.lastError = lastError_;
    return status;
}

std::vector<ModelEntry> ModelStore::selected(const std::optional<std::vector<std::string>>& ids) const {
    // No list means the whole catalog. An unknown id throws before anything is fetched.
    if (!ids) return catalog;
    std::vector<ModelEntry> entries;
    for (const std::string& id : *ids) {
        auto found = std::find_if(catalog.begin(), catalog.end(), [&](const ModelEntry& e) { return e.id == id; });
        if (found == catalog.end()) throw EngineFailure::invalidParams("Unknown model: " + ClientText::quoted(id) + ".");
        // A model named twice is fetched once.
        const bool named = std::any_of(entries.begin(), entries.end(), [&](const ModelEntry& e) { return e.id == id; });
        if (!named) entries.push_back(*found);
    }
    return entries;
}

// Nothing starts while a background install exists, or when no missing model has an address.
void ModelStore::startInstallingIfNeeded() {
    std::lock_guard g(lock_);
    if (background_) return;
    std::vector<std::string> ids;
    for (const ModelEntry& entry : catalog)
        if (!installedPath(entry) && source->url(entry)) ids.push_back(entry.id);
    if (ids.empty()) return;
    lastError_.reset();
    auto background = std::make_shared<Background>();
    background_ = background;
    // The queued work holds only a weak pointer, so it does not keep the store alive and does
    // nothing if the store is gone.
    std::weak_ptr<ModelStore> weak = weak_from_this();
    BlockingExecutor::shared().enqueue(BlockingExecutor::currentPriority(), [weak, background, ids] {
        // The scope gives the work the background's stop token, so a stop request surfaces as
        // Cancelled in the downloads.
        Task::Scope scope(background->stop.get_token());
        if (auto self = weak.lock()) self->runBackground(ids, background);
    });
}

void ModelStore::runBackground(const std::vector<std::string>& ids, const std::shared_ptr<Background>& background) {
    std::optional<std::string> error;
    try {
        // Cancelled is swallowed and is not recorded as an error.
        fetchMissing(ids, JobContext::silent());
    } catch (const Cancelled&) {
    } catch (const EngineFailure& failure) {
        error = failure.message;
    } catch (const std::exception& other) {
        error = other.what();
    } catch (...) {
        error = "The speech models could not be installed.";
    }
    std::lock_guard g(lock_);
    if (error) lastError_ = error;
    // background_ is cleared only if it is still this run, and the notify wakes every waiter on
    // changed_.
    if (background_ == background) background_.reset();
    changed_.notify_all();
}

void ModelStore::waitForBackground() {
    std::unique_lock l(lock_);
    changed_.wait(l, [&] { return !background_; });
}

// Returns whether the background install ended before the deadline.
bool ModelStore::stopBackground(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(lock_);
    if (background_) background_->stop.request_stop();
    return changed_.wait_until(l, deadline, [&] { return !background_; });
}

void ModelStore::install(const std::optional<std::vector<std::string>>& ids, const JobContext& job) {
    {
        std::unique_lock l(lock_);
        if (background_) {
            background_->stop.request_stop();
            // The caller's own cancellation ends this wait with Cancelled.
            if (!changed_.wait(l, Task::currentToken(), [&] { return !background_; })) throw Cancelled();
        }
        lastError_.reset();
    }
    try {
        fetchMissing(ids, job);
    } catch (const EngineFailure& failure) {
        std::lock_guard g(lock_);
        // The failure is recorded for status() and still reaches the caller. Cancelled passes
        // through unrecorded.
        lastError_ = failure.message;
        throw;
    }
}

void ModelStore::fetchMissing(const std::optional<std::vector<std::string>>& ids, const JobContext& job) {
    const std::vector<ModelEntry> entries = selected(ids);
    // One install at a time: a second one waits, then finds what the first installed.
    {
        std::unique_lock l(lock_);
        // A second install waits here, and its installedPath checks then skip what the first one
        // placed.
        if (!changed_.wait(l, Task::currentToken(), [&] { return !installing_; })) throw Cancelled();
        installing_ = true;
    }
    // Turn releases installing_ on every exit, including thrown failures.
    struct Turn {
        ModelStore& store;
        ~Turn() {
            std::lock_guard g(store.lock_);
            store.installing_ = false;
            store.changed_.notify_all();
        }
    } turn{*this};

    std::vector<ModelEntry> missing;
    for (const ModelEntry& entry : entries)
        if (!installedPath(entry)) missing.push_back(entry);
    int64_t total = 0;
    for (const ModelEntry& entry : missing) {
        // The total is computed before any fetch so progress has a fixed denominator.
        if (__builtin_add_overflow(total, entry.byteLength, &total)) {
            throw EngineFailure::internalError("The speech models are larger than the engine can count.");
        }
    }
    int64_t done = 0;
    std::optional<EngineFailure> kept;
    // A failed model does not stop the others. The first failure is kept and rethrown once every
    // model has been tried.
    for (const ModelEntry& entry : missing) {
        // The same id twice, or a model another install just placed: fetched once.
        if (!installedPath(entry)) {
            try {
                const auto url = source->url(entry);
                if (!url) throw EngineFailure::internalError("Nothing serves the model " + entry.id + " yet.");
                fetch(entry, *url, done, total, job);
            } catch (const EngineFailure& failure) {
                if (!kept) kept = failure;
            }
        }
        // done advances even for a skipped or failed model, so progress still reaches total. For
        // example, with models of 100, 200 and 300 bytes, the third starts at 300.
        done += entry.byteLength;
        Task::checkCancellation();
    }
    if (kept) throw *kept;
}

void ModelStore::fetch(const ModelEntry& entry, const std::string& url, int64_t alreadyDone, int64_t total,
                       const JobContext& job) {
    if (!isPlainName(entry.id) || !isPlainName(entry.fileName)) {
        throw EngineFailure::internalError("The model " + entry.id + " has no usable name.");
    }
    const fs::path folder = root / entry.id;
    // Folders abandoned by earlier runs are removed before a new one is made.
    sweepStaging(root);
    struct Staged {
        fs::path path;
        std::unique_ptr<StagingLock> lock;
        ~Staged() {
            std::error_code ec;
            // The staging folder is removed on exit only while this lock still holds that very
            // folder.
            if (lock && lock->holds(path)) fs::remove_all(path, ec);
        }
    } staged;
    // Made, then locked: another engine's sweep that takes the new folder
    // first leaves this one to try a fresh name.
    for (int attempt = 0; !staged.lock || !staged.lock->holds(staged.path); ++attempt) {
        if (attempt == 3) {
            throw MediaFailure::writing(std::make_exception_ptr(std::system_error(EBUSY, std::generic_category(),
                                                                                  "hold " + staged.path.string())),
                                        MediaFailure::Phrase{modelsName}, folder);
        }
        staged.path = root / (std::string(stagingPrefix) + makeUUID());
        std::error_code ec;
        fs::create_directories(staged.path, ec);
        if (ec) throw MediaFailure::writing(std::make_exception_ptr(std::system_error(ec, "create " + staged.path.string())),
                                            MediaFailure::Phrase{modelsName}, folder);
        // A lock another process grabbed first makes holds() false, so the loop tries a fresh
        // name.
        staged.lock = std::make_unique<StagingLock>(staged.path);
    }
    const fs::path& staging = staged.path;

    const ByteReporter reporter{job, alreadyDone, total};
    const fs::path downloaded =
        ModelDownload::download(url, entry.byteLength, entry.id, reporter, staging / "download", settings_.download);
    Task::checkCancellation();
    // For a zip, the checksum covers the archive itself.
    if (FileDigest::sha256(downloaded) != entry.sha256) {
        throw EngineFailure::internalError("The download of " + entry.id + " failed its checksum.");
    }
    const fs::path unpacked = staging / entry.fileName;
    if (entry.archive == ModelEntry::Archive::zip) {
        // The archive unpacks into the staging folder itself and must yield entry.fileName there.
        ModelArchive::unzip(downloaded, staging, settings_.archive);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(unpacked, ec))) {
            throw EngineFailure::internalError("The archive of " + entry.id + " does not hold " + entry.fileName + ".");
        }
        fs::remove(downloaded);
    } else {
        fs::rename(downloaded, unpacked);
    }
    Task::checkCancellation();

    {
        std::error_code ec;
        // The old folder goes first, marker included, so an interruption from here on leaves the
        // model counted as missing rather than half-replaced.
        fs::remove_all(folder, ec);
    }
    fs::create_directories(folder);
    fs::rename(unpacked, folder / entry.fileName);
    // The file tree, its folder and root are synced before the marker, so a marker on disk implies
    // the files are there.
    syncTree(folder / entry.fileName);
    syncPath(folder);
    syncPath(root);
    writeMarker(folder, entry.sha256);
    int64_t done = 0;
    // Progress moves to the end of this entry, with overflow capped at total.
    if (__builtin_add_overflow(alreadyDone, entry.byteLength, &done)) done = total;
    job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::bytes, std::min(total, done), total});
}

} // namespace korvel
