// The decoder on everyday sources held against ffmpeg's own decode: no lag,
// the same length, and the same sound whether it is read whole or streamed.
// Also samples that are not numbers, and the AAC encoder's failure wording.

#include "Adapters/Audio/AACStreamEncoder.hpp"
#include "Adapters/Audio/AudioDecoder.hpp"
#include "Adapters/Audio/EncodedPeak.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "tests/support/ClickedCounter.hpp"
#include "tests/support/EverydayMedia.hpp"
#include "tests/support/WavHeader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>
#include <variant>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// Returns one folder for the whole process, named after the process id. It is wiped and recreated
// only on the first call.
const fs::path& folder() {
    static const fs::path f = [] {
        fs::path p = fs::path(KORVEL_TEST_TMP) / ("everyday-decode-" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return f;
}

// Appends each piece's per-channel spans to the output, so the pieces together give the full
// sound. The loop is bounded by both sizes, so a piece with the wrong channel count fails the
// check without indexing past out.
std::vector<std::vector<float>> streamed(const fs::path& file, int channels) {
    std::vector<std::vector<float>> out(static_cast<size_t>(channels));
    AudioDecoder::stream(OpenedMedia(file), channels, JobContext::silent(), [&](const std::vector<std::span<const float>>& piece) {
        EXPECT_EQ(piece.size(), out.size());
        for (size_t c = 0; c < piece.size() && c < out.size(); ++c) out[c].insert(out[c].end(), piece[c].begin(), piece[c].end());
    });
    return out;
}

// Returns the EngineFailure the body throws. Any other std::exception becomes code 0 with a
// marking prefix, and no throw at all gives code 0 "no failure", which the tests compare against.
EngineFailure failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const EngineFailure& f) {
        return f;
    } catch (const std::exception& e) {
        return EngineFailure(0, std::string("not an engine failure: ") + e.what());
    }
    return EngineFailure(0, "no failure");
}

// A mono 32-bit float WAV of these samples at 48 kHz.
void writeFloatWav(const fs::path& file, const std::vector<float>& samples) {
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(samples.size() * 4);
    out.write("RIFF", 4);
    // The RIFF size counts the 36 header bytes after this field plus the data. For 48000 samples
    // that is 36 + 192000 = 192036.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    // Format tag 3 marks IEEE float samples. One channel follows, then 48000 Hz, a byte rate of
    // 192000, 4-byte frames and 32 bits.
    u16(3);
    u16(1);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(32);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// The tests run once for each everyday source, named after the source (see the instantiation
// below).
class EverydayDecode : public ::testing::TestWithParam<EverydaySource> {};

} // namespace

TEST_P(EverydayDecode, StartsWithFfmpegsDecodeAndStreamsWhatItReads) {
    const auto file = everydayFile(GetParam(), folder());
    ASSERT_TRUE(file) << GetParam().name;
    // ffmpeg's own decode of the file is the reference for length and samples.
    const ToolDecode tool = decodedByFFmpeg(*file);
    ASSERT_GT(tool.frames(), 0);

    const PCMAudio mono = AudioDecoder::read(OpenedMedia(*file), 1, JobContext::silent());
    ASSERT_EQ(mono.channelCount(), 1);
    // ffmpeg keeps an MP3's and an Opus stream's decoded tail; the sound is 4 s.
    EXPECT_NEAR(static_cast<double>(mono.frameCount()), static_cast<double>(tool.frames()), 2400);
    // A margin of 2400 frames is 50 ms at 48 kHz. Four seconds is 192000 frames.
    EXPECT_NEAR(static_cast<double>(mono.frameCount()), 4.0 * 48000, 2400);
    const std::vector<float> reference = tool.mono();
    // A lag of 0 over frames 4800 to 52800 (0.1 s to 1.1 s) means the decode starts exactly where
    // ffmpeg's does.
    EXPECT_EQ(bestLag(mono.channels[0], reference, 4800, 4800 + 48000, 2048), 0);
    // The same samples, to the resamplers' small differences.
    double error = 0, power = 0;
    for (int64_t i = 4800; i < 4800 + 48000; ++i) {
        const double d = double(mono.channels[0][static_cast<size_t>(i)]) - reference[static_cast<size_t>(i)];
        error += d * d;
        power += double(reference[static_cast<size_t>(i)]) * reference[static_cast<size_t>(i)];
    }
    // The residual energy must stay under 0.1 % of the reference energy over the same second.
    EXPECT_LT(error, power * 1e-3);

    // One decode serves whole reads and streamed pieces alike.
    EXPECT_EQ(streamed(*file, 1), mono.channels);
    // The two-channel check compares a stream against a whole read at two channels.
    EXPECT_EQ(streamed(*file, 2), AudioDecoder::read(OpenedMedia(*file), 2, JobContext::silent()).channels);
}

