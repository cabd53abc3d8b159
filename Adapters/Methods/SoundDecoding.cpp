#include "Adapters/Methods/SoundDecoding.hpp"

namespace korvel {

void SoundDecoding::monoPieces(const std::filesystem::path& path, int sampleRate, const JobContext& job,
                               const Piece& piece) const {
    if (streamMono) return streamMono(path, sampleRate, job, piece);
    const std::vector<float> whole = readMono(path, sampleRate, job);
    if (!whole.empty()) piece({std::span<const float>(whole)});
}

} // namespace korvel
