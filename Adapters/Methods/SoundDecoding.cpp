/*
 * Decodes mono sound through the injected stream functions when they are set, and otherwise
 * through the plain stream and readMono paths. Without streamBoth, monoBoth decodes twice: at48k
 * over the first half of the job's progress, then atRate over the second half.
 */
#include "Adapters/Methods/SoundDecoding.hpp"

#include "Adapters/Media/OpenedMedia.hpp"

namespace korvel {

void SoundDecoding::monoPieces(const std::filesystem::path& path, int sampleRate, const JobContext& job,
                               const Piece& piece) const {
    if (streamMono) return streamMono(path, sampleRate, job, piece);
    const std::vector<float> whole = readMono(path, sampleRate, job);
    // An empty decode calls the piece not at all.
    if (!whole.empty()) piece({std::span<const float>(whole)});
}

void SoundDecoding::monoBoth(const OpenedMedia& media, int sampleRate, const JobContext& job, const Piece& at48k,
                             const Piece& atRate) const {
    if (streamBoth) return streamBoth(media, sampleRate, job, at48k, atRate);
    stream(media.path(), 1, job.part(0, 0.5), at48k);
    monoPieces(media.path(), sampleRate, job.part(0.5, 1), atRate);
}

} // namespace korvel
