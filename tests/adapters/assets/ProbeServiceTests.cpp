#include "Adapters/Assets/ProbeService.hpp"
#include "korvel-engine/Jobs.hpp"
#include "tests/adapters/render/MediaFixtures.hpp"

#include "Adapters/Media/OpenedMedia.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <stop_token>

using namespace korvel;
namespace fs = std::filesystem;
namespace fx = korvel::MediaFixtures;

namespace {

AssetColor bt709{"bt709", "bt709", "bt709", false, false};

ProbeResult probe(const fs::path& file) { return ProbeService().probe(ProbeParams{file.string()}); }

EngineFailure probeFailure(const fs::path& file) {
    try {
        probe(file);
    } catch (const EngineFailure& f) {
        return f;
    }
    return {0, "no failure"};
}

// A copy of a fixture with the 32-bit words after the first box of a type
// overwritten: `skip` bytes into its payload, `count` words (0: all that fit).
fs::path patched(const std::string& fixture, const std::string& name, const std::string& box, size_t skip,
                 uint32_t value, size_t count = 1) {
    std::ifstream in(fx::path(fixture), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    size_t at = bytes.find(box);
    EXPECT_NE(at, std::string::npos);
    uint32_t boxSize = static_cast<uint8_t>(bytes[at - 4]) << 24 | static_cast<uint8_t>(bytes[at - 3]) << 16 |
                       static_cast<uint8_t>(bytes[at - 2]) << 8 | static_cast<uint8_t>(bytes[at - 1]);
    size_t first = at + 4 + skip, end = at - 4 + boxSize;
    for (size_t p = first, n = 0; p + 4 <= end && (count == 0 || n < count); p += 4, ++n) {
        for (int i = 0; i < 4; ++i) bytes[p + i] = static_cast<char>(value >> (24 - 8 * i));
    }
    fs::path out = fx::folder() / name;
    std::ofstream(out, std::ios::binary) << bytes;
    return out;
}

} // namespace

TEST(ProbeService, DescribesEachKindOfFile) {
    struct Case {
        std::string fixture;
        AssetKind kind;
        int64_t width, height, durationUs;
        std::optional<FrameRate> fps;
        bool hasAudio;
        std::optional<AssetColor> color;
        int64_t firstPtsUs = 0;
    };
    const std::optional<FrameRate> thirty = FrameRate{30, 1};
    std::vector<Case> cases{
        {"hevc.mp4", AssetKind::video, 320, 240, 2'000'000, thirty, false, bt709},
        // The edit list skips the first half second of the stored samples.
        {"edit.mov", AssetKind::video, 320, 240, 1'500'000, thirty, false, bt709},
        // Stored 320 × 240 with a quarter turn.
        {"portrait.mp4", AssetKind::video, 240, 320, 1'000'000, thirty, false, bt709},
        // Named as it is read: a picture of 240 lines with BT.601's matrix.
        {"untagged.mp4", AssetKind::video, 320, 240, 1'000'000, thirty, false,
         AssetColor{"bt709", "bt709", "smpte170m", false, false}},
        // Without an edit list the B-frame delay shows: two frames.
        {"fragmented.mp4", AssetKind::video, 320, 240, 2'066'667, thirty, false, bt709, 66'667},
        {"tone.wav", AssetKind::audio, 0, 0, 1'000'000, std::nullopt, true, std::nullopt},
        // The length of a fragmented sound is that of its fragments.
        {"fragmented.m4a", AssetKind::audio, 0, 0, 1'021'333, std::nullopt, true, std::nullopt},
        {"still.png", AssetKind::image, 64, 48, 0, std::nullopt, false, std::nullopt},
        // Orientation 6 turns the picture by a quarter; 3 by a half.
        {"turned.jpg", AssetKind::image, 300, 400, 0, std::nullopt, false, std::nullopt},
        {"upside.jpg", AssetKind::image, 400, 300, 0, std::nullopt, false, std::nullopt},
        {"still.heic", AssetKind::image, 160, 120, 0, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::path file = fx::path(c.fixture);
        ProbeResult r = probe(file);
        ProbeResult expected{c.kind,   fx::sha256sum(file), c.durationUs, c.width,  c.height,
                             c.fps,    c.firstPtsUs,        c.hasAudio,   c.color};
        EXPECT_EQ(r, expected) << c.fixture << ": " << encoding(r).canonical();
    }
}

TEST(ProbeService, VideoWithSoundAndSoundWithCoverArt) {
    fs::path movie = fx::path("h264.mp4");
    ProbeResult r = probe(movie);
    EXPECT_EQ(r.kind, AssetKind::video);
    EXPECT_TRUE(r.hasAudio);
    EXPECT_EQ(r.contentHash, fx::sha256sum(movie));
    EXPECT_EQ(r.firstPtsUs, 0);
    EXPECT_EQ(*r.fps, (FrameRate{30, 1}));
    EXPECT_EQ(r.durationUs, 2'000'000);

    // The cover picture is not a video track: the file is sound.
    fs::path song = fx::path("song.mp3");
    ProbeResult s = probe(song);
    EXPECT_EQ(s.kind, AssetKind::audio);
    EXPECT_EQ(s.width, 0);
    EXPECT_FALSE(s.fps);
    EXPECT_FALSE(s.color);
    EXPECT_TRUE(s.hasAudio);
    // The stored frames, encoder delay and padding included, as ffprobe reads them.
    auto told = fx::runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + song.string() + "'");
    ASSERT_TRUE(told);
    EXPECT_EQ(s.durationUs, std::llround(std::stod(*told) * 1e6));
    EXPECT_EQ(s.contentHash, fx::sha256sum(song));
}

// Sound alone in the containers whose video every road reads is sound the
// mix and the analyses read too, so it imports as sound; cut short, it says so.
TEST(ProbeService, SoundAloneInEveryContainerProbesAsSound) {
    struct Case {
        const char* file;
        const char* codec;
    };
    const Case cases[] = {{"voice.opus", "-c:a libopus"},       {"voice.ogg", "-c:a libvorbis"},
                          {"take.mka", "-c:a flac"},            {"voice.webm", "-c:a libopus"},
                          {"radio.ts", "-c:a mp2"},             {"music.mka", "-c:a libmp3lame"}};
    for (const Case& c : cases) {
        const fs::path file = fx::folder() / c.file;
        ASSERT_TRUE(fx::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=3' " +
                                   std::string(c.codec) + " '" + file.string() + "'"))
            << c.file;
        const ProbeResult r = probe(file);
        EXPECT_EQ(r.kind, AssetKind::audio) << c.file;
        EXPECT_TRUE(r.hasAudio) << c.file;
        EXPECT_EQ(r.width, 0) << c.file;
        EXPECT_NEAR(double(r.durationUs), 3e6, 0.1e6) << c.file;
        EXPECT_EQ(r.contentHash, fx::sha256sum(file)) << c.file;
    }
    // The first half of a Matroska file, whose header states its length. (An
    // Ogg file cut so is a shorter Ogg file: nothing in it states more.)
    const fs::path whole = fx::folder() / "long.mka", cut = fx::folder() / "take-cut.mka";
    ASSERT_TRUE(fx::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=20' "
                               "-c:a flac '" + whole.string() + "'"));
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    EXPECT_EQ(probeFailure(cut), (EngineFailure{-32002, "take-cut.mka is cut short or damaged, so its end can't be read."}));
}

