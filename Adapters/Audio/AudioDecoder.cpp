#include "Adapters/Audio/AudioDecoder.hpp"

#include "Adapters/Audio/DirectAudioFile.hpp"
#include "Adapters/Audio/SoundLength.hpp"
#include "Adapters/Audio/TrackDecoder.hpp"
#include "Adapters/Audio/TrackOutput.hpp"

#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/ContainerTracks.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Media/StoredSamples.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Media/VideoIndexer.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace korvel::AudioDecoder {

namespace {

constexpr std::string_view what = "This audio track";
constexpr int progressEvery = 64;
// Real sound is recorded at 8 kHz or more. A header claiming a few hertz
// would turn a tiny file into hours of output; rates past the fastest
// studio rate are no sound either.
constexpr int minimumSourceRate = 2000;
constexpr int maximumSourceRate = 768'000;

std::mutex hookLock;
OpenedHook hooked;

OpenedHook openedHook() {
    std::lock_guard g(hookLock);
    return hooked;
}

// One output a caller asked of a decode: kept whole without a sink.
struct Asked {
    int rate = 0, channels = 0;
    const Piece* sink = nullptr;
};
using Outputs = std::vector<std::unique_ptr<TrackOutput>>;

// The first audio track alone; -1 when there is none.
int firstAudioTrack(AVFormatContext* format) {
    int stream = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            stream = static_cast<int>(i);
            break;
        }
    }
    for (unsigned s = 0; stream >= 0 && s < format->nb_streams; ++s) {
        if (static_cast<int>(s) != stream) format->streams[s]->discard = AVDISCARD_ALL;
    }
    return stream;
}

// A movie file's index places every sample of every track up front: samples
// it places past the end of the file are sound or picture the file no
// longer holds, which the demuxer would otherwise end early on and leave as
// silence. The index is enough; no picture is decoded for it. The movie box
// read for it comes back for the tracks' presented lengths.
std::shared_ptr<const MovieBox> holdsItsSamples(const AVFormatContext* format, const OpenedMedia& media) {
    if (!FFmpeg::isMovie(*format)) return nullptr;
    const RandomAccessFile& file = media.file();
    std::shared_ptr<const MovieBox> movie;
    try {
        movie = media.movieBox();
    } catch (const MovieBoxError&) {
        return nullptr; // the demuxer read what it could; the decode decides
    }
    if (movie) StoredSamples::checkTracksWithin(*movie, file, VideoIndexer::maxSamples);
    return movie;
}

// The frames at `rate` that a movie's edits (or, without any, its media
// length) present of the track the demuxer numbered `stream`; -1 when the
// movie does not say.
int64_t presentedFrames(const MovieBox& movie, const AVStream& stream, int rate) {
    for (const MovieTrack& track : movie.tracks) {
        if (static_cast<int64_t>(track.trackId) != stream.id) continue;
        if (track.edits) {
            int64_t shown = 0;
            for (const MovieEdit& edit : *track.edits) {
                if (edit.isEmpty()) continue;
                if (edit.segmentDuration < 0 || std::fabs(edit.rate - 1.0) > 1e-9 ||
                    __builtin_add_overflow(shown, edit.segmentDuration, &shown)) {
                    return -1;
                }
            }
            if (movie.timescale == 0 || shown <= 0) return -1;
            return av_rescale_rnd(shown, rate, movie.timescale, AV_ROUND_NEAR_INF);
        }
        if (track.mediaTimescale == 0 || track.mediaDuration <= 0) return -1;
        return av_rescale_rnd(track.mediaDuration, rate, track.mediaTimescale, AV_ROUND_NEAR_INF);
    }
    return -1;
}

