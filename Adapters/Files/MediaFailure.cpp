/*
 * Turns the exceptions and errno values met while reading sources and writing outputs into one
 * EngineFailure sentence for the user, and logs each error chain to stderr. chain() flattens an
 * exception into POSIX-domain and other entries. writing, reading and sourceFailed then sort those
 * entries into classes, with a shortage of the machine ahead of the rest. Libraries lose errno on
 * the way up, so failing calls also leave notes in one process-wide, locked, bounded list. A Watch
 * made when a request starts reads only the notes made after it, and rewords the request's final
 * failure by the gravest note that concerns it.
 */
#include "Adapters/Files/MediaFailure.hpp"

#include "Adapters/Concurrency/ShortageProbe.hpp"

#include "Adapters/Files/FileName.hpp"
#include "Adapters/Server/Stderr.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Core/Shortage.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <sys/statvfs.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace korvel::MediaFailure {

namespace {
// Bounds the walk over underlying links in chain(), so a long or looping chain still ends.
constexpr size_t maxChain = 8;

// Matches only entries in the POSIX domain, so an equal code from another domain is never read as
// an errno.
bool isPosix(const ChainEntry& e, std::initializer_list<int> codes) {
    if (e.domain != SystemError::posixDomain) return false;
    for (int c : codes)
        if (e.code == c) return true;
    return false;
}

bool any(const std::vector<ChainEntry>& chain, std::initializer_list<int> codes) {
    for (const auto& e : chain)
        if (isPosix(e, codes)) return true;
    return false;
}

// The system short of memory, descriptors or threads: the file is not to blame.
std::optional<Shortage::Kind> shortageOf(const std::exception_ptr& error, const std::vector<ChainEntry>& chain) {
    // The exception's own type is asked first, then the POSIX codes in the chain, outermost first;
    // the first shortage found wins.
    if (auto kind = Shortage::of(error)) return kind;
    for (const auto& e : chain)
        if (e.domain == SystemError::posixDomain)
            if (auto kind = Shortage::ofErrno(e.code)) return kind;
    return std::nullopt;
}

// Callers check isEngineFailure first, so the rethrow always lands in this catch.
EngineFailure engineFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EngineFailure& f) {
        return f;
    }
}

// The first user-perceived character lowered, the rest as it is.
std::string lowercasingFirst(std::string_view text) {
    if (text.empty()) return {};
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    // The root locale's character iterator finds the first grapheme, so a letter with combining
    // marks is lowered whole; if the iterator can't be made, end stays 1 and only the first UTF-16
    // unit is lowered. Example: "The preview" gives "the preview".
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    int32_t end = 1;
    if (U_SUCCESS(status)) {
        it->setText(unicode);
        it->first();
        end = it->next();
        // No boundary after the start means the whole text counts as one character.
        if (end == icu::BreakIterator::DONE) end = unicode.length();
    }
    icu::UnicodeString first(unicode, 0, end);
    first.toLower(icu::Locale::getRoot());
    std::string out;
    first.toUTF8String(out);
    // The rest, from end on, is appended unchanged after the lowered first part.
    icu::UnicodeString(unicode, end).toUTF8String(out);
    return out;
}
} // namespace

bool isEngineFailure(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const EngineFailure&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::vector<ChainEntry> chain(const std::exception_ptr& error) {
    std::vector<ChainEntry> entries;
    if (!error) return entries;
    try {
        std::rethrow_exception(error);
    } catch (const SystemError& e) {
        // Follows underlying links from the outer error inward, stopping at a null link or at
        // maxChain entries.
        for (const SystemError* p = &e; p && entries.size() < maxChain; p = p->underlying.get()) {
            entries.push_back({p->domain, p->code});
        }
    } catch (const std::system_error& e) {
        const auto& category = e.code().category();
        // Both the generic and the system category carry errno values, so both are filed under the
        // POSIX domain and ranked like SystemError codes.
        bool posix = category == std::generic_category() || category == std::system_category();
        entries.push_back({posix ? std::string(SystemError::posixDomain) : std::string(category.name()), e.code().value()});
    } catch (const std::exception& e) {
        // A plain exception keeps its what() text, which makes its one-entry chain one that
        // inWords accepts.
        entries.push_back({"Error", 0, e.what()});
    } catch (...) {
        // Anything else still gives one entry, so a non-null error never yields an empty chain.
        entries.push_back({"Error", 0});
    }
    return entries;
}

namespace {
// A plain exception's chain, said in its own words.
bool inWords(const std::vector<ChainEntry>& entries) { return entries.size() == 1 && !entries.front().words.empty(); }
} // namespace

void log(const std::vector<ChainEntry>& entries, std::string_view doing, std::string_view about) {
    // Only a plain exception's line uses about: what was being done and to what, then its words.
    if (inWords(entries)) {
        std::string what(doing);
        if (!about.empty()) what += " " + std::string(about);
        Stderr::couldNot(what, entries.front().words);
        return;
    }
    std::string chain;
    // Entries are joined outermost first, e.g. two entries A 5 and B 7 give "A 5 < B 7".
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) chain += " < ";
        chain += entries[i].domain + " " + std::to_string(entries[i].code);
    }
    // Clients' log readers take these lines as they are: the verb alone, and
    // nothing after the colon where no error was given.
    Stderr::couldNot(doing, chain);
}

