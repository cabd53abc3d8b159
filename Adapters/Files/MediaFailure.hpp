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

// Free bytes on the volume of the location, or of its nearest existing folder;
// nothing for a file system with no blocks (such as /proc).
std::optional<int64_t> volumeCapacity(const std::filesystem::path& location);

void log(const std::vector<ChainEntry>& chain, std::string_view doing);

} // namespace MediaFailure
} // namespace korvel
