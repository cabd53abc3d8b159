#pragma once

#include "Adapters/Live/LivePreviewService.hpp"
#include "Adapters/Live/OnceShelf.hpp"
#include "Core/Protocol/Engine.hpp"

#include <memory>

namespace korvel {

// render.live, served in-process only: the composition waits on the shelf
// and the answer names it.
namespace LiveMethods {
// How many live compositions wait on the shelf for the host.
inline constexpr int64_t waitingVideos = 2;

MethodTable table(std::shared_ptr<const LivePreviewService> previews,
                  std::shared_ptr<OnceShelf<LiveComposition>> videos);
} // namespace LiveMethods

} // namespace korvel
