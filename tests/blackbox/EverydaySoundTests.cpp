// The sound kinds of everyday sources through the real engine, each held
// against an independent meter on ffmpeg's own decode of the same file:
// loudness by libebur128, silence where the sound has it, the waveform's
// peaks, and no lag (the engine's decode taken from an audio.mix of the
// source). Also what earlier builds left in the cache, and a source with a
// sample that is not a number.

#include "EngineProcess.hpp"
#include "tests/support/EverydayMedia.hpp"
#include "tests/support/ProcStatus.hpp"
#include "tests/support/Shell.hpp"
#include "tests/support/WavHeader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// The folder is made on the first call and then reused by every test in this file, as a
// function-local static.
const fs::path& mediaFolder() {
    static const fs::path folder = freshFolder("everyday-media");
    return folder;
}

// The content hash is computed from the file's bytes at the moment of the call, so a file written
// just before is hashed as it now stands.
std::string sourceJSON(const fs::path& file) {
    return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + R"("})";
}

// The asset id is always "a", which matches the track's assetId in planOf and the "a" key in the
// sources that the mix requests send.
std::string analysisParams(const fs::path& file, const std::string& kind) {
    return R"({"assetId":"a","source":)" + sourceJSON(file) + R"(,"kind":")" + kind + R"("})";
}

// One voice track playing the whole source from its start.
std::string planOf(int64_t durationUs, const std::string& gain = "[]", const std::string& targetLufs = "null") {
    // A 1080x1920 canvas at 30 fps with no pictures. The single voice track maps source time [0,
    // d) onto output [0, d) at speed 1, with a -1 dB true-peak ceiling. gain and targetLufs are
    // pasted in as raw JSON text.
    const std::string d = std::to_string(durationUs);
    return R"({"version":1,"canvas":{"format":"vertical","width":1080,"height":1920,"fps":{"num":30,"den":1}},)"
           R"("segments":[],"videoOverlays":[],"textItems":[],"colorStack":[],"background":null,)"
           R"("timeMap":{"entries":[]},"textEntrances":{},"assetContent":{},"durationUs":)" + d +
           R"(,"audioMix":{"targetLufs":)" + targetLufs + R"(,"truePeakDb":-1,"tracks":[{"id":"v","role":"voice","assetId":"a",)"
           R"("generated":null,"srcStartUs":0,"srcEndUs":)" + d + R"(,"outStartUs":0,"outEndUs":)" + d +
           R"(,"speed":1.0,"gain":)" + gain + R"(,"isolation":null}]}})";
}

JSONValue answerOf(EngineProcess& engine, int64_t id, const std::string& method, const std::string& params) {
    // Each id must be new among the engine's pending requests, and responseFor reads until that
    // id's answer arrives.
    engine.sendLine(EngineProcess::request(id, method, params));
    auto response = engine.responseFor(id);
    EXPECT_TRUE(response) << engine.stderrText();
    // With no answer, the failure is recorded along with stderr, and an empty JSONValue goes back
    // so the caller's own checks on result fail next.
    return response ? *response : JSONValue();
}

// A wire number, whole or not; NaN for anything else.
double number(const JSONValue* value) {
    if (!value) return std::numeric_limits<double>::quiet_NaN();
    // The double is tried first, then the integer: a wire 10000 gives 10000.0, while a string or
    // null gives NaN, which fails any EXPECT_NEAR.
    if (auto d = value->doubleValue()) return *d;
    if (auto i = value->intValue()) return static_cast<double>(*i);
    return std::numeric_limits<double>::quiet_NaN();
}

std::string errorText(const JSONValue& answer) {
    const JSONValue* e = answer.member("error");
    // The canonical form allows an exact string comparison. An answer without an error gives "",
    // which is what a test expecting success compares against.
    return e ? e->canonical() : std::string();
}

std::vector<float> wavSamples(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Chunks are walked from past the 12-byte RIFF/WAVE header. Each chunk has a 4-byte id and a
    // 4-byte little-endian size, read with memcpy in host order.
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (id == "data") {
            // The size is clamped to the bytes actually present; for example, a data size of
            // 768,000 with only 500,000 bytes left gives 125,000 floats. The samples are read as
            // 32-bit floats and interleaved, so in a stereo mix the even indices are the left
            // channel.
            std::vector<float> out(std::min<size_t>(size, bytes.size() - at - 8) / 4);
            std::memcpy(out.data(), bytes.data() + at + 8, out.size() * 4);
            return out;
        }
        // RIFF pads a chunk of odd size with one byte, which the walk skips. If no data chunk is
        // found, the result is empty.
        at += 8 + size + (size & 1);
    }
    return {};
}

class EverydaySounds : public ::testing::TestWithParam<EverydaySource> {};

} // namespace

