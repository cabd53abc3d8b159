#pragma once

#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Text/TextCaches.hpp"
#include "Core/Protocol/Engine.hpp"

#include <filesystem>
#include <memory>

namespace korvel {

class AudioSegmentStreams;

// render.segments, render.segment, render.frame and render.export. Building
// the table sweeps what dead processes left in the output journal under the
// cache root and in the scratch folder. `audioSegments` renders the audio
// track of render.segment; without it such a request is refused.
namespace RenderMethods {
MethodTable table(const std::filesystem::path& cacheRoot, std::shared_ptr<SourceLibrary> library, TextCaches text,
                  std::shared_ptr<AudioSegmentStreams> audioSegments = nullptr);
} // namespace RenderMethods

} // namespace korvel
