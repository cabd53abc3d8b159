// One output of a track's decode on buffers made here: stamps that leave a
// gap become silence, the direct way takes the samples as they come, a
// limit holds what leaves, a picture's start cuts what comes before it,
// sound short of its stated length fails, and samples are held to ±16.

#include "Adapters/Audio/TrackOutput.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/FFmpeg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace korvel;

namespace {

constexpr int rate = 48'000;

struct Stream {
    Stream() : format(avformat_alloc_context()) {
        stream = avformat_new_stream(format.get(), nullptr);
        stream->time_base = AVRational{1, rate};
    }
    FFmpeg::Format format;
    AVStream* stream;
};

// A mono float buffer of `count` samples of `value`, stamped at `at` (in samples).
FFmpeg::Frame buffer(int64_t at, int count, float value) {
    FFmpeg::Frame f = FFmpeg::frame();
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = rate;
    av_channel_layout_default(&f->ch_layout, 1);
    f->nb_samples = count;
    f->pts = f->best_effort_timestamp = at;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    auto* samples = reinterpret_cast<float*>(f->data[0]);
    std::fill(samples, samples + count, value);
    return f;
}

struct Placed {
    std::vector<float> samples;
    std::optional<EngineFailure> failure;
};

// Three buffers of 1 024 samples (values 1, 2, 3), the second stamped `gap` samples late.
Placed placed(const TrackRoute& route, int64_t gap, bool streamed = false) {
    Stream s;
    std::vector<float> sunk;
    const AudioDecoder::Piece sink = [&](const std::vector<std::span<const float>>& piece) {
        sunk.insert(sunk.end(), piece[0].begin(), piece[0].end());
    };
    TrackOutput output(*s.stream, "/tmp/take.m4a", route, streamed ? &sink : nullptr);
    Placed p;
    try {
        for (int i = 0; i < 3; ++i) output.take(*buffer(i * 1024 + (i > 0 ? gap : 0), 1024, float(i + 1)));
        output.finish();
    } catch (const EngineFailure& f) {
        p.failure = f;
        return p;
    }
    p.samples = streamed ? sunk : std::move(output).channels().at(0);
    return p;
}

} // namespace

TEST(TrackOutput, PlacesBuffersByTheirStamps) {
    const TrackRoute plain{.rate = rate, .channels = 1};
    TrackRoute direct = plain;
    direct.direct = true;
    TrackRoute limited = plain;
    limited.deliveredLimit = 2000;
    TrackRoute withPicture = plain;
    withPicture.pictureStart = TickTime{1, 100}; // 480 samples in
    struct Case {
        const char* name;
        TrackRoute route;
        bool streamed;
        // Expected runs: (count, value).
        std::vector<std::pair<int, float>> runs;
    };
    const std::vector<Case> cases{
        {"a gap is silence", plain, false, {{1024, 1}, {4800, 0}, {1024, 2}, {1024, 3}}},
        {"streamed the same", plain, true, {{1024, 1}, {4800, 0}, {1024, 2}, {1024, 3}}},
        {"the direct way fills no gap", direct, false, {{1024, 1}, {1024, 2}, {1024, 3}}},
        {"a limit holds what leaves", limited, true, {{1024, 1}, {976, 0}}},
        {"sound before the picture is cut", withPicture, false, {{544, 1}, {4800, 0}, {1024, 2}, {1024, 3}}},
    };
    for (const Case& c : cases) {
        const Placed p = placed(c.route, 4800, c.streamed);
        ASSERT_FALSE(p.failure) << c.name << ": " << p.failure->message;
        std::vector<float> expected;
        for (const auto& [count, value] : c.runs) expected.insert(expected.end(), static_cast<size_t>(count), value);
        EXPECT_EQ(p.samples, expected) << c.name;
    }
}

TEST(TrackOutput, SoundShortOfItsStatedLengthIsCutShort) {
    TrackRoute stated{.rate = rate, .channels = 1};
    // 3 072 samples are 64 ms; a stated length within the slack still reaches.
    stated.statedUs = 64'000 + 250'000;
    EXPECT_FALSE(placed(stated, 0).failure);
    stated.statedUs = 64'000 + 250'001;
    EXPECT_EQ(placed(stated, 0).failure, MediaFailure::cutShort("/tmp/take.m4a"));
}

TEST(TrackOutput, SamplesAreHeldToWhatEveryOutputReads) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<float, float>> cases{
        {std::nanf(""), 0}, {inf, 0}, {-inf, 0}, {100, 16}, {-100, -16}, {0.5f, 0.5f}};
    for (const auto& [in, out] : cases) {
        FFmpeg::Frame b = buffer(0, 4, in);
        TrackOutput::bound(*b);
        EXPECT_EQ(reinterpret_cast<const float*>(b->data[0])[3], out) << in;
    }
}
