#pragma once

// Owning handles of FFmpeg objects. Included by .cpp files of the adapters
// only, so FFmpeg's headers stay out of every other header.

#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/FileIO.hpp"
#include "Adapters/Server/Stderr.hpp"
#include "Core/Shortage.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korvel::FFmpeg {

struct FormatCloser {
    void operator()(AVFormatContext* c) const {
        // A file opened by the engine is closed by it, after the demuxer.
        AVIOContext* own = (c->flags & AVFMT_FLAG_CUSTOM_IO) && FileIO::owns(c->pb) ? c->pb : nullptr;
        avformat_close_input(&c);
        FileIO::close(&own);
    }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ParametersFreer {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
struct ScaleFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct BufferUnref {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};

using Format = std::unique_ptr<AVFormatContext, FormatCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Parameters = std::unique_ptr<AVCodecParameters, ParametersFreer>;
using Scale = std::unique_ptr<SwsContext, ScaleFreer>;
using Buffer = std::unique_ptr<AVBufferRef, BufferUnref>;

// In the engine's own process FFmpeg's log goes through its one log
// handler: standard error carries only the engine's own diagnostic lines.
inline void prepare() { Stderr::routeLibraryLogs(); }

// The status of avcodec_open2, unless the codec was refused its threads or
// memory: that is thrown as the shortage it is, not taken for a format that
// can't be decoded.
inline int opened(int status) {
    const int error = AVUNERROR(status);
    if (status < 0) {
        if (auto shortage = Shortage::ofErrno(error)) {
            MediaFailure::noteShortage(error);
            throw Shortage::failure(*shortage);
        }
    }
    return status;
}

// The status of a call that reads, decodes or converts, unless the library
// was refused memory or a descriptor on the way: that is thrown as the
// shortage it is, and noted for the request, never taken for a damaged
// file. EAGAIN is a codec's "not yet" here, not a refused thread.
inline int unlessShort(int status) {
    const int error = AVUNERROR(status);
    if (status < 0 && error != EAGAIN) {
        if (auto shortage = Shortage::ofErrno(error)) {
            MediaFailure::noteShortage(error);
            throw Shortage::failure(*shortage);
        }
    }
    return status;
}

// Added to a line's level, it passes AV_LOG_TRACE whatever the line was.
inline constexpr int belowEveryLevel = 64;

// Demuxes what `pb` reads (a file of the engine's own opening, which the
// format then owns) through the named demuxers only, so that no file picks a
// reader of its own; `rawEdits` leaves a movie's edit lists to the engine.
// `path` names the file, as its extension counts in probing. Answers
// libavformat's status; `into` holds the file only when it opened.
inline int demux(AVIOContext* pb, const std::filesystem::path& path, const char* formats, Format& into,
                 bool rawEdits) {
    prepare();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", formats, 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    if (rawEdits) av_dict_set(&options, "ignore_editlist", "1", 0);
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        av_dict_free(&options);
        FileIO::close(&pb);
        return AVERROR(ENOMEM);
    }
    const std::string location = "file:" + path.string();
    raw->pb = pb;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    FileIO::adopt(raw);
    // Freed on failure, all but the file.
    int status = avformat_open_input(&raw, location.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (status < 0) {
        FileIO::close(&pb);
        return unlessShort(status);
    }
    into.reset(raw);
    return status;
}

// Opens a local file for demuxing as demux() reads it.
inline int openInput(const std::filesystem::path& path, const char* formats, Format& into, bool rawEdits = false) {
    prepare();
    AVIOContext* pb = nullptr;
    const std::string location = "file:" + path.string();
    const int status = FileIO::open(&pb, location.c_str(), AVIO_FLAG_READ);
    if (status < 0) return status;
    return demux(pb, path, formats, into, rawEdits);
}

// Whether the file was opened as a movie file (MP4, MOV and their kin).
inline bool isMovie(const AVFormatContext& format) {
    return format.iformat && std::string_view(format.iformat->name).substr(0, 3) == "mov";
}

// Whether the file holds a picture track, cover art aside.
inline bool hasPicture(const AVFormatContext& format) {
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVStream* s = format.streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) return true;
    }
    return false;
}

// A codec context. In a host's process FFmpeg's log is the host's: the
// codecs' own reports (x264's statistics, the AAC encoder's, a decoder's
// complaints about a damaged stream) are kept below any level it shows.
inline Codec codec(const AVCodec* codec) {
    Codec context(avcodec_alloc_context3(codec));
    if (context && !Stderr::ownsProcess()) context->log_level_offset = belowEveryLevel;
    return context;
}

inline Frame frame() { return Frame(av_frame_alloc()); }
inline Packet packet() { return Packet(av_packet_alloc()); }

} // namespace korvel::FFmpeg
