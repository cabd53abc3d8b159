#include "Adapters/Media/StillImages.hpp"

#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/FileHead.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Media/Vips.hpp"

#include <vips/vips8>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace korvel::StillImages {

namespace {

// The loaders trusted with a user's files.
bool allowed(const char* loader) {
    if (!loader) return false;
    for (std::string_view kind : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadHeif", "VipsForeignLoadWebp",
                                  "VipsForeignLoadTiff", "VipsForeignLoadNsgif"}) {
        if (std::string_view(loader).starts_with(kind)) return true;
    }
    return false;
}

constexpr int64_t fallbackPixels = int64_t{1} << 26;
// A header claiming more (16384 by 16384) is no picture a camera made: a PNG
// of a few bytes can claim 300000 by 300000, and libvips would spend minutes
// on rows that are not there.
constexpr int64_t mostPixels = int64_t{1} << 28;

// Bitmaps, which libvips does not read, and the TIFF layouts it refuses
// (YCbCr with subsampled chroma), through FFmpeg's decoders for these two
// formats alone: picture 0 as 8-bit RGBA.
std::optional<vips::VImage> decodedByFFmpeg(const OpenedMedia& media) {
    const FileHead head = media.head();
    const bool bitmap = head.isBitmap();
    if (!bitmap && !head.isTiff()) return std::nullopt;
    FFmpeg::Format format;
    if (media.demux(bitmap ? "bmp_pipe" : "tiff_pipe", format) < 0) return std::nullopt;
    if (avformat_find_stream_info(format.get(), nullptr) < 0 || format->nb_streams < 1) return std::nullopt;
    const AVCodecParameters* parameters = format->streams[0]->codecpar;
    if (parameters->codec_id != (bitmap ? AV_CODEC_ID_BMP : AV_CODEC_ID_TIFF)) return std::nullopt;
    // Decoded whole, with no shrinking on the way: pictures past this are refused.
    if (int64_t{parameters->width} * parameters->height > fallbackPixels) return std::nullopt;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    FFmpeg::Codec context = codec ? FFmpeg::codec(codec) : FFmpeg::Codec();
    if (!context || avcodec_parameters_to_context(context.get(), parameters) < 0) return std::nullopt;
    context->thread_count = 1;
    if (FFmpeg::opened(avcodec_open2(context.get(), codec, nullptr)) < 0) return std::nullopt;
    FFmpeg::Packet packet = FFmpeg::packet();
    FFmpeg::Frame frame = FFmpeg::frame();
    if (!packet || !frame) throw std::bad_alloc();
    bool decoded = false;
    while (!decoded && av_read_frame(format.get(), packet.get()) >= 0) {
        const bool ours = packet->stream_index == 0;
        const int sent = ours ? avcodec_send_packet(context.get(), packet.get()) : 0;
        av_packet_unref(packet.get());
        if (sent < 0) return std::nullopt;
        if (ours) decoded = avcodec_receive_frame(context.get(), frame.get()) >= 0;
    }
    if (!decoded) {
        avcodec_send_packet(context.get(), nullptr);
        decoded = avcodec_receive_frame(context.get(), frame.get()) >= 0;
    }
    if (!decoded || frame->width < 1 || frame->height < 1 || int64_t{frame->width} * frame->height > fallbackPixels) {
        return std::nullopt;
    }
    const int width = frame->width, height = frame->height;
    FFmpeg::Scale scale(sws_getContext(width, height, static_cast<AVPixelFormat>(frame->format), width, height,
                                       AV_PIX_FMT_RGBA, SWS_BICUBIC | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND, nullptr,
                                       nullptr, nullptr));
    if (!scale) return std::nullopt;
    const size_t rowBytes = size_t(width) * 4, bytes = rowBytes * size_t(height);
    // Freed by libvips once the picture is taken over, by g_free here before.
    std::unique_ptr<uint8_t, decltype(&g_free)> pixels(static_cast<uint8_t*>(g_malloc(bytes)), &g_free);
    uint8_t* planes[4] = {pixels.get(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(rowBytes), 0, 0, 0};
    if (sws_scale(scale.get(), frame->data, frame->linesize, 0, height, planes, strides) != height) return std::nullopt;
    vips::VImage image =
        vips::VImage::new_from_memory_steal(pixels.release(), bytes, width, height, 4, VIPS_FORMAT_UCHAR);
    return image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A colour profile that moves no code of a lattice through the cube by
// more than a rounding is sRGB's, however its file spells it: a picture
// tagged with it keeps its codes bit for bit, as an untagged one does.
bool movesCodes(const vips::VImage& image, const void* profile, size_t length) {
    const bool grey = image.bands() - (image.has_alpha() ? 1 : 0) == 1;
    std::vector<uint8_t> codes;
    constexpr int levels[] = {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 255};
    for (int r : levels) {
        if (grey) {
            codes.push_back(static_cast<uint8_t>(r));
            continue;
        }
        for (int g : levels) {
            for (int b : levels) codes.insert(codes.end(), {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)});
        }
    }
    const int bands = grey ? 1 : 3;
    vips::VImage lattice = vips::VImage::new_from_memory(codes.data(), codes.size(), static_cast<int>(codes.size()) / bands,
                                                             1, bands, VIPS_FORMAT_UCHAR)
                               .copy(vips::VImage::option()->set("interpretation",
                                                                 grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
    vips_image_set_blob_copy(lattice.get_image(), VIPS_META_ICC_NAME, profile, length);
    vips::VImage moved =
        lattice.icc_transform("srgb", vips::VImage::option()->set("embedded", true)->set("intent", VIPS_INTENT_RELATIVE));
    if (grey) lattice = vips::VImage::bandjoin({lattice, lattice, lattice});
    return (moved.cast(VIPS_FORMAT_INT) - lattice.cast(VIPS_FORMAT_INT)).abs().max() > 1;
}

// The picture in sRGB's codes. A phone tags its photos and screenshots with
// Display P3, whose codes mean more saturated colours: drawn as sRGB they
// look washed out. CMYK is taken through its profile by the conversion to
// sRGB, and a profile that doesn't fit the picture, or can't be read, is
// no description of it: the codes are shown as they are.
vips::VImage inSRGB(vips::VImage image) {
    if (image.get_typeof(VIPS_META_ICC_NAME) == 0 || image.interpretation() == VIPS_INTERPRETATION_CMYK) return image;
    const void* profile = nullptr;
    size_t length = 0;
    if (vips_image_get_blob(image.get_image(), VIPS_META_ICC_NAME, &profile, &length) != 0 || !profile ||
        !vips_icc_is_compatible_profile(image.get_image(), profile, length)) {
        vips_error_clear();
        return image;
    }
    try {
        if (!movesCodes(image, profile, length)) return image;
        // 16-bit pictures stay 16-bit through the profile: an 8-bit result
        // would cut their alpha rather than scale it.
        const int depth = image.format() == VIPS_FORMAT_USHORT ? 16 : 8;
        return image.icc_transform("srgb", vips::VImage::option()->set("embedded", true)
                                               ->set("intent", VIPS_INTENT_RELATIVE)
                                               ->set("depth", depth));
    } catch (const vips::VError&) {
        vips_error_clear();
        return image;
    }
}

// A libvips source over the library's opening: each reads at offsets of
// its own, so sources of one file on several threads never move each
// other's place, and none opens the file again by its path. A failed read is
// noted as what it is: libvips words it as text.
struct Reading {
    std::shared_ptr<const RandomAccessFile> file;
    gint64 at = 0;
    std::shared_ptr<const std::vector<uint8_t>> bytes; // the file's, when the still keeps them
};

gint64 readAt(VipsSourceCustom*, void* into, gint64 length, Reading* r) {
    if (r->bytes) {
        const gint64 n = std::clamp<gint64>(static_cast<gint64>(r->bytes->size()) - r->at, 0, length);
        std::memcpy(into, r->bytes->data() + r->at, static_cast<size_t>(n));
        r->at += n;
        return n;
    }
    ssize_t n;
    do n = ::pread(r->file->descriptor(), into, static_cast<size_t>(length), r->at);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        MediaFailure::noteReading(errno, r->file->path());
        return -1;
    }
    r->at += n;
    return n;
}

gint64 seekTo(VipsSourceCustom*, gint64 offset, int whence, Reading* r) {
    const gint64 from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->at : whence == SEEK_END ? r->file->size() : -1;
    if (from < 0 || from + offset < 0) return -1;
    r->at = from + offset;
    return r->at;
}

// A source of its own for every load: a load libvips cached (in a host that
// keeps its cache) would hide a file that changed.
vips::VSource sourceOf(const OpenedMedia& media, std::shared_ptr<const std::vector<uint8_t>> bytes = nullptr) {
    auto reading = std::make_unique<Reading>(Reading{media.sharedFile(), 0, std::move(bytes)});
    VipsSourceCustom* custom = vips_source_custom_new();
    Reading* r = reading.release();
    g_object_set_data_full(G_OBJECT(custom), "korvel-reading", r, [](gpointer p) { delete static_cast<Reading*>(p); });
    g_signal_connect(custom, "read", G_CALLBACK(readAt), r);
    g_signal_connect(custom, "seek", G_CALLBACK(seekTo), r);
    return vips::VSource(VIPS_SOURCE(custom));
}

vips::VSource sourceOf(const Still& still) { return sourceOf(*still.media, still.bytes); }

vips::VImage opened(const Still& still) {
    return vips::VImage::new_from_source(sourceOf(still), "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
}

// A small file's bytes; null for a larger one, or one whose read failed, which
// libvips then meets and names itself.
std::shared_ptr<const std::vector<uint8_t>> keptBytesOf(const OpenedMedia& media) {
    try {
        const RandomAccessFile& file = media.file();
        if (file.size() > keptBytes) return nullptr;
        auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(file.size()));
        if (file.read(0, bytes->size(), bytes->data()) != RandomAccessFile::Read::whole) return nullptr;
        return bytes;
    } catch (...) {
        return nullptr;
    }
}

// The allowed loader that takes the file; empty when none does.
std::string loaderOf(const Still& still) {
    const OpenedMedia& media = *still.media;
    try {
        vips::VSource source = sourceOf(still);
        errno = 0;
        const char* loader = vips_foreign_find_load_source(source.get_source());
        if (!loader) MediaFailure::noteReading(errno, media.path());
        vips_error_clear();
        return allowed(loader) ? loader : "";
    } catch (...) {
        vips_error_clear();
        return "";
    }
}

// libvips words a failed call as text: what the system refused is the errno
// its last call left, asked at once.
void noteRefusal(const std::filesystem::path& file) { MediaFailure::noteReading(errno, file); }

// libvips's loaders take a read that fails for a picture cut short, and make
// the rest of it up: a picture read while a read of its file failed is refused
// with what failed.
template <class Read> auto whole(const std::filesystem::path& file, Read read) {
    const MediaFailure::Watch watch({file});
    auto made = read();
    if (auto failure = watch.met()) throw *failure;
    return made;
}

std::optional<Properties> propertiesRead(const Still& still);
std::optional<Picture> thumbnailRead(const Still& still, int64_t longEdge);

} // namespace

std::optional<Still> still(std::shared_ptr<const OpenedMedia> media) {
    // libvips is handed only files that begin like a still image of an
    // allowed kind: its sniffers never see movies, sounds or anything else.
    if (!media || !media->head().looksLikeStill()) return std::nullopt;
    Vips::start();
    Still found{media, "", keptBytesOf(*media)};
    found.loader = loaderOf(found);
    return found;
}

std::optional<Properties> properties(const Still& still) {
    Vips::start();
    return whole(still.media->path(), [&] { return propertiesRead(still); });
}

std::optional<Picture> thumbnail(const Still& still, int64_t longEdge) {
    Vips::start();
    return whole(still.media->path(), [&] { return thumbnailRead(still, longEdge); });
}

namespace {

std::optional<Properties> propertiesRead(const Still& still) {
    const OpenedMedia& media = *still.media;
    const std::string_view loader = still.loader;
    errno = 0;
    try {
        if (!loader.empty()) {
            vips::VImage image = opened(still);
            if (int64_t{image.width()} * image.height() > mostPixels) return std::nullopt;
            // A TIFF layout the loader can't decode fails only at its first pixels.
            if (loader.starts_with("VipsForeignLoadTiff")) (void)image.crop(0, 0, 1, 1).avg();
            Properties p{image.width(), image.height(), std::nullopt};
            if (image.get_typeof(VIPS_META_ORIENTATION) != 0) p.orientation = image.get_int(VIPS_META_ORIENTATION);
            return p;
        }
    } catch (const vips::VError&) {
        Vips::throwIfThreadRefused();
        noteRefusal(media.path());
    }
    vips_error_clear();
    try {
        if (auto image = decodedByFFmpeg(media)) return Properties{image->width(), image->height(), std::nullopt};
    } catch (const vips::VError&) {
        Vips::throwIfThreadRefused();
        vips_error_clear();
    }
    return std::nullopt;
}

std::optional<Picture> thumbnailRead(const Still& still, int64_t longEdge) {
    const OpenedMedia& media = *still.media;
    const std::string_view loader = still.loader;
    // libvips refuses a size beyond its largest picture; no picture is larger.
    const int bound = static_cast<int>(std::clamp<int64_t>(longEdge, 1, VIPS_MAX_COORD));
    auto options = [bound] { return vips::VImage::option()->set("height", bound)->set("size", VIPS_SIZE_DOWN); };
    auto finished = [](vips::VImage image) {
        image = inSRGB(image);
        bool grey = image.interpretation() == VIPS_INTERPRETATION_B_W || image.interpretation() == VIPS_INTERPRETATION_GREY16;
        image = image.colourspace(grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
        if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
        Picture picture;
        picture.width = image.width();
        picture.height = image.height();
        picture.bands = std::min(image.bands(), 4);
        if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
        size_t size = 0;
        void* memory = image.write_to_memory(&size);
        picture.pixels.assign(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + size);
        g_free(memory);
        return picture;
    };
    errno = 0;
    try {
        if (!loader.empty()) {
            const vips::VImage header = opened(still);
            if (int64_t{header.width()} * header.height() > mostPixels) return std::nullopt;
            if (loader.starts_with("VipsForeignLoadHeif")) {
                // The thumbnailer would take a HEIF file's embedded preview;
                // the picture is always made from the full image.
                return finished(vips::VImage::new_from_source(sourceOf(still), "").thumbnail_image(bound, options()));
            }
            // Shrinks while it decodes, so a huge picture never sits whole in memory.
            return finished(vips::VImage::thumbnail_source(sourceOf(still), bound, options()));
        }
    } catch (const vips::VError&) {
        Vips::throwIfThreadRefused();
        noteRefusal(media.path());
    }
    vips_error_clear();
    try {
        if (auto decoded = decodedByFFmpeg(media)) return finished(decoded->thumbnail_image(bound, options()));
    } catch (const vips::VError&) {
        Vips::throwIfThreadRefused();
        vips_error_clear();
    }
    return std::nullopt;
}

} // namespace

} // namespace korvel::StillImages
