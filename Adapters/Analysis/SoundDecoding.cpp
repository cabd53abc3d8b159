/*
 * Uses the decoding's single-pass streamBoth when it is set; otherwise it decodes twice, each pass
 * reporting into its own half of the job's progress.
 */
#include "Adapters/Analysis/SoundDecoding.hpp"

#include "Adapters/Media/OpenedMedia.hpp"

namespace korvel {

void SoundDecoding::monoBoth(const OpenedMedia& media, int sampleRate, const JobContext& job, const Piece& at48k,
                             const Piece& atRate) const {
    if (streamBoth) return streamBoth(media, sampleRate, job, at48k, atRate);
    stream(media, 1, job.part(0, 0.5), at48k);
    streamMono(media, sampleRate, job.part(0.5, 1), atRate);
}

} // namespace korvel
