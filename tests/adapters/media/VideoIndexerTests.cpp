/*
 * Checks VideoIndexer::open on media taken from the shared library. Its stored sample tables must
 * match a demuxer's reading of the same file, and its presentation times must follow the files'
 * edits. Files without usable video must be refused in the engine's wording. Orientation codes and
 * picture sizes must come from exact quarter turns and mirrors. Float and 8-bit pictures must be
 * turned upright the same way.
 */
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Media/VideoIndexer.hpp"
#include "korvel-engine/Picture.hpp"
#include "Core/Picture/Orientation.hpp"
#include "tests/adapters/render/MediaFixtures.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace korvel;
namespace fs = std::filesystem;
namespace fx = korvel::MediaFixtures;

namespace {

// Returns the failure that opening throws, or {0, "no failure"} when it opens, so EXPECT_EQ can
// print either.
EngineFailure openFailure(const fs::path& file) {
    try {
        VideoIndexer::open(*SourceLibrary::shared()->media(file));
    } catch (const EngineFailure& f) {
        return f;
    }
    return {0, "no failure"};
}

} // namespace

// libavformat's demuxer reads every packet; the engine's own reader only the
// movie box. They must agree on every sample.
TEST(VideoIndexer, StoredTablesAgreeWithTheDemuxer) {
    for (const char* fixture : {"h264.mp4", "hevc.mp4", "edit.mov", "copy.mp4", "portrait.mp4"}) {
        fs::path file = fx::path(fixture);
        IndexedVideo source = VideoIndexer::open(*SourceLibrary::shared()->media(file));
        // Each fixture must be indexed from its own tables, with cursors; otherwise there is
        // nothing to compare.
        ASSERT_TRUE(source.track->hasCursors) << fixture;
        auto stored = source.track->samples;
        // readSamples reads the same file's samples through the demuxer, independently of the
        // stored tables.
        auto demuxed = VideoIndexer::readSamples(file, source.track->movie);
        ASSERT_EQ(stored.size(), demuxed.size()) << fixture;
        // Every field of every sample must match, in order, so one misread table entry shows up
        // with its index.
        for (size_t i = 0; i < stored.size(); ++i) {
            const auto &a = stored[i], &b = demuxed[i];
            EXPECT_EQ(a.decodeTime, b.decodeTime) << fixture << " sample " << i;
            EXPECT_EQ(a.compositionOffset, b.compositionOffset) << fixture << " sample " << i;
            EXPECT_EQ(a.duration, b.duration) << fixture << " sample " << i;
            EXPECT_EQ(a.offset, b.offset) << fixture << " sample " << i;
            EXPECT_EQ(a.size, b.size) << fixture << " sample " << i;
            EXPECT_EQ(a.isSync, b.isSync) << fixture << " sample " << i;
        }
    }
}

TEST(VideoIndexer, PresentationTimesFollowTheEdits) {
    struct Case {
        const char* fixture;
        size_t count;
        double endSeconds;
    };
    // 30 fps at the muxer's 15360 ticks per second: 512 ticks a frame. The
    // B-frame delay's edit moves the first frame to 0; the copied file's edit
    // also skips the first half second of stored samples.
    for (const Case& c : {Case{"h264.mp4", 60, 2.0}, Case{"edit.mov", 45, 1.5}, Case{"hevc.mp4", 60, 2.0}}) {
        IndexedVideo source = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path(c.fixture)));
        const PTSTable& t = source.table;
        ASSERT_EQ(t.pts.size(), c.count) << c.fixture;
        // At a timescale of 15360, step is 512 ticks, so frame i shows at i*512; h264.mp4's 60
        // frames end at 2.0*15360 = 30720 ticks and edit.mov's 45 at 1.5*15360 = 23040.
        int64_t step = t.timescale / 30;
        for (size_t i = 0; i < t.pts.size(); ++i) ASSERT_EQ(t.pts[i], static_cast<int64_t>(i) * step) << c.fixture << " " << i;
        EXPECT_EQ(t.endTicks, static_cast<int64_t>(c.endSeconds * t.timescale)) << c.fixture;
        // sampleOfEntry maps each shown frame to its stored sample, so it has one entry per
        // presentation time.
        EXPECT_EQ(source.track->sampleOfEntry.size(), c.count);
    }
    // In edit.mov the first shown frame is stored sample 15, 15*512 = 7680 ticks after sample 0:
    // half a second at 30 fps.
    IndexedVideo skipped = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("edit.mov")));
    // The first shown frame is stored fifteen samples in.
    EXPECT_EQ(skipped.track->samples[skipped.track->sampleOfEntry[0]].presentationTime(),
              skipped.track->samples[0].presentationTime() + 15 * 512);
}

