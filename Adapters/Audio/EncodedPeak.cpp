/*
 * Measures the true peak a sound has after one AAC encode and decode. measureDb cuts the frames
 * into chunks that are multiples of 1024 frames and runs chunkPeak on each chunk in parallel.
 * chunkPeak encodes the chunk with context before it and a tail after it, and decodes each packet
 * as soon as it is made. It feeds every channel's decoded samples to a SlicePeak, which keeps only
 * the stretch around the chunk and folds its envelope into a running maximum piece by piece. The
 * largest chunk peak becomes decibels.
 */
#include "Adapters/Audio/EncodedPeak.hpp"

#include "Adapters/Concurrency/Cores.hpp"
#include "Adapters/Audio/AudioEncoder.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Core/Audio/TruePeak.hpp"
#include "korvel-engine/Jobs.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

namespace korvel::EncodedPeak {

namespace {

// Any negative FFmpeg status becomes a SystemError naming what was being done; zero and positive
// statuses pass.
void check(int status, std::string_view doing) {
    if (status < 0) throw SystemError::ffmpeg(status, doing);
}

// The envelope peak of one channel's decoded samples [first, last), taken as
// an array of its own (zeros beyond both ends), over its outputs [lo, hi):
// worked out while the decoder runs, so a chunk's decode is never held whole.
class SlicePeak {
public:
    SlicePeak(int64_t first, int64_t last, int64_t lo, int64_t hi) : first_(first), last_(last), lo_(lo), hi_(hi) {}

    // The next decoded samples.
    void add(const float* s, int64_t n) {
        // Clips the incoming run [at_, at_ + n) to [first_, last_): samples outside the slice
        // still advance at_ but are not kept.
        const int64_t a = std::max(at_, first_), b = std::min(at_ + n, last_);
        if (b > a) buffer_.insert(buffer_.end(), s + (a - at_), s + (b - at_));
        at_ += n;
        // Flushing at twice step keeps the buffer at about 131072 samples however long the chunk
        // is.
        if (static_cast<int64_t>(buffer_.size()) >= 2 * step) flush(false);
    }

    float finish() {
        flush(true);
        return peak_;
    }

private:
    static constexpr int64_t step = 1 << 16;
    // An output reads 15 samples before it and 16 after it.
    static constexpr int64_t before = 15, after = 16;

    void flush(bool end) {
        if (buffer_.empty()) return;
        const int64_t length = static_cast<int64_t>(buffer_.size());
        const auto env = TruePeak::envelope(buffer_);
        // At the slice's start the edge outputs are already right, because the zeros before the
        // slice are part of the definition. Later flushes skip their first 15 outputs, which lack
        // their real left context.
        const int64_t from = start_ == 0 ? 0 : start_ + before;
        // Unless this is the end, the last 16 outputs lack their right context and are left for
        // the next flush.
        const int64_t to = end ? start_ + length : start_ + length - after;
        for (int64_t j = std::max(from, lo_); j < std::min(to, hi_); ++j)
            peak_ = std::max(peak_, env[static_cast<size_t>(j - start_)]);
        if (end) return;
        // Keeping from to − 15 makes the next flush's first counted output exactly `to`, so each
        // output is counted once. Example: a first flush of 131072 samples from start 0 counts
        // outputs [0, 131056), keeps from 131041, and the next flush starts counting at 131056.
        const int64_t keep = to - before;
        buffer_.erase(buffer_.begin(), buffer_.begin() + (keep - start_));
        start_ = keep;
    }

    int64_t first_, last_, lo_, hi_;
    int64_t at_ = 0;     // decoded index of the next sample
    int64_t start_ = 0;  // slice index of buffer_[0]
    std::vector<float> buffer_;
    float peak_ = 0;
};

// The largest true-peak envelope value over frames [a, b) of the sound, from
// one AAC cycle of [a0, b0) around it.
float chunkPeak(const PCMSource& audio, int64_t a, int64_t b, int64_t a0, int64_t b0, int64_t bitRate, bool fastCoder) {
    const int channels = audio.channelCount();
    AudioEncoder encoder(AudioEncoder::Codec::aac, channels, bitRate, true, fastCoder);
    // The decoder puts this many priming samples before the sound at a0, so the slice's decoded
    // indices below are shifted by it.
    const int64_t priming = encoder.context()->initial_padding;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) throw EngineFailure::internalError("Could not set up the AAC encoder.");
    FFmpeg::Codec decoder = FFmpeg::codec(codec);
    if (!decoder) throw std::bad_alloc();
    const AVCodecContext* enc = encoder.context();
    // The decoder gets a copy of the encoder's extradata, with zeroed padding bytes after it as
    // FFmpeg's input buffers require.
    decoder->extradata = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(enc->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!decoder->extradata) throw std::bad_alloc();
    std::copy(enc->extradata, enc->extradata + enc->extradata_size, decoder->extradata);
    decoder->extradata_size = enc->extradata_size;
    decoder->sample_rate = enc->sample_rate;
    check(av_channel_layout_copy(&decoder->ch_layout, &enc->ch_layout), "describe the decoder");
    check(avcodec_open2(decoder.get(), codec, nullptr), "open the AAC decoder");