std::optional<int64_t> volumeCapacity(const std::filesystem::path& location) {
    std::filesystem::path probe = location;
    std::error_code ec;
    // Climbs to the nearest existing ancestor; a path of one component, such as "/" or a bare file
    // name, ends the climb. Example: /data/new/out.mp4 with only /data present moves to /data/new,
    // then /data, and measures that.
    while (!std::filesystem::exists(probe, ec) && std::distance(probe.begin(), probe.end()) >= 2) {
        probe = probe.parent_path();
    }
    struct statvfs st {};
    if (::statvfs(probe.c_str(), &st) != 0) return std::nullopt;
    // /proc, /sys and their kind have no blocks at all: no room to measure,
    // which is not a full disk.
    if (st.f_blocks == 0) return std::nullopt;
    // Blocks free to unprivileged users times the fragment size gives bytes.
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

namespace {
EngineFailure worded(const std::exception_ptr& error, const std::string& name, bool phrase,
                     const std::optional<std::filesystem::path>& at, const FreeSpace& available) {
    // An error that already is a user sentence passes through unlogged and unchanged.
    if (isEngineFailure(error)) return engineFailure(error);
    auto entries = chain(error);
    // A Phrase is lowercased only where log uses it, in a plain exception's line; a chain line
    // ignores about.
    log(entries, "write", inWords(entries) && phrase ? lowercasingFirst(name) : name);
    // A shortage outranks the disk and permission classes below.
    if (auto shortage = shortageOf(error, entries)) return Shortage::failure(*shortage);
    bool lowSpace = false;
    if (at) {
        // A caller's FreeSpace replaces the statvfs measure; with no location nothing is measured,
        // so only the errno can name a full disk.
        auto free = available ? available(*at) : volumeCapacity(*at);
        // An unmeasured volume (nullopt) never counts as low.
        lowSpace = free && *free < lowSpaceBytes;
    }
    // A full-disk errno anywhere in the chain, or measured free space under lowSpaceBytes, words a
    // full disk; e.g. Phrase "The preview" gives "There isn't enough room on the disk for the
    // preview."
    if (any(entries, {ENOSPC, EDQUOT}) || lowSpace) {
        return EngineFailure::diskFull("There isn't enough room on the disk for " +
                                       (phrase ? lowercasingFirst(name) : name) + ".");
    }
    if (any(entries, {EROFS, EACCES, EPERM})) {
        return EngineFailure::writeFailed(name + " can't be saved there, because that place can't be written to.");
    }
    // Nothing classified: the generic sentence, unless the machine is short right now.
    return blamingTheFile(EngineFailure::writeFailed(name + " could not be written."));
}
} // namespace

EngineFailure writing(const std::exception_ptr& error, std::string_view name,
                      const std::optional<std::filesystem::path>& at, const FreeSpace& available) {
    return worded(error, std::string(name), false, at, available);
}

EngineFailure writing(const std::exception_ptr& error, Phrase what, const std::optional<std::filesystem::path>& at,
                      const FreeSpace& available) {
    return worded(error, std::string(what.text), true, at, available);
}

EngineFailure reading(const std::exception_ptr& error, std::string_view what) {
    if (isEngineFailure(error)) return engineFailure(error);
    auto entries = chain(error);
    // The about part serves only a plain exception's line, so other chains pass an empty one.
    log(entries, "read", inWords(entries) ? lowercasingFirst(what) : std::string());
    if (auto shortage = shortageOf(error, entries)) return Shortage::failure(*shortage);
    // ENXIO: a device that went away, such as an unplugged drive.
    if (any(entries, {ENOENT, ENXIO, ENOTDIR})) {
        return EngineFailure::sourceUnavailable(std::string(what) + " is not there anymore.");
    }
    if (any(entries, {EACCES, EPERM})) return refused(what);
    // Any other error is taken as a damaged file, still giving way to a present shortage.
    return blamingTheFile(damaged(what));
}

EngineFailure refused(std::string_view name) {
    return EngineFailure::sourceUnavailable(std::string(name) + " can't be read, because this user may not read it.");
}

EngineFailure unreadable(std::string_view name) {
    return EngineFailure::unsupportedFormat("Part of " + std::string(name) + " can't be read. The file may be damaged.");
}

namespace {

// Gravest first: a request that met several is answered by the first.
enum class Trouble { shortage, permission, disk, none };

std::optional<Trouble> troubleOf(int error) {
    // EAGAIN is left out even where Shortage::ofErrno names it, so it is neither noted nor ranked
    // as a shortage.
    if (Shortage::ofErrno(error) && error != EAGAIN) return Trouble::shortage;
    switch (error) {
    case EACCES:
    case EPERM: return Trouble::permission;
    // A failing disk, or a network share's server that went away.
    case EIO:
    case EREMOTEIO:
    case ESTALE:
    case EUCLEAN: return Trouble::disk;
    default: return std::nullopt;
    }
}

// One failing call. order is its place in the process-wide sequence. arrival and token are the
// noting thread's Task::arrival() and stop token. file is the path the call used, empty for a
// shortage.
struct Note {
    uint64_t order = 0;
    uint64_t arrival = 0;
    std::stop_token token;
    Trouble trouble = Trouble::none;
    int error = 0;
    std::filesystem::path file;
};

struct Notes {
    // Enough for every request in flight; a request only looks at notes
    // made after it began.
    static constexpr size_t kept = 1024;
    std::mutex lock;
    std::deque<Note> notes;
    uint64_t made = 0;

    void add(Trouble trouble, int error, const std::filesystem::path& file) {
        // Task data is read outside the lock; order is given and the deque changed under it, so
        // orders rise along the deque.
        Note note{0, Task::arrival(), Task::currentToken(), trouble, error, file};
        std::lock_guard g(lock);
        note.order = ++made;
        // Past kept notes the oldest is dropped, so a request running very long may lose its
        // earliest notes.
        if (notes.size() >= kept) notes.pop_front();
        notes.push_back(std::move(note));
    }
    uint64_t now() {
        std::lock_guard g(lock);
        return made;
    }
    // The gravest trouble that matches, the first of its kind.
    template <class Matches> std::optional<Note> gravest(uint64_t since, Matches matches) {
        std::lock_guard g(lock);
        std::optional<Note> found;
        for (const Note& n : notes) {
            // Notes at or before since were made before the watcher began and are skipped.
            if (n.order <= since || !matches(n)) continue;
            // Only a strictly graver note replaces, so among the gravest kind the earliest is
            // kept; the enum's order is the ranking.
            if (!found || static_cast<int>(n.trouble) < static_cast<int>(found->trouble)) found = n;
        }
        return found;
    }
};

Notes& notes() {
    // Never deleted, so threads still noting during static destruction never reach a destroyed
    // list.
    static Notes* kept = new Notes; // outlives the jobs still running at exit
    return *kept;
}

// The machine's sentence for what a call on the source met.
std::optional<EngineFailure> machineFault(int error, const std::filesystem::path& file) {
    // A missing file is worded before any ranking; troubleOf gives these errors no class, so when
    // ranked they count as none.
    if (error == ENOENT || error == ENXIO || error == ENOTDIR)
        return EngineFailure::sourceUnavailable(nameOf(file) + " is not there anymore.");
    switch (troubleOf(error).value_or(Trouble::none)) {
    // troubleOf yields shortage only when Shortage::ofErrno named the error, so the dereference
    // has a value.
    case Trouble::shortage: return Shortage::failure(*Shortage::ofErrno(error));
    case Trouble::permission: return refused(nameOf(file));
    case Trouble::disk: return unreadable(nameOf(file));
    case Trouble::none: return std::nullopt;
    }
    return std::nullopt;
}
} // namespace

EngineFailure sourceFailed(int error, const std::filesystem::path& file) {
    if (auto fault = machineFault(error, file)) return *fault;
    return EngineFailure::sourceUnavailable(nameOf(file) + " can't be read.");
}

EngineFailure sourceFailed(const std::exception_ptr& error, const std::filesystem::path& file) {
    if (isEngineFailure(error)) return engineFailure(error);
    // The exception's own shortage answers before anything is logged.
    if (auto shortage = Shortage::of(error)) return Shortage::failure(*shortage);
    const auto entries = chain(error);
    log(entries, "read", inWords(entries) ? nameOf(file) : std::string());
    // The gravest class in the chain.
    std::optional<EngineFailure> found;
    // Ranks start above every Trouble, so even a missing-file fault (ranked none) is taken when
    // nothing graver is there. Example: a chain holding ENOENT then EACCES answers with refused.
    int rank = INT32_MAX;
    for (const auto& e : entries) {
        if (e.domain != SystemError::posixDomain) continue;
        auto fault = machineFault(e.code, file);
        const int r = static_cast<int>(troubleOf(e.code).value_or(Trouble::none));
        // Strict < keeps the outermost entry among equally grave ones.
        if (fault && r < rank) {
            found = fault;
            rank = r;
        }
    }
    if (found) return *found;
    return EngineFailure::sourceUnavailable(nameOf(file) + " can't be read.");
}

void noteReading(int error, const std::filesystem::path& file) {
    // Only errors that troubleOf classes are kept; a missing file is never noted.
    if (auto trouble = troubleOf(error)) notes().add(*trouble, error, file);
}

void noteShortage(int error) {
    // Shortage notes carry no file; Watch matches them from any thread.
    if (troubleOf(error) == Trouble::shortage) notes().add(Trouble::shortage, error, {});
}

// since_ is the note count at construction, so notes made before the request began never match;
// arrival_ is the constructing thread's Task::arrival().
Watch::Watch(std::vector<std::filesystem::path> files)
    : since_(notes().now()), arrival_(Task::arrival()), files_(std::move(files)) {
    // A descriptor's file is named as the kernel resolved it.
    const size_t given = files_.size();
    // Only the given paths are resolved; the loop bound keeps appended forms from being resolved
    // again.
    for (size_t i = 0; i < given; ++i) {
        std::error_code ec;
        auto resolved = std::filesystem::weakly_canonical(files_[i], ec);
        // A resolved form equal to the given path is not added twice; one that fails to resolve is
        // left out.
        if (!ec && resolved != files_[i]) files_.push_back(std::move(resolved));
    }
}

std::optional<EngineFailure> Watch::met() const {
    // met matches by file alone, not by thread, arrival or token.
    auto ours = [&](const Note& n) { return std::find(files_.begin(), files_.end(), n.file) != files_.end(); };
    if (auto note = notes().gravest(since_, ours)) return machineFault(note->error, note->file);
    return std::nullopt;
}

EngineFailure Watch::worded(const EngineFailure& failure) const {
    if (Shortage::named(failure)) return failure;
    // Failure classes are told apart by comparing codes with samples built from empty text.
    const bool blamesSource = failure.code == EngineFailure::sourceUnavailable("").code ||
                              failure.code == EngineFailure::unsupportedFormat("").code;
    const bool blamesPlace = failure.code == EngineFailure::writeFailed("").code;
    const bool unexplained = failure.code == EngineFailure::internalError("").code;
    // Failures of any other code are returned as they are.
    if (!blamesSource && !blamesPlace && !unexplained) return failure;
    const std::stop_token token = Task::currentToken();
    // Matches shortages from any call, notes from this request's arrival or stop token, and notes
    // on its files. Every note has a class from troubleOf, so machineFault below always gives a
    // sentence.
    auto ours = [&](const Note& n) {
        if (n.trouble == Trouble::shortage) return true;
        // Default stop tokens compare equal to one another, so tokens count only when stop is
        // possible; a zero arrival_ matches nothing.
        if ((arrival_ && n.arrival == arrival_) || (token.stop_possible() && n.token == token)) return true;
        return std::find(files_.begin(), files_.end(), n.file) != files_.end();
    };
    // A shortage is the machine's whatever the sentence blamed; a permission or
    // a failing disk replaces only a sentence that blamed the source.
    if (auto note = notes().gravest(since_, ours); note && (note->trouble == Trouble::shortage || blamesSource))
        return *machineFault(note->error, note->file);
    // With no matching note, a shortage present right now still replaces the failure.
    if (auto shortage = ShortageProbe::now()) return Shortage::failure(*shortage);
    return failure;
}

EngineFailure damaged(std::string_view what) {
    // what is lowercased at its first character; unreadable keeps its name as it is.
    return EngineFailure::unsupportedFormat("Part of " + lowercasingFirst(what) + " can't be read. The file may be damaged.");
}

EngineFailure cutShort(const std::filesystem::path& path) {
    return EngineFailure::unsupportedFormat(nameOf(path) + " is cut short or damaged, so its end can't be read.");
}

EngineFailure blamingTheFile(EngineFailure failure) {
    // The shortage is measured at this moment, not read from the failure.
    if (auto shortage = ShortageProbe::now()) return Shortage::failure(*shortage);
    return failure;
}

} // namespace korvel::MediaFailure
