// Sources whose sound the engine can't read, though nothing is wrong with
// them: containers it does not open (MXF, raw DV, raw DTS) and stills. Every
// road that reads a source's sound names the file and says why in the same
// words, calls nothing damaged, and logs no reading failure (an export
// takes its sound from the mix). Files made with the ffmpeg tool and libvips.

#include "EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <vips/vips8>

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

// Every ffmpeg command starts with these flags: no reading from standard input, only errors
// printed, and outputs overwritten. A rerun into the same folder therefore never stops at a
// prompt.
const std::string ff = "ffmpeg -nostdin -v error -y ";

// Builds each sample file once, in one fresh folder. Three containers and three stills are files
// whose sound the engine should refuse. A plain tone is one it should read. The silent one-second
// picture is used by every plan for its video segment.
struct Media {
    fs::path folder, mxf, dv, dts, heic, cmyk, png, tone, picture;
    Media() {
        folder = korvel::testing::freshFolder("odd-sound");
        // Writes one file with ffmpeg. A failed command is reported with the file's name but does
        // not stop the others, so a later case shows which file went missing.
        auto make = [&](const std::string& name, const std::string& options) {
            const fs::path out = folder / name;
            EXPECT_TRUE(runCommand(ff + options + " '" + out.string() + "'")) << name;
            return out;
        };
        // Both generators are lavfi inputs. A file made from picture25 and sine carries a 25 fps
        // picture and a 48 kHz tone, and -t 1 cuts it to one second.
        const std::string picture25 = "-f lavfi -i testsrc2=size=720x576:rate=25 ";
        const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";
        mxf = make("clip.mxf", picture25 + sine + "-t 1 -c:v mpeg2video -c:a pcm_s16le -f mxf");
        dv = make("tape.dv", picture25 + sine + "-t 1 -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -f dv");
        // The dca encoder is marked experimental in ffmpeg, so it only runs with -strict -2.
        dts = make("sound.dts", sine + "-t 1 -ac 2 -c:a dca -strict -2 -f dts");
        // A single frame of testsrc2. libvips reads it back below to make the HEIC and CMYK
        // stills, so all three stills share the same pixels.
        png = make("photo.png", "-f lavfi -i testsrc2=size=320x240 -frames:v 1");
        tone = make("tone.wav", sine + "-t 1");
        // No sound input is given, so this clip is silent. It is the p asset in every request,
        // which means only asset a can give any sound.
        picture = make("picture.mp4", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v libx264 -pix_fmt yuv420p");
        // vips_init has to succeed before any VImage call. Because Media is built once through
        // media(), it runs once per process.
        EXPECT_EQ(vips_init("korvel-blackbox-tests"), 0);
        const vips::VImage photo = vips::VImage::new_from_file(png.c_str());
        heic = folder / "photo.heic";
        // The PNG's pixels are saved as HEIF with HEVC compression, which gives the .heic still.
        photo.heifsave(heic.c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
        cmyk = folder / "print.jpg";
        // The same pixels are turned to CMYK before the JPEG save. This still differs from the PNG
        // only in colour space and container.
        photo.colourspace(VIPS_INTERPRETATION_CMYK).jpegsave(cmyk.c_str());
    }
};

// The function-local static builds the files on the first call. Every later case and road in the
// process reuses the same files.
const Media& media() {
    static Media m;
    return m;
}

// The source object that every request carries: the file's path and the SHA-256 of its current
// bytes, hashed again on each call.
std::string source(const fs::path& file) {
    return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + R"("})";
}

// A second of the plain picture with the file's sound as its one voice.
std::string plan() {
    // Segment p takes the silent picture, and the mix's single voice track takes asset a. Any
    // sound read therefore comes from the file under test. Both span 0 to 1,000,000 µs, which is
    // one second on the 25 fps canvas.
    return R"({"version":1,"canvas":{"format":"horizontal","width":320,"height":240,"fps":{"num":25,"den":1}},)"
           R"("segments":[{"assetId":"p","srcStartUs":0,"srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,)"
           R"("speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},)"
           R"("transitionIn":null}],"videoOverlays":[],"textItems":[],"colorStack":[],"background":null,)"
           R"("audioMix":{"tracks":[{"id":"v","role":"voice","assetId":"a","generated":null,"srcStartUs":0,)"
           R"("srcEndUs":1000000,"outStartUs":0,"outEndUs":1000000,"speed":1.0,"gain":[],"isolation":null}],)"
           R"("targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":1000000})";
}

// Maps asset ids to sources. The keys a and p must match the assetIds used in plan(), or the plan
// names assets that have no source.
std::string sources(const fs::path& file) {
    return R"({"a":)" + source(file) + R"(,"p":)" + source(media().picture) + "}";
}

// One request, split into the JSON-RPC method name and its params text.
struct Request {
    std::string method, params;
};

