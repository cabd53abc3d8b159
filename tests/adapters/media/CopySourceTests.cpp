/*
 * Tests that stored video samples are copied from a source into a fragment without re-encoding,
 * and the StoredSamples reads and copies behind that. Scratch files with known bytes are written,
 * and ffmpeg's framemd5 output gives packet and picture checksums to compare. The helper trun
 * reads sample timing out of a fragment's bytes. The tests check which sources qualify, and that a
 * copied window matches the source's packets and pictures. They also check that sample times move
 * onto the output frame grid, which open-group key frames are offered, and how byte ranges and
 * failures are reported.
 */
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Media/CopySource.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Media/StoredSamples.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Media/VideoIndexer.hpp"
#include "tests/adapters/render/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

using namespace korvel;
namespace fs = std::filesystem;
namespace fx = korvel::MediaFixtures;

namespace {

// Makes the "copies" folder on every call, so a test can write here without depending on another
// test having run first.
fs::path scratch(const std::string& name) {
    fs::path f = fx::folder() / "copies";
    fs::create_directories(f);
    return f / name;
}

void writeBytes(const fs::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// A file whose byte at position i is i mod 251.
fs::path counting(const std::string& name, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    fs::path file = scratch(name);
    writeBytes(file, bytes);
    return file;
}

// Size and checksum of each packet or frame: the last two columns of framemd5.
std::vector<std::string> md5s(const std::string& arguments) {
    auto out = fx::runCommand("ffmpeg -nostdin -v error " + arguments + " -f framemd5 -");
    EXPECT_TRUE(out) << arguments;
    std::vector<std::string> lines;
    std::istringstream in(out.value_or(""));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The last comma comes before the checksum and the one before it before the size, so the
        // kept text is "size, checksum".
        size_t hash = line.rfind(',');
        size_t size = line.rfind(',', hash - 1);
        lines.push_back(line.substr(size + 1));
    }
    return lines;
}

struct TrunEntry {
    uint32_t duration, size, flags;
    int32_t offset;
    bool operator==(const TrunEntry&) const = default;
};

// Finds the first "trun" bytes anywhere in the file. The sample count is 8 bytes after the type.
// Entries of 16 bytes (duration, size, flags, composition offset) start 16 bytes after the type,
// which assumes one 4-byte field after the count and no first-sample flags.
std::vector<TrunEntry> trun(const std::vector<uint8_t>& file) {
    auto u32 = [&](size_t at) {
        // Big-endian read; the first byte is widened before the shift of 24 so its top bit doesn't
        // land in a signed int.
        return static_cast<uint32_t>(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
    };
    std::string text(file.begin(), file.end());
    size_t at = text.find("trun");
    if (at == std::string::npos) return {};
    uint32_t count = u32(at + 8);
    std::vector<TrunEntry> out;
    for (uint32_t i = 0; i < count; ++i) {
        size_t e = at + 16 + 16 * i;
        // The composition offset is read as signed, because a B-frame shown before its decode time
        // gets a negative offset.
        out.push_back({u32(e), u32(e + 4), u32(e + 8), static_cast<int32_t>(u32(e + 12))});
    }
    return out;
}

// Empty when the reader declines the indexed source as not copyable.
std::optional<CopySource> copyOf(const std::string& fixture) {
    return CopySourceReader::open(VideoIndexer::open(*SourceLibrary::shared()->media(fx::path(fixture))));
}

} // namespace

TEST(CopySource, AWindowIsTheSourcesOwnSamplesAndPictures) {
    fs::path file = fx::path("copy.mp4");
    auto copy = copyOf("copy.mp4");
    ASSERT_TRUE(copy);
    const auto& offered = copy->offered;
    // A key frame every ten frames of 512 ticks, each one offered.
    ASSERT_EQ(offered.syncTicks.size(), 12u);
    // Ten frames of 512 ticks make 5120 ticks between key frames; 12 of them span the 61440 ticks
    // of endTicks, 4 seconds at 15360.
    for (size_t i = 0; i < offered.syncTicks.size(); ++i) EXPECT_EQ(offered.syncTicks[i], static_cast<int64_t>(i) * 5120);
    EXPECT_EQ(offered.timescale, 15360);
    EXPECT_EQ(offered.endTicks, 4 * 15360);
    EXPECT_EQ(copy->displayWidth, 320);
    EXPECT_EQ(offered.bytesBefore.front(), 0);
    auto sizes = fx::runCommand("ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 '" + file.string() + "'");
    ASSERT_TRUE(sizes);
    int64_t total = 0;
    std::istringstream in(*sizes);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) total += std::stoll(line);
    EXPECT_EQ(offered.totalBytes, total);