INSTANTIATE_TEST_SUITE_P(Sources, EverydayDecode, ::testing::ValuesIn(everydaySources()),
                         [](const auto& info) { return info.param.name; });

TEST(AudioDecoder, SoundBesideAPictureStartsAtItsFirstShownFrame) {
    // Each clip is written with ClickedCounter, then read at two rates.
    for (const auto& clip : ClickedCounter::clips()) {
        const fs::path file = folder() / clip.file;
        ASSERT_TRUE(ClickedCounter::make(file, clip)) << clip.name;
        // All of the sound, past the picture too.
        const std::vector<int> frames = ClickedCounter::clickedFrames(clip, 5'000'000);
        // At the transcriber's rate too, where the sound is cut after the resampler.
        for (int rate : {48000, 16000}) {
            const std::vector<float> sound = AudioDecoder::readMono(OpenedMedia(file), rate, JobContext::silent());
            // The expected length is the sound's start offset plus the clip length, times the
            // rate, within 0.05 s.
            EXPECT_NEAR(double(sound.size()), (clip.soundStart + ClickedCounter::lengthSeconds) * rate, 0.05 * rate)
                << clip.name << " at " << rate;
            const std::vector<int64_t> heard = ClickedCounter::onsets(sound, rate);
            ASSERT_EQ(heard.size(), frames.size()) << clip.name << " at " << rate;
            for (size_t k = 0; k < frames.size(); ++k) {
                // The tolerance is given in 48 kHz frames and is scaled to the rate being read.
                EXPECT_NEAR(double(heard[k]), double(ClickedCounter::clickOf(frames[k], rate)),
                            double(ClickedCounter::toleranceFrames * rate / 48000))
                    << clip.name << " at " << rate << ": frame " << frames[k];
            }
        }
        EXPECT_EQ(streamed(file, 2), AudioDecoder::read(OpenedMedia(file), 2, JobContext::silent()).channels) << clip.name;
    }
}

// An AAC encoder pads the last packet; a movie's edits say where the sound
// ends, and the decoder ends there at every rate, beside a picture too.
TEST(AudioDecoder, AMoviesSoundEndsWhereItsEditsEnd) {
    // For the .mp4 case, picture adds a 1 s libx264 video stream beside the tone. An empty string
    // leaves the file as sound only.
    struct Case {
        const char* file;
        int rate;
        const char* picture;
    } cases[] = {
        {"second-44100.m4a", 44100, ""},
        {"second-22050.m4a", 22050, ""},
        {"second-48000.m4a", 48000, ""},
        {"second-44100.mp4", 44100,
         "-f lavfi -i testsrc2=size=64x48:rate=30:duration=1 -c:v libx264 -pix_fmt yuv420p "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = folder() / c.file;
        // One second of 440 Hz sine at the case's rate, encoded as AAC at 128 kb/s.
        ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                               std::to_string(c.rate) + ":duration=1 " + c.picture + "-c:a aac -b:a 128k '" +
                               file.string() + "'"));
        const PCMAudio sound = AudioDecoder::read(OpenedMedia(file), 2, JobContext::silent());
        // Whatever the source rate, one second read at 48 kHz is 48000 frames and at 16 kHz is
        // 16000, each within one frame.
        EXPECT_NEAR(double(sound.frameCount()), 48000.0, 1.0);
        EXPECT_NEAR(double(AudioDecoder::readMono(OpenedMedia(file), 16000, JobContext::silent()).size()), 16000.0, 1.0);
        EXPECT_EQ(streamed(file, 2), sound.channels);
    }
}

