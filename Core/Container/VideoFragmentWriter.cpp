/*
 * Builds one MP4 file of a single fragment around compressed video samples. boxesBefore checks the
 * inputs against the file format's field widths and checks that the sample sizes add up to the
 * payload. It then joins ftyp, a moov made by movie() with a sample entry built from the format, a
 * moof whose trun lists every sample, and the mdat header. fragment appends the payload after
 * those bytes. fragmentAround writes them into the bytes just ahead of a payload already in a
 * buffer. Both run every check before their output is touched.
 */
#include "Core/Container/VideoFragmentWriter.hpp"

#include <algorithm>
#include <stdexcept>

namespace korvel::VideoFragmentWriter {

using namespace MP4BoxWriter;

namespace {

Bytes ftyp() {
    Bytes p;
    appendType(p, "iso6");
    appendU32(p, 1);
    for (auto brand : {"iso6", "isom", "mp41"}) appendType(p, brand);
    return box("ftyp", p);
}

// The visual sample entry's fixed layout: 6 reserved bytes, the data reference index, 16
// pre-defined bytes, then width and height in 16 bits. boxesBefore has already checked that they
// fit, so these casts are exact.
Bytes sampleEntry(const CopiedVideoFormat& format) {
    Bytes entry;
    appendZeros(entry, 6);
    appendU16(entry, 1);  // data reference index
    appendZeros(entry, 16);
    appendU16(entry, static_cast<uint16_t>(format.width));
    appendU16(entry, static_cast<uint16_t>(format.height));
    // 0x00480000 is 72 in 16.16 fixed point, the horizontal and vertical resolution.
    appendU32(entry, 0x00480000);
    appendU32(entry, 0x00480000);
    appendU32(entry, 0);
    appendU16(entry, 1);  // frame count
    // An empty 32-byte compressor name, then depth 24 and pre_defined -1.
    appendZeros(entry, 32);
    appendU16(entry, 0x0018);
    appendU16(entry, 0xFFFF);
    // The codec's own configuration box, and an optional colr box, follow the fixed fields inside
    // the entry.
    Bytes config = box(format.configBox, format.config);
    entry.insert(entry.end(), config.begin(), config.end());
    if (format.color) {
        Bytes colr = box("colr", *format.color);
        entry.insert(entry.end(), colr.begin(), colr.end());
    }
    return box(format.sampleEntry, entry);
}

Bytes moov(const CopiedVideoFormat& format, uint32_t timescale, TableOrder order) {
    return movie({Track::Media::video, timescale, format.matrix, static_cast<uint32_t>(format.width),
                  static_cast<uint32_t>(format.height), sampleEntry(format), std::nullopt, 0, order});
}

Bytes moof(const std::vector<CopiedSample>& samples, uint32_t dataOffset) {
    Bytes mfhdP;
    appendU32(mfhdP, 1);
    Bytes tfhdP;
    appendU32(tfhdP, 1);
    Bytes tfdtP;
    appendU64(tfdtP, 0);
    Bytes trunP;
    appendU32(trunP, static_cast<uint32_t>(samples.size()));
    appendU32(trunP, dataOffset);
    for (const auto& s : samples) {
        appendU32(trunP, s.duration);
        appendU32(trunP, s.size);
        // 0x02000000 marks a sample that depends on no other; 0x01010000 marks one that depends on
        // others and is not a sync sample.
        appendU32(trunP, s.isSync ? 0x02000000u : 0x01010000u);
        // trun version 1 reads this field as signed, so negative offsets survive the cast.
        appendU32(trunP, static_cast<uint32_t>(s.compositionOffset));
    }
    // tfhd flag 0x020000 makes the moof's start the base offset, so trun's data offset is counted
    // from there. trun flags 0x000F01 declare the data offset and each sample's duration, size,
    // flags and composition offset. tfdt version 1 carries a 64-bit base decode time of 0.
    Bytes traf = box("traf", join({fullBox("tfhd", 0, 0x020000, tfhdP), fullBox("tfdt", 1, 0, tfdtP),
                                   fullBox("trun", 1, 0x000F01, trunP)}));
    return box("moof", join({fullBox("mfhd", 0, 0, mfhdP), traf}));
}

// ftyp, moov, moof and the mdat header of a payload of `payloadSize` bytes.
Bytes boxesBefore(const CopiedVideoFormat& format, uint32_t timescale, const std::vector<CopiedSample>& samples,
                  size_t payloadSize, TableOrder order) {
    if (format.width < 0 || format.width >= 65536 || format.height < 0 || format.height >= 65536)
        throw std::length_error("picture size does not fit 16 bits");
    // A moof of 88 + 16n bytes must leave room for the mdat header in 32 bits.
    if (samples.size() > (0xFFFFFFFFull - 96) / 16) throw std::length_error("too many samples for one fragment");
    // The sum is taken in 64 bits so that many 32-bit sizes cannot wrap.
    uint64_t total = 0;
    for (const auto& s : samples) total += s.size;
    if (total != payloadSize) throw std::invalid_argument("sample sizes do not add up to the payload");
    // The mdat size field counts its own 8-byte header, so payload + 8 must stay below 2^32.
    if (payloadSize >= 0xFFFFFFFFull - 7) throw std::length_error("payload too large for a 32-bit box size");

    Bytes header = join({ftyp(), moov(format, timescale, order)});
    // The moof's size does not depend on the offset written in it, so a first build with 0
    // measures it. The second build points the offset past the moof and the 8-byte mdat header, at
    // the first payload byte. For one sample the moof is 104 bytes, so the offset is 112.
    uint32_t moofSize = static_cast<uint32_t>(moof(samples, 0).size());
    Bytes fragmentBox = moof(samples, moofSize + 8);
    header.insert(header.end(), fragmentBox.begin(), fragmentBox.end());
    appendU32(header, static_cast<uint32_t>(payloadSize + 8));
    appendType(header, "mdat");
    return header;
}

} // namespace

Bytes fragment(const CopiedVideoFormat& format, uint32_t timescale, const std::vector<CopiedSample>& samples,
               std::span<const uint8_t> payload, TableOrder order) {
    Bytes out = boxesBefore(format, timescale, samples, payload.size(), order);
    // The payload is most of the file: it is copied once, straight into
    // its place after the mdat header.
    out.reserve(out.size() + payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void fragmentAround(const CopiedVideoFormat& format, uint32_t timescale, const std::vector<CopiedSample>& samples,
                    Bytes& file, size_t at, TableOrder order) {
    // at == file.size() is allowed and means an empty payload.
    if (at > file.size()) throw std::invalid_argument("the payload starts past the file");
    const Bytes boxes = boxesBefore(format, timescale, samples, file.size() - at, order);
    // If the boxes fit before `at`, they are copied to end exactly at `at`, and then the spare
    // bytes in front are erased; copying first keeps the positions valid. For at = 1000 and 700
    // bytes of boxes, they go to bytes 300 to 999 and the first 300 bytes are dropped.
    if (boxes.size() <= at) {
        const auto spare = static_cast<ptrdiff_t>(at - boxes.size());
        std::copy(boxes.begin(), boxes.end(), file.begin() + spare);
        file.erase(file.begin(), file.begin() + spare);
    } else {
        // Otherwise the front grows by the shortfall and the boxes overwrite it from byte 0. For
        // at = 0, 700 zero bytes are inserted and then filled.
        file.insert(file.begin(), boxes.size() - at, 0);
        std::copy(boxes.begin(), boxes.end(), file.begin());
    }
}

} // namespace korvel::VideoFragmentWriter
