// The decode loop of one sound track, held to ffprobe's decode of the same
// track: every buffer of its track and none of another's, a joined MP3's
// header left out with the stamps after it closed up, damaged packets
// counted and left to the caller, and a movie's packet read short failing
// where the caller asks.

#include "Adapters/Audio/TrackDecoder.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace korvel;
using korvel::testing::runCommand;
namespace fs = std::filesystem;

namespace {

// Builds one directory per process under KORVEL_TEST_TMP, named by the pid, on the first call
// only, because the static lambda runs once. It first removes whatever an earlier run with the
// same pid left there. Every file the tests make goes into it.
const fs::path& folder() {
    static const fs::path f = [] {
        fs::path p = fs::path(KORVEL_TEST_TMP) / ("track-decoder-" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return f;
}

// Runs ffmpeg with `how` as the input and codec options and the quoted file as the output. `-y`
// overwrites, and `-nostdin` keeps ffmpeg off the terminal. A failed command is recorded but the
// path is still returned, so the later steps fail on the missing file.
fs::path made(const std::string& name, const std::string& how) {
    const fs::path file = folder() / name;
    EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y " + how + " '" + file.string() + "'")) << name;
    return file;
}

// Opens the file with libavformat and wraps the raw context in FFmpeg::Format before reading
// stream info. Stream info fills in each stream's codec parameters, which audioTrack and the
// decoder read.
FFmpeg::Format opened(const fs::path& file) {
    AVFormatContext* raw = nullptr;
    EXPECT_EQ(avformat_open_input(&raw, file.c_str(), nullptr, nullptr), 0) << file;
    FFmpeg::Format format(raw);
    EXPECT_GE(avformat_find_stream_info(raw, nullptr), 0);
    return format;
}

// Returns the index of the first audio stream, or -1 when there is none; each file made here has
// one.
int audioTrack(const AVFormatContext& format) {
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        if (format.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
    }
    return -1;
}

struct Decoded {
    TrackDecoder::Tally tally;
    int64_t samples = 0;
    // Where a buffer's stamp lies away from the end of the one before it, in samples.
    int64_t largestJump = 0;
};

// Runs TrackDecoder::run over the file's first audio track and gathers its tally, its sample count
// and the largest stamp jump. Each buffer's best-effort stamp is rescaled from the stream's time
// base to samples at the buffer's own rate, then compared with where the previous buffer ended.
// For example, a buffer at 0 with 1024 samples sets end to 1024. A next buffer at 1024 jumps 0,
// and one at 1030 would jump 6.
Decoded decoded(const fs::path& file) {
    FFmpeg::Format format = opened(file);
    const int track = audioTrack(*format);
    Decoded d;
    // End stays AV_NOPTS_VALUE until the first buffer, so the first buffer records no jump.
    int64_t end = AV_NOPTS_VALUE;
    d.tally = TrackDecoder::run(*format, track, {.buffer = [&](AVFrame& b) {
                                    d.samples += b.nb_samples;
                                    const int64_t at = av_rescale_q(b.best_effort_timestamp,
                                                                    format->streams[track]->time_base,
                                                                    AVRational{1, b.sample_rate});
                                    if (end != AV_NOPTS_VALUE) d.largestJump = std::max(d.largestJump, std::abs(at - end));
                                    end = at + b.nb_samples;
                                }});
    return d;
}

// ffprobe's count of the decoded buffers and their samples of the file's first sound track.
std::pair<int64_t, int64_t> probed(const fs::path& file) {
    // With `csv=p=0`, ffprobe prints one bare nb_samples value per decoded frame of stream a:0.
    // The lines are counted as buffers and summed as samples, skipping any that are empty.
    const auto out = runCommand("ffprobe -v error -select_streams a:0 -show_entries frame=nb_samples -of csv=p=0 '" +
                                file.string() + "'");
    EXPECT_TRUE(out);
    std::istringstream lines(out.value_or(""));
    int64_t buffers = 0, samples = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        ++buffers;
        samples += std::stoll(line);
    }
    return {buffers, samples};
}

// Writes `count` bytes of a fixed pattern into the sample data, at the fraction `at` of the bytes
// that follow the first "mdat" box name. For example, with "mdat" ending at byte 1000 in a
// 21000-byte file, `at` 0.5 seeks to 1000 + 0.5 × 20000 = 11000.
void overwrite(const fs::path& file, double at, int count) {
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(bytes)), {});
    const size_t samples = all.find("mdat") + 4;
    bytes.seekp(static_cast<std::streamoff>(samples + static_cast<size_t>(at * double(all.size() - samples))));
    for (int i = 0; i < count; ++i) bytes.put(static_cast<char>((i * 73 + 41) & 0xFF));
}

