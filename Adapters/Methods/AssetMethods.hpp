#pragma once

#include "Adapters/Media/SourceLibrary.hpp"
#include "Core/Protocol/Engine.hpp"

#include <filesystem>
#include <memory>

namespace korvel {

// asset.probe and asset.thumbnail.
namespace AssetMethods {
// Thumbnails journal their partial outputs in `journal`.
MethodTable table(std::shared_ptr<SourceLibrary> library, const std::filesystem::path& journal);
} // namespace AssetMethods

} // namespace korvel
