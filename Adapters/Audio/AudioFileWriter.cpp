/*
 * Writes a PCM source to a sound file chosen by extension: 32-bit float WAV (switching to RF64
 * when the size needs it), ALAC in an MP4-family or CAF container, or AAC through the ipod muxer.
 * Every writer works on a temporary path from TempOutput. That path is committed only when the
 * body returns and discarded on any exception. Sound is pulled from the source chunkFrames at a
 * time, with a cancellation check before each chunk. An ALAC export with no frames is written from
 * bytes built here instead of through a muxer.
 */
#include "Adapters/Audio/AudioFileWriter.hpp"

#include "Adapters/Audio/AudioEncoder.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Container/MP4BoxWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace korvel::AudioFileWriter {

namespace {

// Owns a POSIX descriptor for one output path, created or truncated with mode 0644.
class File {
public:
    explicit File(const fs::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw SystemError::posix(errno, "create " + path.string());
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        // ::write may store fewer bytes than asked or be interrupted by a signal, so it loops over
        // the rest and retries on EINTR.
        while (size > 0) {
            ssize_t n = ::write(fd_, p, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw SystemError::posix(errno, "write " + path_.string());
            }
            p += n;
            size -= static_cast<size_t>(n);
        }
    }
    // Writes at an absolute offset with pwrite, so the header can be rewritten at 0 after the body
    // without seeking.
    void writeAt(const std::vector<uint8_t>& bytes, off_t at) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw SystemError::posix(errno, "write " + path_.string());
            }
            done += static_cast<size_t>(n);
        }
    }
    void close() {
        // The descriptor is marked closed before ::close, so a failing close throws once and the
        // destructor doesn't close it again.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw SystemError::posix(errno, "close " + path_.string());
    }

private:
    fs::path path_;
    int fd_ = -1;
};

