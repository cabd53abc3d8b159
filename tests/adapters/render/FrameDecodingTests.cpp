#include "Adapters/Render/Drawing/FrameDrawer.hpp"
#include "Adapters/Render/Drawing/FramePictures.hpp"
#include "Adapters/Render/Sources/OpenReaders.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Media/StoredSamples.hpp"
#include "Adapters/Render/Sources/StillPictures.hpp"
#include "Adapters/Media/TrackFrames.hpp"
#include "Adapters/Media/VideoDecoder.hpp"
#include "Adapters/Render/Sources/VideoFrames.hpp"
#include "Adapters/Media/VideoIndexer.hpp"
#include "Core/Picture/Color/ColorMath.hpp"
#include "MediaFixtures.hpp"
#include "tests/core/plan/PlanFixtures.hpp"
#include "tests/support/CounterVideo.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

using namespace korvel;
namespace fx = korvel::MediaFixtures;

namespace {
// The decode-order sample that shows a presentation time of the table.
size_t sampleShowing(const IndexedVideo& source, int64_t ptsTicks) {
    const auto& pts = source.table.pts;
    size_t entry = static_cast<size_t>(std::lower_bound(pts.begin(), pts.end(), ptsTicks) - pts.begin());
    return source.track->sampleOfEntry.at(std::min(entry, pts.size() - 1));
}

// The index a counter frame shows (see CounterVideo), read from a grey RGB
// picture; -1 when its levels name none.
int counterIndex(const Picture& p) {
    auto level = [&](int64_t x, int64_t y) {
        double total = 0;
        for (int64_t dy = -1; dy <= 1; ++dy)
            for (int64_t dx = -1; dx <= 1; ++dx) total += p.pixels[static_cast<size_t>(((y + dy) * p.width + x + dx) * p.bands)];
        return total / 9 / 8;
    };
    double low = level(p.width / 2, p.height / 2), high = level(p.width / 10, p.height / 10);
    if (std::fabs(low - std::round(low)) > 0.3 || std::fabs(high - std::round(high)) > 0.3) return -1;
    return static_cast<int>(std::lround(low) + 32 * std::lround(high));
}
} // namespace

// Pictures nothing refers to are skipped on the way to a wanted one, and a
// large picture is decoded on frame threads: every sample must still give
// the frame it shows, and the first frame's bitstream still tells its colour.
TEST(FrameDecoding, EverySampleGivesItsOwnFrameWhenUnreferencedPicturesAreSkipped) {
    struct Case {
        const char* name;
        const char* encode;
        bool hlgInBitstream;
    };
    const Case cases[] = {
        {"counter-h264-b.mp4", "-c:v libx264 -qp 4 -pix_fmt yuv420p -g 300 -bf 3 -x264-params b-pyramid=none:b-adapt=0:scenecut=0", false},
        {"counter-hevc.mp4",
         "-c:v libx265 -preset ultrafast -pix_fmt yuv420p -tag:v hvc1 "
         "-x265-params log-level=none:qp=4:keyint=300:bframes=3:b-adapt=0:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc",
         true},
    };
    for (const Case& c : cases) {
        auto path = fx::folder() / c.name;
        // Painted small (the painting is slow), coded at 720p.
        ASSERT_TRUE(korvel::testing::CounterVideo::make(path, "color=black:s=160x90:r=30:d=1.5", c.encode,
                                                        "scale=1280:720:flags=neighbor"))
            << c.name;
        IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(path));
        ASSERT_EQ(video.table.count(), 45) << c.name;
        EXPECT_EQ(video.color && video.color->hdr, c.hlgInBitstream) << c.name;
        size_t reordered = 0;
        for (size_t i = 0; i < video.track->samples.size(); ++i) {
            if (video.track->sampleOfEntry[i] != i) ++reordered;
        }
        EXPECT_GT(reordered, 0u) << c.name << ": the fixture needs pictures out of order";
        for (int entry : {44, 0, 1, 2, 3, 17, 30, 43}) {
            Picture p = VideoFrames::picture(path, *video.track, video.track->sampleOfEntry[entry], {160, 90});
            EXPECT_EQ(counterIndex(p), entry) << c.name;
        }
    }
}