// The frames at `rate` of the track the demuxer numbered `stream` that a
// movie's index holds where its edits present them: edits that run past the
// samples state no more sound than there is. -1 when the index does not say
// (fragments, samples in other files, edits at another speed, tables that
// disagree or list more samples than a track is read with).
int64_t statedFrames(const MovieBox& movie, const AVStream& stream, int rate) {
    if (movie.fragmented) return -1;
    for (const MovieTrack& track : movie.tracks) {
        if (static_cast<int64_t>(track.trackId) != stream.id) continue;
        const auto& local = track.dataInFile;
        if (track.mediaTimescale == 0 || std::find(local.begin(), local.end(), false) != local.end()) return -1;
        int64_t held = 0;
        try {
            for (const MovieSample& sample : track.samples(VideoIndexer::maxSamples)) {
                if (sample.duration < 0 || __builtin_add_overflow(held, sample.duration, &held)) return -1;
            }
        } catch (const MovieBoxError&) {
            return -1;
        }
        int64_t shown = held;
        if (track.edits) {
            shown = 0;
            for (const MovieEdit& edit : *track.edits) {
                if (edit.isEmpty()) continue;
                if (movie.timescale == 0 || edit.segmentDuration < 0 || edit.mediaTime < 0 ||
                    std::fabs(edit.rate - 1.0) > 1e-9) {
                    return -1;
                }
                const int64_t length = av_rescale(edit.segmentDuration, track.mediaTimescale, movie.timescale);
                if (__builtin_add_overflow(shown, std::clamp<int64_t>(held - edit.mediaTime, 0, length), &shown)) {
                    return -1;
                }
            }
        }
        const int64_t frames = av_rescale_rnd(shown, rate, track.mediaTimescale, AV_ROUND_NEAR_INF);
        // More than any decode gives: the decode itself refuses such a track.
        return frames >= 0 && frames <= PCMAudio::maximumFrames ? frames : -1;
    }
    return -1;
}

// A movie that no longer holds every sample its index places was cut
// while it was read: whatever failed on the way says so.
void checkStillWhole(const fs::path& path, const MovieBox* movie) {
    if (!movie) return;
    try {
        RandomAccessFile file(path);
        StoredSamples::checkTracksWithin(*movie, file, VideoIndexer::maxSamples);
    } catch (const EngineFailure& failure) {
        if (failure == MediaFailure::cutShort(path)) throw;
    } catch (...) {
        // Gone or unreadable: the failure at hand says so.
    }
}

// The route of an output read the direct way, as its plan sets it.
TrackRoute directRoute(const AVFormatContext& format, int stream, const Asked& asked, const DirectAudioFile::Plan& plan,
                       const MovieBox* movie) {
    const int64_t expected = DirectAudioFile::expectedFrames(plan, asked.rate);
    return {.rate = asked.rate, .channels = asked.channels, .durationFrames = expected, .direct = true,
            .deliveredLimit = asked.sink ? std::max<int64_t>(0, expected) : -1,
            .statedFrames = movie ? statedFrames(*movie, *format.streams[stream], asked.rate) : -1};
}

bool anyDelivered(const Outputs& outputs) {
    return std::any_of(outputs.begin(), outputs.end(), [](const auto& o) { return o && o->delivered(); });
}

// One decode of track `stream` feeding every output still there (an output
// the refusal callback takes away is skipped from then on). Progress follows
// the first output: on the direct route, whose length is `directUs`, at most
// once per percent; otherwise every few buffers, which also give way.
void decodeInto(AVFormatContext& format, int stream, const fs::path& path, Outputs& outputs, const TrackRoute& lead,
                std::optional<int64_t> directUs, const std::function<void(int)>& refused, const JobContext& job) {
    const AVStream& track = *format.streams[stream];
    if (!avcodec_find_decoder(track.codecpar->codec_id) || !readableTrack(track)) throw unreadable();
    const TrackOutput& first = *outputs.front();
    DirectAudioFile::Progress steps{directUs.value_or(0)};
    int64_t buffers = 0;
    auto progress = [&] {
        const int64_t produced = first.produced();
        if (directUs) {
            job.giveWay();
            Task::checkCancellation();
            const int64_t done = std::min(*directUs, produced * 1'000'000 / lead.rate);
            if (steps.due(done))
                job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds, done, *directUs});
        } else if (++buffers % progressEvery == 0) {
            Task::checkCancellation();
            job.giveWay();
            if (lead.durationFrames > 0) {
                const int64_t total = lead.durationFrames * 1'000'000 / lead.rate;
                const int64_t done = produced * 1'000'000 / lead.rate;
                job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds, std::min(done, total),
                            total});
            }
        }
    };
    auto buffer = [&](AVFrame& decoded) {
        progress();
        TrackOutput::bound(decoded);
        for (const auto& output : outputs) {
            if (output) output->take(decoded);
        }
    };
    auto opened = [&] {
        if (auto hook = openedHook()) hook(path);
    };
    const TrackDecoder::Tally tally = TrackDecoder::run(format, stream, {buffer, refused, opened});
    // A track that refuses most of its packets is damaged.
    if (tally.refused > 0 && tally.refused >= tally.buffers) throw SystemError::ffmpeg(tally.refusal, "decode the audio track");
    for (const auto& output : outputs) {
        if (output) output->finish();
    }
    if (directUs) job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds, *directUs, *directUs});
}

