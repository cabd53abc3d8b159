#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Vision/ColorAnalyzer.hpp"

#include "Adapters/Media/VideoDecoder.hpp"
#include "Adapters/Vision/FaceDetector.hpp"
#include "Adapters/Vision/SceneScanMemo.hpp"
#include "Core/Analysis/ColorShifts.hpp"
#include "Core/Analysis/SampleGate.hpp"
#include "tests/adapters/vision/VisionFixtures.hpp"

#include <gtest/gtest.h>

using namespace korvel;
namespace fs = std::filesystem;

namespace {
// A box found on the upright picture, on the picture as stored, worked out
// here for each code rather than read from the engine's table.
NormalizedBox storedBox(const NormalizedBox& b, int orientation) {
    switch (orientation) {
    case 2: return {1 - b.x - b.w, b.y, b.w, b.h};
    case 3: return {1 - b.x - b.w, 1 - b.y - b.h, b.w, b.h};
    case 4: return {b.x, 1 - b.y - b.h, b.w, b.h};
    case 5: return {b.y, b.x, b.h, b.w};
    case 6: return {b.y, 1 - b.x - b.w, b.h, b.w};
    case 7: return {1 - b.y - b.h, 1 - b.x - b.w, b.h, b.w};
    case 8: return {1 - b.y - b.h, b.x, b.h, b.w};
    default: return b;
    }
}
} // namespace

// The pass picks its frames from their times ahead of decoding and converts
// only those; every number is the one its accumulators give when offered
// every frame of a full walk, as they pick for themselves, whether it walks
// the file or measures the pictures its scene scan kept.
TEST(ColorAnalyzer, MeasuresAsWhenOfferedEveryFrame) {
    // The last stored turned a quarter, with a face in its first take.
    for (const char* name :
         {"three-sources.mp4", "astronaut.mp4", "copy.mp4", "hd-cut.mp4", "twenty-seconds.mp4", "faces-quarter-turn.mp4"}) {
        const fs::path file = std::string(name) == "copy.mp4" ? MediaFixtures::path(name) : VisionFixtures::path(name);
        SceneScanMemo memo;
        const auto scenes = SceneAnalyzer::analyze(file, *SourceLibrary::shared(), JobContext::silent(), memo);
        const FrameWalker video = FrameWalker::open(file, *SourceLibrary::shared());
        std::vector<ColorAnalyzer::TakeAccumulator> takes;
        for (const auto& span : ColorShiftDetector::takes(scenes.spans, scenes.colorSteps))
            takes.emplace_back(span, ColorAnalyzer::samplesPerTake);
        size_t facesFound = 0;
        const ColorAnalyzer::FacesOf faces = [&](const VideoFrame& frame) {
            std::vector<NormalizedBox> boxes;
            for (const auto& face : FaceDetector::detect(frame, video.orientation))
                boxes.push_back(storedBox(face.box, video.orientation));
            facesFound += boxes.size();
            return boxes;
        };
        const FrameSize size = frameSize(video.storedSize.width, video.storedSize.height, ColorAnalyzer::longEdge);
        ColorAnalyzer::Measured want;
        SampleGate gate{ColorAnalyzer::sampleIntervalUs, 0};
        size_t current = 0;
        video.forEachFrame(size.width, size.height, FrameWalker::PixelFormat::bgra32, FrameWalker::Transfer::bt709,
                           JobContext::silent(), [&](const VideoFrame& frame, int64_t t) {
                               while (current + 1 < takes.size() && t >= takes[current].endUs()) takes[current++].settle();
                               if (takes[current].picks(t)) takes[current].measure(frame, faces);
                               if (!gate.shouldTake(t)) return;
                               double sums[3] = {0, 0, 0};
                               for (int64_t y = 0; y < frame.height; ++y)
                                   for (int64_t x = 0; x < frame.width; ++x)
                                       for (int c = 0; c < 3; ++c) sums[c] += frame.bgra[y * frame.bytesPerRow + x * 4 + c];
                               const double n = double(frame.width * frame.height) * 255;
                               want.samples.push_back({t, {sums[2] / n, sums[1] / n, sums[0] / n}});
                           });
        for (const auto& take : takes) want.takes.push_back(take.finished());
        if (std::string(name) == "faces-quarter-turn.mp4") {
            ASSERT_TRUE(video.orientation == 6 || video.orientation == 8) << name << ": " << video.orientation;
            ASSERT_GT(facesFound, 0u) << name;
        }
        // Scenes known, the pass walks the file; else it measures the
        // scene scan's kept pictures, several side by side.
        SceneScanMemo cold;
        for (SceneScanMemo* scanned : {&memo, &cold}) {
            const auto got = ColorAnalyzer::measure(file, *SourceLibrary::shared(), JobContext::silent(), *scanned);
            const char* road = scanned == &memo ? ", walked" : ", kept";
            ASSERT_EQ(got.takes.size(), want.takes.size()) << name << road;
            for (size_t i = 0; i < got.takes.size(); ++i)
                EXPECT_TRUE(got.takes[i] == want.takes[i]) << name << road << ", take " << i;
            EXPECT_EQ(got.samples, want.samples) << name << road;
        }
    }
}

// The scene scan keeps its frames at the pass's size when both decode alike,
// so a file whose pictures fit is decoded once, with the numbers of a pass
// whose scenes were known and which walked the file for itself.
TEST(ColorAnalyzer, AFileWhosePicturesFitIsDecodedOnce) {
    const fs::path file = VisionFixtures::path("hd-cut.mp4");
    // Opened once, its first frame's tags read, and kept by the library.
    const size_t frames = FrameWalker::open(file, *SourceLibrary::shared()).shownTimesUs().size();
    ASSERT_EQ(frames, 50u);
    SceneScanMemo cold;
    const uint64_t before = VideoDecoder::decodedCount();
    const auto once = ColorAnalyzer::measure(file, *SourceLibrary::shared(), JobContext::silent(), cold);
    EXPECT_EQ(VideoDecoder::decodedCount() - before, frames);
    ASSERT_TRUE(cold.known(file));
    ASSERT_GE(once.takes.size(), 2u);
    const auto walked = ColorAnalyzer::measure(file, *SourceLibrary::shared(), JobContext::silent(), cold);
    EXPECT_TRUE(once == walked);
}
