#pragma once

#include "Adapters/Concurrency/AsyncGate.hpp"

#include <cstdint>
#include <optional>

namespace korvel {

// The process-wide bounds on rendering: rendered preview windows and
// exports share one gate, single frames have their own.
namespace RenderGates {
inline constexpr int limit = 4;
AsyncGate& renders();
AsyncGate& frames();
// Renders holding a slot of either gate now, whose decoders and encoders
// share the cores.
int running();
// The cores renders' codecs are shared out of: every core, unless the
// process holds them to fewer (its address space can feed no more; 0 lets
// go again).
int cores();
void holdToCores(int cores);
// Threads for one decoder or encoder opened now (see CodecThreads); with the
// cores held, never the library's own choice and never more than they are.
int codecThreads(int least, std::optional<int64_t> frames = std::nullopt);
// The same for a decoder opened now on this thread, which shares its
// render's share of the cores with the other decoders of the same frames.
int decoderThreads(int least, std::optional<int64_t> frames = std::nullopt);

// While it lives, decoders opened on this thread are `count` decoders
// reading the same frames: a frame with many overlays would otherwise run
// a full set of frame threads, each holding pictures, for every one.
class SharedDecoding {
public:
    explicit SharedDecoding(int count);
    ~SharedDecoding();
    SharedDecoding(const SharedDecoding&) = delete;
    SharedDecoding& operator=(const SharedDecoding&) = delete;

private:
    int previous_;
};
} // namespace RenderGates

} // namespace korvel