void le16(std::vector<uint8_t>& b, uint16_t v) {
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void le32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void le64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void tag(std::vector<uint8_t>& b, const char* t) { b.insert(b.end(), t, t + 4); }

// RIFF header with a JUNK chunk that becomes ds64 when the data needs RF64.
std::vector<uint8_t> wavHeader(int channels, uint64_t frames) {
    // 32-bit float samples: 4 bytes per sample per channel.
    const uint64_t dataBytes = frames * 4 * static_cast<uint64_t>(channels);
    // RIFF 12, JUNK/ds64 36, fmt 26, fact 12 and the data header 8 make 94 bytes for both RIFF and
    // RF64, so the header can be replaced in place. For 2 channels of 48000 frames, data is 384000
    // bytes and the RIFF size is 94 - 8 + 384000 = 384086.
    constexpr uint64_t headerBytes = 12 + 36 + 26 + 12 + 8;
    const uint64_t riffBytes = headerBytes - 8 + dataBytes;
    // RF64 is chosen only when the RIFF size can't fit 32 bits; its 32-bit size fields then hold
    // 0xFFFFFFFF and the real sizes sit in ds64.
    const bool rf64 = riffBytes > 0xFFFFFFFFull;
    std::vector<uint8_t> h;
    tag(h, rf64 ? "RF64" : "RIFF");
    le32(h, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(riffBytes));
    tag(h, "WAVE");
    tag(h, rf64 ? "ds64" : "JUNK");
    le32(h, 28);
    if (rf64) {
        le64(h, riffBytes);
        le64(h, dataBytes);
        le64(h, frames);
        le32(h, 0);
    } else {
        // Without RF64 the 28 bytes are zero padding in the JUNK chunk, which keeps the data at
        // the same offset.
        h.insert(h.end(), 28, 0);
    }
    tag(h, "fmt ");
    le32(h, 18);
    le16(h, 3); // IEEE float
    le16(h, static_cast<uint16_t>(channels));
    le32(h, static_cast<uint32_t>(PCMAudio::sampleRate));
    le32(h, static_cast<uint32_t>(PCMAudio::sampleRate * 4 * channels));
    le16(h, static_cast<uint16_t>(4 * channels));
    le16(h, 32);
    le16(h, 0);
    tag(h, "fact");
    le32(h, 4);
    le32(h, rf64 || frames > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(frames));
    tag(h, "data");
    le32(h, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(dataBytes));
    return h;
}

void wavBody(const PCMSource& audio, const fs::path& path) {
    const int channels = audio.channelCount();
    // The channel count must fit the fmt chunk's 16-bit field.
    if (channels < 1 || channels > 0xFFFF) throw EngineFailure::internalError("Could not set up the audio writer.");
    File file(path);
    const auto frames = static_cast<uint64_t>(audio.frameCount());
    // A header for zero frames holds the place; its size doesn't depend on the count, so the real
    // header written at the end covers it exactly.
    file.write(wavHeader(channels, 0).data(), wavHeader(channels, 0).size());
    std::vector<float> chunk;
    for (int64_t at = 0; at < audio.frameCount(); at += chunkFrames) {
        Task::checkCancellation();
        const int64_t n = std::min(chunkFrames, audio.frameCount() - at);
        const PCMAudio block = audio.chunk(at, n);
        // Interleaves the planar block: frame i of channel c goes to index i·channels + c.
        chunk.resize(static_cast<size_t>(n * channels));
        for (int64_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                chunk[static_cast<size_t>(i * channels + c)] = block.channels[static_cast<size_t>(c)][static_cast<size_t>(i)];
        file.write(chunk.data(), chunk.size() * sizeof(float));
    }
    // The header with the real sizes replaces the placeholder only after every chunk has been
    // written.
    file.writeAt(wavHeader(channels, frames), 0);
    file.close();
}

// An ALAC track without samples, which FFmpeg's movie muxers would leave out.
std::vector<uint8_t> emptyMovie(int channels, const std::vector<uint8_t>& cookie) {
    using namespace MP4BoxWriter;
    Bytes ftyp;
    appendType(ftyp, "M4A ");
    appendU32(ftyp, 0x200);
    for (auto b : {"M4A ", "mp42", "isom"}) appendType(ftyp, b);
    // Sound sample entry fields: reserved bytes, data reference index 1, channel count, 24-bit
    // sample size and the 48 kHz rate in 16.16 fixed point.
    Bytes entry;
    appendZeros(entry, 6);
    appendU16(entry, 1);
    appendZeros(entry, 8);
    appendU16(entry, static_cast<uint16_t>(channels));
    appendU16(entry, 24);
    appendZeros(entry, 4);
    appendU32(entry, 48000u << 16);
    // The encoder's cookie is wrapped in a version-0 alac full box inside the entry.
    const Bytes magic = fullBox("alac", 0, 0, cookie);
    entry.insert(entry.end(), magic.begin(), magic.end());
    const Bytes moov = movie({Track::Media::sound, 48000, unityMatrix, 0, 0, box("alac", entry), std::nullopt,
                              std::nullopt, Track::TableOrder::sizesThenOffsets});
    return join({box("ftyp", ftyp), moov});
}

// A CAF of ALAC without samples. FFmpeg's reader takes an empty ALAC file
// only when its description names a constant packet size; with no packets
// that size (the coder's largest frame) describes nothing.
std::vector<uint8_t> emptyCaf(int channels, int framesPerPacket, const uint8_t* alacAtom, int atomSize) {
    using namespace MP4BoxWriter;
    // The cookie's largest frame, big-endian at bytes 20..23 of the 24-byte config.
    const uint8_t* config = alacAtom + atomSize - 24;
    // Needs atomSize of at least 24; encodedBody checks this before calling.
    const uint32_t maxFrameBytes = (uint32_t(config[20]) << 24) | (uint32_t(config[21]) << 16) |
                                   (uint32_t(config[22]) << 8) | uint32_t(config[23]);
    auto chunk = [](Bytes& out, std::string_view type, const Bytes& body) {
        appendType(out, type);
        appendU64(out, body.size());
        out.insert(out.end(), body.begin(), body.end());
    };
    Bytes file;
    appendType(file, "caff");
    appendU16(file, 1);
    appendU16(file, 0);
    Bytes desc;
    uint64_t rate = 0;
    // CAF stores the rate as a 64-bit float, so its bit pattern is copied into an integer and
    // appended as eight bytes.
    const double hz = static_cast<double>(PCMAudio::sampleRate);
    std::memcpy(&rate, &hz, sizeof rate);
    appendU64(desc, rate);
    appendType(desc, "alac");
    appendU32(desc, 3); // 24-bit source samples
    // This constant packet size is what the reader requires before it accepts an empty file.
    appendU32(desc, maxFrameBytes);
    appendU32(desc, static_cast<uint32_t>(framesPerPacket));
    appendU32(desc, static_cast<uint32_t>(channels));
    appendU32(desc, 0);
    chunk(file, "desc", desc);
    Bytes kuki;
    // The magic cookie: a 12-byte frma atom naming alac, followed by the encoder's whole alac
    // atom.
    appendU32(kuki, 12);
    appendType(kuki, "frma");
    appendType(kuki, "alac");
    kuki.insert(kuki.end(), alacAtom, alacAtom + atomSize);
    chunk(file, "kuki", kuki);
    Bytes pakt;
    appendZeros(pakt, 24); // no packets, no frames, no priming, no remainder
    chunk(file, "pakt", pakt);
    Bytes data;
    appendU32(data, 0); // edit count
    chunk(file, "data", data);
    return file;
}

struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        // A context whose file was opened through FileIO closes it the same way before the context
        // is freed; one never opened has no pb.
        if (c->pb) FileIO::close(&c->pb);
        avformat_free_context(c);
    }
};