// What a file is comes from its bytes: a name that says otherwise changes nothing.
TEST(ProbeService, AFileIsProbedByItsContentWhateverItsName) {
    auto copied = [](const std::string& fixture, const std::string& name) {
        const fs::path to = fx::folder() / name;
        fs::copy_file(fx::path(fixture), to, fs::copy_options::overwrite_existing);
        return to;
    };
    struct Case {
        fs::path file;
        fs::path sameAs;
    };
    const Case cases[] = {
        {copied("still.png", "still-named.mp4"), fx::path("still.png")},
        {copied("turned.jpg", "turned-named.mov"), fx::path("turned.jpg")},
        {copied("h264.mp4", "clip-named.png"), fx::path("h264.mp4")},
        {copied("tone.wav", "tone-named.jpg"), fx::path("tone.wav")},
    };
    for (const Case& c : cases) EXPECT_EQ(probe(c.file), probe(c.sameAs)) << c.file;
    EXPECT_EQ(probeFailure(copied("notes.txt", "notes-named.png")),
              (EngineFailure{-32002, "notes-named.png is in a format that can't be opened."}));
    EXPECT_EQ(probeFailure(copied("cut.mp4", "cut-named.jpg")),
              (EngineFailure{-32002, "cut-named.jpg is cut short or damaged, so its end can't be read."}));
}

