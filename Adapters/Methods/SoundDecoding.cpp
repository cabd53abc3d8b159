#include "Adapters/Methods/SoundDecoding.hpp"

namespace korvel {

void SoundDecoding::monoPieces(const std::filesystem::path& path, int sampleRate, const JobContext& job,
                               const Piece& piece) const {
    if (streamMono) return streamMono(path, sampleRate, job, piece);
    const std::vector<float> whole = readMono(path, sampleRate, job);
    if (!whole.empty()) piece({std::span<const float>(whole)});
}

void SoundDecoding::monoBoth(const std::filesystem::path& path, int sampleRate, const JobContext& job,
                             const Piece& at48k, const Piece& atRate) const {
    if (streamBoth) return streamBoth(path, sampleRate, job, at48k, atRate);
    stream(path, 1, job.part(0, 0.5), at48k);
    monoPieces(path, sampleRate, job.part(0.5, 1), atRate);
}

} // namespace korvel
