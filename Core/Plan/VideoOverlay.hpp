/*
 * Declares the record for a clip laid over the main track, with JSON reading and writing. It gives
 * which asset and source span the clip plays, when it shows in the output and where it sits. It
 * may also carry a window, a corner radius and a matte key.
 */
#pragma once

#include "Core/Protocol/Contract.hpp"
#include "Core/Plan/NormalizedRect.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

enum class VideoOverlayRole { layout, broll, logo };

template <> struct EnumNames<VideoOverlayRole> {
    static constexpr std::string_view typeName = "VideoOverlayRole";
    // The spellings follow the enumerators in declaration order.
    static constexpr std::array<std::string_view, 3> names{"layout", "broll", "logo"};
};

// A clip placed on the canvas over the main track.
struct VideoOverlay {
    std::string id;
    VideoOverlayRole role = VideoOverlayRole::layout;
    std::string assetId;
    int64_t srcStartUs = 0;
    int64_t srcEndUs = 0;
    int64_t outStartUs = 0;
    int64_t outEndUs = 0;
    NormalizedRect rect;
    double opacity = 0;
    std::optional<NormalizedRect> window;
    std::optional<double> cornerRadiusPct;
    std::optional<std::string> matteKey;

    bool operator==(const VideoOverlay&) const = default;
    static VideoOverlay decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

} // namespace korvel