TEST(ProbeService, FailuresCarryTheirSentences) {
    fs::path folder = fx::folder() / "a-folder.mp4";
    fs::create_directories(folder);
    struct Case {
        fs::path file;
        EngineFailure expected;
    };
    std::vector<Case> cases{
        {fx::folder() / "missing.mp4", {-32001, "missing.mp4 is not there anymore."}},
        {folder, {-32001, "a-folder.mp4 is not a file."}},
        {fx::path("notes.txt"), {-32002, "notes.txt is in a format that can't be opened."}},
        {fx::path("cut.mp4"), {-32002, "cut.mp4 is cut short or damaged, so its end can't be read."}},
        {fx::path("cut.m4a"), {-32002, "cut.m4a is cut short or damaged, so its end can't be read."}},
        // Nothing to decode at the end of a sound of length zero.
        {fx::path("empty.wav"), {-32002, "empty.wav is cut short or damaged, so its end can't be read."}},
    };
    for (const auto& c : cases) EXPECT_EQ(probeFailure(c.file), c.expected) << c.file;
}

TEST(ProbeService, TablesThatLieAreUnsupportedFormats) {
    struct Case {
        fs::path file;
        std::string sentence;
    };
    std::vector<Case> cases{
        // mdhd: version and flags, two times, then the timescale.
        {patched("plain.mp4", "zero-timescale.mp4", "mdhd", 12, 0), "zero-timescale.mp4 is in a format that can't be opened."},
        {patched("plain.mp4", "zero-movie-timescale.mp4", "mvhd", 12, 0),
         "zero-movie-timescale.mp4 is in a format that can't be opened."},
        // stco: version and flags, count, then every chunk offset.
        {patched("plain.mp4", "far-chunks.mp4", "stco", 8, 0x7fff0000, 0),
         "far-chunks.mp4 uses a video format that can't be decoded."},
        // stsz: version and flags, constant size, count, then every size.
        {patched("plain.mp4", "huge-samples.mp4", "stsz", 12, 0x40000000, 0),
         "huge-samples.mp4 uses a video format that can't be decoded."},
        // The sample count claims far more sizes than the box holds.
        {patched("plain.mp4", "more-samples.mp4", "stsz", 8, 0x00ffffff), ""},
    };
    for (const auto& c : cases) {
        EngineFailure f = probeFailure(c.file);
        EXPECT_EQ(f.code, -32002) << c.file << ": " << f.message;
        if (!c.sentence.empty()) {
            EXPECT_EQ(f.message, c.sentence) << c.file;
        }
    }
}

