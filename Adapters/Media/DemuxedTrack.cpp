#include "Adapters/Media/DemuxedTrack.hpp"

#include "Adapters/Files/FileName.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Media/SampleStore.hpp"
#include "Adapters/Media/StoredSamples.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Media/ColorTags.hpp"
#include "Adapters/Media/VideoIndexer.hpp"
#include "Core/Container/AnnexB.hpp"
#include "Core/Container/Mpeg4Video.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Time.hpp"
#include "Core/Timeline/PacketTimes.hpp"
#include "Core/Timeline/TrackTimes.hpp"

extern "C" {
#include <libavutil/display.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

namespace korvel {

namespace {

EngineFailure unopenable(const std::filesystem::path& path) {
    return EngineFailure::unsupportedFormat(nameOf(path) + " is in a format that can't be opened.");
}

// How far after a packet's position its bytes may start: past the block or
// chunk header that Matroska and AVI put before them.
constexpr int64_t headerRoom = 64;

// The offset in the source where a packet's bytes lie as they are; nothing
// when they are not there in one piece (laced, compressed or split across
// transport packets).
std::optional<int64_t> verbatimOffset(const RandomAccessFile& source, const AVPacket& packet, std::vector<uint8_t>& window) {
    if (packet.pos < 0 || packet.size <= 0) return std::nullopt;
    const int64_t size = packet.size;
    const int64_t length = std::min(size + headerRoom, source.size() - packet.pos);
    if (length < size) return std::nullopt;
    window.resize(static_cast<size_t>(length));
    if (source.read(packet.pos, window.size(), window.data()) != RandomAccessFile::Read::whole) return std::nullopt;
    for (int64_t k = 0; k + size <= length; ++k) {
        if (std::memcmp(window.data() + k, packet.data, static_cast<size_t>(size)) == 0) return packet.pos + k;
    }
    return std::nullopt;
}

// The sample entry the engine's other readers know the codec by, with the
// configuration box its bytes need; other codecs are named as libavcodec
// names them and decode through the track's own codec.
MovieSampleEntry entryFor(const AVCodecParameters& par) {
    MovieSampleEntry entry;
    entry.dataReferenceIndex = 1;
    entry.width = par.width;
    entry.height = par.height;
    std::vector<uint8_t> extra(par.extradata, par.extradata + std::max(par.extradata_size, 0));
    // Length-prefixed samples come with a configuration record; Annex B
    // streams carry their parameter sets in band.
    const bool record = extra.size() > 3 && extra[0] == 1;
    switch (par.codec_id) {
    case AV_CODEC_ID_H264:
        if (record) {
            entry.format = "avc1";
            entry.boxes.emplace_back("avcC", extra);
        }
        break;
    case AV_CODEC_ID_HEVC:
        if (record) {
            entry.format = "hvc1";
            entry.boxes.emplace_back("hvcC", extra);
        }
        break;
    case AV_CODEC_ID_AV1:
        entry.format = "av01";
        if (!extra.empty() && (extra[0] & 0x80)) entry.boxes.emplace_back("av1C", extra);
        break;
    case AV_CODEC_ID_VP9: entry.format = "vp09"; break;
    case AV_CODEC_ID_MPEG4: entry.format = "mp4v"; break;
    case AV_CODEC_ID_MJPEG: entry.format = "jpeg"; break;
    default: break;
    }
    if (entry.format.empty()) entry.format = avcodec_get_name(par.codec_id);
    return entry;
}

// A time in the stream's base as ticks of its denominator.
std::optional<int64_t> ticksOf(int64_t time, AVRational base) {
    if (time == AV_NOPTS_VALUE) return std::nullopt;
    int64_t ticks = 0;
    if (__builtin_mul_overflow(time, int64_t{base.num}, &ticks)) throw TimeOverflow();
    return ticks;
}

// H.264 and HEVC with start codes (MPEG-TS, program streams, some Matroska
// and AVI) become the 4-byte length-prefixed samples and configuration
// record of a movie file, so that every reader meets one framing.
class StartCodeSamples {
public:
    // Nothing when the track needs no conversion.
    static std::optional<StartCodeSamples> of(const AVCodecParameters& par) {
        std::optional<AnnexB::Codec> codec;
        if (par.codec_id == AV_CODEC_ID_H264) codec = AnnexB::Codec::h264;
        if (par.codec_id == AV_CODEC_ID_HEVC) codec = AnnexB::Codec::hevc;
        if (!codec) return std::nullopt;
        std::span<const uint8_t> extra(par.extradata, static_cast<size_t>(std::max(par.extradata_size, 0)));
        if (!extra.empty() && AnnexB::isConfigurationRecord(extra, *codec)) return std::nullopt;
        StartCodeSamples out;
        out.codec_ = *codec;
        out.parameterSets_.assign(extra.begin(), extra.end());
        return out;
    }

    // The sample as length-prefixed units; nothing when it is not start-coded.
    std::optional<std::vector<uint8_t>> converted(std::span<const uint8_t> packet) {
        auto sample = AnnexB::sampleWithFourByteLengths(packet, std::nullopt);
        if (sample && !record_) {
            // The parameter sets the first pictures carry, when the
            // container has none of its own.
            parameterSets_.insert(parameterSets_.end(), packet.begin(), packet.end());
            const auto units = AnnexB::units(parameterSets_);
            record_ = AnnexB::configuration(units, codec_);
            if (record_ || parameterSets_.size() > maxSearchedBytes) parameterSets_.clear();
        }
        return sample;
    }

    // The entry of the converted track; nothing without parameter sets.
    std::optional<MovieSampleEntry> entry(const MovieSampleEntry& from) const {
        if (!record_) return std::nullopt;
        MovieSampleEntry e = from;
        e.format = codec_ == AnnexB::Codec::h264 ? "avc1" : "hvc1";
        e.boxes = {{codec_ == AnnexB::Codec::h264 ? "avcC" : "hvcC", *record_}};
        return e;
    }
    const std::optional<std::vector<uint8_t>>& record() const { return record_; }

private:
    static constexpr size_t maxSearchedBytes = size_t{8} << 20;
    AnnexB::Codec codec_ = AnnexB::Codec::h264;
    std::vector<uint8_t> parameterSets_;
    std::optional<std::vector<uint8_t>> record_;
};

// Where the packets of a file stop, against what its header promised: a
// file cut short loses its last packets without an error from the demuxer.
class PacketEnds {
public:
    explicit PacketEnds(int64_t fileSize) : tailFrom_(fileSize - std::min(tailBytes, fileSize / 10)) {}

    void note(const AVPacket& p, AVRational base) {
        // Damage inside the file (a join, a lost transport packet) is the
        // decoder's to bridge; at its end the file was cut.
        if ((p.flags & AV_PKT_FLAG_CORRUPT) && (p.pos < 0 || p.pos >= tailFrom_)) damaged_ = true;
        int64_t at = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
        if (at == AV_NOPTS_VALUE || base.num <= 0 || base.den <= 0) return;
        const int64_t end = av_rescale_q(at, base, AV_TIME_BASE_Q);
        const int64_t length = p.duration > 0 ? av_rescale_q(p.duration, base, AV_TIME_BASE_Q) : 0;
        if (end > INT64_MAX / 2 || end < INT64_MIN / 2 || length > INT64_MAX / 4) return;
        endUs_ = std::max(endUs_, end + length);
    }

    bool cutShort(const AVFormatContext& format) const {
        // A packet that broke off mid-way (MPEG-TS), in any stream.
        if (damaged_) return true;
        // A length the header states (Matroska, AVI), not one guessed from
        // the file's end or its bit rate.
        if (format.duration_estimation_method != AVFMT_DURATION_FROM_STREAM || format.duration == AV_NOPTS_VALUE ||
            format.duration <= 0) {
            return false;
        }
        // A stated length without a single whole packet: cut before its first.
        if (endUs_ == INT64_MIN) return format.duration > shortfallUs;
        const int64_t start = format.start_time != AV_NOPTS_VALUE ? format.start_time : 0;
        const int64_t slack = std::max<int64_t>(shortfallUs, format.duration / 50);
        return endUs_ - start + slack < format.duration;
    }

private:
    // What the last packets may fall short of the stated length by: muxers
    // round it, and a last frame's length may go unsaid.
    static constexpr int64_t shortfallUs = 250'000;
    // Where a last packet may start: a few large pictures before the end.
    static constexpr int64_t tailBytes = int64_t{4} << 20;
    int64_t tailFrom_ = 0;
    bool damaged_ = false;
    int64_t endUs_ = INT64_MIN;
};

// The file opened with its video stream checked; both readers of the
// track open it so, and so meet the same packets.
FFmpeg::Format opened(const OpenedMedia& media, size_t stream) {
    const std::filesystem::path& path = media.path();
    FFmpeg::Format format;
    if (media.demux(ContainerTracks::decodableFormats(), format) < 0) throw unopenable(path);
    if (FFmpeg::unlessShort(avformat_find_stream_info(format.get(), nullptr)) < 0) throw unopenable(path);
    if (stream >= format->nb_streams || format->streams[stream]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
        throw EngineFailure::unsupportedFormat(nameOf(path) + " has no video that can be opened.");
    }
    const AVStream* st = format->streams[stream];
    if (st->time_base.num <= 0 || st->time_base.den <= 0 || st->codecpar->width <= 0 || st->codecpar->height <= 0) {
        throw unopenable(path);
    }
    return format;
}

bool isSampleOf(const AVPacket& p, size_t stream) { return p.stream_index == static_cast<int>(stream) && p.size > 0; }

PacketTimes::Packet timesOf(const AVPacket& p, AVRational base) {
    return {ticksOf(p.pts, base), ticksOf(p.dts, base), p.duration > 0 ? *ticksOf(p.duration, base) : 0};
}

// MPEG-4 Part 2 in AVI: the chunks carry no presentation times, and their
// index times count empty chunks and place holders, not pictures. Each
// picture is a sample of its own, timed by its place in decode order and
// shown as its type says.
bool picturesTimedByOrder(const AVFormatContext& format, const AVCodecParameters& par) {
    return par.codec_id == AV_CODEC_ID_MPEG4 && std::strcmp(format.iformat->name, "avi") == 0;
}

// The times of pictures given in decode order: decode times one frame
// apart, presentation times in display order, held back by one frame when
// B-pictures come before the pictures they refer to.
std::vector<PacketTimes::Packet> picturesTimes(const std::vector<Mpeg4Video::VopType>& types, AVRational base) {
    std::vector<int64_t> order(types.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
    const auto shown = Mpeg4Video::shownAtDecodeTimes(types, order, static_cast<int64_t>(order.size()), true);
    std::vector<PacketTimes::Packet> out;
    out.reserve(types.size());
    for (size_t i = 0; i < types.size(); ++i) out.push_back({ticksOf(shown[i], base), ticksOf(order[i], base), *ticksOf(1, base)});
    return out;
}

} // namespace

std::optional<TickTime> DemuxedTrack::firstShown(const OpenedMedia& media, size_t stream) {
    const std::filesystem::path& path = media.path();
    FFmpeg::Format format = opened(media, stream);
    const AVRational base = format->streams[stream]->time_base;
    std::vector<PacketTimes::Packet> times;
    auto packet = FFmpeg::packet();
    constexpr uint64_t cancelCheckEvery = 4096;
    uint64_t seen = 0;
    // The sound of a file cut short is refused as its picture is.
    int64_t size = 0;
    try {
        size = media.file().size();
    } catch (...) {
    }
    PacketEnds ends(size);
    bool whole = true;
    for (;;) {
        const int status = av_read_frame(format.get(), packet.get());
        if (status == AVERROR_EOF) break;
        if (status == AVERROR(ENOMEM)) throw std::bad_alloc();
        if (status < 0) throw MediaFailure::cutShort(path);
        // Too many pictures is the picture road's to refuse; the start lies
        // in the packets before.
        if (times.size() >= VideoIndexer::maxSamples) {
            whole = false;
            break;
        }
        const AVPacket& p = *packet;
        if (p.stream_index >= 0 && static_cast<unsigned>(p.stream_index) < format->nb_streams) {
            ends.note(p, format->streams[p.stream_index]->time_base);
        }
        if (isSampleOf(p, stream)) times.push_back(timesOf(p, base));
        av_packet_unref(packet.get());
        // The sound's readers wait on this pass over the whole file.
        if (++seen % cancelCheckEvery == 0) Task::checkCancellation();
    }
    if (whole && ends.cutShort(*format)) throw MediaFailure::cutShort(path);
    if (picturesTimedByOrder(*format, *format->streams[stream]->codecpar)) {
        // The first chunk's place on the clock, as read() counts from it.
        for (const auto& t : times) {
            if (t.dts || t.pts) return TickTime{t.dts ? *t.dts : *t.pts, base.den};
        }
        return std::nullopt;
    }
    const auto first = PacketTimes::firstShown(times);
    if (!first) return std::nullopt;
    return TickTime{*first, base.den};
}

namespace {

// The track as a movie file's header describes it, from the stream's codec
// parameters: its size, display matrix, colour tags and sample description.
DemuxedTrack described(AVFormatContext& format, size_t stream) {
    AVStream* st = format.streams[stream];
    const AVCodecParameters& par = *st->codecpar;
    DemuxedTrack out;
    out.track = std::make_shared<VideoTrack>();
    VideoTrack& track = *out.track;
    MovieTrack& mt = track.movie;
    mt.trackId = static_cast<uint32_t>(stream + 1);
    mt.handler = "vide";
    // Pixels that are not square (anamorphic camera and broadcast video)
    // show at their display width, as a movie file's track header gives it.
    double displayWidth = par.width;
    const AVRational sar = av_guess_sample_aspect_ratio(&format, st, nullptr);
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den && sar.num <= 16LL * sar.den && sar.den <= 16LL * sar.num)
        displayWidth = std::max(1.0, std::round(par.width * static_cast<double>(sar.num) / sar.den));
    mt.width = displayWidth;
    mt.height = par.height;
    // The numerator is folded into the ticks, so every time of the stream
    // is a whole number of them.
    mt.mediaTimescale = static_cast<uint32_t>(st->time_base.den);
    mt.sampleEntries.push_back(entryFor(par));
    track.codec = VideoTrack::Codec{par.codec_id, std::vector<uint8_t>(par.extradata, par.extradata + std::max(par.extradata_size, 0))};
    out.storedSize = {displayWidth, static_cast<double>(par.height)};
    size_t sideSize = 0;
    // The display matrix is laid out as a movie track header's.
    if (const uint8_t* side = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &sideSize);
        side && sideSize >= 9 * sizeof(int32_t)) {
        int32_t m[9];
        std::memcpy(m, side, sizeof m);
        out.displayMatrix = {m[0] / 65536.0, m[1] / 65536.0, m[3] / 65536.0, m[4] / 65536.0, m[6] / 65536.0, m[7] / 65536.0};
    }
    if (par.color_primaries != AVCOL_PRI_UNSPECIFIED || par.color_trc != AVCOL_TRC_UNSPECIFIED ||
        par.color_space != AVCOL_SPC_UNSPECIFIED) {
        out.color = ColorTags::described(par.color_primaries, par.color_trc, par.color_space,
                                         par.color_range == AVCOL_RANGE_JPEG);
    }
    return out;
}

// The alpha of VP8 and VP9 in WebM is a second picture beside each block,
// not in the stream.
bool alphaBeside(const AVStream& st) {
    const AVCodecParameters& par = *st.codecpar;
    const AVDictionaryEntry* alphaMode = av_dict_get(st.metadata, "alpha_mode", nullptr, 0);
    return (par.codec_id == AV_CODEC_ID_VP9 || par.codec_id == AV_CODEC_ID_VP8) && alphaMode &&
           std::string_view(alphaMode->value) == "1";
}

std::span<const uint8_t> bytesOf(const AVPacket& p) { return {p.data, static_cast<size_t>(p.size)}; }

EngineFailure undecodable(const std::filesystem::path& path) {
    return EngineFailure::unsupportedFormat(nameOf(path) + " uses a video format that can't be decoded.");
}

// The track's sample table as its packets come: where each sample's bytes
// lie (in the source where they are whole there, else in a store of their
// own) and the times they were given.
class SampleTable {
public:
    SampleTable(const std::filesystem::path& path, const RandomAccessFile& source, const AVFormatContext& format,
                size_t stream, DemuxedTrack& out)
        : path_(path), source_(source), out_(out), track_(*out.track), samples_(out.track->samples),
          base_(format.streams[stream]->time_base), startCoded_(StartCodeSamples::of(*format.streams[stream]->codecpar)),
          alpha_(alphaBeside(*format.streams[stream])) {
        const AVCodecParameters& par = *format.streams[stream]->codecpar;
        if (picturesTimedByOrder(format, par)) {
            mpeg4_.emplace(Mpeg4Video::timeIncrementBits({par.extradata, static_cast<size_t>(std::max(par.extradata_size, 0))}));
        }
        // Kept after each sample's bytes for the decoder that reads it.
        if (alpha_) {
            track_.codec->alphaAfterSamples = true;
            store_.emplace();
        }
    }

    // One packet of the track: a sample, or one for each picture it packs.
    void add(const AVPacket& p) {
        if (samples_.size() >= VideoIndexer::maxSamples) throw unopenable(path_);
        std::vector<Mpeg4Video::Vop> pictures;
        if (mpeg4_) {
            pictures = mpeg4_->pictures(bytesOf(p));
            if (pictures.empty()) return;
        } else {
            times_.push_back(timesOf(p, base_));
        }
        MovieSample s;
        s.size = static_cast<uint32_t>(p.size);
        s.isSync = p.flags & AV_PKT_FLAG_KEY;
        const std::optional<std::vector<uint8_t>> framed = reframed(p, s);
        const std::optional<int64_t> at = store_ || framed ? std::nullopt : verbatimOffset(source_, p, window_);
        if (!at && !store_) storeSamplesSoFar();
        if (!pictures.empty()) addPictures(p, s, pictures, at);
        else if (alpha_) addWithAlpha(p, s);
        else addWhole(p, s, at, framed);
    }

    // Pictures of MPEG-4 in AVI are timed by their order, once all are known.
    void timePictures() {
        if (mpeg4_) times_ = picturesTimes(types_, base_);
    }

    // The sample description, times and bytes of the whole track.
    void finish() {
        MovieTrack& mt = track_.movie;
        if (startCoded_) {
            auto entry = startCoded_->entry(mt.sampleEntries.front());
            if (!entry) throw undecodable(path_);
            mt.sampleEntries.front() = std::move(*entry);
            track_.codec->extradata = *startCoded_->record();
        }
        const auto cleaned = PacketTimes::clean(times_);
        for (size_t i = 0; i < samples_.size(); ++i) {
            samples_[i].decodeTime = cleaned[i].decode;
            samples_[i].compositionOffset = cleaned[i].presentation - cleaned[i].decode;
            samples_[i].duration = cleaned[i].duration;
        }
        mt.mediaDuration = TrackTimes::mediaEnd(samples_);
        if (store_) track_.bytes = store_->finish(path_);
    }

private:
    // The packet as length-prefixed units, sized so in `s`; nothing when the
    // track needs no conversion.
    std::optional<std::vector<uint8_t>> reframed(const AVPacket& p, MovieSample& s) {
        if (!startCoded_) return std::nullopt;
        auto framed = startCoded_->converted(bytesOf(p));
        if (!framed) throw undecodable(path_);
        s.size = static_cast<uint32_t>(framed->size());
        return framed;
    }

    // One track reads one file: what was found in place moves too.
    void storeSamplesSoFar() {
        store_.emplace();
        for (auto& before : samples_) {
            StoredSamples::Entry entry{before.offset, before.size};
            auto bytes = StoredSamples::read(std::span(&entry, 1), source_);
            before.offset = store_->append(bytes.data(), bytes.size());
        }
    }

    void addPictures(const AVPacket& p, const MovieSample& s, const std::vector<Mpeg4Video::Vop>& pictures,
                     std::optional<int64_t> at) {
        for (const auto& picture : pictures) {
            if (samples_.size() >= VideoIndexer::maxSamples) throw unopenable(path_);
            MovieSample piece = s;
            piece.size = static_cast<uint32_t>(picture.size);
            piece.isSync = picture.type == Mpeg4Video::VopType::intra;
            piece.offset = at ? *at + static_cast<int64_t>(picture.offset) : store_->append(p.data + picture.offset, picture.size);
            samples_.push_back(piece);
            types_.push_back(picture.type);
            out_.notCoded.push_back(!picture.coded);
        }
    }

    // The block's bytes, then its alpha picture's, then that picture's length.
    void addWithAlpha(const AVPacket& p, MovieSample s) {
        size_t added = 0;
        const uint8_t* addition = av_packet_get_side_data(&p, AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, &added);
        std::vector<uint8_t> bytes(p.data, p.data + p.size);
        if (addition) bytes.insert(bytes.end(), addition, addition + added);
        const auto length = static_cast<uint32_t>(addition ? added : 0);
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(length >> (8 * k)));
        s.size = static_cast<uint32_t>(bytes.size());
        s.offset = store_->append(bytes.data(), bytes.size());
        samples_.push_back(s);
    }

    void addWhole(const AVPacket& p, MovieSample s, std::optional<int64_t> at,
                  const std::optional<std::vector<uint8_t>>& framed) {
        if (at) s.offset = *at;
        else if (framed) s.offset = store_->append(framed->data(), framed->size());
        else s.offset = store_->append(p.data, static_cast<size_t>(p.size));
        samples_.push_back(s);
    }

    const std::filesystem::path& path_;
    const RandomAccessFile& source_;
    DemuxedTrack& out_;
    VideoTrack& track_;
    std::vector<MovieSample>& samples_;
    const AVRational base_;
    std::optional<StartCodeSamples> startCoded_;
    const bool alpha_;
    std::optional<Mpeg4Video::Unpacker> mpeg4_;
    std::optional<SampleStore> store_;
    std::vector<uint8_t> window_;
    std::vector<PacketTimes::Packet> times_;
    std::vector<Mpeg4Video::VopType> types_;
};

const RandomAccessFile& sourceOf(const OpenedMedia& media) {
    try {
        return media.file();
    } catch (...) {
        throw MediaFailure::sourceFailed(std::current_exception(), media.path());
    }
}

} // namespace

DemuxedTrack DemuxedTrack::read(const OpenedMedia& media, size_t stream) {
    const std::filesystem::path& path = media.path();
    FFmpeg::Format format = opened(media, stream);
    DemuxedTrack out = described(*format, stream);
    const RandomAccessFile& source = sourceOf(media);
    auto packet = FFmpeg::packet();
    PacketEnds ends(source.size());
    SampleTable table(path, source, *format, stream, out);
    for (;;) {
        const int status = av_read_frame(format.get(), packet.get());
        if (status == AVERROR_EOF) break;
        if (status == AVERROR(ENOMEM)) throw std::bad_alloc();
        if (status < 0) throw MediaFailure::cutShort(path);
        const AVPacket& p = *packet;
        // Every stream is read to see where the file's packets stop.
        if (p.stream_index >= 0 && static_cast<unsigned>(p.stream_index) < format->nb_streams) {
            ends.note(p, format->streams[p.stream_index]->time_base);
        }
        if (isSampleOf(p, stream)) table.add(p);
        av_packet_unref(packet.get());
    }
    table.timePictures();
    if (ends.cutShort(*format)) throw MediaFailure::cutShort(path);
    table.finish();
    return out;
}

} // namespace korvel
