#pragma once

#include "Core/Protocol/Contract.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// A source file as the client names it.
struct EngineSource {
    std::string path;
    std::string contentHash;

    bool operator==(const EngineSource&) const = default;
    static EngineSource decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// A plan that names an asset its sources lack, worded by the one builder
// both tracks use, the id quoted as every client text is: -32602 "The
// render needs a source for asset <id>." where the pictures meet it, "The
// plan uses <id>, and it is not among the sources." where the sound does.
enum class SourceUse { pictures, sound };
EngineFailure missingSource(std::string_view assetId, SourceUse use);

// A stored mask movie of one asset.
struct MatteRef {
    std::string assetId;
    std::string path;
    std::optional<bool> greenScreen;

    bool operator==(const MatteRef&) const = default;
    static MatteRef decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
