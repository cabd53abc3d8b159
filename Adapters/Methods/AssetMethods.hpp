#pragma once

#include "Adapters/Media/SourceLibrary.hpp"
#include "Core/Engine.hpp"

#include <memory>

namespace korvel {

// asset.probe and asset.thumbnail.
namespace AssetMethods {
MethodTable table(std::shared_ptr<SourceLibrary> library);
} // namespace AssetMethods

} // namespace korvel