void encodedBody(const PCMSource& audio, const fs::path& path, AudioEncoder::Codec codec, int64_t bitRate,
                 const char* muxer) {
    FFmpeg::prepare();
    const int channels = audio.channelCount();
    AVFormatContext* raw = nullptr;
    // The muxer is chosen by name; the path is only recorded here, and the file is opened later.
    if (avformat_alloc_output_context2(&raw, nullptr, muxer, path.c_str()) < 0 || !raw) {
        throw EngineFailure::internalError("Could not set up the audio writer.");
    }
    std::unique_ptr<AVFormatContext, OutputCloser> out(raw);
    // A source without channels still gets a one-channel encoder; the muxer's global-header flag
    // makes the encoder put its setup in extradata.
    AudioEncoder encoder(codec, std::max(channels, 1), bitRate, out->oformat->flags & AVFMT_GLOBALHEADER);

    // Empty ALAC in CAF is tested first because the general empty-ALAC branch below would also
    // match it.
    if (audio.frameCount() == 0 && codec == AudioEncoder::Codec::alac && std::string(out->oformat->name) == "caf") {
        const auto* extra = encoder.context()->extradata;
        const int size = encoder.context()->extradata_size;
        if (!extra || size < 24) throw EngineFailure::internalError("Could not set up the audio writer.");
        const auto bytes = emptyCaf(std::max(channels, 1), encoder.frameSize(), extra, size);
        // The muxer context is released before the path is written directly; no file was opened
        // through it.
        out.reset();
        File file(path);
        file.write(bytes.data(), bytes.size());
        file.close();
        return;
    }
    if (audio.frameCount() == 0 && codec == AudioEncoder::Codec::alac) {
        // The encoder's extradata is the 36-byte "alac" atom; its last 24 bytes are the cookie.
        const auto* extra = encoder.context()->extradata;
        const int size = encoder.context()->extradata_size;
        if (!extra || size < 24) throw EngineFailure::internalError("Could not set up the audio writer.");
        const std::vector<uint8_t> cookie(extra + size - 24, extra + size);
        out.reset();
        File file(path);
        const auto bytes = emptyMovie(std::max(channels, 1), cookie);
        file.write(bytes.data(), bytes.size());
        file.close();
        return;
    }

    AVStream* stream = avformat_new_stream(out.get(), nullptr);
    if (!stream) throw std::bad_alloc();
    if (avcodec_parameters_from_context(stream->codecpar, encoder.context()) < 0) {
        throw EngineFailure::internalError("Could not set up the audio writer.");
    }
    // The sink reads stream->time_base at each packet, so it follows any change
    // avformat_write_header makes to this value.
    stream->time_base = AVRational{1, static_cast<int>(PCMAudio::sampleRate)};
    int status = FileIO::open(&out->pb, path.c_str(), AVIO_FLAG_WRITE);
    FileIO::adopt(out.get());
    if (status < 0) throw SystemError::ffmpeg(status, "create " + path.string());
    status = avformat_write_header(out.get(), nullptr);
    if (status < 0) throw SystemError::ffmpeg(status, "write " + path.string());
    const AVRational codecBase = encoder.context()->time_base;
    auto sink = [&](const AVPacket& packet) {
        // av_interleaved_write_frame takes over the packet's data, but the sink receives a const
        // packet that drain still owns, so a clone is handed over and freed afterwards.
        AVPacket* copy = av_packet_clone(&packet);
        if (!copy) throw std::bad_alloc();
        copy->stream_index = stream->index;
        av_packet_rescale_ts(copy, codecBase, stream->time_base);
        int s = av_interleaved_write_frame(out.get(), copy);
        av_packet_free(&copy);
        if (s < 0) throw SystemError::ffmpeg(s, "write " + path.string());
    };
    for (int64_t at = 0; at < audio.frameCount(); at += chunkFrames) {
        Task::checkCancellation();
        const int64_t n = std::min(chunkFrames, audio.frameCount() - at);
        const PCMAudio block = audio.chunk(at, n);
        // Each block is fresh and fed from its start, so the offset is always 0.
        encoder.feed(&block, 0, n, sink);
    }
    // The encoder is flushed before the trailer so every packet reaches the muxer first.
    encoder.finish(sink);
    status = av_write_trailer(out.get());
    if (status < 0) throw SystemError::ffmpeg(status, "write " + path.string());
    // The close status is checked so a failed final flush fails the write instead of being
    // committed.
    status = FileIO::close(&out->pb);
    if (status < 0) throw SystemError::ffmpeg(status, "close " + path.string());
}

