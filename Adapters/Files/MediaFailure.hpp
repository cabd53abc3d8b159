#pragma once

#include "korvel-engine/Jobs.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Words file and media errors as one sentence for the user, and logs the
// error chain for the developer.
namespace MediaFailure {

using FreeSpace = std::function<std::optional<int64_t>(const std::filesystem::path&)>;

inline constexpr int64_t lowSpaceBytes = 10'485'760;

struct ChainEntry {
    std::string domain;
    int code = 0;
    // A plain exception's own words: it has no domain or code of its own.
    std::string words{};
};

// At most eight entries, the outermost error first.
std::vector<ChainEntry> chain(const std::exception_ptr& error);
// Whether the error is already a sentence for the user.
bool isEngineFailure(const std::exception_ptr& error);

// A phrase of ours that names what was written ("The preview"): it starts
// lower-case inside a sentence, where a file's name stays as it is.
struct Phrase {
    std::string_view text;
};

// `name` is a file's name, quoted as it is in every sentence.
EngineFailure writing(const std::exception_ptr& error, std::string_view name,
                      const std::optional<std::filesystem::path>& at = std::nullopt,
                      const FreeSpace& available = {});
EngineFailure writing(const std::exception_ptr& error, Phrase what,
                      const std::optional<std::filesystem::path>& at = std::nullopt,
                      const FreeSpace& available = {});
EngineFailure reading(const std::exception_ptr& error, std::string_view what);
// What reading answers for a file that is there but does not hold together.
EngineFailure damaged(std::string_view what);
// A file whose tables place samples past its end.
EngineFailure cutShort(const std::filesystem::path& path);
// A failure that blames the file for what a library would not decode or
// open, unless the system is short of memory or threads right now: codecs
// refused either often say no more than that the data did not decode.
EngineFailure blamingTheFile(EngineFailure failure);

// What the machine did to the files a request reads, noted at the failing
// call: the libraries that make most calls for the engine (FFmpeg's
// demuxers, libvips) lose errno on the way up and answer that a good file is
// damaged or in a format they can't open. The request's edge words its
// failure by the class of what was noted, whatever the road said.
//
// A refused open or a failed read of a file the engine reads: EACCES and
// EPERM (a permission), EIO and the other errors of a failing disk, and the
// shortages; other errors are not noted.
void noteReading(int error, const std::filesystem::path& file);
// A shortage (ENOMEM, EMFILE, ENFILE) met by any call, reading or writing.
void noteShortage(int error);

// What one request's calls met while it ran: notes made on its own thread
// (or one that carries its arrival or its cancellation), notes on the files
// it names, made by whichever thread read them for it (work shared with
// other requests), and shortages met by any call meanwhile.
class Watch {
public:
    explicit Watch(std::vector<std::filesystem::path> files);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The failure the request answers, worded by the class of what failed: a
    // shortage over any failure that blames a file or a place, or is
    // unexplained; a refused permission or a failing disk over one that
    // blames a source. A failure that blames a file while the system is short
    // right now names the shortage too. Anything else unchanged.
    EngineFailure worded(const EngineFailure& failure) const;

    // The machine's sentence for what calls on the watched files met so
    // far, if anything: a reader that went on past a failed read may have
    // made a picture of what it did not read.
    std::optional<EngineFailure> met() const;

private:
    uint64_t since_;
    uint64_t arrival_;
    std::vector<std::filesystem::path> files_;
};

// A source that could not be opened or read, with the call's error (a chain
// or an errno): the machine's sentence when the error names a shortage, a
// permission, a missing file or a failing disk, else "<name> can't be read."
// (-32001).
EngineFailure sourceFailed(const std::exception_ptr& error, const std::filesystem::path& file);
EngineFailure sourceFailed(int error, const std::filesystem::path& file);

// The sentence of a source this user may not read (-32001).
EngineFailure refused(std::string_view name);
// The sentence of a source whose bytes the disk would not give (-32002).
EngineFailure unreadable(std::string_view name);

// Free bytes on the volume of the location, or of its nearest existing folder;
// nothing for a file system with no blocks (such as /proc).
std::optional<int64_t> volumeCapacity(const std::filesystem::path& location);

// The diagnostic line of a failure: "korvel-engine: could not <doing>:
// <chain>", the chain's entries as "<domain> <code>", the outermost first,
// joined by " < " (Stderr::couldNot). A plain exception gives log readers
// no domain and code: its line is "korvel-engine: could not <doing>
// <about>: <its words>", what was being done and to what, then why.
void log(const std::vector<ChainEntry>& chain, std::string_view doing, std::string_view about = {});
// What the error itself says the engine was doing (a SystemError's, or a
// std::system_error's description), else `otherwise`.
std::string doingOf(const std::exception_ptr& error, std::string_view otherwise);

} // namespace MediaFailure
} // namespace korvel
