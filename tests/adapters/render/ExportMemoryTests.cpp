// What an export holds while it draws and encodes: the pictures of its own
// road, not a decoder's full set of frame threads beside x265; and what the
// frames and windows drawn before it kept stays kept for the user's next frame.

#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Concurrency/Cores.hpp"
#include "Adapters/Concurrency/FrameMemory.hpp"
#include "Adapters/Concurrency/MemoryRoom.hpp"
#include "Adapters/Files/FileDigest.hpp"
#include "Adapters/Media/VideoDecoder.hpp"
#include "Adapters/Media/VideoIndexer.hpp"
#include "Adapters/Render/ExportService.hpp"
#include "Adapters/Render/Sources/OpenReaders.hpp"
#include "Core/Picture/RGBAImage.hpp"
#include "korvel-engine/JSONValue.hpp"
#include "tests/adapters/render/HalfSecondPlan.hpp"
#include "tests/adapters/render/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <unistd.h>

using namespace korvel;
namespace fs = std::filesystem;
namespace fx = korvel::MediaFixtures;

// A phone's turned HLG clip kept as HDR, after a frame of another source
// was drawn: the export's pictures are its decoder's (a quarter of the
// cores' frame threads, at least two, and the picture it refers to and the
// one it shows), a decoded source and encoder planes for each frame waiting
// for the encoder, and the reader's last; all 10-bit 4:2:0 at the canvas's
// size. The frame's reader and the frame buffers kept beside it are not the
// export's: they stay, so the next frame is drawn warm, by the same decoder.
TEST(ExportMemory, AnHDRExportHoldsOnlyThePicturesOfItsRoadAndKeepsThePreviewWarm) {
    const fs::path source = fx::path("hlg-hd-turned.mp4");
    const fs::path folder = fx::folder() / ("export-memory-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    FrameMemory::keep();
    OpenReaders::shared().closeAll();
    // Room the system always has: what the machine has to give meanwhile is
    // no part of the export.
    OpenReaders::shared().readRoomFrom([] { return std::optional(size_t{1} << 40); });
    struct RoomBack {
        ~RoomBack() { OpenReaders::shared().readRoomFrom(MemoryRoom::available); }
    } roomBack;
    IndexedVideo other = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("hd.mp4")));
    auto drawFrame = [&](size_t sample) {
        FrameMemory::Use render;
        auto reader = OpenReaders::shared().take(other, DynamicRange::sdr, VideoFrames::FrameValues::picture);
        RGBAImage drawn = RGBAImage::blank(0, 0, 1280, 720);
        drawn.pixels = reader->frame(sample)->pixels;
    };
    drawFrame(0);
    ASSERT_EQ(OpenReaders::shared().size(), 1u);
    ASSERT_GT(FrameMemory::keptBytes(), 0u) << "the frame left its reader open and its buffers kept";
    const size_t before = FrameMemory::mappedBytes();

    const int64_t width = 720, height = 1280;
    ExportService service{std::make_shared<SourceLibrary>(), std::make_shared<TextCaches>(), folder / "journal"};
    ExportParams params;
    params.plan = fx::halfSecondPlan(width, height);
    params.sources = std::map<std::string, EngineSource>{{"a", {source.string(), FileDigest::sha256(source)}}};
    params.codec = ExportCodec::hevc;
    params.dynamicRange = DynamicRange::keepHdr;
    params.videoBitrate = 2'000'000;
    params.outPath = (folder / "export.mp4").string();
    size_t most = 0, fewestKept = SIZE_MAX;
    JobContext context([&](const EngineProgress& p) {
        if (p.phase != EngineProgress::Phase::export_) return;
        most = std::max(most, FrameMemory::mappedBytes());
        fewestKept = std::min(fewestKept, OpenReaders::shared().size());
    });
    EXPECT_EQ(service.export_(params, context).frameCount, 15);
    EXPECT_EQ(fewestKept, 1u) << "the frame's reader was closed beside the export";
    EXPECT_EQ(OpenReaders::shared().size(), 1u) << "the export's own reader was kept, or the frame's closed";

    const int cores = Cores::count();
    const size_t decoder = static_cast<size_t>(std::max(2, cores / 4)) + 2;
    // Frames waiting for the encoder: the cores and four more, as the frame
    // pool allows pictures this small.
    const size_t inFlight = static_cast<size_t>(cores) + 4;
    const size_t pictures = decoder + 2 * inFlight + 1;
    // Rows and planes aligned for vectors, and pages rounded up.
    const auto picture = static_cast<size_t>(width * height * 3 / 2 * 2 * 11 / 10);
    EXPECT_LE(most - std::min(most, before), pictures * picture)
        << "held " << (most - std::min(most, before)) / picture << " pictures' bytes where the road needs " << pictures;

    // The next frame after the export: the frame's own decoder, started over.
    const uint64_t opened = VideoDecoder::openedCount();
    drawFrame(5);
    EXPECT_EQ(VideoDecoder::openedCount(), opened) << "the first frame after the export opened its decoder anew";
    fs::remove_all(folder);
}