// The direct route of a source whose every asked output has a plan: one
// decode on the opened demuxer, each output held to its plan's length.
// Nothing when it gives up (the general route takes over): on any failure
// before sound was handed out, or samples that do not behave as planned.
// Sound cut short is no reason to give up, the general route would read no
// more; a failure after sound left fails as a reading failure.
std::optional<std::vector<std::vector<std::vector<float>>>>
directDecode(AVFormatContext& format, const fs::path& path, const std::vector<Asked>& asked,
             const std::vector<DirectAudioFile::Plan>& plans, const JobContext& job, const MovieBox* movie) {
    Outputs outputs;
    try {
        const int stream = firstAudioTrack(&format);
        if (stream < 0) return std::nullopt;
        std::vector<TrackRoute> routes;
        for (size_t k = 0; k < asked.size(); ++k) {
            routes.push_back(directRoute(format, stream, asked[k], plans[k], movie));
            outputs.push_back(std::make_unique<TrackOutput>(*format.streams[stream], path, routes[k], asked[k].sink));
        }
        // The direct route fills no gaps, so a damaged packet makes it give up.
        auto refused = [](int status) { throw SystemError::ffmpeg(status, "decode the audio track"); };
        decodeInto(format, stream, path, outputs, routes.front(), plans.front().durationUs, refused, job);
        std::vector<std::vector<std::vector<float>>> kept;
        for (size_t k = 0; k < asked.size(); ++k) {
            if (asked[k].sink) {
                kept.emplace_back();
            } else if (auto held = DirectAudioFile::held(plans[k], asked[k].rate, std::move(*outputs[k]).channels())) {
                kept.push_back(std::move(*held));
            } else {
                return std::nullopt;
            }
        }
        return kept;
    } catch (const Cancelled&) {
        throw;
    } catch (const EngineFailure& failure) {
        if (failure != MediaFailure::cutShort(path) && !anyDelivered(outputs)) return std::nullopt;
        throw;
    } catch (...) {
        if (!anyDelivered(outputs)) return std::nullopt;
        checkStillWhole(path, movie);
        throw MediaFailure::reading(std::current_exception(), what);
    }
}

// What opening a source tells of its sound, for every try at it.
struct Opening {
    std::vector<int> streams;
    int64_t durationUs = 0;
    std::optional<int64_t> statedUs;
    std::optional<TickTime> pictureStart;
    std::shared_ptr<const MovieBox> movie;
};

TrackRoute generalRoute(const AVStream& stream, const Asked& asked, const Opening& o) {
    const int64_t expected =
        o.durationUs > 0 ? static_cast<int64_t>(static_cast<double>(o.durationUs) / 1e6 * asked.rate) : 0;
    return {.rate = asked.rate, .channels = asked.channels, .durationFrames = expected, .pictureStart = o.pictureStart,
            .statedUs = o.statedUs, .presentedFrames = o.movie ? presentedFrames(*o.movie, stream, asked.rate) : -1,
            .statedFrames = o.movie ? statedFrames(*o.movie, stream, asked.rate) : -1};
}

