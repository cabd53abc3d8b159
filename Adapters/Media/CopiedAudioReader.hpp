#pragma once

#include "Core/Container/AudioFragmentWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace korvel {

class OpenedMedia;

// A source's own AAC packets, indexed once, from which audio segments are
// cut without decoding or encoding.
struct CopiedAudio {
    struct Packet {
        int64_t offset = 0;
        int32_t size = 0;
        bool operator==(const Packet&) const = default;
    };
    struct Fragment {
        std::vector<uint8_t> bytes;
        int64_t packetCount = 0;
    };
    // A packet's times on the media timescale as the movie's demuxer hands
    // them out: the edit's start is 0, a packet wholly before it is there
    // only to prime the decoder, and the first tells the decoder how many
    // frames to skip.
    struct Timing {
        int64_t pts = 0; // the decode time too
        int64_t duration = 0;
        bool priming = false;
        int64_t skipFrames = 0;
        bool operator==(const Timing&) const = default;
    };

    std::filesystem::path path;
    uint32_t trackId = 0; // the movie's number for the sound track copied
    AudioFragmentFormat format;
    int64_t delayFrames = 0;
    int64_t presentedFrames = 0; // what the edit presents, or the whole media
    // Every packet decoded where it is presented, 1024 frames after the one
    // before it from time 0: the packets' times follow from their count.
    bool evenFromZero = false;
    std::vector<Packet> packets;

    bool covers(int64_t durationUs) const;
    // Read through the request's opening of the file at `path`. Throws
    // -32602 "This audio segment lies past the end of the plan." for a window
    // without packets, and the read failures of the stored samples.
    Fragment fragment(const OpenedMedia& media, int64_t outStartUs, int64_t outEndUs) const;
    // Meaningful only when evenFromZero holds.
    Timing timing(size_t packet) const;
};

namespace CopiedAudioReader {
// Nothing when the file's sound can't be copied: not AAC-LC of 1024-frame
// packets, more than two channels, an unknown rate, other than one plain
// edit from time 0, packets that do not follow each other evenly, bytes
// in another file, or any track's samples placed past the file's end.
// Never throws.
std::shared_ptr<const CopiedAudio> open(const OpenedMedia& media);
} // namespace CopiedAudioReader

} // namespace korvel