// One bad field in the movie header must not make a short file weeks long;
// a header the tracks nearly fill is believed as it always was.
TEST(ProbeService, AMovieHeaderFarPastItsTracksAnswersTheTracks) {
    struct Case {
        std::string fixture;
        std::optional<uint32_t> headerTicks; // the movie header's duration, at ffmpeg's 1000 ticks a second
        int64_t durationUs;
    };
    const Case cases[] = {
        {"h264.mp4", std::nullopt, 2'000'000},
        {"edit.mov", std::nullopt, 1'500'000},
        {"tone.m4a", std::nullopt, 2'000'000},
        {"h264.mp4", 2'500, 2'500'000},
        {"h264.mp4", 3'500, 2'000'000},
        {"h264.mp4", 0xFFFFFFFF, 2'000'000},
        {"edit.mov", 0x7FFFFFFF, 1'500'000},
        {"tone.m4a", 0xFFFFFFFF, 2'000'000},
        {"tone.m4a", 1'000'000'000, 2'000'000},
    };
    for (const Case& c : cases) {
        const std::string name = "header-" + std::to_string(c.headerTicks.value_or(0)) + "-" + c.fixture;
        // mvhd: version and flags, two times and the timescale, then the duration.
        const fs::path file =
            c.headerTicks ? patched(c.fixture, name, "mvhd", 16, *c.headerTicks) : fx::path(c.fixture);
        EXPECT_EQ(probe(file).durationUs, c.durationUs) << name;
    }
}

// Where a probe decodes the end of the sound to believe its length: what it
// answers (kind, length, sound) or the sentence it refuses with.
TEST(ProbeService, TheSoundsEndIsDecodedBeforeItsLengthIsAnswered) {
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    const fs::path folder = fx::folder() / "sound-end";
    fs::create_directories(folder);
    const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=";
    const fs::path first = folder / "join-a.mp3", second = folder / "join-b.mp3";
    ASSERT_TRUE(fx::runCommand(ff + sine + "1 -c:a libmp3lame '" + first.string() + "'"));
    ASSERT_TRUE(fx::runCommand(ff + sine + "2 -c:a libmp3lame '" + second.string() + "'"));
    ASSERT_TRUE(fx::runCommand("cat '" + first.string() + "' '" + second.string() + "' > '" +
                               (folder / "joined.mp3").string() + "'"));
    ASSERT_TRUE(fx::runCommand(ff + sine + "2 -c:a aac -b:a 96k '" + (folder / "clip.m4a").string() + "'"));
    ASSERT_TRUE(fx::runCommand(ff + sine + "1.5 -ar 48000 '" + (folder / "tone-1500.wav").string() + "'"));
    // Three seconds of picture over one of sound.
    ASSERT_TRUE(fx::runCommand(ff + "-f lavfi -i testsrc2=size=64x48:rate=25:duration=3 " + sine + "1 " +
                               "-c:v libx264 -pix_fmt yuv420p -c:a aac '" + (folder / "short-sound.mp4").string() + "'"));
    // A WAV whose header states three seconds that holds one and a half.
    const fs::path whole = folder / "stated-3s.wav";
    ASSERT_TRUE(fx::runCommand(ff + sine + "3 '" + whole.string() + "'"));
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(folder / "ends-early.wav", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    struct Case {
        std::string file, answer;
    };
    const std::vector<Case> cases{
        {"joined.mp3", "audio 3110750 sound"},
        {"clip.m4a", "audio 2000000 sound"},
        {"tone-1500.wav", "audio 1500000 sound"},
        {"short-sound.mp4", "video 3000000 sound"},
        {"ends-early.wav", "-32002 ends-early.wav is cut short or damaged, so its end can't be read."},
    };
    for (const Case& c : cases) {
        std::string answer;
        try {
            const ProbeResult r = probe(folder / c.file);
            answer = std::string(rawValue(r.kind)) + " " + std::to_string(r.durationUs) + (r.hasAudio ? " sound" : " silent");
        } catch (const EngineFailure& f) {
            answer = std::to_string(f.code) + " " + f.message;
        }
        EXPECT_EQ(answer, c.answer) << c.file;
    }
}

TEST(ProbeService, ProbingTheSameFileTwiceHashesAndOpensItOnce) {
    std::atomic<int> hashes{0}, opens{0};
    auto work = SourceLibrary::Work::real();
    auto hash = work.hash;
    auto open = work.openVideo;
    work.hash = [&, hash](const fs::path& p) {
        ++hashes;
        return hash(p);
    };
    work.openVideo = [&, open](const OpenedMedia& p) {
        ++opens;
        return open(p);
    };
    ProbeService service(std::make_shared<SourceLibrary>(work));
    auto first = service.probe({fx::path("hevc.mp4").string()});
    auto second = service.probe({fx::path("hevc.mp4").string()});
    EXPECT_EQ(first, second);
    EXPECT_EQ(hashes, 1);
    EXPECT_EQ(opens, 1);
}

// The hash is shared work that runs to its end whoever stops waiting; a
// probe cancelled meanwhile ends with it, answering nothing.
TEST(ProbeService, ACancelledProbeEndsAfterTheHash) {
    std::stop_source stop;
    stop.request_stop();
    Task::Scope scope(stop.get_token());
    EXPECT_THROW(probe(fx::path("h264.mp4")), Cancelled);
}
