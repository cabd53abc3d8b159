/*
 * Two gates, built on first use with `limit` slots each, bound the renders running at once, and
 * running() adds up the slots both hold. Thread counts for codecs come from CodecThreads::count,
 * given the cores and the number of renders sharing them. A process-wide hold can narrow the
 * cores, and a thread-local count, set by SharedDecoding for its lifetime, multiplies the sharers
 * a decoder is counted among.
 */
#include "Adapters/Concurrency/RenderGates.hpp"

#include "Adapters/Concurrency/Cores.hpp"
#include "Core/CodecThreads.hpp"

#include <algorithm>
#include <atomic>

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
// Thread-local, so a SharedDecoding on one thread leaves other threads' decoders counted alone
// (1).
thread_local int decodersTogether = 1;
std::atomic<int> heldCores{0};

int within(int threads) {
    const int held = heldCores.load();
    // With no hold, the count passes through unchanged, including CodecThreads::libraryChoice.
    if (held <= 0) return threads;
    return threads == CodecThreads::libraryChoice ? cores() : std::min(threads, cores());
}
} // namespace

int cores() {
    const int all = Cores::count();
    const int held = heldCores.load();
    return held > 0 ? std::min(held, all) : all;
}

void holdToCores(int count) { heldCores = std::max(0, count); }

int codecThreads(int least, std::optional<int64_t> frames) {
    return within(CodecThreads::count(cores(), running(), least, frames));
}

int decoderThreads(int least, std::optional<int64_t> frames) {
    // For example, 2 renders running under a SharedDecoding(3) count as 6 sharers; a decoder
    // opened with no render running still counts as 1.
    const int together = std::max(1, running()) * decodersTogether;
    return within(CodecThreads::count(cores(), together, least, frames));
}

// The destructor puts back the previous count, so nested scopes restore each other in turn.
SharedDecoding::SharedDecoding(int count) : previous_(decodersTogether) { decodersTogether = std::max(1, count); }

SharedDecoding::~SharedDecoding() { decodersTogether = previous_; }

} // namespace korvel::RenderGates
