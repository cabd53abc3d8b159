/*
 * Pins the render output side: preview bitrate, sizes, settings and render id, x265 options by
 * picture width, and the audio feed's number format, shutdown order and mix-file checks. It also
 * covers a movie writer failing on a full disk, and the layout and buffer reuse of encoder
 * pictures. Test media comes from the ffmpeg command line into per-process directories under the
 * test temp path, which each test removes.
 */
#include "Adapters/Render/Outputs/PreviewEncoding.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Render/Outputs/AudioFeed.hpp"
#include "Adapters/Concurrency/FrameMemory.hpp"
#include "Adapters/Render/Outputs/EncodingStage.hpp"
#include "Adapters/Render/Outputs/FragmentWriter.hpp"
#include "Adapters/Render/PreviewService.hpp"
#include "Adapters/Render/Outputs/VideoEncoder.hpp"
#include "Adapters/Render/Outputs/X265Settings.hpp"

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace korvel;

TEST(PreviewEncoding, BitRateFollowsTheArea) {
    struct Case {
        int64_t width, height, bitrate;
    };
    // Bitrate is proportional to area against 1620×912 at 16 Mb/s, truncated, with a 2 Mb/s floor
    // and a 16 Mb/s cap. 1080×1080 gives 16M × 1166400 / 1477440 = 12,631,578, and 320×180 gives
    // 623,781, which the floor raises to 2M.
    for (auto c : std::vector<Case>{{1620, 912, 16'000'000},
                                   {912, 1620, 16'000'000},
                                   {1080, 1080, 12'631'578},
                                   {640, 360, 2'495'126},
                                   {320, 180, 2'000'000},
                                   {8192, 8192, 16'000'000}}) {
        EXPECT_EQ(PreviewEncoding::bitrate({c.width, c.height}), c.bitrate) << c.width << "x" << c.height;
    }
    auto e = PreviewEncoding::encoding({1620, 912}, FrameGrid(FrameRate{30000, 1001}));
    // 30000/1001 fps, about 29.97, is expected to report 30.
    EXPECT_EQ(e.expectedFrameRate(), 30);
    EXPECT_EQ(e.keyframeIntervalSeconds, std::optional<double>(2.0));
    EXPECT_FALSE(e.allowsReordering);
    // Held to no buffer and coded on fixed threads, a window's bytes are its key's alone.
    EXPECT_EQ(e.rateBufferBits, std::nullopt);
    EXPECT_EQ(e.threads, std::optional<int>(4));
}

// Windows in every user's cache were made with these: they name its keys.
TEST(PreviewEncoding, SettingsAndRenderIdArePinned) {
    const VideoEncoding e = PreviewEncoding::encoding({640, 360}, FrameGrid(FrameRate{25, 1}));
    EXPECT_EQ(e.codec, VideoEncoding::Codec::h264);
    EXPECT_EQ(e.profile, "high");
    EXPECT_EQ(e.preset, "veryfast");
    EXPECT_EQ(e.dynamicRange, DynamicRange::sdr);
    EXPECT_EQ(e.size, (RenderSize{640, 360}));
    EXPECT_EQ(PreviewEncoding::renderId(), "0.1.0.r1.d2");
}

// Narrow pictures lose the cost propagation that libx265 overruns on them;
// from the narrowest that keeps it on, exports and masks code as they always did.
TEST(X265Settings, OnlyNarrowPicturesChange) {
    for (int64_t width : {16, 36, 48}) EXPECT_EQ(X265Settings::params(width), "log-level=none:cutree=0") << width;
    for (int64_t width : {50, 64, 1920, 8192}) EXPECT_EQ(X265Settings::params(width), "log-level=none") << width;
}

TEST(PreviewService, SizesKeepSidesUsable) {
    struct Case {
        int64_t width, height, edge;
        RenderSize segment, frame;
    };
    // In these cases segment sizes come out no larger than 1620×912 in either orientation and with
    // even sides: 641×361 gives 640×360, and 2×3 gives 2×2. Frame sizes keep the canvas when the
    // edge allows, odd sides included, and otherwise shrink, to 1×1 at edge 1.
    for (auto c : std::vector<Case>{{1920, 1080, 1, {1620, 912}, {1, 1}},
                                   {1081, 1921, 4000, {912, 1620}, {1081, 1921}},
                                   {641, 361, 4000, {640, 360}, {641, 361}},
                                   {2, 3, 1, {2, 2}, {1, 1}},
                                   {640, 360, 321, {640, 360}, {320, 180}}}) {
        Canvas canvas{VideoFormat::horizontal, c.width, c.height, {30, 1}};
        EXPECT_EQ(PreviewEncoding::size(canvas), c.segment) << c.width << "x" << c.height;
        EXPECT_EQ(PreviewService::frameSize(canvas, c.edge), c.frame) << c.width << "x" << c.height;
    }
}