// What the decoder says of a sample's picture, referred to or not, is what
// it skips: with unreferenced pictures skipped, exactly the samples it calls
// referred to come out. A frame's road owes those pictures, and counts one
// that never comes out as lost.
TEST(FrameDecoding, TheDecoderSaysWhichPicturesOthersReferTo) {
    struct Case {
        const char* name;
        const char* encode;
    };
    const Case cases[] = {
        {"refs-h264-pyramid.mp4", "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -bf 3 -x264-params b-pyramid=normal"},
        {"refs-h264-flat.mp4", "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 10 -bf 2 -x264-params b-pyramid=none"},
        {"refs-hevc.mp4", "-c:v libx265 -preset ultrafast -pix_fmt yuv420p -tag:v hvc1 -x265-params log-level=none:keyint=12:bframes=3"},
    };
    for (const Case& c : cases) {
        const auto path = fx::folder() / c.name;
        ASSERT_TRUE(korvel::testing::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=30:duration=1 " +
                                                std::string(c.encode) + " '" + path.string() + "'"))
            << c.name;
        IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(path));
        const auto& samples = video.track->samples;
        auto decoder = VideoDecoder::make(*video.track, samples.front().descriptionIndex, {});
        ASSERT_TRUE(decoder) << c.name;
        std::set<int64_t> referred, unreferred, out;
        auto take = [&](AVFrame& frame) {
            out.insert(TrackFrames::timeOf(frame));
            return false;
        };
        for (const MovieSample& sample : samples) {
            StoredSamples::Entry entry{sample.offset, sample.size};
            const auto bytes = StoredSamples::read(std::span(&entry, 1), path);
            const std::optional<bool> referredTo = decoder->referredTo(bytes);
            ASSERT_TRUE(referredTo) << c.name;
            (*referredTo ? referred : unreferred).insert(sample.presentationTime());
            decoder->skipUnreferenced(true);
            decoder->send(bytes, sample, take);
        }
        decoder->finish(take);
        EXPECT_FALSE(unreferred.empty()) << c.name << ": the fixture needs pictures nothing refers to";
        EXPECT_EQ(out, referred) << c.name;
    }
}

// Open GOPs: each key frame after the first is followed in decoding by
// pictures shown before it. A short last GOP must not read as a cut file,
// and every picture, leading ones too, decodes as the one it shows, alone
// and read in order.
TEST(FrameDecoding, OpenGOPsDecodeEveryPictureToTheEnd) {
    struct Case {
        const char* name;
        int frames;
        const char* container;
    };
    const Case cases[] = {{"open-2.mp4", 62, ""}, {"open-5.mp4", 65, ""}, {"open-2.mkv", 62, "matroska"},
                          {"open-2.ts", 62, "mpegts"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = fx::folder() / c.name;
        const std::string encode = "-frames:v " + std::to_string(c.frames) +
                                   " -c:v libx264 -qp 4 -pix_fmt yuv420p -bf 3 -g 30 "
                                   "-x264-params open-gop=1:scenecut=0" +
                                   (*c.container ? std::string(" -f ") + c.container : std::string());
        ASSERT_TRUE(korvel::testing::CounterVideo::make(path, "color=black:s=160x90:r=30:d=3", encode));
        IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(path)); // its end checked
        ASSERT_EQ(video.table.count(), c.frames);
        VideoFrames::Reader reader(path, video.track, video.color, DynamicRange::sdr, VideoFrames::FrameValues::picture);
        for (int entry = 0; entry < c.frames; ++entry) {
            const size_t sample = video.track->sampleOfEntry[static_cast<size_t>(entry)];
            EXPECT_EQ(counterIndex(VideoFrames::picture(path, *video.track, sample, {160, 90})), entry) << "alone";
            const RGBAImage& read = *reader.frame(sample);
            const auto pixels = static_cast<size_t>(read.width * read.height);
            Picture seen{read.width, read.height, 3, std::vector<uint8_t>(pixels * 3)};
            for (size_t i = 0; i < pixels; ++i)
                for (size_t k = 0; k < 3; ++k)
                    seen.pixels[i * 3 + k] = static_cast<uint8_t>(
                        std::lround(std::clamp(ColorMath::encode709(read.pixels[i * 4 + k]), 0.0f, 1.0f) * 255));
            EXPECT_EQ(counterIndex(seen), entry) << "in order";
        }
    }
}