// body gets the temporary path; any exception discards it and propagates, and only a normal return
// commits to the final path.
template <class Body> void throughTempOutput(const fs::path& final, const std::optional<fs::path>& journal, Body body) {
    TempOutput output(final, journal);
    try {
        body(output.path());
    } catch (...) {
        output.discard();
        throw;
    }
    output.commit();
}

const char* muxerFor(const std::string& e) {
    // m4a goes through the ipod muxer; extensions not listed return nullptr, meaning no lossless
    // container.
    if (e == "m4a") return "ipod";
    if (e == "mp4") return "mp4";
    if (e == "mov") return "mov";
    if (e == "caf") return "caf";
    return nullptr;
}

} // namespace

bool writesLossless(const fs::path& final) {
    const std::string e = extensionOf(final);
    // True for wav and for each extension muxerFor maps.
    return e == "wav" || muxerFor(e) != nullptr;
}

void writeWav(const PCMSource& audio, const fs::path& final, const std::optional<fs::path>& journal) {
    throughTempOutput(final, journal, [&](const fs::path& path) { wavBody(audio, path); });
}

void writeLossless(const PCMSource& audio, const fs::path& final, const std::optional<fs::path>& journal) {
    const std::string e = extensionOf(final);
    if (e == "wav") return writeWav(audio, final, journal);
    const char* muxer = muxerFor(e);
    // An extension without a muxer is refused before any temporary output is created.
    if (!muxer) throw EngineFailure::internalError("Could not set up the audio writer.");
    throughTempOutput(final, journal,
                      [&](const fs::path& path) { encodedBody(audio, path, AudioEncoder::Codec::alac, 0, muxer); });
}

void writeAAC(const PCMSource& audio, const fs::path& final, int64_t bitRate) {
    // AAC always uses the ipod muxer and writes no journal, whatever the final path's extension.
    throughTempOutput(final, std::nullopt,
                      [&](const fs::path& path) { encodedBody(audio, path, AudioEncoder::Codec::aac, bitRate, "ipod"); });
}

// The PCMAudio overloads wrap the buffer as a PCMSource and take the same path as the source
// versions.
void writeWav(const PCMAudio& audio, const fs::path& final, const std::optional<fs::path>& journal) {
    writeWav(*PCMSources::of(audio), final, journal);
}

void writeLossless(const PCMAudio& audio, const fs::path& final, const std::optional<fs::path>& journal) {
    writeLossless(*PCMSources::of(audio), final, journal);
}

void writeAAC(const PCMAudio& audio, const fs::path& final, int64_t bitRate) {
    writeAAC(*PCMSources::of(audio), final, bitRate);
}

} // namespace korvel::AudioFileWriter
