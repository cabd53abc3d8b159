// A source's own AAC packets cut into audio segments without re-encoding.

#include "Adapters/Audio/AudioDecoder.hpp"
#include "Adapters/Audio/AudioFileWriter.hpp"
#include "Adapters/Media/CopiedAudioReader.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Media/StoredSamples.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

using namespace korvel;
using korvel::testing::runCommand;
namespace fs = std::filesystem;

namespace {

// Makes one folder per process under KORVEL_TEST_TMP, named by pid, on the first call only. The
// static initializer empties and recreates it, and later calls return the same path, so files made
// by one test are reused by the others.
fs::path folder() {
    static fs::path f = [] {
        fs::path p = fs::path(KORVEL_TEST_TMP) / ("copied-" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return f;
}

// ffmpeg runs only when the file is absent, so each input is generated once per process. A failed
// run records a test failure but still returns the path. The path is single-quoted for the shell.
fs::path made(const std::string& name, const std::string& args) {
    const fs::path out = folder() / name;
    if (!fs::exists(out)) {
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y " + args + " '" + out.string() + "'"));
    }
    return out;
}

// Three seconds of a 330 Hz sine at 48 kHz, encoded as AAC at 128k, shared by most tests here.
fs::path aac() { return made("tone.m4a", "-f lavfi -i sine=f=330:sample_rate=48000:d=3 -c:a aac -b:a 128k"); }

// A copy of `from` whose sound edit starts `mediaTime` frames into the media.
fs::path withEditAt(const fs::path& from, int32_t mediaTime) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // rfind takes the last "elst" in the file, so the patch lands on that edit list.
    const size_t elst = bytes.rfind("elst");
    EXPECT_NE(elst, std::string::npos);
    // With no edit list, the source is returned unpatched after the failure is recorded.
    if (elst == std::string::npos) return from;
    // version 0: type, version and flags, count, duration, then the media time.
    for (int i = 0; i < 4; ++i) bytes[elst + 16 + static_cast<size_t>(i)] = static_cast<char>(mediaTime >> (24 - 8 * i));
    // The name carries the media time, for example tone-edit-500.m4a, so patched copies made from
    // one source do not overwrite each other.
    const fs::path out = folder() / (from.stem().string() + "-edit-" + std::to_string(mediaTime) + from.extension().string());
    std::ofstream(out, std::ios::binary) << bytes;
    return out;
}

// The defaulted == compares every field, payload bytes included, so an indexed packet matches only
// if it is byte-for-byte what the demuxer gave.
struct Demuxed {
    int64_t pts = 0, dts = 0, duration = 0;
    bool discard = false;
    int64_t skip = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const Demuxed&) const = default;
};

// The packets of the track that libavformat hands out, as it hands them out.
std::vector<Demuxed> demuxed(const fs::path& file, uint32_t trackId) {
    AVFormatContext* raw = nullptr;
    // Failing to open the file or to read its stream info yields no packets at all.
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return {};
    FFmpeg::Format format(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) return {};
    std::vector<Demuxed> out;
    auto packet = FFmpeg::packet();
    while (av_read_frame(raw, packet.get()) >= 0) {
        // Streams are matched by their container id, the track id, not by their stream index.
        if (raw->streams[packet->stream_index]->id == static_cast<int>(trackId)) {
            Demuxed d{packet->pts, packet->dts, packet->duration, (packet->flags & AV_PKT_FLAG_DISCARD) != 0, 0,
                      std::vector<uint8_t>(packet->data, packet->data + packet->size)};
            size_t size = 0;
            if (const uint8_t* skip = av_packet_get_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, &size)) {
                // The first four bytes of the skip side data are read little-endian. The top byte
                // is widened to int64 before its 24-bit shift.
                d.skip = skip[0] | skip[1] << 8 | skip[2] << 16 | static_cast<int64_t>(skip[3]) << 24;
            }
            // Besides the discard flag, every packet must carry the key flag and nothing else.
            EXPECT_EQ(packet->flags & ~AV_PKT_FLAG_DISCARD, AV_PKT_FLAG_KEY);
            out.push_back(std::move(d));
        }
        // The one packet is reused for each read, so its buffers are released before the next
        // read.
        av_packet_unref(packet.get());
    }
    return out;
}

} // namespace

TEST(CopiedAudio, IndexesAnAACTrackOnce) {
    const auto audio = CopiedAudioReader::open(OpenedMedia(aac()));
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->format.channelCount, 1);
    EXPECT_EQ(audio->format.sampleRate, 48000);
    EXPECT_GT(audio->format.bitRate, 50000);
    // Priming of 1024 frames, and at least 144000 frames of packets, which is 3 s at 48 kHz.
    EXPECT_EQ(audio->delayFrames, 1024);
    EXPECT_GE(static_cast<int64_t>(audio->packets.size()) * 1024, 144000);
    EXPECT_TRUE(audio->covers(3'000'000));
    EXPECT_FALSE(audio->covers(4'000'000));
}

