/*
 * Checks the fragmented MP4 files that VideoFragmentWriter builds, and the box helpers under it,
 * by parsing the output back. boxes() walks the bytes into a map from each slash-joined box path
 * to its offset and size. It descends into the listed containers and into the stsd, dref and avc1
 * entries past their fixed-length fields. The tests then compare box sizes, read big-endian fields
 * at known offsets, or sort stbl's children by offset; one also runs AudioFragmentWriter to
 * compare its sample table order.
 */
#include "Core/Container/AudioFragmentWriter.hpp"
#include "Core/Container/MP4BoxWriter.hpp"
#include "Core/Container/VideoFragmentWriter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace korvel;
using Bytes = MP4BoxWriter::Bytes;

namespace {

// Reads a big-endian 32-bit value, the form every box size and the fields checked here take; the
// caller must keep at + 3 inside b.
uint32_t u32(const Bytes& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

struct Box {
    size_t offset;  // of the box header
    uint32_t size;
};

// Only these types are entered right after their 8-byte header; stsd, avc1 and dref are entered at
// their own offsets in walk, and every other box is a leaf.
const std::set<std::string> containers{"moov", "trak", "mdia", "minf", "dinf", "stbl", "mvex", "moof", "traf"};

// Every box by its path ("moov/trak/tkhd"), walking the known containers and
// the sample entry inside stsd.
void walk(const Bytes& b, size_t from, size_t to, const std::string& prefix, std::map<std::string, Box>& out) {
    size_t at = from;
    // A box needs its 8-byte size and type; fewer trailing bytes end the loop and then fail the
    // ASSERT_EQ below.
    while (at + 8 <= to) {
        uint32_t size = u32(b, at);
        // Sizes 0 and 1, which the format uses for to-the-end and 64-bit sizes, are rejected, as
        // is any size too small to step past its own header.
        ASSERT_GE(size, 8u);
        ASSERT_LE(at + size, to);
        std::string type(b.begin() + at + 4, b.begin() + at + 8);
        std::string path = prefix.empty() ? type : prefix + "/" + type;
        // A repeated path overwrites the earlier entry, so of two sibling boxes of one type only
        // the later is kept.
        out[path] = {at, size};
        if (containers.count(type)) walk(b, at + 8, at + size, path, out);
        // stsd and dref each hold 4 bytes of version and flags and a 4-byte entry count before
        // their entries, so their children start 16 bytes in.
        if (type == "stsd") walk(b, at + 16, at + size, path, out);
        // The avc1 visual fields take 78 bytes after the header, so avcC and colr start 86 bytes
        // in, the 86 the colour test adds back.
        if (type == "avc1") walk(b, at + 8 + 78, at + size, path, out);
        if (type == "dref") walk(b, at + 16, at + size, path, out);
        at += size;
    }
    // Children must fill their parent exactly; with the ASSERT_LE above, an overrunning box or
    // stray trailing bytes fail the test.
    ASSERT_EQ(at, to);
}

std::map<std::string, Box> boxes(const Bytes& b) {
    std::map<std::string, Box> out;
    walk(b, 0, b.size(), "", out);
    return out;
}

// A 1920x1080 AVC format; a given colour becomes the payload of a colr box after avcC, as the
// colour test checks.
CopiedVideoFormat avc(std::optional<Bytes> color = std::nullopt) {
    CopiedVideoFormat f;
    f.sampleEntry = "avc1";
    f.configBox = "avcC";
    f.config = {1, 0x64, 0, 0x1f, 0xff};
    f.width = 1920;
    f.height = 1080;
    f.color = std::move(color);
    return f;
}

// The boxes of the sample table, in the order the file holds them.
std::vector<std::string> sampleTable(const Bytes& file) {
    const std::string stbl = "moov/trak/mdia/minf/stbl/";
    std::vector<std::pair<size_t, std::string>> children;
    for (const auto& [path, box] : boxes(file)) {
        // Keeps only paths with one segment after the stbl prefix, the direct children of stbl.
        if (path.rfind(stbl, 0) == 0 && path.find('/', stbl.size()) == std::string::npos)
            children.emplace_back(box.offset, path.substr(stbl.size()));
    }
    // The map is ordered by path name, so sorting by offset is what gives back the file's order.
    std::sort(children.begin(), children.end());
    std::vector<std::string> types;
    for (const auto& child : children) types.push_back(child.second);
    return types;
}

} // namespace

// Copied pictures put the chunk offsets before the sample sizes, sound the
// sizes first; each writer keeps its own order whoever else shares the box
// helpers, and a window of other pictures may keep the sound's.
TEST(MP4BoxWriter, EachFragmentKeepsItsSampleTableOrder) {
    using Order = VideoFragmentWriter::TableOrder;
    // 150 bytes is the sum of the two sample sizes, 100 + 50.
    const Bytes payload(150, 0xAB);
    // Each sample is duration, size, composition offset and sync flag, as the trun entries in the
    // layout test show.
    const std::vector<CopiedSample> samples{{1001, 100, 0, true}, {1001, 50, 2002, false}};
    Bytes around = payload, aroundSizesFirst = payload;
    // fragmentAround writes the boxes into the buffer that already holds the payload, here with no
    // room ahead of it; left unstated, the order is offsets first.
    VideoFragmentWriter::fragmentAround(avc(), 30000, samples, around, 0);
    VideoFragmentWriter::fragmentAround(avc(), 30000, samples, aroundSizesFirst, 0, Order::sizesThenOffsets);
    const std::vector<std::string> offsetsFirst{"stsd", "stts", "stsc", "stco", "stsz"},
        sizesFirst{"stsd", "stts", "stsc", "stsz", "stco"};
    const struct {
        const char* name;
        Bytes file;
        std::vector<std::string> order;
    } cases[] = {
        {"copied pictures", VideoFragmentWriter::fragment(avc(), 30000, samples, payload), offsetsFirst},
        {"copied pictures around their payload", around, offsetsFirst},
        {"pictures asked sizes first", VideoFragmentWriter::fragment(avc(), 30000, samples, payload, Order::sizesThenOffsets),
         sizesFirst},
        {"pictures around their payload asked sizes first", aroundSizesFirst, sizesFirst},
        {"sound", AudioFragmentWriter::fragment({2, 192000, 48000}, {Bytes(300, 1), Bytes(310, 2)}, 1088), sizesFirst},
    };
    for (const auto& c : cases) EXPECT_EQ(sampleTable(c.file), c.order) << c.name;
}

TEST(MP4BoxWriter, BoxAndFullBox) {
    // The 32-bit size counts the 8-byte header, so an empty box is 8.
    EXPECT_EQ(MP4BoxWriter::box("free", {}), (Bytes{0, 0, 0, 8, 'f', 'r', 'e', 'e'}));
    EXPECT_EQ(MP4BoxWriter::fullBox("stco", 0, 0, {}), (Bytes{0, 0, 0, 12, 's', 't', 'c', 'o', 0, 0, 0, 0}));
    // A full box adds one version byte and 24 bits of flags: version 1 with flags 0x020000 gives
    // 1, 2, 0, 0.
    EXPECT_EQ(MP4BoxWriter::fullBox("tfhd", 1, 0x020000, {}), (Bytes{0, 0, 0, 12, 't', 'f', 'h', 'd', 1, 2, 0, 0}));
    // Nine 32-bit matrix entries.
    EXPECT_EQ(MP4BoxWriter::identityMatrix().size(), 36u);
    // Types must be exactly four characters long.
    EXPECT_THROW(MP4BoxWriter::box("fre", {}), std::invalid_argument);
    EXPECT_THROW(MP4BoxWriter::box("frees", {}), std::invalid_argument);
    Bytes a{1}, b{2, 3};
    EXPECT_EQ(MP4BoxWriter::join({a, b}), (Bytes{1, 2, 3}));
}

TEST(VideoFragmentWriter, TwoSampleFragmentLayout) {
    Bytes payload(150, 0xAB);
    std::vector<CopiedSample> samples{{1001, 100, 0, true}, {1001, 50, 2002, false}};
    Bytes file = VideoFragmentWriter::fragment(avc(), 30000, samples, payload);
    auto map = boxes(file);

    EXPECT_EQ(map.at("ftyp").size, 28u);
    EXPECT_EQ(map.at("moov/mvhd").size, 108u);
    EXPECT_EQ(map.at("moov/trak/tkhd").size, 92u);
    EXPECT_EQ(map.at("moov/trak/mdia/mdhd").size, 32u);
    EXPECT_EQ(map.at("moov/trak/mdia/hdlr").size, 38u);
    EXPECT_EQ(map.at("moov/trak/mdia/minf/vmhd").size, 20u);
    EXPECT_EQ(map.at("moov/trak/mdia/minf/dinf/dref").size, 28u);
    EXPECT_EQ(map.at("moov/trak/mdia/minf/dinf/dref/url ").size, 12u);
    EXPECT_EQ(map.at("moov/trak/mdia/minf/stbl/stsz").size, 20u);
    EXPECT_EQ(map.at("moov/mvex/trex").size, 32u);
    // The mdat is its 8-byte header plus the 150 payload bytes, placed right after the 120-byte
    // moof.
    EXPECT_EQ(map.at("moof").size, 120u);
    EXPECT_EQ(map.at("mdat").size, 158u);
    EXPECT_EQ(map.at("mdat").offset, map.at("moof").offset + 120);

    size_t trun = map.at("moof/traf/trun").offset;
    // Version 1 and flags 0x000F01: a data offset, then a duration, size, flags and composition
    // offset for each sample.
    EXPECT_EQ(u32(file, trun + 8), 0x01000F01u);
    EXPECT_EQ(u32(file, trun + 12), 2u);
    // The data offset counts from moof's start: 120 bytes of moof plus the 8-byte mdat header.
    EXPECT_EQ(u32(file, trun + 16), 128u);
    std::vector<uint32_t> entries;
    // Entries start 20 bytes in (header 8, version and flags 4, count 4, data offset 4); two
    // samples of four words each make eight.
    for (size_t i = 0; i < 8; ++i) entries.push_back(u32(file, trun + 20 + 4 * i));
    // 0x02000000 marks the sync sample as depending on no other; 0x01010000 marks the other as
    // dependent and not a sync sample.
    EXPECT_EQ(entries, (std::vector<uint32_t>{1001, 100, 0x02000000, 0, 1001, 50, 0x01010000, 2002}));
    // The data offset lands on the first payload byte.
    EXPECT_EQ(file[map.at("moof").offset + 128], 0xAB);
    // The mdat is the last box, so the file ends with its payload.
    EXPECT_EQ(file.size(), map.at("mdat").offset + 158);
}

TEST(VideoFragmentWriter, ColourBoxFollowsTheConfiguration) {
    // With no samples or payload a complete moov is still built.
    auto plain = boxes(VideoFragmentWriter::fragment(avc(), 600, {}, {}));
    EXPECT_FALSE(plain.count("moov/trak/mdia/minf/stbl/stsd/avc1/colr"));
    EXPECT_TRUE(plain.count("moov/trak/mdia/minf/stbl/stsd/avc1/avcC"));

    Bytes colr{'n', 'c', 'l', 'x', 0, 1, 0, 1, 0, 1, 0};
    auto tagged = boxes(VideoFragmentWriter::fragment(avc(colr), 600, {}, {}));
    auto config = tagged.at("moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    auto color = tagged.at("moov/trak/mdia/minf/stbl/stsd/avc1/colr");
    // colr sits right after avcC, with no box between them.
    EXPECT_EQ(color.offset, config.offset + config.size);
    EXPECT_EQ(color.size, 8u + colr.size());
    // The sample entry is the 86-byte visual entry plus its two boxes.
    EXPECT_EQ(tagged.at("moov/trak/mdia/minf/stbl/stsd/avc1").size, 86u + config.size + color.size);
}

TEST(VideoFragmentWriter, TrackCarriesTheDisplayMatrixMovieTheUnity) {
    CopiedVideoFormat f = avc();
    // A quarter-turn matrix, 16.16 fixed point with 2.30 in the last entry, which is unlike the
    // identity, so swapping the track and movie matrices would fail.
    f.matrix = {0, 0x00010000, 0, -0x00010000, 0, 0, 0, 0, 0x40000000};
    Bytes file = VideoFragmentWriter::fragment(f, 600, {}, {});
    auto map = boxes(file);
    // Past the 12-byte full-box header, tkhd has 36 bytes of fields before its matrix and mvhd has
    // 32.
    size_t tkhd = map.at("moov/trak/tkhd").offset + 12 + 36;
    size_t mvhd = map.at("moov/mvhd").offset + 12 + 32;
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(static_cast<int32_t>(u32(file, tkhd + 4 * i)), f.matrix[i]);
        EXPECT_EQ(static_cast<int32_t>(u32(file, mvhd + 4 * i)), CopiedVideoFormat::upright[i]);
    }
    // Width and height follow the track matrix as 16.16 fixed point.
    EXPECT_EQ(u32(file, tkhd + 36), 1920u << 16);
    EXPECT_EQ(u32(file, tkhd + 40), 1080u << 16);
}

TEST(VideoFragmentWriter, RefusesInputsOutsideTheFieldWidths) {
    CopiedVideoFormat wide = avc();
    // One past the largest 16-bit value.
    wide.width = 65536;
    EXPECT_THROW(VideoFragmentWriter::fragment(wide, 600, {}, {}), std::length_error);
    Bytes payload(10);
    // One sample claims 11 bytes of a 10-byte payload.
    EXPECT_THROW(VideoFragmentWriter::fragment(avc(), 600, {{1, 11, 0, true}}, payload), std::invalid_argument);
}

// Built around a payload already in place, whatever room was left ahead of
// it, the file is the one fragment() makes; a failure leaves it as it was.
TEST(VideoFragmentWriter, AFileBuiltAroundItsPayloadIsTheSameFile) {
    Bytes payload(150);
    // A shifting byte pattern, so any misplaced or cut payload byte changes the result.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    std::vector<CopiedSample> samples{{1001, 100, 0, true}, {1001, 50, 2002, false}};
    const Bytes want = VideoFragmentWriter::fragment(avc(), 30000, samples, payload);
    // Named boxes, this count shadows the helper boxes() for the rest of the test.
    const size_t boxes = want.size() - payload.size();
    // Room short of, equal to and past the header length must all give the same file, so
    // fragmentAround grows or trims the space ahead of the payload.
    for (size_t room : {size_t{0}, boxes / 2, boxes, boxes + 1, boxes + 4096}) {
        Bytes file(room, 0xEE);
        file.insert(file.end(), payload.begin(), payload.end());
        VideoFragmentWriter::fragmentAround(avc(), 30000, samples, file, room);
        EXPECT_EQ(file, want) << room << " bytes of room";
    }
    Bytes file(boxes, 0xEE);
    // The payload is one byte short of the sample sizes.
    file.insert(file.end(), payload.begin(), payload.end() - 1);
    const Bytes before = file;
    EXPECT_THROW(VideoFragmentWriter::fragmentAround(avc(), 30000, samples, file, boxes), std::invalid_argument);
    EXPECT_EQ(file, before);
    // Room that reaches past the buffer's end is refused too.
    EXPECT_THROW(VideoFragmentWriter::fragmentAround(avc(), 30000, samples, file, file.size() + 1), std::invalid_argument);
}
