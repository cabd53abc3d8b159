#include "Adapters/Audio/SoundLength.hpp"

#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/OpenedMedia.hpp"

#include <string_view>

namespace korvel::SoundLength {

std::optional<int64_t> statedUs(const AVFormatContext& format, int stream, const OpenedMedia& media) {
    if (FFmpeg::isMovie(format) || FFmpeg::hasPicture(format) || stream < 0 ||
        stream >= static_cast<int>(format.nb_streams)) {
        return std::nullopt;
    }
    const std::string_view name = format.iformat ? format.iformat->name : "";
    // libavformat takes a WAV's length from its header only while the file
    // still holds all the header states, and otherwise guesses it from the
    // bytes there are: the header is read here instead.
    const AVCodecParameters* p = format.streams[stream]->codecpar;
    if (name == "wav" && av_get_exact_bits_per_sample(p->codec_id) > 0) {
        if (p->block_align <= 0 || p->sample_rate <= 0) return std::nullopt;
        const auto bytes = media.waveDataBytes();
        if (!bytes) return std::nullopt;
        const auto frames = static_cast<int64_t>(*bytes / static_cast<uint64_t>(p->block_align));
        return av_rescale(frames, 1'000'000, p->sample_rate);
    }
    if (format.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
    if (format.duration == AV_NOPTS_VALUE || format.duration <= 0) return std::nullopt;
    return format.duration;
}

} // namespace korvel::SoundLength