// Single frames scrubbed here and there from kept readers, as an editor asks
// for them: each is the frame at its instant, whether the reader went on
// decoding after the last one (a drag), started over (a jump back, far
// ahead or to another source) or ended its stream at the last one. A jump
// sends its decoder nothing past the wanted sample, nothing at all when the
// decoder holds it already; a drag's steps go on from the samples already
// sent. HEVC with B-frames and open GOPs, and H.264 with a pyramid of
// B-frames (a picture shown one frame later is often sent earlier), at 720p,
// so frame threads hold pictures back.
TEST(FrameDecoding, ScrubbedFramesAreTheFramesAsked) {
    const std::string encode = "-c:v libx265 -preset ultrafast -pix_fmt yuv420p -tag:v hvc1 "
                               "-x265-params log-level=none:qp=4:keyint=30:min-keyint=30:bframes=3:b-adapt=0:open-gop=1:scenecut=0";
    // The second source shows 64 and on, the third 128 and on: a frame of
    // the wrong one reads as wrong.
    const auto first = fx::folder() / "scrub-a.mp4", second = fx::folder() / "scrub-b.mp4",
               third = fx::folder() / "scrub-c.mp4";
    ASSERT_TRUE(korvel::testing::CounterVideo::make(first, "color=black:s=160x90:r=30:d=3", encode, "scale=1280:720:flags=neighbor"));
    ASSERT_TRUE(korvel::testing::CounterVideo::make(second, "color=black:s=160x90:r=30:d=4", encode,
                                                    "trim=start_frame=64,setpts=PTS-STARTPTS,scale=1280:720:flags=neighbor"));
    ASSERT_TRUE(korvel::testing::CounterVideo::make(
        third, "color=black:s=160x90:r=30:d=6",
        "-c:v libx264 -qp 4 -pix_fmt yuv420p -g 300 -bf 3 -x264-params b-pyramid=normal:b-adapt=0:scenecut=0",
        "trim=start_frame=128,setpts=PTS-STARTPTS,scale=1280:720:flags=neighbor"));
    const IndexedVideo videos[] = {VideoIndexer::open(*SourceLibrary::shared()->media(first)),
                                   VideoIndexer::open(*SourceLibrary::shared()->media(second)),
                                   VideoIndexer::open(*SourceLibrary::shared()->media(third))};
    ASSERT_EQ(videos[0].table.count(), 90);
    ASSERT_EQ(videos[1].table.count(), 56);
    ASSERT_EQ(videos[2].table.count(), 52);
    // What is pinned of the samples an ask sends: none, exactly those from
    // its sync sample to its own (a jump), fewer (a drag's later step), or
    // not one (a jump to a sample the running decoder was sent already).
    enum class Sends { any, upToItsOwn, fewer, nothing };
    struct Ask {
        int source;
        int entry;
        Sends sends = Sends::any;
        // As single frames are asked, or as a window reads them, which
        // leaves the decoder running past the frame.
        VideoFrames::Reader::Pace pace = VideoFrames::Reader::Pace::alone;
    };
    struct Case {
        const char* name;
        std::vector<Ask> asks;
    };
    const Sends jump = Sends::upToItsOwn, drag = Sends::fewer, held = Sends::nothing;
    const auto inOrder = VideoFrames::Reader::Pace::inOrder;
    // A drag a frame at a time over the pyramid, whose pictures shown one
    // after another are sent out of order.
    std::vector<Ask> pyramidDrag{{2, 3, jump}};
    for (int entry = 4; entry <= 40; ++entry) pyramidDrag.push_back({2, entry});
    const Case cases[] = {
        {"forward within a GOP, as a drag", {{0, 3, jump}, {0, 5}, {0, 7}, {0, 8}, {0, 11}, {0, 13, drag}, {0, 14, drag}}},
        {"backward", {{0, 40, jump}, {0, 33, jump}, {0, 20, jump}, {0, 2, jump}}},
        {"across a key frame", {{0, 25, jump}, {0, 29}, {0, 31}, {0, 35}, {0, 62}}},
        {"far ahead", {{0, 3, jump}, {0, 5}, {0, 80, jump}, {0, 81}}},
        {"the same frame twice", {{0, 17, jump}, {0, 17}, {0, 18}, {0, 17, jump}}},
        {"a jump, then a drag on", {{0, 50, jump}, {0, 52}, {0, 54}, {0, 10, jump}, {0, 12}, {0, 14}, {0, 16, drag}}},
        {"to the end and back", {{0, 88, jump}, {0, 89}, {0, 0, jump}}},
        {"another source between", {{0, 40, jump}, {1, 5, jump}, {0, 42}, {1, 50, jump}, {0, 10, jump}, {1, 51}}},
        // 6 is sent before 5, so the decoder holds it once 5 is out: the
        // jump to 6 sends nothing more (a sample sent past it would have its
        // picture skipped), and the drag on from there meets every picture.
        {"a jump to a picture already sent, then a drag on",
         {{2, 2, jump}, {2, 5, Sends::any, inOrder}, {2, 6, held}, {2, 7}, {2, 8}, {2, 9}, {2, 10}, {2, 11}, {2, 12},
          {2, 13}, {2, 14}, {2, 15}, {2, 16}}},
        // 2 is sent before 1 and 3 after both: each is a step of the drag,
        // and the decoder goes on to 3 from what it was sent for 2.
        {"a drag onto a picture sent before the one shown last", {{2, 1, jump}, {2, 2}, {2, 3, drag}}},
        {"a drag a frame at a time over B-frames in a pyramid", pyramidDrag},
    };
    const auto picture = VideoFrames::FrameValues::picture;
    int dragsPinned = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenReaders readers({.bytes = size_t{1} << 30, .threads = 100, .readers = 3}, {});
        // A step of a drag lies within twice its decoder's threads in
        // decoding, so on fewer cores the same asks may be jumps; a step
        // goes on from the samples sent when the ask before it was one too.
        const Ask* last = nullptr;
        size_t lastSample = 0;
        bool lastStepped = false;
        for (const Ask& ask : c.asks) {
            const IndexedVideo& video = videos[ask.source];
            const size_t sample = video.track->sampleOfEntry.at(static_cast<size_t>(ask.entry));
            const uint64_t fromItsSync = sample - TrackFrames::decodeStart(video.track->samples, sample) + 1;
            auto lease = readers.take(video, DynamicRange::sdr, picture);
            const size_t reach = 2 * static_cast<size_t>(lease->decoderThreads());
            const bool step = last && last->source == ask.source && last->pace == VideoFrames::Reader::Pace::alone &&
                              ask.entry > last->entry &&
                              (sample > lastSample ? sample - lastSample : lastSample - sample) <= reach;
            const bool goesOn = step && lastStepped;
            const uint64_t before = VideoDecoder::sentCount();
            auto image = lease->decoded(sample, {}, ask.pace)->image();
            const uint64_t sent = VideoDecoder::sentCount() - before;
            if (ask.sends == Sends::upToItsOwn) {
                EXPECT_EQ(sent, fromItsSync) << "to " << ask.entry;
            } else if (ask.sends == Sends::fewer && goesOn) {
                ++dragsPinned;
                EXPECT_LT(sent, fromItsSync) << "to " << ask.entry << ", within " << reach << " samples of the last";
            } else if (ask.sends == Sends::nothing) {
                EXPECT_EQ(sent, 0u) << "to " << ask.entry;
            }
            const RGBAImage& read = *image;
            const auto pixels = static_cast<size_t>(read.width * read.height);
            Picture seen{read.width, read.height, 3, std::vector<uint8_t>(pixels * 3)};
            for (size_t i = 0; i < pixels; ++i)
                for (size_t k = 0; k < 3; ++k)
                    seen.pixels[i * 3 + k] = static_cast<uint8_t>(
                        std::lround(std::clamp(ColorMath::encode709(read.pixels[i * 4 + k]), 0.0f, 1.0f) * 255));
            EXPECT_EQ(counterIndex(seen), ask.entry + 64 * ask.source) << "source " << ask.source << ", entry " << ask.entry;
            lastStepped = step || ask.pace != VideoFrames::Reader::Pace::alone;
            last = &ask;
            lastSample = sample;
        }
    }
    // A drag a sample at a time is one on every machine.
    EXPECT_GT(dragsPinned, 0);
}

