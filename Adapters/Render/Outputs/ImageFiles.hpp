#pragma once

#include "korvel-engine/Picture.hpp"

#include <filesystem>
#include <optional>

namespace korvel {

// Writes pictures as JPEG, PNG or HEIC files, chosen by the extension,
// through a temporary output: the final path gets the whole file or nothing.
namespace ImageFiles {
// Throws EngineFailure: -32602 for another extension, or the writing failure.
// The journal lets a later start sweep a picture whose process died mid-write.
void write(const Picture& picture, const std::filesystem::path& location,
           const std::optional<std::filesystem::path>& journal);
} // namespace ImageFiles

} // namespace korvel