TEST(AudioDecoder, SamplesThatAreNotNumbersBecomeSilence) {
    // One second of sine at amplitude 0.25. Three samples are then replaced by NaN, +∞ and −∞.
    std::vector<float> samples(48000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * std::sin(0.05f * float(i));
    const size_t nan = 1000, inf = 20000, negative = 30000;
    samples[nan] = std::numeric_limits<float>::quiet_NaN();
    samples[inf] = std::numeric_limits<float>::infinity();
    samples[negative] = -std::numeric_limits<float>::infinity();
    const fs::path file = folder() / "not-numbers.wav";
    writeFloatWav(file, samples);

    for (int channels : {1, 2}) {
        const PCMAudio read = AudioDecoder::read(OpenedMedia(file), channels, JobContext::silent());
        ASSERT_EQ(read.frameCount(), 48000);
        for (const auto& channel : read.channels) {
            for (size_t i = 0; i < channel.size(); ++i) {
                ASSERT_TRUE(std::isfinite(channel[i])) << i;
                // Only those three become 0. Every other sample must come through bit-for-bit, in
                // mono and when spread to two channels.
                const float expected = (i == nan || i == inf || i == negative) ? 0.0f : samples[i];
                ASSERT_EQ(channel[i], expected) << i;
            }
        }
        EXPECT_EQ(streamed(file, channels), read.channels);
    }
    // Through the resampler too.
    for (float s : AudioDecoder::readMono(OpenedMedia(file), 16000, JobContext::silent())) ASSERT_TRUE(std::isfinite(s));
}

TEST(AACEncoding, FailuresSayAACEncodingFailedInTheEnginesWords) {
    // FFmpeg's AAC encoder refuses a sound that holds a NaN.
    PCMAudio poisoned(std::vector<std::vector<float>>(2, std::vector<float>(48000, 0.1f)));
    poisoned.channels[1][12345] = std::numeric_limits<float>::quiet_NaN();
    // Both the stream encoder at the preview bit rate and the peak measure at 256 kb/s must fail
    // with the same code and wording.
    const std::function<void()> roads[] = {
        [&] { AACStreamEncoder::encode(poisoned, AACStreamEncoder::previewBitRate); },
        [&] { EncodedPeak::measureDb(poisoned, 256000); },
    };
    for (const auto& road : roads) {
        const EngineFailure f = failureOf(road);
        EXPECT_EQ(f.code, -32603) << f.message;
        EXPECT_EQ(f.message, "AAC encoding failed: the encoder refused the sound.");
    }
}

namespace {

// Like made() in the direct-route tests: a file that already exists is reused, and ffmpeg runs
// only to create it.
fs::path madeWith(const std::string& name, const std::string& input, const std::string& options) {
    const fs::path out = folder() / name;
    if (!fs::exists(out)) {
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y " + input + " " + options + " '" + out.string() + "'")) << name;
    }
    return out;
}

// ffmpeg's decode of the file with `channels` channels at 48 kHz, planar.
std::vector<std::vector<float>> toolDecode(const fs::path& file, int channels) {
    // ffmpeg decodes the first audio stream to interleaved 32-bit floats at the given channel
    // count and 48 kHz, written to stdout.
    const auto bytes = runCommand("ffmpeg -nostdin -v error -i '" + file.string() + "' -map 0:a:0 -f f32le -ac " +
                                  std::to_string(channels) + " -ar 48000 -");
    // A failed command gives no planes, so the caller's size check fails.
    if (!bytes) return {};
    // Integer division drops any trailing bytes that do not make a whole frame.
    const size_t frames = bytes->size() / 4 / static_cast<size_t>(channels);
    std::vector<std::vector<float>> planes(static_cast<size_t>(channels), std::vector<float>(frames));
    // Deinterleaves: frame i, channel c sits at byte (i × channels + c) × 4. In stereo, frame 3's
    // right channel starts at byte 28.
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < planes.size(); ++c)
            std::memcpy(&planes[c][i], bytes->data() + (i * planes.size() + c) * 4, 4);
    return planes;
}

// RMS over the frames from `from` up to, but not including, `to`. The caller keeps `from` < `to`
// within the vector.
double rms(const std::vector<float>& x, int64_t from, int64_t to) {
    double sum = 0;
    for (int64_t i = from; i < to; ++i) sum += double(x[static_cast<size_t>(i)]) * x[static_cast<size_t>(i)];
    return std::sqrt(sum / double(to - from));
}

struct Codec {
    std::string name;
    std::string extension;
    std::string options;
};

} // namespace

