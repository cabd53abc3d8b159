// A host that runs under its user's locale: the engine in its process
// decides file types, keys and numbers the same as under C. Turkish is the
// hard case: "I" does not lower to "i", and the decimal point is a comma.

#include "korvel-engine/EngineAssembly.hpp"
#include "korvel-engine/InProcessEngine.hpp"
#include "tests/adapters/render/MediaFixtures.hpp"
#include "tests/blackbox/EngineProcess.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// The host's setlocale(LC_ALL, "") under tr_TR.UTF-8, made from the
// system's locale sources into a folder of the test's own.
bool turkishLocale(const fs::path& folder) {
    // localedef compiles the Turkish locale into the test's own folder, so no system-wide locale
    // needs installing; a false return lets the test skip.
    fs::create_directories(folder);
    if (!korvel::testing::runCommand("localedef -i tr_TR -f UTF-8 '" + (folder / "tr_TR.UTF-8").string() + "' 2>&1"))
        return false;
    ::setenv("LOCPATH", folder.c_str(), 1);
    // LOCPATH points setlocale at that folder; a null return means the locale could not be loaded
    // there.
    return std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
}

// A one-segment plan on a 640x360, 30 fps canvas showing the asset from 0 to durationUs at speed
// 1; with 1000000 that number fills srcEndUs, outEndUs and durationUs.
std::string plan(const std::string& asset, int64_t durationUs) {
    const std::string end = std::to_string(durationUs);
    return R"({"version":1,"canvas":{"format":"horizontal","width":640,"height":360,"fps":{"num":30,"den":1}},)"
           R"("segments":[{"assetId":")" + asset + R"(","srcStartUs":0,"srcEndUs":)" + end +
           R"(,"outStartUs":0,"outEndUs":)" + end + R"(,"speed":1.0,"transform":{"keyframes":[]},"transitionIn":null}],)"
           R"("videoOverlays":[],"textItems":[],"colorStack":[],"background":null,)"
           R"("audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" + end + "}";
}

// render.frame parameters for the after variant at time 0 with the long edge held to 320, the
// source known by its path and the SHA-256 of its content.
std::string frameParams(const std::string& asset, const fs::path& source, int64_t durationUs, const fs::path& out) {
    return R"({"plan":)" + plan(asset, durationUs) + R"(,"sources":{")" + asset + R"(":{"path":")" + source.string() +
           R"(","contentHash":")" + korvel::testing::sha256sum(source) +
           R"("}},"variant":"after","atUs":0,"maxLongEdge":320,"outPath":")" + out.string() + "\"}";
}

} // namespace

TEST(HostLocale, TurkishDecidesFileTypesAndNumbersAsC) {
    const fs::path dir = korvel::testing::freshFolder("host-locale");
    const fs::path clip = MediaFixtures::path("plain.mp4");
    // Camera cards name their files in capitals.
    const fs::path gif = dir / "PHOTO.GIF", tif = dir / "PHOTO.TIF", heic = dir / "PHOTO.HEIC";
    // One ffmpeg run writes a single test frame to both outputs, its type chosen by each output's
    // extension.
    ASSERT_TRUE(korvel::testing::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120 -frames:v 1 '" +
                                            gif.string() + "' -frames:v 1 '" + tif.string() + "'"));
    fs::copy_file(MediaFixtures::path("still.heic"), heic);

    // Copied at once, since the text setlocale returns may be overwritten by a later call.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    if (!turkishLocale(dir / "locales")) GTEST_SKIP() << "no tr_TR.UTF-8 locale could be made here (localedef)";
    // Proves the Turkish rules are really in force before anything is checked under them.
    ASSERT_NE(std::tolower('I'), 'i') << "the locale should lower I to dotless i";

    // A number the shortest reading can't hold is read by the C rules.
    EXPECT_EQ(JSONValue::parsing("1.5e-400").canonical(), "0");
    EXPECT_EQ(JSONValue::parsing("-2.5e-400").canonical(), "0");
    {
        auto engine = EngineAssembly::inProcess(dir / "cache", dir / "models", EngineSpeech::standard());
        struct Case {
            const char* label;
            std::string asset;
            fs::path source;
            int64_t durationUs;
            fs::path out;
        };
        // Upper-case extensions lowered under Turkish rules would not match the known types;
        // CLIP.MOV.HEIC must be written as HEIC, by its last extension, though the source is an
        // MP4.
        const Case cases[] = {
            {"a .HEIC frame", "clip", clip, 1'000'000, dir / "CLIP.MOV.HEIC"},
            {"a .GIF still", "gif", gif, 1'000'000, dir / "gif.png"},
            {"a .TIF still", "tif", tif, 1'000'000, dir / "tif.png"},
            {"a .HEIC still", "heic", heic, 1'000'000, dir / "heic.JPG"},
        };
        for (const auto& c : cases) {
            try {
                const JSONValue result =
                    engine->call("render.frame", JSONValue::parsing(frameParams(c.asset, c.source, c.durationUs, c.out)));
                // Each source's long edge is its width, so a maxLongEdge of 320 answers width 320.
                EXPECT_EQ(*result.member("width")->intValue(), 320) << c.label;
            } catch (const InProcessEngine::Failure& failure) {
                // The failure is recorded and the loop goes on, so every case reports.
                ADD_FAILURE() << c.label << ": " << failure.code << " " << failure.message;
            }
            EXPECT_TRUE(fs::exists(c.out) && fs::file_size(c.out) > 0) << c.label;
        }
        // The frame named .MOV.HEIC must hold a HEIF file, which carries an ftyp box in its first
        // bytes.
        std::ifstream written(dir / "CLIP.MOV.HEIC", std::ios::binary);
        const std::string head(32, '\0');
        std::string bytes(head);
        written.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_NE(bytes.find("ftyp"), std::string::npos) << "a HEIF file";
    }
    // The host's locale and the default locale path come back for the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());
    ::unsetenv("LOCPATH");
}