// A 720p VP9 realtime encode, as screen and browser recorders write WebM,
// is decoded on several threads: every frame, in order and alone.
TEST(FrameDecoding, A720pVP9RealtimeEncodeDecodesOnThreads) {
    auto path = fx::folder() / "counter-vp9-720.webm";
    const std::string encode = "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 4M -pix_fmt yuv420p";
    ASSERT_TRUE(korvel::testing::CounterVideo::make(path, "color=black:s=160x90:r=25:d=1.2", encode,
                                                    "scale=1280:720:flags=neighbor"));
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(path));
    ASSERT_EQ(video.table.count(), 30);
    VideoFrames::Reader reader(path, video.track, video.color, DynamicRange::sdr, VideoFrames::FrameValues::picture);
    for (int entry = 0; entry < 30; ++entry) {
        const size_t sample = video.track->sampleOfEntry[static_cast<size_t>(entry)];
        EXPECT_NO_THROW(reader.frame(sample)) << entry;
    }
    const size_t last = video.track->sampleOfEntry.back();
    EXPECT_EQ(counterIndex(VideoFrames::picture(path, *video.track, last, {160, 90})), 29);
}

TEST(FrameDecoding, APlainFrameSurvivesTheWorkingSpaceWithinACodeValue) {
    auto path = fx::path("copy.mp4");
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(path));
    RenderPlan plan = fixtures::plan(1000000);
    plan.canvas.width = 320;
    plan.canvas.height = 240;
    plan.segments = {fixtures::segment("v", 0, 0, 1000000)};
    RenderInputs inputs;
    inputs.plan = plan;
    inputs.size = {320, 240};
    inputs.videos.emplace("v", std::make_shared<const IndexedVideo>(video));
    inputs.timeline = ResolvedTimeline(plan, {{"v", video.table}}, {});
    LayerTracks tracks;
    tracks.clips[0] = 1;
    FrameDrawer drawer(inputs, tracks);
    drawer.preflight();
    VideoFrames::Reader reader(path, video.track, video.color, DynamicRange::sdr, VideoFrames::FrameValues::picture);
    for (int64_t frame : {0, 1, 2, 7, 12, 3}) { // forward, across a sync sample, then back
        auto ref = inputs.timeline.sourceFrame(frame);
        ASSERT_TRUE(ref);
        size_t sample = sampleShowing(video, ref->ptsTicks);
        SourceFrames source;
        source.add(1, reader.frame(sample));
        ComposedRange range{{frame, frame + 1}, 0, false, {}, false};
        RGBAImage picture = drawer.picture(frame, range, source);
        Picture direct = VideoFrames::picture(path, *video.track, sample, {320, 240});
        double worst = 0, total = 0;
        for (int64_t i = 0; i < 320 * 240; ++i) {
            for (int c = 0; c < 3; ++c) {
                float v = std::round(std::clamp(ColorMath::encode709(picture.pixels[static_cast<size_t>(i) * 4 + c]), 0.0f, 1.0f) * 255);
                double d = std::fabs(v - direct.pixels[static_cast<size_t>(i) * 3 + c]);
                worst = std::max(worst, d);
                total += d;
            }
        }
        EXPECT_LE(worst, 1.0) << "frame " << frame;
        EXPECT_LT(total / (320 * 240 * 3), 0.5) << "frame " << frame;
    }
}