TEST_P(EverydaySounds, EveryKindAgreesWithAnIndependentMeterAndTheSoundHasNoLag) {
    const EverydaySource& source = GetParam();
    const auto file = everydayFile(source, mediaFolder());
    ASSERT_TRUE(file) << source.name;
    const ToolDecode tool = decodedByFFmpeg(*file);
    ASSERT_GT(tool.frames(), 0);
    const fs::path folder = freshFolder("everyday-" + source.name);
    // A fresh cache per source, so no measurement of one source is served from another source's
    // run.
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});

    const JSONValue silences = answerOf(engine, 1, "analysis.run", analysisParams(*file, "silences"));
    const JSONValue* s = silences.member("result");
    ASSERT_TRUE(s) << errorText(silences);
    const auto& runs = *s->member("runs")->arrayPtr();
    bool found = false;
    // A run that overlaps the planned silent stretch must match its ends within 60 ms. Any other
    // run is allowed only within the last 60 ms of the source.
    for (const JSONValue& run : runs) {
        const int64_t start = *run.member("startUs")->intValue(), end = *run.member("endUs")->intValue();
        if (start < EverydaySound::silentToUs && end > EverydaySound::silentFromUs) {
            found = true;
            EXPECT_NEAR(static_cast<double>(start), EverydaySound::silentFromUs, 60'000) << s->canonical();
            EXPECT_NEAR(static_cast<double>(end), EverydaySound::silentToUs, 60'000) << s->canonical();
        } else {
            // No other stretch of the chirp is silent.
            EXPECT_GE(start, EverydaySound::durationUs - 60'000) << s->canonical();
        }
    }
    EXPECT_TRUE(found) << s->canonical();

    const JSONValue waveform = answerOf(engine, 2, "analysis.run", analysisParams(*file, "waveform"));
    const JSONValue* w = waveform.member("result");
    ASSERT_TRUE(w) << errorText(waveform);
    EXPECT_EQ(*w->member("bucketUs"), JSONValue(10000));
    const auto& peaks = *w->member("peaks")->arrayPtr();
    // Buckets of 10,000 µs, and about 400 of them: a 4 s source, matching the 192,000 frames of
    // its 48 kHz mix.
    EXPECT_NEAR(static_cast<double>(peaks.size()), 400, 6);
    // The chirp's peak is 0.3 on the left and 0.24 on the right: 0.27 folded.
    const double sounding = source.channels == 2 ? 0.27 : 0.3;
    // The first and last ten buckets (100 ms at each edge) are skipped. Buckets 155–244 lie well
    // inside the silence. Buckets 145–154 and 245–254 are left unchecked, because the sound fades
    // across them.
    for (size_t i = 10; i < peaks.size() && i < 390; ++i) {
        const double peak = number(&peaks[i]);
        if (i >= 155 && i < 245) {
            EXPECT_LT(peak, 0.01) << i;
        } else if (i < 145 || i >= 255) {
            EXPECT_NEAR(peak, sounding, 0.06) << i;
        }
    }

    // A movie's voice is heard in both ears; a sound file's channels as they are.
    std::vector<float> heard;
    if (source.picture) {
        for (float x : tool.mono()) heard.insert(heard.end(), {x, x});
    } else {
        heard = tool.stereo();
    }
    const JSONValue loudness = answerOf(engine, 3, "analysis.run", analysisParams(*file, "loudness"));
    const JSONValue* l = loudness.member("result");
    ASSERT_TRUE(l) << errorText(loudness);
    // The reference loudness comes from ffmpeg's decode, laid out the way the engine hears the
    // source; the two may differ by at most 0.3 LU.
    EXPECT_NEAR(number(l->member("integratedLufs")), integratedLufs(heard), 0.3);

    // The engine's own decode, as the mix plays it, starts where ffmpeg's does.
    const fs::path mix = folder / "mix.wav";
    const JSONValue mixed = answerOf(engine, 4, "audio.mix",
                                     R"({"outPath":")" + mix.string() + R"(","plan":)" +
                                         planOf(EverydaySound::durationUs) + R"(,"sources":{"a":)" + sourceJSON(*file) +
                                         "}}");
    ASSERT_TRUE(mixed.member("result")) << errorText(mixed);
    // The mix is stereo; its left channel is the voice.
    const std::vector<float> both = wavSamples(mix);
    // 192,000 stereo frames at 48 kHz is 4 s, the full plan.
    ASSERT_EQ(both.size(), 2 * 192'000u);
    std::vector<float> ours;
    for (size_t i = 0; i < both.size(); i += 2) ours.push_back(both[i]);
    // A best lag of 0 over this stretch means the engine's decode starts on the same sample as
    // ffmpeg's.
    EXPECT_EQ(bestLag(ours, tool.mono(), 4800, 4800 + 48000, 2048), 0);
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// Each instance is named after its source, so failures name the file.
INSTANTIATE_TEST_SUITE_P(Sources, EverydaySounds, ::testing::ValuesIn(everydaySources()),
                         [](const auto& info) { return info.param.name; });

TEST(EverydaySoundCache, RecordsOfEarlierBuildsAreMeasuredAgainOnceAndNewOnesKept) {
    const EverydaySource& movie = everydaySources().front();
    const auto file = everydayFile(movie, mediaFolder());
    ASSERT_TRUE(file);
    const fs::path cache = fs::path(freshFolder("everyday-stale")) / "cache";
    // What the faulty build answered for a 48 kHz AAC movie, stored under the
    // fingerprints this build asks for.
    std::map<std::string, std::string> fingerprints;
    {
        EngineProcess engine({"--cache-dir", cache.string()});
        // The same id can serve all three requests, because each answer is read before the next
        // request goes out.
        for (const char* kind : {"silences", "waveform", "loudness"}) {
            const JSONValue r = answerOf(engine, 1, "analysis.run", analysisParams(*file, kind));
            ASSERT_TRUE(r.member("result")) << errorText(r);
            // The fingerprints this build asks for; the stale records below are stored under these
            // same names.
            fingerprints[kind] = *r.member("result")->member("fingerprint")->stringValue();
        }
        engine.closeInput();
        ASSERT_EQ(engine.wait(), 0);
    }
    const std::string hash = sha256sum(*file);
    // The stale records overwrite the good ones with plainly wrong values: no silence runs, no
    // peaks, -70 LUFS. Any of them being served shows up at once.
    auto stale = [&](const std::string& kind) {
        const std::string& fp = fingerprints[kind];
        std::string body = R"({"kind":")" + kind + R"(","assetId":"a","contentHash":")" + hash +
                           R"(","fingerprint":")" + fp + R"(","engineVersion":"0.1.0",)";
        if (kind == "silences")
            body += R"("measurement":{"windowUs":10000,"floorDb":-120,"voiceDb":-120,"thresholdDb":-90,)"
                    R"("lowSeparation":true},"runs":[]})";
        else if (kind == "waveform") body += R"("bucketUs":10000,"peaks":[]})";
        else body += R"("integratedLufs":-70,"truePeakDb":-120,"phrases":[]})";
        std::ofstream(cache / "analysis" / (fp + ".json")) << body;
    };
    for (const auto& [kind, fp] : fingerprints) stale(kind);
    // Removing the marker makes the next start treat the cache as not yet swept.
    fs::remove(cache / "analysis" / "sound-records-swept");

    {
        // The first start over that cache sweeps them; known answers null, run measures.
        EngineProcess engine({"--cache-dir", cache.string()});
        const JSONValue known = answerOf(engine, 1, "analysis.known", analysisParams(*file, "waveform"));
        ASSERT_TRUE(known.member("result")) << errorText(known);
        // A null analysis means the stale waveform record was not served after the sweep.
        EXPECT_TRUE(known.member("result")->member("analysis")->isNull());
        const JSONValue loudness = answerOf(engine, 2, "analysis.run", analysisParams(*file, "loudness"));
        ASSERT_TRUE(loudness.member("result")) << errorText(loudness);
        // Loudness above -40 LUFS shows it was measured again, not taken from the stale -70.
        EXPECT_GT(number(loudness.member("result")->member("integratedLufs")), -40);
        engine.closeInput();
        ASSERT_EQ(engine.wait(), 0);
    }
    // The marker is back, so starts after this one do not sweep again.
    EXPECT_TRUE(fs::is_regular_file(cache / "analysis" / "sound-records-swept"));
    // Later starts keep what this build stored.
    const auto stored = fs::last_write_time(cache / "analysis" / (fingerprints["waveform"] + ".json"));
    EngineProcess engine({"--cache-dir", cache.string()});
    const JSONValue known = answerOf(engine, 1, "analysis.known", analysisParams(*file, "waveform"));
    ASSERT_TRUE(known.member("result")) << errorText(known);
    const JSONValue* analysis = known.member("result")->member("analysis");
    ASSERT_TRUE(analysis->isObject());
    // More than 300 peaks can only come from a real measurement, not from the stale empty list.
    EXPECT_GT(analysis->member("peaks")->arrayPtr()->size(), 300u);
    EXPECT_EQ(fs::last_write_time(cache / "analysis" / (fingerprints["waveform"] + ".json")), stored);
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

TEST(EverydaySoundCache, ASampleThatIsNotANumberIsSilenceInMixesSegmentsAndAnalyses) {
    const fs::path folder = freshFolder("everyday-nan");
    // A float WAV written by hand: one NaN and one infinity in a 440 Hz tone.
    std::vector<float> samples(96'000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * std::sin(2 * 3.14159265f * 440 * float(i) / 48000);
    samples[30'000] = std::numeric_limits<float>::quiet_NaN();
    samples[60'000] = std::numeric_limits<float>::infinity();
    const fs::path wav = folder / "tone.wav";
    {
        std::ofstream out(wav, std::ios::binary);
        auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        out.write("RIFF", 4);
        // The RIFF size is 36 plus the data bytes: 4 for "WAVE", 8 + 16 for the fmt chunk, and 8
        // for the data chunk header.
        u32(36 + 4 * static_cast<uint32_t>(samples.size()));
        out.write("WAVEfmt ", 8);
        u32(16);
        // Format tag 3 is IEEE float, with one channel. The byte rate is 48,000 × 4 = 192,000, and
        // the block align is 4 bytes of 32 bits.
        for (uint16_t v : {3, 1}) u16(v);
        u32(48000);
        u32(192000);
        for (uint16_t v : {4, 32}) u16(v);
        out.write("data", 4);
        u32(4 * static_cast<uint32_t>(samples.size()));
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    }
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    const std::string plan = planOf(2'000'000, R"([{"outUs":0,"gainDb":-3}])");
    const std::string sources = R"({"a":)" + sourceJSON(wav) + "}";
    const JSONValue mixed = answerOf(engine, 1, "audio.mix",
                                     R"({"outPath":")" + (folder / "mix.wav").string() + R"(","plan":)" + plan +
                                         R"(,"sources":)" + sources + "}");
    ASSERT_TRUE(mixed.member("result")) << errorText(mixed);
    const auto mix = wavSamples(folder / "mix.wav");
    // 96,000 frames in two channels: the mono voice is heard in both ears.
    ASSERT_EQ(mix.size(), 2 * 96'000u);
    for (float x : mix) ASSERT_TRUE(std::isfinite(x));
    // The bad samples come out as exact zeros: the NaN is checked on the left channel and the
    // infinity on the right.
    EXPECT_EQ(mix[2 * 30'000], 0.0f);
    EXPECT_EQ(mix[2 * 60'000 + 1], 0.0f);

    const fs::path segment = folder / "seg.m4s";
    const JSONValue cut = answerOf(
        engine, 2, "render.segment",
        R"({"key":")" + std::string(64, 'a') + R"(","variant":"after","track":"audio","outStartUs":0,"outEndUs":1000000,)"
        R"("outPath":")" + segment.string() + R"(","plan":)" + plan + R"(,"sources":)" + sources + "}");
    ASSERT_TRUE(cut.member("result")) << errorText(cut);
    // The stated byteLength must be exactly the size of the segment file written.
    EXPECT_EQ(*cut.member("result")->member("byteLength")->intValue(), static_cast<int64_t>(fs::file_size(segment)));

    const JSONValue loudness = answerOf(engine, 3, "analysis.run", analysisParams(wav, "loudness"));
    ASSERT_TRUE(loudness.member("result")) << errorText(loudness);
    std::vector<float> heard;
    for (size_t i = 0; i < samples.size(); ++i) {
        // The reference hears the same tone with the bad samples set to 0, as stereo, so the
        // engine must treat them as silence to agree within 0.1 LU.
        const float x = std::isfinite(samples[i]) ? samples[i] : 0.0f;
        heard.insert(heard.end(), {x, x});
    }
    EXPECT_NEAR(number(loudness.member("result")->member("integratedLufs")), integratedLufs(heard), 0.1);
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

namespace {

std::string mixRequest(const fs::path& out, const fs::path& file, int64_t durationUs,
                       const std::string& targetLufs = "null") {
    return R"({"outPath":")" + out.string() + R"(","plan":)" + planOf(durationUs, "[]", targetLufs) +
           R"(,"sources":{"a":)" +
           sourceJSON(file) + "}}";
}

std::string segmentRequest(const fs::path& out, const fs::path& file, int64_t durationUs) {
    // A fixed key of 64 'b' characters and the audio track's first second of output.
    return R"({"key":")" + std::string(64, 'b') +
           R"(","variant":"after","track":"audio","outStartUs":0,"outEndUs":1000000,"outPath":")" + out.string() +
           R"(","plan":)" + planOf(durationUs) + R"(,"sources":{"a":)" + sourceJSON(file) + "}}";
}

// Every number in the value is finite.
bool finiteThroughout(const JSONValue& value) {
    // Only doubles can be NaN or infinite; integers, strings, booleans and null count as finite.
    // Arrays and objects are checked member by member.
    if (auto d = value.doubleValue()) return std::isfinite(*d);
    if (const auto* array = value.arrayPtr()) {
        for (const JSONValue& v : *array)
            if (!finiteThroughout(v)) return false;
    }
    if (const auto* object = value.objectPtr()) {
        for (const auto& [key, member] : *object)
            if (!finiteThroughout(member)) return false;
    }
    return true;
}

// -nostdin keeps ffmpeg off the test's stdin, and -y overwrites a file left from an earlier run.
void make(const std::string& command) { ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y " + command)) << command; }

} // namespace

TEST(OddSoundFiles, ALayoutChangeMidFilePlaysOnInEveryRoad) {
    const fs::path folder = freshFolder("everyday-joined");
    const std::string stereo = "-f lavfi -i \"aevalsrc='0.3*sin(2*PI*440*t)|0.24*sin(2*PI*440*t)':s=48000:d=1\"";
    const std::string mono = "-f lavfi -i \"aevalsrc='0.3*sin(2*PI*660*t)':s=48000:d=1\"";
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    int64_t id = 1;
    // ADTS AAC, MP3 and FLAC streams can be joined with cat. The result is one file whose second
    // half changes from stereo at 440 Hz to mono at 660 Hz.
    for (const auto& [extension, options] : std::vector<std::pair<std::string, std::string>>{
             {"aac", "-c:a aac -f adts"}, {"mp3", "-c:a libmp3lame -b:a 128k"}, {"flac", "-c:a flac"}}) {
        const fs::path a = folder / ("stereo." + extension), b = folder / ("mono." + extension);
        const fs::path joined = folder / ("joined." + extension);
        make(stereo + " " + options + " '" + a.string() + "'");
        make(mono + " " + options + " '" + b.string() + "'");
        ASSERT_TRUE(runCommand("cat '" + a.string() + "' '" + b.string() + "' > '" + joined.string() + "'"));
        for (const char* kind : {"silences", "waveform", "loudness"}) {
            const JSONValue r = answerOf(engine, id++, "analysis.run", analysisParams(joined, kind));
            ASSERT_TRUE(r.member("result")) << extension << " " << kind << ": " << errorText(r) << engine.stderrText();
        }
        const fs::path mix = folder / ("mix-" + extension + ".wav");
        const JSONValue mixed = answerOf(engine, id++, "audio.mix", mixRequest(mix, joined, 2'000'000));
        ASSERT_TRUE(mixed.member("result")) << extension << ": " << errorText(mixed);
        // The voice goes on through the second, mono half.
        const std::vector<float> both = wavSamples(mix);
        ASSERT_EQ(both.size(), 2 * 96'000u);
        double sum = 0;
        // RMS of the left channel over 1.25–1.875 s, inside the mono half. An unchanged 0.3 sine
        // has an RMS of about 0.21, so 0.05 only asks that the sound did not stop.
        for (size_t i = 2 * 60'000; i < 2 * 90'000; i += 2) sum += double(both[i]) * both[i];
        EXPECT_GT(std::sqrt(sum / 30'000), 0.05) << extension;
    }
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// Two MP3s joined byte after byte: the second's tag and header frame hold no
// sound, so its sound follows the first's as ffmpeg and players place it, not
// a frame later. A click half a second into the second file marks the place.
TEST(OddSoundFiles, JoinedMP3sFollowEachOtherAsPlayersPlaceThem) {
    const fs::path folder = freshFolder("everyday-joined-mp3");
    const fs::path tone = folder / "tone.mp3", click = folder / "click.mp3", joined = folder / "joined.mp3";
    // A 1 s tone at 44.1 kHz, then a second file holding only a 0.5 ms click at 0.9, half a second
    // in.
    make("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a libmp3lame -b:a 128k '" + tone.string() + "'");
    make("-f lavfi -i \"aevalsrc='if(between(t,0.5,0.5005),0.9,0)':s=44100:d=1\" -c:a libmp3lame -b:a 128k '" +
         click.string() + "'");
    ASSERT_TRUE(runCommand("cat '" + tone.string() + "' '" + click.string() + "' > '" + joined.string() + "'"));
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    const fs::path mix = folder / "mix.wav";
    const JSONValue mixed = answerOf(engine, 1, "audio.mix", mixRequest(mix, joined, 2'000'000));
    ASSERT_TRUE(mixed.member("result")) << errorText(mixed);
    const std::vector<float> both = wavSamples(mix);
    std::vector<float> ours;
    for (size_t i = 0; i < both.size(); i += 2) ours.push_back(both[i]);
    const std::vector<float> theirs = decodedByFFmpeg(joined).mono();
    // The loudest sample past the first file's end, in 48 kHz frames.
    auto clickIn = [](const std::vector<float>& sound) {
        // The search starts at 57,600 frames (1.2 s at 48 kHz), past the tone. The loudest sample
        // after that is the click.
        int64_t at = -1;
        float peak = 0;
        for (size_t i = 57'600; i < sound.size(); ++i)
            if (std::abs(sound[i]) > peak) peak = std::abs(sound[i]), at = static_cast<int64_t>(i);
        return at;
    };
    ASSERT_GT(clickIn(theirs), 57'600);
    // 24 frames at 48 kHz is 0.5 ms.
    EXPECT_NEAR(clickIn(ours), clickIn(theirs), 24); // half a millisecond
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

TEST(OddSoundFiles, HugeSamplesGiveFiniteAnswersAndAMixUnderItsCeiling) {
    const fs::path folder = freshFolder("everyday-huge");
    std::vector<float> samples(96'000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * std::sin(2 * 3.14159265f * 440 * float(i) / 48000);
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    int64_t id = 1;
    for (float loud : {1e30f, 1e20f}) {
        std::vector<float> poisoned = samples;
        // A tenth of a second of them, and single ones.
        std::fill(poisoned.begin() + 20'000, poisoned.begin() + 24'800, loud);
        for (size_t at : {50'000u, 70'000u}) poisoned[at] = -loud;
        // Each level gets its own file name, so the two files do not share cache entries.
        const fs::path wav = folder / ("loud-" + std::to_string(int(std::log10(loud))) + ".wav");
        writeHandWav(wav, 48000, 1, poisoned, WavSamples::float32);
        for (const char* kind : {"silences", "waveform", "loudness"}) {
            const JSONValue r = answerOf(engine, id++, "analysis.run", analysisParams(wav, kind));
            ASSERT_TRUE(r.member("result")) << loud << " " << kind << ": " << errorText(r);
            EXPECT_TRUE(finiteThroughout(*r.member("result"))) << r.member("result")->canonical();
        }
        const fs::path mix = folder / "mix.wav";
        // Mixed toward -16 LUFS with the plan's -1 dB ceiling. Non-finite samples count as
        // infinite, so any of them fails the peak check.
        const JSONValue mixed = answerOf(engine, id++, "audio.mix", mixRequest(mix, wav, 2'000'000, "-16"));
        ASSERT_TRUE(mixed.member("result")) << loud << ": " << errorText(mixed);
        float peak = 0;
        for (float x : wavSamples(mix)) peak = std::max(peak, std::isfinite(x) ? std::fabs(x) : INFINITY);
        // The plan's true-peak ceiling is -1 dB.
        EXPECT_LE(peak, 0.8913f);
        const fs::path segment = folder / "seg.m4s";
        const JSONValue cut = answerOf(engine, id++, "render.segment", segmentRequest(segment, wav, 2'000'000));
        ASSERT_TRUE(cut.member("result")) << loud << ": " << errorText(cut);
    }
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

TEST(OddSoundFiles, RatesFarFromRealSoundAreRefusedAtLittleCost) {
    const fs::path folder = freshFolder("everyday-rates");
    std::vector<float> samples(4800);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * std::sin(0.05f * float(i));
    std::vector<fs::path> files;
    for (uint32_t rate : {1u, 128u, 1000u}) {
        files.push_back(folder / ("rate-" + std::to_string(rate) + ".wav"));
        // 4,800 16-bit samples, with otherwise valid headers at rates of 1, 128 and 1,000 Hz.
        writeHandWav(files.back(), rate, 1, samples, WavSamples::int16);
    }
    // A FLAC whose STREAMINFO says 1 Hz: the 20 bits after the block and frame sizes.
    const fs::path flac = folder / "rate.flac";
    make("-f lavfi -i sine=f=440:sample_rate=8000:d=1 -c:a flac '" + flac.string() + "'");
    {
        std::ifstream in(flac, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_EQ(bytes.substr(0, 4), "fLaC");
        // "fLaC" (4 bytes), a block header (4) and the block and frame sizes (10) put the rate at
        // byte 18. Zeroing bytes 18–19 and setting the high nibble of byte 20 to 1 gives 20 bits
        // worth 1. The low nibble is kept, because it belongs to the next field.
        bytes[18] = 0;
        bytes[19] = 0;
        bytes[20] = char(0x10 | (uint8_t(bytes[20]) & 0xF));
        files.push_back(folder / "rate-1.flac");
        std::ofstream(files.back(), std::ios::binary) << bytes;
    }
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    int64_t id = 1;
    for (const fs::path& file : files) {
        std::vector<JSONValue> answers;
        for (const char* kind : {"waveform", "silences"})
            answers.push_back(answerOf(engine, id++, "analysis.run", analysisParams(file, kind)));
        answers.push_back(answerOf(engine, id++, "audio.mix", mixRequest(folder / "mix.wav", file, 2'000'000)));
        for (const JSONValue& answer : answers) {
            // Both analyses and the mix must give the same -32002 refusal for every file.
            EXPECT_EQ(errorText(answer), R"({"code":-32002,"message":"This audio track cannot be read."})")
                << file.filename() << ": " << answer.canonical();
        }
    }
    // Refused before any work: the engine never held more than a small working set.
    EXPECT_LT(statusKB(engine.pid(), "VmHWM"), 400 * 1024);
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

TEST(OddSoundFiles, SoundPlacedPastTheEndOfTheFileIsDamagedOnEveryRoad) {
    const fs::path folder = freshFolder("everyday-past");
    const fs::path whole = folder / "whole.m4a";
    // With faststart, the moov box, and the stco box inside it, come before the sound data.
    make("-f lavfi -i sine=f=440:sample_rate=48000:d=2 -c:a aac -movflags +faststart '" + whole.string() + "'");
    std::ifstream in(whole, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Every chunk offset moved 10 MB on, past the end of the file.
    const size_t stco = bytes.find("stco");
    ASSERT_NE(stco, std::string::npos);
    auto be32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
               uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
    };
    // stco is its tag, then 4 bytes of version and flags, then the entry count at +8, then 32-bit
    // big-endian offsets from +12. Each offset is rewritten 10,000,000 bytes further on.
    for (uint32_t i = 0, n = be32(stco + 8); i < n; ++i) {
        const size_t at = stco + 12 + 4 * i;
        const uint32_t v = be32(at) + 10'000'000;
        for (int k = 0; k < 4; ++k) bytes[at + k] = char(v >> (24 - 8 * k));
    }
    const fs::path past = folder / "past.m4a";
    std::ofstream(past, std::ios::binary) << bytes;

    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    // The same message, naming the file, is expected from the segment, the three analyses and the
    // mix.
    const std::string expected = R"({"code":-32002,"message":"past.m4a is cut short or damaged, so its end can't be read."})";
    const JSONValue cut = answerOf(engine, 1, "render.segment", segmentRequest(folder / "seg.m4s", past, 2'000'000));
    EXPECT_EQ(errorText(cut), expected);
    int64_t id = 2;
    for (const char* kind : {"silences", "waveform", "loudness"})
        EXPECT_EQ(errorText(answerOf(engine, id++, "analysis.run", analysisParams(past, kind))), expected) << kind;
    EXPECT_EQ(errorText(answerOf(engine, id++, "audio.mix", mixRequest(folder / "mix.wav", past, 2'000'000))), expected);
    // A failed mix must leave no file at outPath.
    EXPECT_FALSE(fs::exists(folder / "mix.wav"));
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// The import and the sound roads give one answer per file: sound a little
// short of its header's length (less than a quarter second) is read
// everywhere, more than that is cut short everywhere, and a header outside
// the decoder's limits is refused everywhere.
TEST(OddSoundFiles, TheImportAndTheSoundRoadsAgreeOnEachFile) {
    const fs::path folder = freshFolder("everyday-agree");
    const fs::path wav = folder / "tone.wav", flac = folder / "tone.flac";
    make("-f lavfi -i sine=f=440:sample_rate=48000:d=2 '" + wav.string() + "'");
    make("-f lavfi -i sine=f=440:sample_rate=48000:d=2 '" + flac.string() + "'");
    auto bytesOf = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    const std::string w = bytesOf(wav), f = bytesOf(flac);
    // The offset points into the fmt body: channels at +2, the rate at +4 and the byte rate at +8,
    // all little-endian.
    const size_t fmt = w.find("fmt ") + 8; // format, channels, rate
    // Writes v in little-endian order over width bytes of a copy, leaving the original bytes
    // untouched for the other cases.
    auto with = [&](std::string b, size_t at, uint32_t v, int width) {
        for (int i = 0; i < width; ++i) b[at + i] = char(v >> (8 * i));
        return b;
    };
    // read is empty because a successful answer has no error text. cut is a marker, replaced below
    // by the message that names the file.
    const std::string read, cut = "cut", refused = R"({"code":-32002,"message":"This audio track cannot be read."})";
    struct Case {
        std::string name, bytes, answer;
    } cases[] = {
        // Mono 16-bit: 9,600 bytes are 0.1 s.
        {"short-0.1s.wav", w.substr(0, w.size() - 9600), read},
        {"short-0.2s.wav", w.substr(0, w.size() - 19200), read},
        {"short-0.3s.wav", w.substr(0, w.size() - 28800), cut},
        {"last-frame-cut.flac", f.substr(0, f.size() - 40), read},
        {"short-5pc.flac", f.substr(0, f.size() * 95 / 100), read},
        // The byte rate follows the rate in a file a recorder wrote.
        {"rate-2000.wav", with(with(w, fmt + 4, 2000, 4), fmt + 8, 2 * 2000, 4), read},
        {"rate-1999.wav", with(w, fmt + 4, 1999, 4), refused},
        {"rate-768000.wav", with(with(w, fmt + 4, 768000, 4), fmt + 8, 2 * 768000, 4), read},
        {"rate-768001.wav", with(w, fmt + 4, 768001, 4), refused},
        {"channels-65.wav", with(w, fmt + 2, 65, 2), refused},
    };
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    int64_t id = 1;
    for (const Case& c : cases) {
        const fs::path file = folder / c.name;
        std::ofstream(file, std::ios::binary) << c.bytes;
        // For cut cases, the expected message carries the case's own file name.
        const std::string expected =
            c.answer != cut ? c.answer
                            : R"({"code":-32002,"message":")" + c.name +
                                  R"( is cut short or damaged, so its end can't be read."})";
        // Probe, mix and loudness must agree on every file, whether that means success, cut or
        // refused.
        const JSONValue answers[] = {
            answerOf(engine, id++, "asset.probe", R"({"path":")" + file.string() + "\"}"),
            answerOf(engine, id++, "audio.mix", mixRequest(folder / "mix.wav", file, 2'000'000)),
            answerOf(engine, id++, "analysis.run", analysisParams(file, "loudness")),
        };
        for (const JSONValue& answer : answers)
            EXPECT_EQ(errorText(answer), expected) << c.name << ": " << answer.canonical();
        // The mix file is removed so that each case starts without one.
        fs::remove(folder / "mix.wav");
    }
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}

// Writers that can't go back to fill a WAV's lengths in (a recorder, a pipe)
// leave stand-ins in the header: such a file is read to its end, as ffmpeg
// plays it, on every road; a file whose header states a real length and
// lost part of it stays cut short.
TEST(OddSoundFiles, LengthsLeftOpenByTheWriterReadToTheFilesEnd) {
    const fs::path folder = freshFolder("everyday-open-lengths");
    // 11.264 s of 8 kHz 16-bit mono, 180,224 bytes of sound after a 44-byte
    // header, as written into a pipe (sox leaves 0x7FFFF000 and 0x7FFFF024).
    const fs::path piped = folder / "piped.wav";
    ASSERT_TRUE(
        runCommand("sox -V1 -n -r 8000 -c 1 -b 16 -t wav - synth 11.264 sine 440 | cat > '" + piped.string() + "'"));
    std::ifstream in(piped, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // 11.264 s × 8,000 Hz × 2 bytes = 180,224 bytes after a 44-byte header. The RIFF size sits at
    // byte 4 and the data size at byte 40.
    ASSERT_EQ(bytes.size(), 44u + 180'224u);
    ASSERT_EQ(bytes.substr(36, 4), "data");
    // Either length is overwritten only when given, so each case changes one field or both.
    auto with = [&](std::optional<uint32_t> riff, std::optional<uint32_t> data) {
        std::string b = bytes;
        auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
        };
        if (riff) put(4, *riff);
        if (data) put(40, *data);
        return b;
    };
    const uint32_t sound = 180'224;
    // stated carries the true lengths, 36 + 180,224 and 180,224. Cutting it to 60% leaves a header
    // that claims more than is there.
    const std::string stated = with(36 + sound, sound);
    struct Case {
        std::string name, bytes;
        bool cut;
    } cases[] = {
        {"sox.wav", bytes, false},
        {"data-all-ones.wav", with(0xFFFF'FFFF, 0xFFFF'FFFF), false},
        {"data-signed-max.wav", with(0x7FFF'FFFF, 0x7FFF'FFFF), false},
        {"data-zero.wav", with(0, 0), false},
        {"riff-zero.wav", with(0, sound), false},
        {"riff-all-ones.wav", with(0xFFFF'FFFF, sound), false},
        {"riff-sox.wav", with(0x7FFF'F024, sound), false},
        {"cut.wav", stated.substr(0, stated.size() * 6 / 10), true},
    };
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    int64_t id = 1;
    for (const Case& c : cases) {
        const fs::path file = folder / c.name;
        std::ofstream(file, std::ios::binary) << c.bytes;
        const auto probed =
            runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'");
        ASSERT_TRUE(probed) << c.name;
        // ffprobe reports seconds; the value is rounded to microseconds to compare it with the
        // engine's durations.
        const auto toolUs = static_cast<int64_t>(std::llround(std::stod(*probed) * 1e6));
        const JSONValue probe = answerOf(engine, id++, "asset.probe", R"({"path":")" + file.string() + "\"}");
        const JSONValue waveform = answerOf(engine, id++, "analysis.run", analysisParams(file, "waveform"));
        const JSONValue mixed = answerOf(engine, id++, "audio.mix", mixRequest(folder / "mix.wav", file, 11'264'000));
        if (c.cut) {
            const std::string expected =
                R"({"code":-32002,"message":")" + c.name + R"( is cut short or damaged, so its end can't be read."})";
            for (const JSONValue* answer : {&probe, &waveform, &mixed})
                EXPECT_EQ(errorText(*answer), expected) << c.name << ": " << answer->canonical();
            // A cut file must leave no mix behind.
            EXPECT_FALSE(fs::exists(folder / "mix.wav")) << c.name;
            continue;
        }
        // ffmpeg reads every file with open lengths to the end, 11,264,000 µs.
        EXPECT_EQ(toolUs, 11'264'000) << c.name;
        const JSONValue* p = probe.member("result");
        ASSERT_TRUE(p) << c.name << ": " << probe.canonical();
        EXPECT_EQ(*p->member("durationUs"), JSONValue(toolUs)) << c.name;
        const JSONValue* w = waveform.member("result");
        ASSERT_TRUE(w) << c.name << ": " << waveform.canonical();
        const auto& peaks = *w->member("peaks")->arrayPtr();
        // The number of peaks times 10 ms must be within one bucket of that length, about 1,126
        // buckets.
        EXPECT_NEAR(static_cast<double>(peaks.size()) * 10'000, static_cast<double>(toolUs), 10'000) << c.name;
        // The tone sounds to the end: no stretch of the file was lost.
        EXPECT_GT(number(&peaks.back()), 0.1) << c.name;
        ASSERT_TRUE(mixed.member("result")) << c.name << ": " << mixed.canonical();
        const std::vector<float> mix = wavSamples(folder / "mix.wav");
        // 11,264 ms × 48 frames per ms × 2 channels = 1,081,344 samples.
        ASSERT_EQ(mix.size(), size_t{2} * 11'264 * 48) << c.name;
        float tail = 0;
        // The last 4,800 samples are 2,400 stereo frames, the final 50 ms: the tone must still
        // sound there.
        for (size_t i = mix.size() - 2 * 4800; i < mix.size(); ++i) tail = std::max(tail, std::fabs(mix[i]));
        EXPECT_GT(tail, 0.1f) << c.name;
        fs::remove(folder / "mix.wav");
    }
    engine.closeInput();
    EXPECT_EQ(engine.wait(), 0);
}
