#pragma once

#include <filesystem>
#include <string>

namespace korvel {

// The name messages give a file: its last component as the client wrote
// it, also when the path ends in separators ("clips/take/" is "take"),
// quoted as every client text is.
std::string nameOf(const std::filesystem::path& location);

// The path an answer gives a file the engine wrote: absolute, a relative
// path taken against the engine's working folder as the system took it
// when it wrote the file; an absolute path as the client wrote it.
std::string writtenPath(const std::filesystem::path& location);

// The file's extension without its dot, in ASCII lower case ("HEIC" is
// "heic" whatever the host's locale); empty when it has none.
std::string extensionOf(const std::filesystem::path& location);

} // namespace korvel