TEST(AudioDecoder, HeldSampleExactToFFmpegsDecodeAcrossTheWholeSound) {
    // The chirp's silences make Vorbis switch block sizes, where its packets'
    // stamps run ahead of the samples delivered.
    const Codec codecs[] = {
        {"vorbis", "ogg", "-c:a libvorbis"},
        {"opus", "opus", "-c:a libopus -b:a 96k"},
        {"mp3", "mp3", "-c:a libmp3lame -b:a 128k"},
        {"flac", "flac", "-c:a flac"},
    };
    for (const Codec& codec : codecs) {
        for (int rate : {48000, 44100}) {
            const std::string name = codec.name + "-" + std::to_string(rate);
            // Opus is made only at 48 kHz, so its 44.1 kHz run is skipped.
            if (codec.name == "opus" && rate != 48000) continue;
            const fs::path file = madeWith(name + "." + codec.extension, EverydaySound::lavfi(rate, 2), codec.options);
            const auto theirs = toolDecode(file, 2);
            ASSERT_EQ(theirs.size(), 2u) << name;
            const PCMAudio ours = AudioDecoder::read(OpenedMedia(file), 2, JobContext::silent());
            // ffmpeg keeps an MP3's and an Opus stream's decoded tail.
            ASSERT_NEAR(double(ours.frameCount()), double(theirs[0].size()), 2400) << name;
            // Samples are compared only over the shorter of the two decodes.
            const auto frames = static_cast<size_t>(std::min<int64_t>(ours.frameCount(), int64_t(theirs[0].size())));
            if (rate == 48000) {
                // No resampler between them: the very samples.
                for (size_t c = 0; c < 2; ++c) {
                    // first stays equal to frames until a sample differs, and the loop stops at
                    // that first difference.
                    size_t first = frames;
                    for (size_t i = 0; i < frames && first == frames; ++i)
                        if (ours.channels[c][i] != theirs[c][i]) first = i;
                    EXPECT_EQ(first, frames) << name << " channel " << c << " differs from sample " << first;
                }
            } else {
                // The resamplers differ; the sound lines up before and after every block switch.
                for (int64_t from : {4800, 2 * 48000 + 28800, 3 * 48000 + 9600})
                    EXPECT_EQ(bestLag(ours.channels[0], theirs[0], from, from + 19200, 2048), 0) << name << " at " << from;
            }
        }
    }
}

