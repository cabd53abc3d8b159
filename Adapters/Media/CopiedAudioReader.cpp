/*
 * Reads a movie file's plain AAC track as a list of stored packets so that its sound can be copied
 * rather than decoded. open() yields a CopiedAudio giving each packet's offset and size, or null
 * for any file it can't serve. covers(), timing() and fragment() then work in sample frames, one
 * packet's worth per packet and shifted by the track's priming delay. fragment() reads back from
 * the file only the packets that a time window needs.
 */
#include "Adapters/Media/CopiedAudioReader.hpp"

#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Media/StoredSamples.hpp"
#include "Adapters/Media/VideoIndexer.hpp"
#include "Core/Container/PlainAACTrack.hpp"
#include "korvel-engine/Jobs.hpp"

#include <cmath>

namespace korvel {

namespace {

// Converts between rates with rounding in long double: 1,500,000 µs at 48000 Hz gives 72000
// frames.
int64_t scaled(int64_t value, int64_t from, int64_t to) {
    return static_cast<int64_t>(std::llround(static_cast<long double>(value) * to / from));
}

std::shared_ptr<const CopiedAudio> opened(const OpenedMedia& media) {
    const RandomAccessFile& file = media.file();
    if (!file.isMovieFile()) return nullptr;
    auto movie = media.movieBox();
    if (!movie) return nullptr;
    const auto plain = PlainAACTrack::of(*movie);
    if (!plain) return nullptr;
    const MovieTrack& track = *plain->track;
    const int64_t channels = plain->channels;
    const int64_t rate = plain->rate;
    // More than two channels, or a rate with no frequency index, can't be copied, so null is
    // returned.
    if (channels > 2 || !AudioFragmentWriter::frequencyIndexes().count(rate)) return nullptr;
    // A file cut short is refused here, however whole its sound: the decoding
    // road answers for it as it does on every other sound road.
    StoredSamples::checkTracksWithin(*movie, file, VideoIndexer::maxSamples);
    const auto& samples = plain->samples;
    auto audio = std::make_shared<CopiedAudio>();
    audio->path = media.path();
    audio->trackId = track.trackId;
    audio->delayFrames = plain->delayFrames;
    audio->presentedFrames = plain->presentedFrames;
    audio->evenFromZero = true;
    int64_t bytes = 0;
    for (const auto& s : samples) {
        // One empty, oversized or unstored packet makes the whole track uncopyable.
        if (s.size == 0 || s.size > INT32_MAX || !StoredSamples::isStored(track, s)) return nullptr;
        const auto n = static_cast<int64_t>(audio->packets.size());
        // evenFromZero stays true only while every packet has no composition offset and starts
        // exactly at its index × framesPerPacket.
        if (s.compositionOffset != 0 || s.decodeTime != n * PlainAACTrack::framesPerPacket) audio->evenFromZero = false;
        audio->packets.push_back({s.offset, static_cast<int32_t>(s.size)});
        bytes += s.size;
    }
    // Average bit rate over the packets' playing time: 100 packets at 44100 Hz last about 2.32 s,
    // so 50,000 bytes give 172265 bits a second. With no packets the rate is 0, and the format
    // records 1.
    const double seconds = static_cast<double>(audio->packets.size()) * 1024.0 / static_cast<double>(rate);
    const int64_t bitRate = seconds > 0 ? static_cast<int64_t>(static_cast<double>(bytes) * 8 / seconds) : 0;
    audio->format = {channels, std::max<int64_t>(1, bitRate), rate};
    return audio;
}

} // namespace

namespace CopiedAudioReader {
std::shared_ptr<const CopiedAudio> open(const OpenedMedia& media) {
    try {
        // Every exception becomes null, so callers only ever learn whether the sound can be copied
        // or not.
        return opened(media);
    } catch (...) {
        return nullptr;
    }
}
} // namespace CopiedAudioReader

bool CopiedAudio::covers(int64_t durationUs) const {
    const int64_t needed = scaled(durationUs, 1'000'000, format.sampleRate);
    // One spare packet is allowed. At 48000 Hz with a 1024-frame delay, 1 s needs 48000 frames, so
    // 46 packets (47104) fall short and 47 packets (48128) cover it.
    return static_cast<int64_t>(packets.size()) * 1024 - delayFrames + 1024 >= needed;
}

CopiedAudio::Timing CopiedAudio::timing(size_t packet) const {
    constexpr int64_t frames = PlainAACTrack::framesPerPacket;
    Timing t;
    // Presentation is shifted back by the delay. With a 2112-frame delay, packet 0 starts at −2112
    // and packet 1 at −1088, and both are priming because they end at or before 0; packet 2 starts
    // at 0.
    t.pts = static_cast<int64_t>(packet) * frames - delayFrames;
    // The last packet runs to presentedFrames, and a span that would be negative is clamped to 0.
    const int64_t next = packet + 1 < packets.size() ? t.pts + frames : presentedFrames;
    t.duration = next >= t.pts ? next - t.pts : 0;
    t.priming = t.pts + frames <= 0;
    // Only the first packet carries the delay's frames to skip.
    t.skipFrames = packet == 0 ? delayFrames : 0;
    return t;
}

CopiedAudio::Fragment CopiedAudio::fragment(const OpenedMedia& media, int64_t outStartUs, int64_t outEndUs) const {
    const int64_t start = scaled(outStartUs, 1'000'000, format.sampleRate);
    const int64_t end = scaled(outEndUs, 1'000'000, format.sampleRate);
    // EncodedAudioStream picks the packets that cover the frame window, taking the delay into
    // account; an empty window means the start lies past the track.
    const auto window = EncodedAudioStream::window(start, end, delayFrames, static_cast<int64_t>(packets.size()));
    if (window.empty()) throw EngineFailure::invalidParams("This audio segment lies past the end of the plan.");
    std::vector<StoredSamples::Entry> entries;
    for (int64_t i = window.firstPacket; i < window.endPacket; ++i) {
        entries.push_back({packets[static_cast<size_t>(i)].offset, packets[static_cast<size_t>(i)].size});
    }
    const RandomAccessFile* file = nullptr;
    // A failure to reach the file is reported against this track's path.
    try {
        file = &media.file();
    } catch (...) {
        throw MediaFailure::sourceFailed(std::current_exception(), path);
    }
    // The packets come back as one buffer in entry order, and the loop below splits it by size
    // into one piece per packet.
    const auto bytes = StoredSamples::read(entries, *file);
    std::vector<std::vector<uint8_t>> pieces;
    size_t at = 0;
    for (const auto& e : entries) {
        pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + static_cast<size_t>(e.size)));
        at += static_cast<size_t>(e.size);
    }
    // The fragment is written with the window's frames to skip and is paired with the window's
    // packet count.
    return {AudioFragmentWriter::fragment(format, pieces, window.skipFrames), window.packetCount()};
}

} // namespace korvel
