#include "Adapters/Render/Outputs/FragmentWriter.hpp"

#include "Adapters/Files/MediaFailure.hpp"
#include "Core/Container/AnnexB.hpp"
#include "Core/Container/VideoFragmentWriter.hpp"

#include <utility>

namespace korvel {

namespace {

// The colr payload of BT.709 video-range pictures.
MP4BoxWriter::Bytes bt709Colr() { return {'n', 'c', 'l', 'x', 0, 1, 0, 1, 0, 1, 0}; }

} // namespace

void FragmentWriter::reserve(size_t bytes, size_t samples) {
    if (!taken_.empty()) return;
    // The movie box and its avcC take well under a kilobyte; each sample 16 bytes of moof.
    room_ = 2048 + 16 * samples;
    file_.reserve(room_ + bytes);
    file_.assign(room_, 0);
}

void FragmentWriter::take(std::span<const VideoEncoder::Packet> packets) {
    for (const auto& p : packets) {
        // A 4-byte length replaces each start code of 3 or 4 bytes.
        const size_t size = AnnexB::appendLengthPrefixed(p.bytes, file_);
        taken_.push_back({static_cast<uint32_t>(size), p.pts - p.dts, p.isSync});
    }
}

void FragmentWriter::refuse(std::exception_ptr failure) {
    throw MediaFailure::writing(failure, MediaFailure::Phrase{"The preview"});
}

std::vector<uint8_t> FragmentWriter::fragment(const VideoEncoder& encoder) {
    if (taken_.empty()) throw EngineFailure::writeFailed("The preview encoder gave nothing.");
    const VideoEncoding& e = encoder.encoding();
    CopiedVideoFormat format;
    format.sampleEntry = "avc1";
    format.configBox = "avcC";
    format.config = AnnexB::avcC(encoder.extradata());
    if (format.config.empty()) throw EngineFailure::writeFailed("The preview encoder gave nothing.");
    format.width = e.size.width;
    format.height = e.size.height;
    format.color = bt709Colr();
    auto tpf = static_cast<uint32_t>(e.grid.ticksPerFrame);
    std::vector<CopiedSample> samples;
    samples.reserve(taken_.size());
    for (const Taken& t : taken_) {
        samples.push_back({tpf, t.size, static_cast<int32_t>(t.reorder * static_cast<int64_t>(tpf)), t.isSync});
    }
    try {
        // An encoded window keeps the bytes its key has always named.
        VideoFragmentWriter::fragmentAround(format, static_cast<uint32_t>(e.grid.timescale), samples, file_, room_,
                                            VideoFragmentWriter::TableOrder::sizesThenOffsets);
    } catch (...) {
        throw MediaFailure::writing(std::current_exception(), MediaFailure::Phrase{"The preview"});
    }
    taken_.clear();
    room_ = 0;
    return std::exchange(file_, {});
}

} // namespace korvel