TEST(AudioFeed, SecondsReadBackWithAPoint) {
    // Whole seconds keep a point, 10.0 not 10; other values print every digit needed, as
    // 4.033333333333333 shows.
    EXPECT_EQ(AudioFeed::seconds(12.5), "12.5");
    EXPECT_EQ(AudioFeed::seconds(10.0), "10.0");
    EXPECT_EQ(AudioFeed::seconds(0.1), "0.1");
    EXPECT_EQ(AudioFeed::seconds(4.033333333333333), "4.033333333333333");
}

TEST(AudioFeed, AStoppedPumpIsJoinedBeforeTheWriterGoes) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(KORVEL_TEST_TMP) / ("audio-feed-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path mix = dir / "long.wav";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=20 -ac 2 '" +
                           mix.string() + "'").c_str()),
              0);
    // A 20 s mix is opened against 20 s of video with 0.05 s tolerance, so it passes the length
    // check.
    auto source = AudioFeed::open(*SourceLibrary::shared(), mix.string(), 20.0, 0.05);
    EXPECT_EQ(source.channels, 2);
    EXPECT_FALSE(source.copied);
    StopFlag stop;
    std::function<void()> wait;
    auto writer = std::make_unique<MovieWriter>(dir / "out.mp4");
    VideoEncoder encoder(PreviewEncoding::encoding({64, 64}, FrameGrid(FrameRate{30, 1})), true);
    ASSERT_NO_THROW(writer->add(encoder));
    auto feed = std::make_unique<AudioFeed>(source, *writer, 256'000);
    ASSERT_NO_THROW(writer->startWriting());
    wait = feed->start(*writer, stop);
    // The failure path: stop, join, then the writer may go.
    stop.stop();
    feed->join();
    EXPECT_TRUE(feed->hasStopped(0));
    writer->cancelWriting();
    writer.reset();
    // The feed goes after the writer here, which is only possible because its thread was already
    // joined.
    feed.reset();
    fs::remove_all(dir);
}

TEST(AudioFeed, MixFilesAreCheckedBeforeUse) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(KORVEL_TEST_TMP) / ("audio-feed-checks-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path mix = dir / "two.wav";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=2 '" + mix.string() + "'").c_str()), 0);
    // `failure` returns the thrown EngineFailure, or code 0 with "opened" when the mix opened.
    auto failure = [&](const std::string& path, double video, double tolerance) {
        try {
            AudioFeed::open(*SourceLibrary::shared(), path, video, tolerance);
        } catch (const EngineFailure& f) {
            return f;
        }
        return EngineFailure{0, "opened"};
    };
    // Half a frame off passes; one and a half frames off does not.
    EXPECT_EQ(failure(mix.string(), 2.0 + 0.5 / 30, 1.0 / 30).code, 0);
    EXPECT_EQ(failure(mix.string(), 2.05, 1.0 / 30),
              (EngineFailure{-32602, "The sound mix lasts 2.0 s and the video 2.05 s."}));
    EXPECT_EQ(failure((dir / "none.wav").string(), 2.0, 0.1),
              (EngineFailure{-32001, "The sound mix none.wav is not there."}));
    // The length is quoted as the file holds it: 190000 / 48000, not the
    // product with a rounded 1/48000.
    fs::path odd = dir / "odd.wav";
    // 3.9583333333333335 s at 48 kHz is 190000 samples.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000 -t 3.9583333333333335 '" +
                           odd.string() + "'").c_str()), 0);
    EXPECT_EQ(failure(odd.string(), 4.0, 1.0 / 30),
              (EngineFailure{-32602, "The sound mix lasts 3.9583333333333335 s and the video 4.0 s."}));
    // Length before channels; the channels once the length fits.
    fs::path six = dir / "six.wav";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:duration=2 -ac 6 '" +
                           six.string() + "'").c_str()), 0);
    // With six channels the length is checked first; only once the length fits is the channel
    // count reported.
    EXPECT_EQ(failure(six.string(), 4.0, 1.0 / 30),
              (EngineFailure{-32602, "The sound mix lasts 2.0 s and the video 4.0 s."}));
    EXPECT_EQ(failure(six.string(), 2.0, 1.0 / 30),
              (EngineFailure{-32002, "The sound mix must be mono or stereo, not 6 channels."}));
    fs::remove_all(dir);
}

