#include "Adapters/Audio/TrackDecoder.hpp"

#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Media/FFmpeg.hpp"

#include <cstring>

namespace korvel::TrackDecoder {

namespace {

void check(int status, std::string_view doing) {
    if (status < 0) throw SystemError::ffmpeg(status, doing);
}

// FFmpeg takes a WAV's 24 valid bits in 32-bit containers for 24-bit
// floats. They are integers, left-justified: read as 32-bit ones they
// are exact.
bool inWideContainers(const AVCodecParameters& p) {
    const int channels = p.ch_layout.nb_channels;
    const bool twentyFour = p.codec_id == AV_CODEC_ID_PCM_F24LE || p.codec_id == AV_CODEC_ID_PCM_S24LE;
    return twentyFour && channels > 0 && p.block_align == 4 * channels;
}

// Where MP3 files were joined byte after byte, the second one's tag and
// the header frame its encoder wrote (Xing, Info or VBRI, which holds no
// sound) come in one packet that the decoder refuses. Its stamp is the
// parser's count, not a time in the recording: players run on without
// it, and so does the sound here.
bool joinedFilesHeader(const AVStream& stream, const AVPacket& packet) {
    if (stream.codecpar->codec_id != AV_CODEC_ID_MP3 || packet.size < 10) return false;
    const uint8_t* b = packet.data;
    if (std::memcmp(b, "ID3", 3) != 0) return false;
    const int64_t tag = 10 + (int64_t{b[6] & 0x7F} << 21 | int64_t{b[7] & 0x7F} << 14 | int64_t{b[8] & 0x7F} << 7 |
                              int64_t{b[9] & 0x7F}) + ((b[5] & 0x10) ? 10 : 0);
    if (tag + 4 > packet.size) return false;
    const uint8_t* frame = b + tag;
    if (frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) return false;
    const bool mpeg1 = (frame[1] & 0x18) == 0x18, mono = (frame[3] & 0xC0) == 0xC0;
    const int64_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    auto says = [&](int64_t at, const char* name) {
        return tag + at + 4 <= packet.size && std::memcmp(frame + at, name, 4) == 0;
    };
    return says(4 + sideInfo, "Xing") || says(4 + sideInfo, "Info") || says(4 + 32, "VBRI");
}

FFmpeg::Codec opened(const AVStream& stream) {
    const AVCodecParameters* parameters = stream.codecpar;
    const bool widened = inWideContainers(*parameters);
    const AVCodec* codec = avcodec_find_decoder(widened ? AV_CODEC_ID_PCM_S32LE : parameters->codec_id);
    if (!codec) throw SystemError::ffmpeg(AVERROR_DECODER_NOT_FOUND, "open the audio decoder");
    FFmpeg::Codec context = FFmpeg::codec(codec);
    if (!context) throw std::bad_alloc();
    check(avcodec_parameters_to_context(context.get(), parameters), "read the audio format");
    if (widened) {
        context->codec_id = AV_CODEC_ID_PCM_S32LE;
        context->bits_per_coded_sample = 32;
    }
    context->pkt_timebase = stream.time_base;
    check(FFmpeg::opened(avcodec_open2(context.get(), codec, nullptr)), "open the audio decoder");
    return context;
}

} // namespace

Tally run(AVFormatContext& format, int stream, const Hands& hands) {
    const AVStream& track = *format.streams[stream];
    const FFmpeg::Codec decoder = opened(track);
    if (hands.opened) hands.opened();
    Tally tally;
    auto refuse = [&](int status) {
        if (status != AVERROR_INVALIDDATA) check(status, "decode the audio track");
        ++tally.refused;
        tally.refusal = status;
        if (hands.refused) hands.refused(status);
    };
    auto packet = FFmpeg::packet();
    auto frame = FFmpeg::frame();
    if (!packet || !frame) throw std::bad_alloc();
    // Stream time of packets that hold no sound, taken out of the stamps after them.
    int64_t untimed = 0;
    bool draining = false;
    while (true) {
        if (!draining) {
            int status = av_read_frame(&format, packet.get());
            if (status == AVERROR_EOF) {
                draining = true;
                check(avcodec_send_packet(decoder.get(), nullptr), "decode the audio track");
            } else {
                check(status, "read the audio track");
                if (packet->stream_index != stream) {
                    av_packet_unref(packet.get());
                    continue;
                }
                if (hands.shortPacketFails && (packet->flags & AV_PKT_FLAG_CORRUPT)) {
                    throw SystemError::ffmpeg(AVERROR_INVALIDDATA, "read the audio track");
                }
                if (joinedFilesHeader(track, *packet)) {
                    // No sound was ever there: the packets after it close up.
                    if (packet->duration > 0) untimed += packet->duration;
                    av_packet_unref(packet.get());
                    continue;
                }
                if (untimed > 0) {
                    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= untimed;
                    if (packet->dts != AV_NOPTS_VALUE) packet->dts -= untimed;
                }
                status = FFmpeg::unlessShort(avcodec_send_packet(decoder.get(), packet.get()));
                av_packet_unref(packet.get());
                if (status < 0 && status != AVERROR(EAGAIN)) refuse(status);
            }
        }
        while (true) {
            const int status = FFmpeg::unlessShort(avcodec_receive_frame(decoder.get(), frame.get()));
            if (status == AVERROR(EAGAIN)) break;
            if (status == AVERROR_EOF) return tally;
            if (status == AVERROR_INVALIDDATA) {
                refuse(status);
                continue;
            }
            check(status, "decode the audio track");
            ++tally.buffers;
            hands.buffer(*frame);
            av_frame_unref(frame.get());
        }
    }
}

} // namespace korvel::TrackDecoder