// A road is one engine method that reads a source's sound. request builds its call for a file,
// using out as the folder for anything it writes.
struct Road {
    const char* name;
    std::function<Request(const fs::path& file, const fs::path& out)> request;
};

// Four roads. Two write output (a mix and a sound-only render window) and two run analysis kinds
// that read sound only. The list is built once and shared.
const std::vector<Road>& roads() {
    static const std::vector<Road> all{
        {"mix",
         [](const fs::path& file, const fs::path& out) {
             // Every case writes to the same out/mix.wav, so each mix replaces the one before it.
             return Request{"audio.mix", R"({"plan":)" + plan() + R"(,"sources":)" + sources(file) + R"(,"outPath":")" +
                                             (out / "mix.wav").string() + "\"}"};
         }},
        {"sound window",
         [](const fs::path& file, const fs::path& out) {
             // An audio-track render window over the whole second, asked under a key made of 64
             // 'b' characters. Only the answer is checked, never the file it writes.
             return Request{"render.segment", R"({"plan":)" + plan() + R"(,"sources":)" + sources(file) +
                                                  R"(,"variant":"after","key":")" + std::string(64, 'b') +
                                                  R"(","track":"audio","outStartUs":0,"outEndUs":1000000,"outPath":")" +
                                                  (out / "sound.m4s").string() + "\"}"};
         }},
        {"silences",
         [](const fs::path& file, const fs::path&) {
             // The analysis roads take a single source with asset id a instead of a plan.
             return Request{"analysis.run", R"({"assetId":"a","source":)" + source(file) + R"(,"kind":"silences"})"};
         }},
        {"loudness as heard",
         [](const fs::path& file, const fs::path&) {
             // The same loudness kind, asked to judge the sound as music.
             return Request{"analysis.run",
                            R"({"assetId":"a","source":)" + source(file) + R"(,"kind":"loudness","heardAs":"music"})"};
         }},
    };
    return all;
}

} // namespace

// Runs every case down every road in one engine: 7 cases × 4 roads gives 28 requests, with ids 1
// to 28 in order.
TEST(UnopenedSound, EveryRoadNamesTheFileAndSaysWhyInTheSameWords) {
    const Media& m = media();
    const fs::path out = korvel::testing::freshFolder("odd-sound-roads");
    // The cache lives inside this fresh output folder, so no record from an earlier run can answer
    // a request.
    EngineProcess engine({"--cache-dir", (out / "cache").string()});
    struct Case {
        const fs::path& file;
        // Nothing: the sound is read on every road.
        std::optional<std::pair<int, std::string>> answer;
    } cases[] = {
        {m.mxf, std::pair{-32002, "clip.mxf is in a format that can't be opened."}},
        {m.dv, std::pair{-32002, "tape.dv is in a format that can't be opened."}},
        {m.dts, std::pair{-32002, "sound.dts is in a format that can't be opened."}},
        {m.heic, std::pair{-32602, "photo.heic has no sound."}},
        {m.cmyk, std::pair{-32602, "print.jpg has no sound."}},
        {m.png, std::pair{-32602, "photo.png has no sound."}},
        {m.tone, std::nullopt},
    };
    // id is increased before each send, so every request has its own id, and responseFor waits for
    // exactly that answer.
    int64_t id = 0;
    for (const Case& c : cases) {
        for (const Road& road : roads()) {
            const std::string what = c.file.filename().string() + " " + road.name;
            const Request request = road.request(c.file, out);
            engine.sendLine(EngineProcess::request(++id, request.method, request.params));
            // Each answer gets up to 120 seconds.
            const auto response = engine.responseFor(id, nullptr, std::chrono::seconds(120));
            ASSERT_TRUE(response) << what;
            const JSONValue* error = response->member("error");
            // For the readable tone, any result passes and its content is not checked.
            if (!c.answer) {
                EXPECT_TRUE(response->member("result")) << what << ": " << response->canonical();
                continue;
            }
            // The whole error is compared against an object holding only code and message. Both
            // must match exactly, and an error carrying any further member fails. -32002 lies in
            // the range JSON-RPC 2.0 leaves to servers, and -32602 is its invalid-params code.
            const JSONValue expected(JSONValue::Object{{"code", JSONValue(c.answer->first)}, {"message", JSONValue(c.answer->second)}});
            // If the engine answers with a result instead, the whole response is compared. It
            // cannot equal the expected error, so the failure shows what came back.
            EXPECT_EQ(error ? error->canonical() : response->canonical(), expected.canonical()) << what;
        }
    }
    // Closing input lets the engine end on its own, and it must then exit with 0.
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
    // No text on stderr may contain "could not ". Refusing these files must happen without logging
    // any reading failure.
    EXPECT_EQ(engine.stderrText().find("could not "), std::string::npos) << engine.stderrText();
}
