#pragma once

#include "Adapters/Concurrency/BlockingWork.hpp"
#include "Adapters/Render/Drawing/CompositionBuilder.hpp"
#include "Adapters/Render/Outputs/FrameSink.hpp"
#include "Adapters/Render/Outputs/VideoEncoder.hpp"
#include "Adapters/Render/Sources/PictureRows.hpp"
#include "Adapters/Render/Sources/SignalRows.hpp"
#include "Core/Timeline/FrameRange.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace korvel {

class OpenReaders;

// One render: source frames decoded in order, frames drawn in parallel,
// pictures handed to the sink in order. A bounded number of frames is in
// flight, so a slow encoder holds the drawing back.
namespace FramePipeline {
using Progress = std::function<void(int64_t done, int64_t total)>;

// Progress after every max(1, count / 100) frames and after the last.
int64_t progressInterval(int64_t count);

// The number of frames handed to the sink. Throws Cancelled when the stop
// flag is raised, the drawer's failure when a frame can't be drawn, and the
// sink's failures. The render borrows its readers from `kept` and hands them
// back; without it, it reads with readers of its own, closed as it ends.
int64_t run(const BuiltComposition& built, FrameRange frames, const VideoEncoding& encoding, FrameSink& sink,
            StopFlag& stop, const Progress& progress, OpenReaders* kept);
// How many frames a render draws in the working space at once: a share of
// the cores, and no more than the frame pool keeps of their pictures, but
// never fewer than `minFramesInFlight`, one decoding, two drawing, one
// encoding.
inline constexpr int minFramesInFlight = 4;
size_t framesDrawnAtOnce(const BuiltComposition& built, const VideoEncoding& encoding);
// How many frames a render keeps in flight: those drawn at once, and more
// for frames that go to the encoder as their source's planes (a decoded
// picture each, as many as the frame pool keeps), so the encoder finds its
// next frames ready while the decoder starts a new piece.
size_t framesInFlight(const BuiltComposition& built, const VideoEncoding& encoding);
// One frame drawn on its own, in the working space.
RGBAImage draw(const BuiltComposition& built, int64_t frame, StopFlag& stop);
// One frame on its own for a picture, by its road in the recipe: on the
// planes road, its source's BT.709 signal read straight from its decoded
// planes; on the shrunk road, the shrunk picture's rows in the working space
// as stored, to be turned upright by `orientation` as they are coded
// (`image` empty either way); else drawn in the working space. `road` is
// the road it took.
struct Drawn {
    struct Shrunk {
        FrameConversion::PictureRows rows;
        int orientation = 1;
    };
    RGBAImage image;
    std::optional<FrameConversion::SignalRows> signal;
    std::optional<Shrunk> shrunk;
    PixelRun road;
};
Drawn drawn(const BuiltComposition& built, int64_t frame, StopFlag& stop);
} // namespace FramePipeline

} // namespace korvel