TEST(MovieWriter, AFullDiskReachesTheClientInItsWords) {
    // Writes to /dev/full always fail with no space left, so the first bytes written surface the
    // failure.
    MovieWriter writer("/dev/full");
    VideoEncoding e = PreviewEncoding::encoding({64, 64}, FrameGrid(FrameRate{30, 1}));
    EncodingStage stage(e, writer);
    ASSERT_NO_THROW(writer.add(stage.encoder()));
    RGBAImage image = RGBAImage::transparent(0, 0, 64, 64);
    // The pixels vary as (i·7919 mod 1000) / 1000, which keeps the coded frames large enough for
    // 300 of them to reach the disk.
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
    std::optional<EngineFailure> failure;
    try {
        writer.startWriting();
        for (int64_t i = 0; i < 300; ++i) stage.take(EncoderPicture::from(image, e), i);
        stage.finish();
        writer.finishWriting();
    } catch (const EngineFailure& f) {
        failure = f;
    }
    ASSERT_TRUE(failure);
    // The message names the file's last path component, "full".
    EXPECT_EQ(*failure, (EngineFailure{-32004, "There isn't enough room on the disk for full."}));
    // Later calls give the same failure, not a new one.
    try {
        // A stage whose writer failed rethrows the stored failure and does not start a new one.
        stage.take(EncoderPicture::from(image, e), 300);
        ADD_FAILURE() << "a failed writer took a picture";
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f, *failure);
    }
}

TEST(EncoderPicture, PlanesComeFromTheFrameBuffersAndGoBackToThem) {
    // Idle buffers are freed with a cutoff an hour ahead, so the pool starts empty for the counts
    // checked below.
    FrameMemory::freeIdle(std::chrono::steady_clock::now() + std::chrono::hours(1));
    FrameMemory::Use render;
    VideoEncoding e;
    e.size = {1620, 912};
    e.profile = "high";
    RGBAImage image = RGBAImage::transparent(0, 0, 1620, 912);
    // Only alpha is set to 1, so the picture is opaque black.
    for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 1;
    const uint8_t* first = nullptr;
    for (int round = 0; round < 2; ++round) {
        EncoderPicture picture = EncoderPicture::from(image, e);
        const AVFrame& f = picture.frame();
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(f.data[p]) % 64, 0u) << "plane " << p;
            EXPECT_EQ(f.linesize[p] % 64, 0) << "plane " << p;
            EXPECT_GE(f.linesize[p], p == 0 ? 1620 : 810);
        }
        // All planes sit in one allocation: Cb starts right after 912 luma rows, and Cr right
        // after 456 Cb rows.
        EXPECT_EQ(f.data[1], f.data[0] + static_cast<ptrdiff_t>(f.linesize[0]) * 912);
        EXPECT_EQ(f.data[2], f.data[1] + static_cast<ptrdiff_t>(f.linesize[1]) * 456);
        // Black: every code written, whatever the buffer held before.
        EXPECT_EQ(f.data[0][0], 16);
        EXPECT_EQ(f.data[0][static_cast<ptrdiff_t>(f.linesize[0]) * 911 + 1619], 16);
        EXPECT_EQ(f.data[2][static_cast<ptrdiff_t>(f.linesize[2]) * 455 + 809], 128);
        if (round == 0) {
            EXPECT_EQ(FrameMemory::keptBuffers(), 0u);
            first = f.data[0];
            // After the first round the buffer is filled with 0xEE, so correct codes in the second
            // round prove every sample is rewritten.
            std::memset(f.buf[0]->data, 0xEE, f.buf[0]->size);
        } else {
            EXPECT_EQ(f.data[0], first) << "the second picture takes the first one's memory";
        }
    }
    // Once both pictures are gone, exactly one buffer is back in the pool.
    EXPECT_EQ(FrameMemory::keptBuffers(), 1u) << "and gives it back";
}
