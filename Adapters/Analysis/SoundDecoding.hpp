#pragma once

#include "Core/Audio/PCMAudio.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Plan/EngineSource.hpp"

#include <functional>
#include <span>
#include <vector>

namespace korvel {

class OpenedMedia;

// The sound the analysis side reads from sources, through the library's
// opening of each. Tests hand in their own to count decodes.
struct SoundDecoding {
    // Planar pieces of the file's sound with exactly that many channels, in order.
    using Piece = std::function<void(const std::vector<std::span<const float>>& channels)>;
    // 48 kHz.
    std::function<void(const OpenedMedia&, int channels, const JobContext&, const Piece&)> stream;
    // One channel at any rate.
    std::function<void(const OpenedMedia&, int sampleRate, const JobContext&, const Piece&)> streamMono;
    // Mono pieces at 48 kHz to the first and at `sampleRate` to the second,
    // from one decode, each as stream and streamMono would hand them alone.
    std::function<void(const OpenedMedia&, int sampleRate, const JobContext&, const Piece& at48k, const Piece& atRate)>
        streamBoth;
    // The isolated voice of a source, its first channel the voice.
    std::function<PCMAudio(const EngineSource&, const JobContext&)> isolatedVoice;

    // streamBoth, or, where a decoding has none, stream and then streamMono.
    void monoBoth(const OpenedMedia& media, int sampleRate, const JobContext& job, const Piece& at48k,
                  const Piece& atRate) const;
};

} // namespace korvel