    FrameGrid grid(FrameRate{30, 1});
    // The window runs from the second key frame (5120) to the fourth (15360), frames 10 up to 30,
    // and is asked to last 20 output frames.
    auto bytes = copy->fragment(OpenedMedia(copy->path), {offered.syncTicks[1], offered.syncTicks[3]}, grid, 20 * grid.ticksPerFrame);
    fs::path window = scratch("window.mp4");
    writeBytes(window, bytes);

    // Frames 10 ..< 30: the same stored bytes, and the same pictures.
    auto sourcePackets = md5s("-i '" + file.string() + "' -c copy");
    auto windowPackets = md5s("-i '" + window.string() + "' -c copy");
    ASSERT_EQ(windowPackets.size(), 20u);
    EXPECT_EQ(windowPackets, std::vector<std::string>(sourcePackets.begin() + 10, sourcePackets.begin() + 30));
    // between(n,10,29) selects the same 20 pictures the window holds, and passthrough stops ffmpeg
    // from adding or dropping frames.
    auto sourceFrames = md5s("-i '" + file.string() + "' -vf select='between(n\\,10\\,29)' -fps_mode passthrough");
    auto windowFrames = md5s("-i '" + window.string() + "' -fps_mode passthrough");
    ASSERT_EQ(windowFrames.size(), 20u);
    EXPECT_EQ(windowFrames, sourceFrames);

    auto timing = trun(bytes);
    ASSERT_EQ(timing.size(), 20u);
    uint32_t span = 0;
    for (const auto& t : timing) span += t.duration;
    // At 30 fps the grid gives 1000 ticks per frame, so 20 frames span 20000.
    EXPECT_EQ(span, 20'000u); // the window's length on the output grid
    // In the ISO sample flags, 0x02000000 marks a sample that depends on no other; 0x01010000 in
    // the next test marks one that depends on others and is not a sync sample.
    EXPECT_EQ(timing[0].flags, 0x02000000u);
}

TEST(CopySource, OnlyPlainH264WithOneEditIsCopied) {
    EXPECT_TRUE(copyOf("copy.mp4"));
    // HEVC; no colour tags; High 10; and an edit that starts after the only key frame.
    for (const char* fixture : {"hevc.mp4", "untagged.mp4", "high10.mp4", "edit.mov"}) {
        EXPECT_FALSE(copyOf(fixture)) << fixture;
    }
}

TEST(CopySource, WindowTimesFollowTheOutputGrid) {
    fs::path file = counting("timing.bin", 64);
    CopySource source;
    source.path = file;
    source.format.sampleEntry = "avc1";
    source.format.configBox = "avcC";
    source.format.config = {1, 100, 0, 31};
    source.format.width = 16;
    source.format.height = 16;
    // Key frame, then P, then B, at timescale 600.
    source.samples = {{0, 20, 0, 10, true}, {20, 60, 10, 5, false}, {40, 40, 15, 4, false}};
    // Key frame at tick 20 starts at sample 0; 19 in offered equals the three samples' 10+5+4
    // bytes.
    source.startIndexes = {{20, 0}};
    source.offered = {600, {20}, {0}, 19, 80};
    FrameGrid grid(FrameRate{30, 1});

    // The 60-tick window at timescale 600 becomes 3 frames of 1000. Shown order is key (0), B
    // (1000), P (2000), while decode order is key, P, B at 0, 1000, 2000. That gives the P an
    // offset of +1000 and the B an offset of -1000.
    auto bytes = source.fragment(OpenedMedia(file), {20, 80}, grid, 3000);
    EXPECT_EQ(trun(bytes), (std::vector<TrunEntry>{{1000, 10, 0x02000000, 0},
                                                   {1000, 5, 0x01010000, 1000},
                                                   {1000, 4, 0x01010000, -1000}}));
    // An output length of 1000 is shorter than the three samples need, yet the last one still
    // keeps a duration of 1 tick.
    EXPECT_EQ(trun(source.fragment(OpenedMedia(file), {20, 80}, grid, 1000)).back().duration, 1u);
    // The payload is the three samples' stored bytes, in decode order.
    std::vector<uint8_t> tail(bytes.end() - 19, bytes.end());
    // The three samples lie back to back at offsets 0, 10 and 15 of a file whose bytes count up,
    // so the payload is bytes 0 to 18.
    std::vector<uint8_t> expected(19);
    for (size_t i = 0; i < 19; ++i) expected[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(tail, expected);

    try {
        // Tick 40 is not a key of startIndexes, so no copy may start there.
        source.fragment(OpenedMedia(file), {40, 80}, grid, 3000);
        ADD_FAILURE() << "a window off the key frames was copied";
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f, (EngineFailure{-32603, "A copied window does not start on a keyframe."}));
    }
}

TEST(CopySource, KeyFramesShownAfterTheirFollowersAreNotOffered) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("copy.mp4")));
    auto format = CopiedVideoFormat{};
    // An open group: the B-frame after the second key frame shows before it;
    // the first key frame's time is negative.
    std::vector<CopySource::Sample> samples{{-10, -5, 0, 3, true},  {0, 10, 3, 3, false}, {10, 30, 6, 3, true},
                                            {20, 20, 9, 3, false}, {30, 40, 12, 3, true}};
    // The key at 30 is shown after the B at 20 that decodes after it, and the key at -5 is
    // negative, so only the key at 40 remains. Four 3-byte samples come before it (12 bytes), out
    // of 15 bytes in all.
    auto source = CopySourceReader::assemble(samples, video, format, {16, 16});
    ASSERT_TRUE(source);
    EXPECT_EQ(source->offered.syncTicks, std::vector<int64_t>{40});
    EXPECT_EQ(source->offered.bytesBefore, std::vector<int64_t>{12});
    EXPECT_EQ(source->offered.totalBytes, 15);
    EXPECT_EQ(source->startIndexes, (std::map<int64_t, size_t>{{40, 4}}));
    samples.pop_back();
    // Without the last key frame nothing can be offered, so no source is assembled.
    EXPECT_FALSE(CopySourceReader::assemble(samples, video, format, {16, 16}));
}

