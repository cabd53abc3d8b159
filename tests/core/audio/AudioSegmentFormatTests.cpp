/*
 * Checks how encoded audio is cut into packet windows and written as a fragmented MP4 file, and
 * the small decisions around that: which channels and codecs are read directly, when a mix leaves
 * one voice asset untouched, and how mix results round their loudness figures. The fragment tests
 * read the written bytes back with two local helpers, a big-endian word reader and a raw search
 * for four-character box types. Their offsets assume box headers made of a 32-bit size followed by
 * the type. Each test builds its own input and shares no state with the others.
 */
#include "Core/Container/AudioFragmentWriter.hpp"
#include "Core/Audio/AudioReadRoute.hpp"
#include "Core/Container/EncodedAudioStream.hpp"
#include "Core/Audio/UntouchedSound.hpp"
#include "Core/Protocol/Contract.hpp"
#include "Core/Wire/AudioMixResultRecord.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace korvel;
using Window = EncodedAudioStream::Window;

namespace {

// The caller keeps at + 3 inside the buffer; the four bytes are combined most significant first.
uint32_t u32At(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Offset of the first box of this type, searching the bytes as they are.
size_t find(const std::vector<uint8_t>& b, const std::string& type) {
    // Starting at 4 makes the returned offset, four bytes before the type, land on the box's size
    // field; any payload bytes that spell the type match too, and the first hit wins.
    for (size_t i = 4; i + 4 <= b.size(); ++i)
        if (std::string(b.begin() + i, b.begin() + i + 4) == type) return i - 4;
    return std::string::npos;
}

// Looks for a descriptor tagged 5 with a one-byte length of 2 whose payload is followed by a tag-6
// descriptor, and returns those two payload bytes, or nothing when no such run exists.
std::vector<uint8_t> audioSpecificConfig(const std::vector<uint8_t>& file) {
    for (size_t i = 0; i + 3 < file.size(); ++i)
        if (file[i] == 0x05 && file[i + 1] == 0x02 && file[i + 4] == 0x06) return {file[i + 2], file[i + 3]};
    return {};
}

} // namespace

// The expected windows fit a reading of first packet, end packet, frames to skip, then start and
// end clamped at 0. With 1024-frame packets and a delay of 2112, frame 0 sits at 2112, in packet
// 2; one packet of pre-roll gives 1 and 2112 − 1024 = 1088 frames to skip. The end, 1024 + 2112 =
// 3136, gives ceil(3136 / 1024) + 1 = 5. Without delay the first packet clamps at 0.
TEST(EncodedAudioStream, WindowsCoverTheirFramesWithOnePacketOfPreRoll) {
    struct Case {
        int64_t start, end, delay, packets;
        Window expected;
    } cases[] = {
        {0, 1024, 2112, 100, {1, 5, 1088, 0, 1024}},
        {0, 1024, 0, 100, {0, 2, 0, 0, 1024}},
        {0, 48000, 2112, 100, {1, 50, 1088, 0, 48000}},
        {0, 48000, 2112, 20, {1, 20, 1088, 0, 48000}},   // clipped to the packets present
        {11264, 12000, 0, 10, {10, 10, 1024, 11264, 12000}}, // past the end: empty
        {10240, 11000, 0, 10, {9, 10, 1024, 10240, 11000}},
        {-5000, 1024, 2112, 100, {1, 5, 1088, 0, 1024}},    // a start before the sound starts at 0
    };
    // In the 11264 case the first packet is 11 − 1 = 10, already the packet count, so first and
    // end meet at 10 with 11264 − 10240 = 1024 frames to skip; the last check confirms that such a
    // window is empty.
    for (const auto& c : cases) {
        EXPECT_EQ(EncodedAudioStream::window(c.start, c.end, c.delay, c.packets), c.expected) << c.start << " " << c.end;
    }
    EXPECT_TRUE(EncodedAudioStream::window(11264, 12000, 0, 10).empty());
}

// A window to 1024 needs packet index 5 present, so five packets fall short and six suffice. A
// window to 48000 needs index ceil(50112 / 1024) + 1 = 50, which only a complete stream excuses.
// An empty stream without delay still needs index 1, so it holds nothing.
TEST(EncodedAudioStream, HoldsOnlyOnePacketBeyondTheWindowOrWhenComplete) {
    EncodedAudioStream s;
    s.encoderDelayFrames = 2112;
    s.packets.resize(5);
    // A window ending at 1024 ends at packet index ceil(3136 / 1024) + 1 = 5.
    EXPECT_FALSE(s.holds(1024));
    s.packets.resize(6);
    EXPECT_TRUE(s.holds(1024));
    EXPECT_FALSE(s.holds(48000));
    s.isComplete = true;
    EXPECT_TRUE(s.holds(48000));
    EncodedAudioStream empty;
    EXPECT_FALSE(empty.holds(0));
}

// The sizes add up to 1663: a 28-byte leading box, a 597-byte movie box, a 100-byte fragment box
// and a 938-byte data box, which is 8 header bytes plus 300 + 310 + 320 packet bytes.
TEST(AudioFragmentWriter, ThreePacketLayoutMatchesItsSizes) {
    const std::vector<std::vector<uint8_t>> packets{std::vector<uint8_t>(300, 1), std::vector<uint8_t>(310, 2),
                                                    std::vector<uint8_t>(320, 3)};
    const auto file = AudioFragmentWriter::fragment({2, 192000, 48000}, packets, 1088);
    ASSERT_EQ(file.size(), 1663u);
    EXPECT_EQ(u32At(file, 0), 28u);
    EXPECT_EQ(u32At(file, 28), 597u);
    const size_t moof = 28 + 597;
    EXPECT_EQ(u32At(file, moof), 100u);
    EXPECT_EQ(u32At(file, moof + 100), 938u);
    // After 12 bytes of size, type and version/flags the run box holds the sample count 3 and the
    // data offset 108: the 100-byte fragment box plus the 8-byte data box header. One 4-byte size
    // per sample follows, so the third size sits at +28.
    const size_t trun = find(file, "trun");
    EXPECT_EQ(u32At(file, trun + 12), 3u);
    EXPECT_EQ(u32At(file, trun + 16), 108u);
    EXPECT_EQ(u32At(file, trun + 20), 300u);
    EXPECT_EQ(u32At(file, trun + 28), 320u);
    // In a version-0 edit list the first entry's media time sits at +20, after size, type,
    // version/flags, entry count and segment duration; it carries the 1088 frames passed as
    // pre-roll.
    const size_t elst = find(file, "elst");
    EXPECT_EQ(u32At(file, elst + 20), 1088u);
    // The byte at the data offset and the file's last byte come from the first and last packets,
    // which are filled with 1 and 3.
    EXPECT_EQ(file[moof + 108], 1);
    EXPECT_EQ(file.back(), 3);
    EXPECT_EQ(audioSpecificConfig(file), (std::vector<uint8_t>{0x11, 0x90}));
    for (const char* box : {"mvhd", "tkhd", "mdhd", "hdlr", "stsd", "esds", "trex", "tfdt"})
        EXPECT_NE(find(file, box), std::string::npos) << box;
    EXPECT_EQ(u32At(file, find(file, "stsd")), 91u);
    EXPECT_EQ(u32At(file, find(file, "esds")), 39u);
}

TEST(AudioFragmentWriter, FormatsWriteTheirConfigAndTheMovieBoxKeepsItsSize) {
    struct Case {
        AudioFragmentFormat format;
        std::vector<uint8_t> config;
    } cases[] = {
        {{1, 128000, 48000}, {0x11, 0x88}},
        {{2, 128000, 44100}, {0x12, 0x10}},
        {{2, 128000, 32000}, {0x11, 0x90}},
    };
    for (const auto& c : cases) {
        // An empty packet list still yields a whole file, and the movie box stays 597 bytes for
        // every channel count and rate tried.
        const auto file = AudioFragmentWriter::fragment(c.format, {}, 0);
        EXPECT_EQ(audioSpecificConfig(file), c.config);
        EXPECT_EQ(u32At(file, 28), 597u);
        const size_t mp4a = find(file, "mp4a");
        // After the 8-byte box header an audio sample entry has 16 bytes of reserved fields and
        // data reference index, then a 16-bit channel count whose low byte is at +17.
        EXPECT_EQ(file[mp4a + 8 + 17], c.format.channelCount);
        // Zero packets: an 88-byte moof pointing at an empty mdat.
        EXPECT_EQ(u32At(file, 625), 88u);
        // The data offset 96 is the 88-byte fragment box plus the 8-byte data box header.
        EXPECT_EQ(u32At(file, find(file, "trun") + 16), 96u);
        EXPECT_EQ(file.size(), 28u + 597 + 88 + 8);
    }
}

// Each call breaks one field: a negative pre-roll, a second format value of 2^33 that needs more
// than 32 bits, and a window whose end packet 3 lies past the stream's two packets.
TEST(AudioFragmentWriter, RefusesNumbersThatDoNotFitTheirFields) {
    EXPECT_THROW(AudioFragmentWriter::fragment({2, 192000, 48000}, {}, -1), EngineFailure);
    EXPECT_THROW(AudioFragmentWriter::fragment({2, int64_t(1) << 33, 48000}, {}, 0), EngineFailure);
    EncodedAudioStream s;
    s.packets.resize(2);
    EXPECT_THROW(AudioFragmentWriter::fragment(s, Window{1, 3, 0, 0, 0}), EngineFailure);
}

TEST(AudioReadRoute, ChannelsAndDirectReads) {
    EXPECT_EQ(AudioReadRoute::channelsToRead(2, 1), 2);
    EXPECT_EQ(AudioReadRoute::channelsToRead(6, 1), 1);
    EXPECT_EQ(AudioReadRoute::channelsToRead(1, 2), 2);
    using AudioReadRoute::Codec;
    // AAC-LC at 48000 with two channels reads directly even when 16000 mono is asked for; another
    // codec, a 44100 source or six source channels do not.
    EXPECT_FALSE(AudioReadRoute::direct(Codec::other, 48000, 2, 48000, 2));
    EXPECT_TRUE(AudioReadRoute::direct(Codec::aacLC, 48000, 2, 48000, 2));
    EXPECT_TRUE(AudioReadRoute::direct(Codec::aacLC, 48000, 2, 16000, 1));
    EXPECT_FALSE(AudioReadRoute::direct(Codec::aacLC, 44100, 2, 48000, 2));
    EXPECT_FALSE(AudioReadRoute::direct(Codec::aacLC, 48000, 6, 48000, 2));
}

// An asset id comes back only for a single voice track with source start 0, speed exactly 1, no
// isolation, only 0 dB gain points, no loudness target and a span equal to the plan length; each
// entry in the list breaks one of these.
TEST(UntouchedSound, OnlyOnePlainVoiceTrackCoveringThePlanIsUntouched) {
    const std::string plain = R"({"id":"v","role":"voice","assetId":"a","generated":null,"srcStartUs":0,
        "srcEndUs":5000000,"outStartUs":0,"outEndUs":5000000,"speed":1.0,"gain":[],"isolation":null})";
    // The loudness target defaults to JSON null.
    auto mix = [](const std::string& track, const std::string& target = "null") {
        return decoded<AudioMix>(
            JSONValue::parsing(R"({"tracks":[)" + track + R"(],"targetLufs":)" + target + R"(,"truePeakDb":-1})"));
    };
    // Replaces only the first occurrence of `from`; every `from` used here occurs in the plain
    // track.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string t = plain;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    EXPECT_EQ(UntouchedSound::asset(mix(plain), 5000000), "a");
    const std::string notUntouched[] = {
        edited(R"("gain":[])", R"("gain":[{"outUs":0,"gainDb":0.5}])"),
        edited(R"("srcStartUs":0)", R"("srcStartUs":1)"),
        edited(R"("isolation":null)", R"("isolation":{"wet":0})"),
        edited(R"("speed":1.0)", R"("speed":1.01)"),
        edited(R"("role":"voice")", R"("role":"music")"),
    };
    for (const auto& t : notUntouched) EXPECT_FALSE(UntouchedSound::asset(mix(t), 5000000)) << t;
    EXPECT_EQ(UntouchedSound::asset(mix(edited(R"("gain":[])", R"("gain":[{"outUs":0,"gainDb":0}])")), 5000000), "a");
    EXPECT_FALSE(UntouchedSound::asset(mix(plain, "-16"), 5000000));
    EXPECT_FALSE(UntouchedSound::asset(mix(plain), 4000000));
    EXPECT_FALSE(UntouchedSound::asset(mix(plain + "," + plain), 5000000));
}

// -14.125 is exact in binary and becomes -14.13, so halves round away from zero; -16.004 becomes
// -16 and is written without decimals.
TEST(AudioMixResultRecord, RoundsLoudnessAndPeakToTwoDecimals) {
    struct Case {
        double in, out;
    } cases[] = {{-16.004, -16}, {-14.125, -14.13}, {-1, -1}, {-14.0062, -14.01}, {-13.9938, -13.99}};
    for (const auto& c : cases) {
        EXPECT_EQ(AudioMixResultRecord("p", 1, 2, c.in, c.in, true).integratedLufs, c.out) << c.in;
        EXPECT_EQ(AudioMixResultRecord("p", 1, 2, c.in, c.in, true).truePeakDb, c.out) << c.in;
    }
    // The expected text has its keys in alphabetical order and shows the first three constructor
    // arguments as path, byte length and duration.
    const auto json = encoding(AudioMixResultRecord("/a/b.wav", 10, 20, -16.004, -1.234, false));
    EXPECT_EQ(json.canonical(), R"({"byteLength":10,"durationUs":20,"integratedLufs":-16,"path":"/a/b.wav",)"
                                R"("reachedTarget":false,"truePeakDb":-1.23})");
}