// An export copying the sound reads its packets by the index at these
// times: they must be the demuxer's, skipped frames and priming included.
TEST(CopiedAudio, IndexedPacketsAreTheOnesTheDemuxerHandsOut) {
    const fs::path movie = made("clip.mov", "-f lavfi -i testsrc2=size=64x64:rate=10:duration=1 -f lavfi -i "
                                            "sine=sample_rate=44100:d=1.5 -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 1");
    // The cases are a default edit list, no edit list, a movie with video and 44.1 kHz sound,
    // edits at 500 and 2112 frames, and an edit at 1500 in the movie.
    const fs::path cases[] = {
        aac(),
        made("no-edit.m4a", "-f lavfi -i sine=d=2 -c:a aac -use_editlist 0"),
        movie,
        withEditAt(aac(), 500),
        withEditAt(aac(), 2112),
        withEditAt(movie, 1500),
    };
    for (const auto& file : cases) {
        const auto audio = CopiedAudioReader::open(OpenedMedia(file));
        ASSERT_TRUE(audio) << file;
        ASSERT_TRUE(audio->evenFromZero) << file;
        const auto expected = demuxed(file, audio->trackId);
        ASSERT_EQ(expected.size(), audio->packets.size()) << file;
        OpenedMedia media(file);
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto t = audio->timing(i);
            const CopiedAudio::Packet& p = audio->packets[i];
            const StoredSamples::Entry entry{p.offset, p.size};
            // pts fills both pts and dts, so the demuxer's dts must equal its pts. The priming
            // flag must match the demuxer's discard flag, and skipFrames must match its skip side
            // data.
            const Demuxed indexed{t.pts, t.pts, t.duration, t.priming, t.skipFrames,
                                  StoredSamples::read(std::span(&entry, 1), media.file())};
            ASSERT_EQ(indexed, expected[i]) << file << ", packet " << i;
        }
    }
}

TEST(CopiedAudio, FilesWhoseSoundCannotBeCopiedGiveNothing) {
    const fs::path alac = folder() / "lossless.m4a";
    AudioFileWriter::writeLossless(PCMAudio(std::vector<std::vector<float>>(2, std::vector<float>(4800, 0.1f))), alac,
                                   std::nullopt);
    // Lossless ALAC, six-channel AAC, WAV, a video with no sound and a missing file: each must
    // open to nothing.
    const fs::path cases[] = {
        alac,
        made("six.m4a", "-f lavfi -i sine=d=1 -ac 6 -c:a aac"),
        made("tone.wav", "-f lavfi -i sine=d=1"),
        made("video.mp4", "-f lavfi -i testsrc2=size=64x64:rate=10:duration=1 -c:v libx264 -pix_fmt yuv420p"),
        folder() / "missing.m4a",
    };
    for (const auto& file : cases) EXPECT_FALSE(CopiedAudioReader::open(OpenedMedia(file))) << file;
}

TEST(CopiedAudio, CoverageAndWindowsFollowThePacketArithmetic) {
    CopiedAudio audio;
    audio.format = {2, 128000, 48000};
    audio.delayFrames = 2112;
    audio.packets.resize(100);
    // 101312 frames plus the 2112-frame delay is 103424, which is 101 packets of 1024. One frame
    // more is refused.
    EXPECT_TRUE(audio.covers(2'110'667));   // 101 312 frames
    EXPECT_FALSE(audio.covers(2'110'688));  // 101 313 frames

    auto real = *CopiedAudioReader::open(OpenedMedia(aac()));
    real.delayFrames = 0;
    real.packets.resize(10);
    try {
        // With no delay and 10 packets, 234667 µs is frame 11264, which is refused with code
        // -32602.
        real.fragment(OpenedMedia(real.path), 234'667, 300'000); // frame 11 264
        ADD_FAILURE();
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f.code, -32602);
        EXPECT_EQ(f.message, "This audio segment lies past the end of the plan.");
    }
    // 213333 µs rounds to frame 10240, the end of the 10 packets, and still yields one packet.
    EXPECT_EQ(real.fragment(OpenedMedia(real.path), 213'333, 300'000).packetCount, 1); // frame 10 240
}

TEST(CopiedAudio, SegmentsDecodeToTheSourceWithNoLag) {
    const auto audio = CopiedAudioReader::open(OpenedMedia(aac()));
    ASSERT_TRUE(audio);
    const auto source = AudioDecoder::read(OpenedMedia(aac()), 1, JobContext::silent()).channels[0];
    const auto fragment = audio->fragment(OpenedMedia(audio->path), 1'000'000, 2'000'000);
    const fs::path seg = folder() / "copied.m4s";
    {
        FILE* f = std::fopen(seg.c_str(), "wb");
        std::fwrite(fragment.bytes.data(), 1, fragment.bytes.size(), f);
        std::fclose(f);
    }
    // -ignore_editlist makes ffmpeg decode every packet, priming included, so the offset is
    // applied by hand below.
    auto raw = runCommand("ffmpeg -nostdin -v error -ignore_editlist 1 -i '" + seg.string() + "' -f f32le -");
    ASSERT_TRUE(raw);
    std::vector<float> decoded(raw->size() / 4);
    std::memcpy(decoded.data(), raw->data(), decoded.size() * 4);
    const int64_t ds = 48000 + audio->delayFrames;
    // With a delay of 1024, ds is 49024. ds/1024 is 47, so skip is 49024 - 46*1024 = 1920, and
    // decoding starts one packet before the one holding the wanted frame.
    const int64_t skip = ds - (ds / 1024 - 1) * 1024;
    // Normalized cross-correlation over 46000 frames of the second second, 1000 frames in from
    // each end.
    auto correlation = [&](int64_t lag) {
        double xy = 0, xx = 0, yy = 0;
        for (int64_t i = 1000; i < 47000; ++i) {
            const double x = source[static_cast<size_t>(48000 + i)], y = decoded[static_cast<size_t>(skip + i + lag)];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        return xy / std::sqrt(xx * yy);
    };
    int64_t best = 0;
    // Searches lags from -32 to 32. The peak must fall at 0 with a correlation above 0.99.
    for (int64_t lag = -32; lag <= 32; ++lag)
        if (correlation(lag) > correlation(best)) best = lag;
    EXPECT_EQ(best, 0);
    EXPECT_GT(correlation(0), 0.99);
}