TEST(StoredSamples, ContiguousEntriesAreReadTogetherAndAShortFileIsCutShort) {
    std::vector<StoredSamples::Entry> entries{{100, 10}, {110, 5}, {200, 4}};
    // Entries 100+10 and 110+5 touch and are read as one run; 200+4 is read apart, 19 bytes in
    // all.
    auto bytes = StoredSamples::read(entries, counting("stored-300.bin", 300));
    ASSERT_EQ(bytes.size(), 19u);
    EXPECT_EQ(bytes[0], 100);
    EXPECT_EQ(bytes[14], 114);
    // The third entry's first byte is the file's byte 200.
    EXPECT_EQ(bytes[15], 200 % 251);
    try {
        // 200+4 ends at 204, one byte past a 203-byte file, which reports the source as cut short.
        StoredSamples::read(entries, counting("stored-203.bin", 203));
        ADD_FAILURE() << "read past the end";
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f, (EngineFailure{-32002, "stored-203.bin is cut short or damaged, so its end can't be read."}));
    }
    try {
        StoredSamples::read(entries, scratch("absent.bin"));
        ADD_FAILURE() << "read a missing file";
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f, (EngineFailure{-32001, "absent.bin is not there anymore."}));
    }
    // No entries yields no bytes, even though the file exists.
    EXPECT_TRUE(StoredSamples::read({}, counting("stored-empty.bin", 1)).empty());
}

// The kernel's copy and the buffered one that a device gets say the same.
TEST(StoredSamples, ACopyLandsWhereAskedAndFailsAsAReadDoes) {
    RandomAccessFile source(counting("copied-300.bin", 300));
    fs::path target = scratch("copied-into.bin");
    {
        std::ofstream(target, std::ios::binary) << std::string(8, 'x');
    }
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Writes 15 bytes at position 4 of an 8-byte file, so the last four x's are overwritten and
    // the file grows to 19 bytes.
    StoredSamples::copy({100, 15}, source, fd, 4);
    ::close(fd);
    std::ifstream in(target, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 19u);
    EXPECT_EQ(bytes.substr(0, 4), "xxxx");
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(static_cast<uint8_t>(bytes[4 + i]), 100 + i);

    // Past the end, before the start, and longer than the file; the last
    // two are refused before any byte moves.
    for (StoredSamples::Entry entry : {StoredSamples::Entry{290, 20}, {-1, 4}, {0, 301}}) {
        // 290+20 ends at 310, beyond the 300-byte source.
        int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(out, 0);
        try {
            StoredSamples::copy(entry, source, out, 0);
            ADD_FAILURE() << "copied " << entry.offset << "+" << entry.size;
        } catch (const EngineFailure& f) {
            EXPECT_EQ(f, (EngineFailure{-32002, "copied-300.bin is cut short or damaged, so its end can't be read."}))
                << entry.offset << "+" << entry.size;
        }
        ::close(out);
    }
    // A full disk is the written file's failure, not the source's.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    try {
        // Writing to /dev/full fails with ENOSPC, so the failure comes as a SystemError rather
        // than the source's EngineFailure.
        StoredSamples::copy({0, 10}, source, full, 0);
        ADD_FAILURE() << "copied onto a full disk";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.code, ENOSPC);
    }
    ::close(full);
}