// The general route: each audio track in turn until one reads. Outputs with
// a plan ride along the direct way on the first track; one that meets a
// damaged packet before it handed out sound gives up, marked in `gaveUp`,
// and keeps nothing.
std::vector<std::vector<std::vector<float>>> generalDecode(const OpenedMedia& media, FFmpeg::Format opened,
                                                           const Opening& o, const std::vector<Asked>& asked,
                                                           const std::vector<std::optional<DirectAudioFile::Plan>>& plans,
                                                           std::vector<bool>& gaveUp, const JobContext& job) {
    const fs::path& path = media.path();
    const MovieBox* index = o.movie.get();
    for (size_t i = 0; i < o.streams.size(); ++i) {
        Outputs outputs;
        try {
            // A failed track leaves nothing behind for the next: each further
            // try reads from a fresh demuxer.
            FFmpeg::Format format = opened ? std::move(opened) : searched(media);
            const int track = o.streams[i];
            for (unsigned s = 0; s < format->nb_streams; ++s) {
                if (static_cast<int>(s) != track) format->streams[s]->discard = AVDISCARD_ALL;
            }
            const AVStream& stream = *format->streams[track];
            std::vector<TrackRoute> routes;
            for (size_t k = 0; k < asked.size(); ++k) {
                const bool direct = i == 0 && plans[k];
                routes.push_back(direct ? directRoute(*format, track, asked[k], *plans[k], index)
                                        : generalRoute(stream, asked[k], o));
                outputs.push_back(std::make_unique<TrackOutput>(stream, path, routes[k], asked[k].sink));
            }
            auto refused = [&](int status) {
                for (size_t k = 0; k < asked.size(); ++k) {
                    if (!routes[k].direct || !outputs[k]) continue;
                    if (outputs[k]->delivered()) throw SystemError::ffmpeg(status, "decode the audio track");
                    outputs[k].reset();
                    gaveUp[k] = true;
                }
            };
            decodeInto(*format, track, path, outputs, routes.front(), std::nullopt, refused, job);
            std::vector<std::vector<std::vector<float>>> kept(asked.size());
            for (size_t k = 0; k < asked.size(); ++k) {
                if (!outputs[k]) continue;
                kept[k] = std::move(*outputs[k]).channels();
                if (!routes[k].direct || asked[k].sink) continue;
                auto held = DirectAudioFile::held(*plans[k], asked[k].rate, std::move(kept[k]));
                if (held) kept[k] = std::move(*held);
                gaveUp[k] = !held;
            }
            return kept;
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            // A streamed track that already handed out sound fails as it is.
            if (anyDelivered(outputs)) {
                try {
                    throw;
                } catch (const EngineFailure&) {
                    throw;
                } catch (...) {
                    checkStillWhole(path, index);
                    throw MediaFailure::reading(std::current_exception(), what);
                }
            }
            std::fill(gaveUp.begin(), gaveUp.end(), false);
            if (i + 1 < o.streams.size()) continue;
            checkStillWhole(path, index);
            throw MediaFailure::reading(std::current_exception(), what);
        }
    }
    throw unreadable();
}

// `media` is opened once: the demuxer, the movie box, the WAV header and the
// direct route share the opening; only a track that failed demuxes again.
// A caller's `given` demuxer, searched already, is the first one read.
std::vector<std::vector<std::vector<float>>> decode(const OpenedMedia& media, const std::vector<Asked>& asked,
                                                    const JobContext& job, bool directAllowed = true,
                                                    FFmpeg::Format given = nullptr) {
    const fs::path& path = media.path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw EngineFailure::sourceUnavailable("The file is not there anymore.");
    Opening o;
    bool picture = false;
    FFmpeg::Format opened;
    try {
        opened = given ? std::move(given) : searched(media);
        for (unsigned i = 0; i < opened->nb_streams; ++i) {
            if (opened->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) o.streams.push_back(static_cast<int>(i));
        }
        picture = FFmpeg::hasPicture(*opened);
        if (opened->duration != AV_NOPTS_VALUE && opened->duration > 0) o.durationUs = opened->duration;
        if (!o.streams.empty()) o.statedUs = SoundLength::statedUs(*opened, o.streams.front(), media);
        o.movie = holdsItsSamples(opened.get(), media);
    } catch (const EngineFailure&) {
        throw;
    } catch (...) {
        throw ContainerTracks::soundFailure(std::current_exception(), path, what);
    }
    if (o.streams.empty()) throw EngineFailure::invalidParams("This file has no audio track.");
    // Each output asked goes the direct route where the file allows it at its rate.
    std::vector<std::optional<DirectAudioFile::Plan>> plans;
    for (const Asked& a : asked) plans.push_back(directAllowed ? DirectAudioFile::plan(media, a.rate, a.channels) : std::nullopt);
    if (std::all_of(plans.begin(), plans.end(), [](const auto& p) { return p.has_value(); })) {
        std::vector<DirectAudioFile::Plan> all;
        for (const auto& p : plans) all.push_back(*p);
        if (auto kept = directDecode(*opened, path, asked, all, job, o.movie.get())) return std::move(*kept);
        opened = FFmpeg::Format();
        plans.assign(asked.size(), std::nullopt);
    }
    // The picture's start as the picture road finds it, so the two never
    // disagree.
    o.pictureStart = picture ? VideoIndexer::demuxedStart(media) : std::nullopt;
    std::vector<bool> gaveUp(asked.size(), false);
    auto kept = generalDecode(media, std::move(opened), o, asked, plans, gaveUp, job);
    for (size_t k = 0; k < asked.size(); ++k) {
        if (gaveUp[k]) kept[k] = std::move(decode(media, {asked[k]}, job, false).front());
    }
    return kept;
}

