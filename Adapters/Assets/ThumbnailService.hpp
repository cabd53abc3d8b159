#pragma once

#include "korvel-engine/Picture.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Core/Wire/AssetMethodTypes.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace korvel {

// asset.thumbnail: one picture of a source (the frame on screen at a time,
// or the still image), scaled to a bound and written as JPEG, PNG or HEIC.
struct ThumbnailService {
    std::shared_ptr<SourceLibrary> library;
    // Where the pictures being written are journaled, when anywhere.
    std::optional<std::filesystem::path> journal;

    ThumbnailService() : library(std::make_shared<SourceLibrary>()) {}
    ThumbnailService(std::shared_ptr<SourceLibrary> library, std::optional<std::filesystem::path> journal)
        : library(std::move(library)), journal(std::move(journal)) {}

    ThumbnailResult thumbnail(const ThumbnailParams& params) const;
};

} // namespace korvel