TEST(AudioDecoder, ALayoutOrRateChangeGoesOnInTheFirstLayout) {
    // One second of stereo (the right at 0.8 of the left) then one of mono,
    // or the other way round, joined byte for byte as a cat would.
    auto stereoAt = [](int rate) {
        // The left channel is a 440 Hz sine at 0.3 and the right is the same at 0.24, at the
        // case's rate.
        return "-f lavfi -i \"aevalsrc='0.3*sin(2*PI*440*t)|0.24*sin(2*PI*440*t)':s=" + std::to_string(rate) + ":d=1\"";
    };
    // Mono at 0.3 and 660 Hz, always at 48 kHz.
    const std::string mono = "-f lavfi -i \"aevalsrc='0.3*sin(2*PI*660*t)':s=48000:d=1\"";
    struct Case {
        Codec codec;
        bool stereoFirst;
        int stereoRate = 48000;
    } cases[] = {
        {{"adts", "aac", "-c:a aac -f adts"}, true},
        {{"mp3", "mp3", "-c:a libmp3lame -b:a 128k"}, true},
        {{"adts-up", "aac", "-c:a aac -f adts"}, false},
        {{"flac", "flac", "-c:a flac"}, true},
        // A raw stream stamps every packet at its first rate.
        {{"adts-rate", "aac", "-c:a aac -f adts"}, true, 44100},
    };
    for (const Case& c : cases) {
        const std::string& name = c.codec.name;
        const std::string stereo = stereoAt(c.stereoRate);
        const fs::path a = madeWith(name + "-a." + c.codec.extension, c.stereoFirst ? stereo : mono, c.codec.options);
        const fs::path b = madeWith(name + "-b." + c.codec.extension, c.stereoFirst ? mono : stereo, c.codec.options);
        const fs::path joined = folder() / ("joined-" + name + "." + c.codec.extension);
        // The shell concatenates the two encoded files with no rewrapping.
        ASSERT_TRUE(runCommand("cat '" + a.string() + "' '" + b.string() + "' > '" + joined.string() + "'"));
        for (int channels : {1, 2}) {
            const PCMAudio read = AudioDecoder::read(OpenedMedia(joined), channels, JobContext::silent());
            ASSERT_EQ(read.channelCount(), channels) << name;
            // Two seconds is 96000 frames, within 0.1 s.
            ASSERT_NEAR(double(read.frameCount()), 96000, 4800) << name;
            // Each window starts 0.3 s into its second and lasts 0.4 s, clear of the join.
            const int64_t first = 14400, second = 48000 + 14400, span = 19200;
            // Both halves sound, the second as loud as it was made.
            const double stereoLeft = 0.3 / std::sqrt(2.0), folded = 0.27 / std::sqrt(2.0);
            const double expectFirst = c.stereoFirst ? (channels == 1 ? folded : stereoLeft) : stereoLeft;
            const double expectSecond = c.stereoFirst ? stereoLeft : (channels == 1 ? folded : stereoLeft);
            EXPECT_NEAR(rms(read.channels[0], first, first + span), expectFirst, 0.03) << name << " " << channels;
            EXPECT_NEAR(rms(read.channels[0], second, second + span), expectSecond, 0.03) << name << " " << channels;
            if (channels == 2) {
                // The mono part is heard in both ears, the stereo part as it is.
                const int64_t monoAt = c.stereoFirst ? second : first, stereoAt = c.stereoFirst ? first : second;
                EXPECT_NEAR(rms(read.channels[1], monoAt, monoAt + span), rms(read.channels[0], monoAt, monoAt + span),
                            1e-6) << name;
                EXPECT_NEAR(rms(read.channels[1], stereoAt, stereoAt + span),
                            0.8 * rms(read.channels[0], stereoAt, stereoAt + span), 0.02) << name;
            }
            EXPECT_EQ(streamed(joined, channels), read.channels) << name;
        }
    }
}