// The one output of a decode asked for.
std::vector<std::vector<float>> decodeOne(const OpenedMedia& media, const Asked& asked, const JobContext& job) {
    return std::move(decode(media, {asked}, job).front());
}

} // namespace

EngineFailure unreadable() { return EngineFailure::unsupportedFormat("This audio track cannot be read."); }

PCMAudio read(const OpenedMedia& media, int channels, const JobContext& job) {
    return PCMAudio(decodeOne(media, {static_cast<int>(PCMAudio::sampleRate), channels, nullptr}, job));
}

void stream(const OpenedMedia& media, int channels, const JobContext& job, const Piece& piece) {
    decodeOne(media, {static_cast<int>(PCMAudio::sampleRate), channels, &piece}, job);
}

void streamAt(const OpenedMedia& media, int rate, int channels, const JobContext& job, const Piece& piece) {
    decodeOne(media, {rate, channels, &piece}, job);
}

Searched searched(const OpenedMedia& media) {
    const fs::path& path = media.path();
    FFmpeg::Format format;
    int status = media.demux(ContainerTracks::allFormats(), format);
    if (status < 0) throw SystemError::ffmpeg(status, "open " + path.string());
    status = avformat_find_stream_info(format.get(), nullptr);
    if (status < 0) throw SystemError::ffmpeg(status, "read the tracks of " + path.string());
    return format;
}

void streamAt(const OpenedMedia& media, Searched opened, int rate, int channels, const JobContext& job,
              const Piece& piece) {
    decode(media, {{rate, channels, &piece}}, job, true, std::move(opened));
}

void streamEach(const OpenedMedia& media, const std::vector<Listener>& listeners, const JobContext& job) {
    if (listeners.empty()) return;
    std::vector<Asked> asked;
    for (const Listener& l : listeners) asked.push_back({l.rate, l.channels, &l.piece});
    decode(media, asked, job);
}

void whenOpened(OpenedHook hook) {
    std::lock_guard g(hookLock);
    hooked = std::move(hook);
}

bool readableRate(int rate) { return rate >= minimumSourceRate && rate <= maximumSourceRate; }

bool readableTrack(const AVStream& stream) {
    const AVCodecParameters* p = stream.codecpar;
    if (p->ch_layout.nb_channels > maximumSourceChannels) return false;
    if (p->sample_rate != 0 && !readableRate(p->sample_rate)) return false;
    // A FLAC stream is stamped at its STREAMINFO's rate even where its frames
    // name their own, so a header claiming 1 Hz stamps every frame seconds
    // apart, and the gaps between them would be hours of silence.
    if (p->codec_id != AV_CODEC_ID_FLAC || !p->extradata || p->extradata_size < 13) return true;
    const uint8_t* info = p->extradata;
    return readableRate(info[10] << 12 | info[11] << 4 | info[12] >> 4);
}

std::vector<float> readMono(const OpenedMedia& media, int sampleRate, const JobContext& job) {
    auto out = decodeOne(media, {sampleRate, 1, nullptr}, job);
    if (out.empty()) return {};
    return std::move(out[0]);
}

} // namespace korvel::AudioDecoder