TEST(VideoIndexer, FilesWithoutUsableVideoAreRefused) {
    // The three refusals cover no video track, a format nothing can read, and a file cut short;
    // all use code -32002 and name only the file.
    EXPECT_EQ(openFailure(fx::path("tone.wav")), (EngineFailure{-32002, "tone.wav has no video that can be opened."}));
    EXPECT_EQ(openFailure(fx::path("notes.txt")), (EngineFailure{-32002, "notes.txt is in a format that can't be opened."}));
    EXPECT_EQ(openFailure(fx::path("cut.mp4")),
              (EngineFailure{-32002, "cut.mp4 is cut short or damaged, so its end can't be read."}));
}

TEST(VideoIndexer, OrientationComesFromExactTurnsAndMirrors) {
    struct Case {
        AffineTransform transform;
        int orientation;
    };
    // Translation does not change the code (both {0,1,-1,0,…} entries give 6). Near-exact entries
    // such as 1.0000001 and a uniform scale of 2 fall back to 1.
    std::vector<Case> cases{
        {{0, 1, -1, 0, 1080, 0}, 6}, {{0, 1, -1, 0, 0, 0}, 6},   {{0, -1, 1, 0, 0, 1920}, 8},
        {{-1, 0, 0, -1, 0, 0}, 3},   {{1, 0, 0, 1, 0, 0}, 1},    {{0, 1.0000001, -1, 0, 0, 0}, 1},
        {{-1, 0, 0, 1, 1920, 0}, 2}, {{1, 0, 0, -1, 0, 1080}, 4}, {{0, 1, 1, 0, 0, 0}, 5},
        {{0, -1, -1, 0, 1080, 1920}, 7}, {{-1.0000001, 0, 0, 1, 0, 0}, 1}, {{2, 0, 0, 2, 0, 0}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(Rotation::orientation(c.transform), c.orientation);
    // A quarter turn swaps the sides, so 1920x1080 becomes 1080x1920; the identity rounds 1919.5
    // up to 1920 and 1079.4 down to 1079.
    EXPECT_EQ((AffineTransform{0, 1, -1, 0, 0, 0}.appliedTo(1920, 1080)), (RenderSize{1080, 1920}));
    EXPECT_EQ((AffineTransform{}.appliedTo(1919.5, 1079.4)), (RenderSize{1920, 1079}));
}

// Each stored pixel lands where the transform maps its centre, shifted onto
// the positive quadrant, in the float and in the 8-bit picture alike.
TEST(VideoIndexer, UprightPicturesFollowTheTransform) {
    // A 3x2 image whose pixel (x, y) holds 10*y + x, so each value names the pixel it came from.
    const int w = 3, h = 2;
    // The eight matrices with entries of 0 and ±1: four turns, each with and without a mirror.
    for (AffineTransform t : std::vector<AffineTransform>{{1, 0, 0, 1}, {-1, 0, 0, 1}, {-1, 0, 0, -1}, {1, 0, 0, -1},
                                                          {0, 1, 1, 0}, {0, 1, -1, 0}, {0, -1, -1, 0}, {0, -1, 1, 0}}) {
        const int code = Rotation::orientation(t);
        RGBAImage stored = RGBAImage::blank(0, 0, w, h);
        Picture bytes{w, h, 1, std::vector<uint8_t>(w * h)};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                stored.row(y)[x * 4] = static_cast<float>(10 * y + x);
                bytes.pixels[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>(10 * y + x);
            }
        RGBAImage upright = Orientation::upright(stored, code);
        Picture oriented = bytes.oriented(code);
        RenderSize size = t.appliedTo(w, h);
        ASSERT_EQ(upright.width, size.width) << code;
        ASSERT_EQ(upright.height, size.height) << code;
        ASSERT_EQ(oriented.width, size.width) << code;
        ASSERT_EQ(oriented.height, size.height) << code;
        // left and top are the smallest x and y among the transformed corners. For {-1,0,0,1},
        // left = min(0, -3, 0, -3) = -3, which shifts the mirrored image back to start at column
        // 0.
        const double left = std::min({0.0, t.a * w, t.c * h, t.a * w + t.c * h});
        const double top = std::min({0.0, t.b * w, t.d * h, t.b * w + t.d * h});
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double cx = x + 0.5, cy = y + 0.5;
                // Truncating the mapped centre picks the target pixel: with the mirror, x = 0 has
                // centre 0.5, maps to -0.5 + 3 = 2.5, and lands in column 2.
                const auto ux = static_cast<int>(t.a * cx + t.c * cy - left);
                const auto uy = static_cast<int>(t.b * cx + t.d * cy - top);
                EXPECT_EQ(upright.row(uy)[ux * 4], static_cast<float>(10 * y + x)) << code << " at " << x << "," << y;
                EXPECT_EQ(oriented.pixels[static_cast<size_t>(uy * oriented.width + ux)], 10 * y + x) << code;
            }
    }
}
