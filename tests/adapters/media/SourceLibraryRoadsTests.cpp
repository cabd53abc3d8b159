// Every road reads its source through the library's one opening: a road that
// opened the file again by its path, or hashed it twice, shows here.

#include "Adapters/Assets/ProbeService.hpp"
#include "Adapters/Assets/ThumbnailService.hpp"
#include "Adapters/Concurrency/WorkInFlight.hpp"
#include "Adapters/Files/FileDigest.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Methods/AnalysisMethods.hpp"
#include "Adapters/Render/ExportService.hpp"
#include "tests/adapters/render/HalfSecondPlan.hpp"
#include "tests/adapters/render/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace korvel;
namespace fs = std::filesystem;
namespace fx = korvel::MediaFixtures;

TEST(SourceLibraryRoads, EachRoadOpensItsSourceOnceBesideTheHash) {
    const fs::path folder = fx::folder() / ("library-roads-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The analyzers ask the process's library, as the engine's every road does.
    auto library = SourceLibrary::shared();
    // Each analysis kind goes through the "analysis.run" method of the table built from these
    // inputs, with the same shared library the probe, export and thumbnail services are given.
    AnalysisMethods::Inputs inputs;
    inputs.cacheRoot = folder / "cache";
    inputs.library = library;
    inputs.engineVersion = "0.1.0";
    inputs.runs = std::make_shared<WorkInFlight>();
    auto analyses = AnalysisMethods::table(inputs);
    const ProbeService probes(library);
    ExportService exports{library, std::make_shared<TextCaches>(), folder / "journal"};
    const ThumbnailService thumbnails{library, std::nullopt};

    // Returns a runner for one analysis kind; each call builds the source object
    // {"path":…,"contentHash":…} from the file's SHA-256 and runs the analysis silently.
    auto analysis = [&](const char* kind) {
        return [&, kind](const fs::path& file) {
            const std::string source =
                R"({"path":")" + file.string() + R"(","contentHash":")" + FileDigest::sha256(file) + "\"}";
            analyses.at("analysis.run")(
                JSONValue::parsing(R"({"assetId":"a","source":)" + source + R"(,"kind":")" + kind + "\"}"),
                JobContext::silent());
        };
    };
    // Counts exports so each gets its own output file: the first run writes export-1.mp4, the
    // second export-2.mp4.
    int exported = 0;
    auto exportOf = [&](const fs::path& file) {
        ExportParams params;
        params.plan = fx::halfSecondPlan();
        params.sources = std::map<std::string, EngineSource>{{"a", {file.string(), FileDigest::sha256(file)}}};
        params.codec = ExportCodec::h264;
        params.videoBitrate = 1'000'000;
        params.outPath = (folder / ("export-" + std::to_string(++exported) + ".mp4")).string();
        exports.export_(params, JobContext::silent());
    };
    struct Road {
        const char* name;
        std::function<void(const fs::path&)> run;
    };
    const Road roads[] = {
        {"probe", [&](const fs::path& file) { probes.probe({file.string()}); }},
        {"thumbnail",
         [&](const fs::path& file) {
             thumbnails.thumbnail({{file.string(), FileDigest::sha256(file)}, 500'000, 64, (folder / "thumb.jpg").string()});
         }},
        {"export", exportOf},
        {"scenes", analysis("scenes")},
        {"loudness", analysis("loudness")},
    };
    for (const Road& road : roads) {
        // A copy of its own is a file the library has never seen.
        const fs::path file = folder / (std::string(road.name) + ".mp4");
        fs::copy_file(fx::path("h264.mp4"), file);
        // The library is the process's shared one and may already hold other files, so the counts
        // are taken as differences from this snapshot.
        const auto before = library->openings();
        road.run(file);
        const auto cold = library->openings();
        // The first run on a file the library has never seen costs exactly one hashing and one
        // media opening, however many readers inside the road need it.
        EXPECT_EQ(cold.hashes - before.hashes, 1u) << road.name;
        EXPECT_EQ(cold.media - before.media, 1u) << road.name;
        road.run(file);
        const auto warm = library->openings();
        // Asking again may cost at most one more hashing or opening in total; a road that reopened
        // or rehashed everything would add two.
        EXPECT_LE(warm.hashes + warm.media - cold.hashes - cold.media, 1u) << road.name << ", asked again";
    }
    fs::remove_all(folder);
}
