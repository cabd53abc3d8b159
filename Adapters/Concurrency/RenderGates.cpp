#include "Adapters/Concurrency/RenderGates.hpp"

#include "Core/CodecThreads.hpp"

#include <algorithm>
#include <thread>

namespace korvel::RenderGates {

AsyncGate& renders() {
    static AsyncGate gate(limit);
    return gate;
}

AsyncGate& frames() {
    static AsyncGate gate(limit);
    return gate;
}

int running() { return renders().used() + frames().used(); }

namespace {
thread_local int decodersTogether = 1;
}

int codecThreads(int least, std::optional<int64_t> frames) {
    return CodecThreads::count(static_cast<int>(std::thread::hardware_concurrency()), running(), least, frames);
}

int decoderThreads(int least, std::optional<int64_t> frames) {
    const int together = std::max(1, running()) * decodersTogether;
    return CodecThreads::count(static_cast<int>(std::thread::hardware_concurrency()), together, least, frames);
}

SharedDecoding::SharedDecoding(int count) : previous_(decodersTogether) { decodersTogether = std::max(1, count); }

SharedDecoding::~SharedDecoding() { decodersTogether = previous_; }

} // namespace korvel::RenderGates