    // A margin on each side keeps the interpolation's own edges out of the region.
    constexpr int64_t margin = 64;
    // The slice [s0, s1) is the region plus up to 64 frames on each side, clipped to what is
    // encoded; lo and hi place [a, b) within it.
    const int64_t s0 = std::max(a0, a - margin), s1 = std::min(b0, b + margin);
    std::vector<SlicePeak> peaks;
    for (int c = 0; c < channels; ++c) peaks.emplace_back(s0 - a0 + priming, s1 - a0 + priming, a - s0, b - s0);

    auto frame = FFmpeg::frame();
    if (!frame) throw std::bad_alloc();
    auto receive = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            for (int c = 0; c < channels; ++c)
                peaks[static_cast<size_t>(c)].add(reinterpret_cast<const float*>(frame->extended_data[c]), frame->nb_samples);
            av_frame_unref(frame.get());
        }
    };
    auto sink = [&](const AVPacket& packet) {
        check(avcodec_send_packet(decoder.get(), &packet), "decode the AAC check");
        receive();
    };
    // Encoding in blocks of 65536 frames bounds memory and checks for cancellation between blocks.
    for (int64_t at = a0; at < b0; at += 65536) {
        Task::checkCancellation();
        const int64_t n = std::min<int64_t>(65536, b0 - at);
        const PCMAudio block = audio.chunk(at, n);
        encoder.feed(&block, 0, n, sink);
    }
    encoder.finish(sink);
    // The null packet drains the decoder after the encoder's own tail has been sent.
    check(avcodec_send_packet(decoder.get(), nullptr), "decode the AAC check");
    receive();
    float peak = 0;
    for (auto& p : peaks) peak = std::max(peak, p.finish());
    return peak;
}

} // namespace

double measureDb(const PCMAudio& audio, int64_t bitRate, bool fastCoder) {
    return measureDb(*PCMSources::of(audio), bitRate, fastCoder);
}

double measureDb(const PCMSource& audio, int64_t bitRate, bool fastCoder) {
    const int64_t n = audio.frameCount();
    if (n < 1 || audio.channelCount() < 1) return TruePeak::silenceDb;
    const int64_t workers = Cores::count();
    // Chunks are at least minimumChunkFrames long, otherwise about two per worker, rounded up to
    // 1024 frames so cuts fall on packet boundaries. Example: 28,800,000 frames on 8 workers gives
    // 1,800,000, rounded up to 1,800,192, which makes 16 chunks.
    int64_t chunk = std::max<int64_t>(minimumChunkFrames, (n / (2 * workers) + 1023) / 1024 * 1024);
    const int64_t count = (n + chunk - 1) / chunk;
    std::vector<float> peaks(static_cast<size_t>(count), 0.0f);
    std::vector<std::exception_ptr> errors(static_cast<size_t>(count));
    const auto token = Task::currentToken();
    Cores::execute([&] { tbb::parallel_for(int64_t(0), count, [&](int64_t i) {
        // Installs the calling thread's task token on this worker thread.
        Task::Scope scope(token);
        try {
            const int64_t a = i * chunk, b = std::min(n, a + chunk);
            // The encode starts contextFrames (a multiple of 1024) earlier and runs 4096 frames
            // past the chunk, clipped to the sound.
            const int64_t a0 = std::max<int64_t>(0, a - contextFrames), b0 = std::min(n, b + 4096);
            peaks[static_cast<size_t>(i)] = chunkPeak(audio, a, b, a0, b0, bitRate, fastCoder);
        } catch (...) {
            errors[static_cast<size_t>(i)] = std::current_exception();
        }
    }); });
    // Errors are raised in chunk order only after every task has ended. A cancellation passes
    // unchanged; any other error is wrapped as an AAC failure.
    for (auto& e : errors) {
        if (!e) continue;
        try {
            std::rethrow_exception(e);
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            throw AudioEncoder::aacFailure(e);
        }
    }
    const float peak = *std::max_element(peaks.begin(), peaks.end());
    // A peak of 1.122 gives about +1.0 dB; a zero peak, or one below the floor, gives silenceDb.
    return peak > 0 ? std::max(TruePeak::silenceDb, 20.0 * std::log10(static_cast<double>(peak))) : TruePeak::silenceDb;
}

} // namespace korvel::EncodedPeak