TEST(AudioDecoder, LoudSamplesAreBoundedAndTwentyFourBitSamplesExact) {
    std::vector<float> samples(48000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * std::sin(0.05f * float(i));
    struct Loud {
        size_t at;
        float value;
    } louds[] = {{1000, 1e30f}, {2000, 1e20f}, {3000, -3e38f}, {4000, 3.0f}, {5000, -1e5f}};
    for (const auto& l : louds) samples[l.at] = l.value;
    const fs::path file = folder() / "loud.wav";
    writeHandWav(file, 48000, 1, samples, WavSamples::float32);
    for (int channels : {1, 2}) {
        const PCMAudio read = AudioDecoder::read(OpenedMedia(file), channels, JobContext::silent());
        ASSERT_EQ(read.frameCount(), 48000);
        float peak = 0;
        for (const auto& channel : read.channels)
            for (float x : channel) peak = std::max(peak, std::isfinite(x) ? std::fabs(x) : INFINITY);
        // The loud samples are brought to no more than 16, yet at least one stays at 8 or above.
        EXPECT_LE(peak, 16.0f);
        EXPECT_GE(peak, 8.0f) << "the loud samples stay loud";
        // An over of a real master passes as it is; the rest as it was.
        EXPECT_EQ(read.channels[0][4000], 3.0f);
        EXPECT_EQ(read.channels[0][999], samples[999]);
        EXPECT_EQ(streamed(file, channels), read.channels);
    }
    // Through the resampler too.
    for (float s : AudioDecoder::readMono(OpenedMedia(file), 16000, JobContext::silent())) ASSERT_LE(std::fabs(s), 16.0f);

    // Extensible WAV with 24 valid bits in 32-bit containers.
    std::vector<float> quiet(samples.begin(), samples.begin() + 900);
    const fs::path wide = folder() / "wide.wav";
    writeHandWav(wide, 48000, 1, quiet, WavSamples::int24In32);
    const PCMAudio read = AudioDecoder::read(OpenedMedia(wide), 1, JobContext::silent());
    ASSERT_EQ(read.frameCount(), 900);
    // Each sample must be within one 24-bit step, 1/8388607.
    for (size_t i = 0; i < quiet.size(); ++i) ASSERT_NEAR(read.channels[0][i], quiet[i], 1.0 / 8388607) << i;
}

TEST(AudioDecoder, RatesFarFromRealSoundAreRefused) {
    // 4800 samples: under 10 KB, hours of sound at 1 Hz.
    std::vector<float> samples(4800);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * std::sin(0.05f * float(i));
    // A one-second 8 kHz FLAC, whose rate field is overwritten below.
    const fs::path flac = madeWith("rate.flac", "-f lavfi -i sine=f=440:sample_rate=8000:d=1", "-c:a flac");
    // STREAMINFO's rate: the 20 bits after the block sizes and frame sizes.
    const fs::path slowFlac = folder() / "rate-1.flac";
    {
        std::ifstream in(flac, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_EQ(bytes.substr(0, 4), "fLaC");
        const uint32_t rate = 1;
        // Rate 1 goes into 20 bits. Byte 18 takes bits 19 to 12 and byte 19 takes bits 11 to 4.
        // The high nibble of byte 20 takes bits 3 to 0, and its low four bits are kept for the
        // fields after the rate.
        bytes[18] = char(rate >> 12);
        bytes[19] = char((rate >> 4) & 0xFF);
        bytes[20] = char(((rate & 0xF) << 4) | (uint8_t(bytes[20]) & 0xF));
        std::ofstream(slowFlac, std::ios::binary) << bytes;
    }
    struct Case {
        fs::path file;
        bool readable;
    };
    std::vector<Case> cases{{slowFlac, false}};
    // Only rates from 2000 to 768000 inclusive count as readable. So 1, 128, 1000, 1999 and
    // 1,000,000 must be refused, and 2000, 8000 and 768000 read.
    for (uint32_t rate : {1u, 128u, 1000u, 1999u, 1'000'000u, 2000u, 8000u, 768'000u}) {
        const fs::path file = folder() / ("rate-" + std::to_string(rate) + ".wav");
        writeHandWav(file, rate, 1, samples, WavSamples::int16);
        cases.push_back({file, rate >= 2000 && rate <= 768'000});
    }
    for (const Case& c : cases) {
        const std::function<void()> roads[] = {
            [&] { AudioDecoder::read(OpenedMedia(c.file), 2, JobContext::silent()); },
            [&] { AudioDecoder::readMono(OpenedMedia(c.file), 16000, JobContext::silent()); },
            [&] { streamed(c.file, 1); },
        };
        for (const auto& road : roads) {
            // Each of the three ways of reading must either succeed or fail with the same code and
            // wording.
            const EngineFailure f = failureOf(road);
            if (c.readable) {
                EXPECT_EQ(f.message, "no failure") << c.file;
            } else {
                EXPECT_EQ(f.code, -32002) << c.file << ": " << f.message;
                EXPECT_EQ(f.message, "This audio track cannot be read.") << c.file;
            }
        }
    }
}

TEST(AudioDecoder, SamplesPlacedPastTheEndOfAMovieAreAFileCutShort) {
    const fs::path whole = madeWith("whole.m4a", "-f lavfi -i sine=f=440:sample_rate=48000:d=4",
                                    "-c:a aac -movflags +faststart");
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Every chunk offset moved 10 MB on, past the end of the file.
    std::string moved = bytes;
    // Inside the chunk-offset box, the entry count follows the 4-byte type and 4 bytes of version
    // and flags, at +8. The 4-byte big-endian offsets start at +12.
    const size_t stco = moved.find("stco");
    ASSERT_NE(stco, std::string::npos);
    auto be32 = [&](size_t at) {
        return uint32_t(uint8_t(moved[at])) << 24 | uint32_t(uint8_t(moved[at + 1])) << 16 |
               uint32_t(uint8_t(moved[at + 2])) << 8 | uint32_t(uint8_t(moved[at + 3]));
    };
    for (uint32_t i = 0, n = be32(stco + 8); i < n; ++i) {
        const size_t at = stco + 12 + 4 * i;
        // Each offset is moved 10,000,000 bytes on and written back big-endian, most significant
        // byte first.
        const uint32_t v = be32(at) + 10'000'000;
        for (int k = 0; k < 4; ++k) moved[at + k] = char(v >> (24 - 8 * k));
    }
    const fs::path past = folder() / "past.m4a", cut = folder() / "cut.m4a";
    std::ofstream(past, std::ios::binary) << moved;
    // Keeps the first two thirds of the bytes. With faststart the index comes first, so it
    // survives the cut while later samples are lost.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
    for (const fs::path& file : {past, cut}) {
        const std::function<void()> roads[] = {
            [&] { AudioDecoder::read(OpenedMedia(file), 2, JobContext::silent()); },
            [&] { AudioDecoder::readMono(OpenedMedia(file), 16000, JobContext::silent()); },
            [&] { streamed(file, 1); },
        };
        for (const auto& road : roads) {
            const EngineFailure f = failureOf(road);
            EXPECT_EQ(f.code, -32002) << file << ": " << f.message;
            // The message names the file itself.
            EXPECT_EQ(f.message, file.filename().string() + " is cut short or damaged, so its end can't be read.");
        }
    }
}

// Listeners of one decode each hear what the decoder hands a listener alone
// at that rate and channel count, or the decode fails as the first listener
// alone would fail: whichever route each rate takes (a 44.1 kHz AAC file is
// read the direct way at 16 kHz and the general way at 48 kHz), and where a
// damaged packet makes the direct way give up before or after it handed
// sound out.
TEST(AudioDecoder, EachListenerOfOneDecodeHearsWhatItWouldAlone) {
    // A 4 s sine at 44.1 kHz whose frequency wobbles between 150 and 250 Hz.
    const std::string tone = "-f lavfi -i \"aevalsrc='0.4*sin(2*PI*(200+50*sin(3*t))*t)':s=44100:d=4\" ";
    struct Case {
        std::string file, make;
        // Bytes overwritten with noise this far into the file's samples (a fraction), if any.
        std::optional<double> damagedAt = std::nullopt;
    };
    const std::vector<Case> cases{
        {"each.wav", tone + "-ar 48000"},
        {"each44.m4a", tone + "-ac 2 -c:a aac -b:a 96k"},
        {"each48.m4a", tone + "-ar 48000 -c:a aac -b:a 96k"},
        {"each.mp3", tone + "-c:a libmp3lame"},
        {"each-movie.mp4", "-f lavfi -i color=c=gray:s=32x32:r=5:d=4 -itsoffset 0.3 " + tone +
                               "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest"},
        {"damaged-early.m4a", tone + "-c:a aac -b:a 96k", 0.0},
        {"damaged-late.m4a", tone + "-c:a aac -b:a 96k", 0.6},
    };
    using Heard = std::variant<std::vector<std::vector<float>>, EngineFailure>;
    for (const Case& c : cases) {
        const fs::path file = folder() / c.file;
        ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y " + c.make + " -movflags +faststart '" + file.string() + "'"))
            << c.file;
        if (c.damagedAt) {
            std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
            const std::string all((std::istreambuf_iterator<char>(bytes)), {});
            // Samples start after the "mdat" tag. damagedAt is a fraction of the bytes from there
            // to the end, so 0.0 damages the first packets and 0.6 damages packets at 60 %.
            const size_t samples = all.find("mdat") + 4;
            const auto at = samples + static_cast<size_t>(*c.damagedAt * double(all.size() - samples));
            bytes.seekp(static_cast<std::streamoff>(at));
            // Overwrites 400 bytes with a fixed repeating pattern.
            for (int i = 0; i < 400; ++i) bytes.put(static_cast<char>((i * 73 + 41) & 0xFF));
        }
        // Three requests: mono at 48 kHz, mono at 16 kHz, and stereo at 44.1 kHz.
        const std::vector<std::pair<int, int>> asked{{48'000, 1}, {16'000, 1}, {44'100, 2}};
        std::vector<Heard> alone;
        for (const auto& [rate, channels] : asked) {
            std::vector<std::vector<float>> heard(static_cast<size_t>(channels));
            // Each request is first decoded on its own, keeping either its full sound or its
            // failure.
            try {
                AudioDecoder::streamAt(OpenedMedia(file), rate, channels, JobContext::silent(), [&](const auto& piece) {
                    for (size_t k = 0; k < piece.size(); ++k) heard[k].insert(heard[k].end(), piece[k].begin(), piece[k].end());
                });
                alone.emplace_back(std::move(heard));
            } catch (const EngineFailure& f) {
                alone.emplace_back(f);
            }
        }
        std::vector<std::vector<std::vector<float>>> together(asked.size());
        std::vector<AudioDecoder::Listener> listeners;
        for (size_t i = 0; i < asked.size(); ++i) {
            together[i].resize(static_cast<size_t>(asked[i].second));
            // Listener i captures its own index by value and appends only to together[i].
            listeners.push_back({asked[i].first, asked[i].second, [&together, i](const auto& piece) {
                                     for (size_t k = 0; k < piece.size(); ++k)
                                         together[i][k].insert(together[i][k].end(), piece[k].begin(), piece[k].end());
                                 }});
        }
        // The first request, in asked order, whose solo decode failed.
        const auto firstFailure = std::find_if(alone.begin(), alone.end(), [](const Heard& h) {
            return std::holds_alternative<EngineFailure>(h);
        });
        const EngineFailure failed = failureOf([&] { AudioDecoder::streamEach(OpenedMedia(file), listeners, JobContext::silent()); });
        if (firstFailure != alone.end()) {
            // If any solo decode failed, the shared decode must throw that first failure exactly,
            // and no sound is compared.
            EXPECT_EQ(failed, std::get<EngineFailure>(*firstFailure)) << c.file;
            continue;
        }
        EXPECT_EQ(failed, EngineFailure(0, "no failure")) << c.file;
        for (size_t i = 0; i < asked.size(); ++i) {
            // Otherwise each listener's collected sound must equal its solo decode sample for
            // sample.
            EXPECT_TRUE(std::get<0>(alone[i]) == together[i]) << c.file << " at " << asked[i].first;
        }
    }
}