// A 440 Hz sine at 44.1 kHz from lavfi; callers append the duration in seconds and any codec
// options.
const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=";

} // namespace

// Covers a movie with H.264 video beside AAC sound, a WAV and a FLAC. Matching ffprobe's frame and
// sample counts for a:0 shows that no video packet reached the buffer callback and no audio buffer
// was dropped.
TEST(TrackDecoder, EveryBufferOfItsTrackAsFfprobeDecodesIt) {
    const std::vector<fs::path> files{
        made("movie.mp4", "-f lavfi -i testsrc2=size=64x48:rate=25:duration=2 " + tone + "2 -c:v libx264 -c:a aac"),
        made("tone.wav", tone + "1.5"),
        made("tone.flac", tone + "1.5 -c:a flac"),
    };
    for (const fs::path& file : files) {
        const Decoded d = decoded(file);
        EXPECT_EQ(std::make_pair(d.tally.buffers, d.samples), probed(file)) << file.filename();
        EXPECT_EQ(d.tally.refused, 0) << file.filename();
        EXPECT_EQ(d.largestJump, 0) << file.filename();
    }
}

TEST(TrackDecoder, AJoinedMp3sHeaderIsLeftOutAndTheStampsCloseUp) {
    // Cat joins two one-second MP3s byte for byte, so the second file's header sits in the middle
    // of the stream.
    const fs::path a = made("a.mp3", tone + "1 -c:a libmp3lame"), b = made("b.mp3", tone + "1 -c:a libmp3lame");
    const fs::path joined = folder() / "joined.mp3";
    ASSERT_TRUE(runCommand("cat '" + a.string() + "' '" + b.string() + "' > '" + joined.string() + "'"));
    const Decoded d = decoded(joined);
    EXPECT_EQ(d.tally.refused, 0);
    EXPECT_EQ(d.largestJump, 0);
    // ffprobe's decoder refuses the header packet; the sound is the same.
    EXPECT_EQ(std::make_pair(d.tally.buffers, d.samples), probed(joined));
}

TEST(TrackDecoder, DamagedPacketsAreCountedAndTheCallerMayStopAtOne) {
    // The m4a is made with faststart, and 400 bytes are overwritten halfway through its sample
    // data.
    const fs::path file = made("damaged.m4a", tone + "2 -c:a aac -movflags +faststart");
    overwrite(file, 0.5, 400);
    const Decoded d = decoded(file);
    EXPECT_GT(d.tally.refused, 0);
    EXPECT_EQ(d.tally.refusal, AVERROR_INVALIDDATA);
    EXPECT_GT(d.tally.buffers, d.tally.refused);

    // A second run on a fresh format has a refusal callback that throws. The throw must leave run,
    // and fewer buffers than in the full run may have arrived by then.
    FFmpeg::Format format = opened(file);
    int64_t before = 0;
    auto count = [&](AVFrame&) { ++before; };
    auto stop = [](int) { throw std::runtime_error("stopped"); };
    EXPECT_THROW(TrackDecoder::run(*format, audioTrack(*format), {.buffer = count, .refused = stop}), std::runtime_error);
    EXPECT_LT(before, d.tally.buffers);
}

TEST(TrackDecoder, AMoviesPacketReadShortFailsWhereTheCallerAsks) {
    // The cut copy drops the last 100 bytes of a faststart m4a, so its final packet is read short.
    const fs::path whole = made("whole.m4a", tone + "2 -c:a aac -movflags +faststart");
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const fs::path cut = folder() / "cut.m4a";
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 100);
    // Each pass opens its own format, so neither run starts from where the other stopped reading.
    // Only `shortPacketFails` decides whether the short read throws SystemError.
    for (const bool fails : {false, true}) {
        FFmpeg::Format format = opened(cut);
        const TrackDecoder::Hands hands{.buffer = [](AVFrame&) {}, .shortPacketFails = fails};
        if (fails) {
            EXPECT_THROW(TrackDecoder::run(*format, audioTrack(*format), hands), SystemError);
        } else {
            EXPECT_NO_THROW(TrackDecoder::run(*format, audioTrack(*format), hands));
        }
    }
}
