/*
 * Exercises the thumbnail service against media fixtures, end to end. Each test builds
 * ThumbnailParams from a fixture's path and SHA-256, a time and an edge, plus an output path under
 * a folder of its own. It then calls ThumbnailService().thumbnail and checks what comes back: the
 * fitted size and the frame's start time, the pixels against ffmpeg renders or pinned digests, and
 * the file type by its leading bytes. Failures and cancels must leave neither the output nor a
 * ".korvel-partial-" file behind. The helpers share fx::folder() as their root, and outFolder
 * creates its folder on every call, so no test depends on another having run first.
 */
#include "Adapters/Assets/ThumbnailService.hpp"
#include "Core/Digest.hpp"
#include "tests/adapters/render/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace korvel;
namespace fs = std::filesystem;
namespace fx = korvel::MediaFixtures;

namespace {

// Tests that look for leftovers get a folder no other test writes in.
const char* const failureFolder = "thumbnail-failures";

// Creates the folder if it is absent and returns it, so any test may be the first to write there.
fs::path outFolder(const char* name = "thumbnails") {
    fs::path f = fx::folder() / name;
    fs::create_directories(f);
    return f;
}

// The hash is taken from the file as it is now, so the service sees a source that matches its
// record; the failure test replaces it to make the source look changed.
EngineSource source(const std::string& fixture) {
    fs::path file = fx::path(fixture);
    return {file.string(), fx::sha256sum(file)};
}

// atUs is in microseconds and edge is the bound in pixels on the longer side; out is joined to the
// chosen folder.
ThumbnailParams params(const std::string& fixture, int64_t atUs, int64_t edge, const std::string& out,
                       const char* folder = "thumbnails") {
    return {source(fixture), atUs, edge, (outFolder(folder) / out).string()};
}

// Reads at most n bytes; a shorter file leaves the tail as NUL bytes, so a short output fails the
// magic comparison instead of matching by accident.
std::string head(const fs::path& file, size_t n) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    return bytes;
}

// Returns the thrown EngineFailure, or code 0 with "no failure" when the call succeeds, so an
// expected failure that never comes shows up as a mismatch.
EngineFailure failure(const ThumbnailParams& p) {
    try {
        ThumbnailService().thumbnail(p);
    } catch (const EngineFailure& f) {
        return f;
    }
    return {0, "no failure"};
}

// Looks only at the folder's own entries, not into subfolders, for a name holding the
// partial-write marker.
bool leftovers(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".korvel-partial-") != std::string::npos) return true;
    return false;
}

// Mean absolute difference of two pictures of one size, 0..255.
double difference(const fs::path& a, const fs::path& b) {
    // Both are cast to float so the subtraction can go below zero before abs; avg then averages
    // over every pixel and band. Both images must be the same size.
    auto x = vips::VImage::new_from_file(a.c_str()).cast(VIPS_FORMAT_FLOAT);
    auto y = vips::VImage::new_from_file(b.c_str()).cast(VIPS_FORMAT_FLOAT);
    return (x - y).abs().avg();
}

} // namespace