TEST(FrameDecoding, AnHLGGreyPreviewedInStandardRangeKeepsItsLevel) {
    auto path = fx::path("hlg-grey.mp4");
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(path));
    ASSERT_TRUE(video.color);
    EXPECT_TRUE(video.color->hdr);
    VideoFrames::Reader reader(path, video.track, video.color, DynamicRange::sdr, VideoFrames::FrameValues::picture);
    auto frame = reader.frame(0);
    // 10-bit code 504 of a video-range signal: E' = 440 / 876. The HLG
    // inverse OETF and the 1000 cd/m2 system gamma put it at about 51 cd/m2,
    // below the knee of the BT.2390 curve (which leaves it), and 203 cd/m2 is 1.0.
    double signal = 440.0 / 876.0;
    double scene = (std::exp((signal - 0.55991073) / 0.17883277) + 0.28466892) / 12;
    double nits = 1000 * std::pow(scene, 1.2);
    ASSERT_LT(nits, 60);
    double expected = nits / 203;
    const float* middle = frame->row(32) + 32 * 4;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(middle[c], expected, expected * 0.015) << c;
    // Kept as HLG, the same picture is no darker: nothing was mapped down.
    VideoFrames::Reader hdr(path, video.track, video.color, DynamicRange::keepHdr, VideoFrames::FrameValues::picture);
    EXPECT_NEAR(hdr.frame(0)->row(32)[32 * 4], middle[0], 1e-4);
}

