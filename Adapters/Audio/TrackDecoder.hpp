#pragma once

#include <cstdint>
#include <functional>

struct AVFormatContext;
struct AVFrame;

namespace korvel {

// The one decode loop of a sound track: packets in, decoded buffers out, as
// the sound roads read a file whole and the probe reads its tail. What the
// buffers become is the caller's.
namespace TrackDecoder {
// What the decoder met besides the buffers it handed on.
struct Tally {
    int64_t buffers = 0;
    // Packets refused as damaged, left out of the sound; the last refusal's status.
    int64_t refused = 0;
    int refusal = 0;
};

// What the caller does with what the loop meets; only `buffer` is needed.
struct Hands {
    // Each decoded buffer, in order; it is the loop's again once this returns.
    std::function<void(AVFrame& buffer)> buffer;
    // Runs on each packet the decoder refuses as damaged (AVERROR_INVALIDDATA)
    // after it is counted; it may throw to end the decode there.
    std::function<void(int status)> refused = {};
    // Runs once the decoder is open, before any packet is read.
    std::function<void()> opened = {};
    // A packet the demuxer read short (past the end of a cut file) fails the
    // decode, where the decoder would otherwise make what it can of it.
    bool shortPacketFails = false;
};

// Decodes track `stream` of `format` from where the demuxer stands to its
// end, other tracks' packets passed over. Throws SystemError for a failure
// to read, open the decoder (none for the codec included) or decode, the
// shortage of a decoder refused its memory or threads, and whatever the
// hands throw.
Tally run(AVFormatContext& format, int stream, const Hands& hands);
} // namespace TrackDecoder

} // namespace korvel