TEST(ThumbnailService, TakesTheFrameOnScreenAtTheFittedSize) {
    auto p = params("hevc.mp4", 510'000, 160, "frame.png");
    ThumbnailResult r = ThumbnailService().thumbnail(p);
    // At 30 fps, frame 15 is on screen from 15 × 33.3 ms = 500 ms until 533 ms, so 510 ms answers
    // frame 15's start time; 320×240 fitted to 160 gives 160×120.
    EXPECT_EQ(r, (ThumbnailResult{p.outPath, 160, 120, 500'000})); // frame 15 is on screen from 500 ms
    // The picture is that frame: nearer ffmpeg's frame 15 than its frame 14.
    fs::path file = fx::path("hevc.mp4");
    for (int frame : {14, 15}) {
        fs::path ref = outFolder() / ("ffmpeg-" + std::to_string(frame) + ".png");
        // select=eq(n,N) picks frame N by its index (the comma is escaped for the filter graph),
        // scaled with lanczos and the BT.709 matrix to rgb24 as a reference.
        ASSERT_TRUE(fx::runCommand("ffmpeg -nostdin -v error -y -i '" + file.string() + "' -vf 'select=eq(n\\," +
                                   std::to_string(frame) + "),scale=160:120:flags=lanczos:in_color_matrix=bt709,format=rgb24' -frames:v 1 '" + ref.string() + "'"));
    }
    double same = difference(p.outPath, outFolder() / "ffmpeg-15.png");
    double other = difference(p.outPath, outFolder() / "ffmpeg-14.png");
    EXPECT_LT(same, 6.0); // resampling and rounding differ a little
    // Requiring the match to be under half the neighbour's difference tells two adjacent, similar
    // frames apart.
    EXPECT_LT(same * 2, other) << same << " vs " << other;
}

TEST(ThumbnailService, APortraitVideoGivesAnUprightPortraitPicture) {
    auto p = params("portrait.mp4", 0, 160, "portrait.png");
    ThumbnailResult r = ThumbnailService().thumbnail(p);
    // Stored as 320×240 with a quarter turn, the picture is displayed 240×320, and fitting that to
    // 160 gives 120×160.
    EXPECT_EQ(r.width, 120);
    EXPECT_EQ(r.height, 160);
    // The stored top-left red corner turns a quarter clockwise: top right.
    auto image = vips::VImage::new_from_file(p.outPath.c_str());
    // Samples sit 5 px inside each top corner; band 0 is red and band 2 is blue.
    auto topRight = image.getpoint(115, 5), topLeft = image.getpoint(5, 5);
    EXPECT_GT(topRight[0], 200);
    EXPECT_LT(topRight[2], 60);
    EXPECT_LT(topLeft[0], 60);
    EXPECT_GT(topLeft[2], 200);
}

TEST(ThumbnailService, StillsIgnoreTheTimeAndKeepTheirOrientation) {
    struct Case {
        const char* fixture;
        int64_t edge;
        int64_t width, height;
    };
    // The 5 s time is ignored and the answer's time is 0. turned.jpg at 300×400 fits edge 100 as
    // 75×100; with edge 1000, still.png keeps its own 64×48 and is never enlarged.
    for (const Case& c : {Case{"still.png", 32, 32, 24}, Case{"turned.jpg", 100, 75, 100}, Case{"still.heic", 80, 80, 60},
                          Case{"still.png", 1000, 64, 48}}) {
        auto p = params(c.fixture, 5'000'000, c.edge, std::string("still-") + c.fixture + ".png");
        EXPECT_EQ(ThumbnailService().thumbnail(p), (ThumbnailResult{p.outPath, c.width, c.height, 0})) << c.fixture;
    }
}

// The pixels of a clip's and a turned still's thumbnails, to the byte: a
// thumbnail cached by the editor is not made again differently.
TEST(ThumbnailService, PixelsOfSmallThumbnailsArePinned) {
    struct Case {
        const char* fixture;
        int64_t atUs, edge;
        const char* digest;
    };
    for (const Case& c : {Case{"hevc.mp4", 510'000, 64, "64x48 7d5dd7ca202be15d161371004cb9ccfa36223fa04a69456884b8e29e436d90aa"}, 
                          Case{"portrait.mp4", 0, 48, "36x48 538f3fd0f699eb4ca3d50e257ce9a498905cf43b612693410aec578f76566990"},
                          
                          Case{"turned.jpg", 0, 40, "30x40 f990833efe0d0675041283a0ace6a38f33932fa84dd51d2579adb54072e760be"}}) {
        auto p = params(c.fixture, c.atUs, c.edge, std::string("pinned-") + c.fixture + ".png");
        ThumbnailService().thumbnail(p);
        auto image = vips::VImage::new_from_file(p.outPath.c_str());
        size_t size = 0;
        // write_to_memory returns a buffer of decoded pixels that is copied and then released with
        // g_free. The digest therefore covers pixels only, not the bytes of the encoded file.
        void* pixels = image.write_to_memory(&size);
        std::string bytes(static_cast<const char*>(pixels), size);
        g_free(pixels);
        EXPECT_EQ(std::to_string(image.width()) + "x" + std::to_string(image.height()) + " " + Digest::sha256(bytes),
                  c.digest)
            << c.fixture;
    }
}

TEST(ThumbnailService, TheExtensionChoosesTheFileType) {
    struct Case {
        const char* out;
        std::string magic;
        size_t at;
    };
    // "kind.JPG" shows that the extension is matched in any letter case; the HEIF brand is checked
    // at offset 4, after the box size.
    for (const Case& c : {Case{"kind.jpg", "\xff\xd8\xff", 0}, Case{"kind.JPG", "\xff\xd8\xff", 0},
                          Case{"kind.jpeg", "\xff\xd8\xff", 0}, Case{"kind.png", "\x89PNG", 0},
                          Case{"kind.heic", "ftypheic", 4}}) {
        auto p = params("hevc.mp4", 0, 64, c.out);
        ThumbnailService().thumbnail(p);
        EXPECT_EQ(head(p.outPath, c.at + c.magic.size()).substr(c.at), c.magic) << c.out;
    }
}

TEST(ThumbnailService, ALargerBoundKeepsTheDisplaySize) {
    // An edge larger than both sides keeps the display size of 320×240.
    auto p = params("hevc.mp4", 0, 4000, "large.jpg");
    ThumbnailResult r = ThumbnailService().thumbnail(p);
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(r.height, 240);
}

TEST(ThumbnailService, OnAnyFailureNothingAppearsAtTheOutputPath) {
    auto gif = params("hevc.mp4", 0, 64, "nothing.gif", failureFolder);
    auto changed = params("hevc.mp4", 0, 64, "nothing-changed.jpg", failureFolder);
    // A recorded hash that differs from the file's own makes the service report the source as
    // changed.
    changed.source.contentHash = std::string(64, '0');
    // The final path is a folder: refused before the picture is made.
    auto onFolder = params("hevc.mp4", 0, 64, "a-folder.jpg", failureFolder);
    fs::create_directories(onFolder.outPath);
    auto separator = params("hevc.mp4", 0, 64, "", failureFolder);
    // The trailing separator leaves an empty file name, so the extension check names the last
    // folder instead.
    separator.outPath = (outFolder(failureFolder) / "ends-in-a-separator" / "").string();
    struct Case {
        ThumbnailParams p;
        int code;
        std::string message;
    };
    std::vector<Case> cases{
        {gif, -32602, "outPath must end in .jpg, .png or .heic, got nothing.gif."},
        {changed, -32001, "hevc.mp4 changed since it was imported."},
        {onFolder, -32003, "a-folder.jpg is a folder."},
        {separator, -32602, "outPath must end in .jpg, .png or .heic, got ends-in-a-separator."},
    };
    for (const auto& c : cases) {
        EngineFailure f = failure(c.p);
        EXPECT_EQ(f, (EngineFailure{c.code, c.message}));
        // The folder case passes because the folder there is not a regular file.
        EXPECT_FALSE(fs::is_regular_file(c.p.outPath)) << c.p.outPath;
    }
    EXPECT_FALSE(leftovers(outFolder(failureFolder)));
}

// A cancel that lands before the picture is renamed into place leaves
// nothing there; the request then answers "Cancelled.".
TEST(ThumbnailService, ACancelBeforeTheRenameLeavesNothing) {
    const char* folder = "thumbnail-cancelled";
    for (const char* fixture : {"still.png", "hevc.mp4"}) {
        auto p = params(fixture, 0, 64, std::string("cancelled-") + fixture + ".jpg", folder);
        // Clears any earlier output so the existence check judges this run alone.
        fs::remove(p.outPath);
        std::stop_source cancelled;
        cancelled.request_stop();
        // The token is stopped before the call, so the cancel lands before any rename, both for a
        // still and for a video.
        Task::Scope scope(cancelled.get_token());
        EXPECT_THROW(ThumbnailService().thumbnail(p), Cancelled) << fixture;
        EXPECT_FALSE(fs::exists(p.outPath)) << fixture;
    }
    EXPECT_FALSE(leftovers(outFolder(folder)));
}