// A frame read small is resized in its own coding before it is converted:
// its colour is the one the full frame has, the untagged one included,
// whose matrix follows the size it was coded at.
TEST(FrameDecoding, AFrameReadSmallHasTheColourOfTheWholeFrame) {
    auto untagged = fx::folder() / "untagged-720p.mp4";
    ASSERT_TRUE(korvel::testing::runCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i color=c=0x3080c0:s=1280x720:r=25:d=0.2 -c:v libx264 -qp 0 "
        "-pix_fmt yuv420p '" + untagged.string() + "'"));
    for (const std::filesystem::path& path : {fx::path("hlg-grey.mp4"), untagged}) {
        IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(path));
        VideoFrames::Reader reader(path, video.track, video.color, DynamicRange::sdr, VideoFrames::FrameValues::picture);
        auto whole = reader.frame(0);
        RGBAImage small = VideoFrames::image(path, *video.track, 0, {whole->width / 4, whole->height / 4}, video.color,
                                             DynamicRange::sdr);
        ASSERT_EQ(small.width, whole->width / 4);
        const float* middle = whole->row(whole->height / 2) + whole->width / 2 * 4;
        const float* shrunk = small.row(small.height / 2) + small.width / 2 * 4;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(shrunk[c], middle[c], 0.004 + middle[c] * 0.01) << path << " " << c;
    }
}

TEST(FrameDecoding, MasksKeepTheirCodedValues) {
    auto path = fx::path("hlg-grey.mp4");
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(path));
    VideoFrames::Reader reader(path, video.track, video.color, DynamicRange::sdr, VideoFrames::FrameValues::mask);
    EXPECT_NEAR(reader.frame(0)->row(10)[10 * 4], 440.0 / 876.0, 0.003);
}

namespace {
// A still as the library reads it; nothing for a file that is none.
std::optional<RGBAImage> decodedStill(const std::filesystem::path& file, int64_t canvasLongEdge) {
    SourceLibrary library;
    const auto still = library.still(file);
    return still ? StillPictures::decoded(library, *still, canvasLongEdge) : std::nullopt;
}
} // namespace

TEST(FrameDecoding, StillsAreBoundedToTwiceTheCanvas) {
    auto still = decodedStill(fx::path("turned.jpg"), 100);
    ASSERT_TRUE(still);
    // 400 x 300 stored, turned a quarter: upright 300 x 400, then held to 200 on the long edge.
    EXPECT_EQ(still->height, 200);
    EXPECT_EQ(still->width, 150);
    EXPECT_FALSE(decodedStill(fx::path("notes.txt"), 100));
}

// A still is shown with the codes it has: its light, coded again as a
// standard-range frame is, gives every code back.
TEST(FrameDecoding, StillsKeepTheirCodes) {
    for (int code : {0, 1, 16, 20, 28, 32, 64, 96, 128, 160, 192, 224, 254, 255}) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x%02x%02x", code, code, code);
        auto file = fx::folder() / ("flat-" + std::to_string(code) + ".png");
        ASSERT_TRUE(korvel::testing::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i color=c=0x" + std::string(hex) +
                                                ":size=16x16,format=rgb24 -frames:v 1 '" + file.string() + "'"));
        auto still = decodedStill(file, 16);
        ASSERT_TRUE(still) << code;
        const float* p = still->row(8) + 8 * 4;
        for (int c = 0; c < 3; ++c) {
            EXPECT_FLOAT_EQ(p[c], ColorMath::decode709(static_cast<float>(code) / 255.0f)) << code;
            EXPECT_EQ(exactGammaCode(p[c]), code);
            EXPECT_EQ(gammaCode(p[c]), code);
        }
        EXPECT_EQ(p[3], 1.0f);
    }
}
