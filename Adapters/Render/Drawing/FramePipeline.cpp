#include "Adapters/Render/Drawing/FramePipeline.hpp"

#include "Adapters/Concurrency/BlockingExecutor.hpp"
#include "Adapters/Concurrency/Cores.hpp"
#include "Adapters/Concurrency/RenderGates.hpp"
#include "Adapters/Render/Drawing/DrawnPictures.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Concurrency/FrameMemory.hpp"
#include "Adapters/Render/Sources/OpenReaders.hpp"
#include "Adapters/Render/Sources/VideoFrames.hpp"
#include "Core/CodecThreads.hpp"

#include <tbb/global_control.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <semaphore>
#include <set>
#include <mutex>
#include <memory>
#include <utility>
#include <vector>

namespace korvel {

int64_t FramePipeline::progressInterval(int64_t count) { return count < 100 ? 1 : count / 100; }

namespace {

struct Work {
    int64_t frame = 0;
    int64_t index = 0;
    const CompositionRun* instruction = nullptr;
    PixelRun road;  // the recipe's
    PixelRun taken; // the road this frame took to the encoder
    SourceFrames sources; // decoded, not converted
    std::optional<EncoderPicture> picture;
    std::chrono::steady_clock::time_point started;
};

// Opens a reader per track on first use and decodes what a frame needs;
// converting the frames is left to the caller's thread. The readers are
// borrowed from a cache of open ones, so the next frame or window of the
// same source continues the running decoder, or starts it over with the
// threads and picture buffers it has; without a cache they are the render's own.
class Sources {
public:
    // What the readers are lent for: a window's last frame is not asked
    // again, so its picture is not kept with the reader.
    enum class For { frame, window };
    // `share`: each source's decoder takes the cores of so many decoders.
    Sources(const BuiltComposition& built, For use, OpenReaders* kept, int share = 1)
        : built_(built), use_(use), kept_(kept), share_(share) {}
    ~Sources() {
        if (use_ != For::window) return;
        for (auto& [track, open] : readers_)
            if (open.reader) open.reader->forgetLast();
    }
    Sources(const Sources&) = delete;
    Sources& operator=(const Sources&) = delete;

    SourceFrames at(int64_t frame, const CompositionRun& instruction, const std::function<void()>& checkpoint) {
        SourceFrames out;
        std::set<int32_t> read;
        const Composition& c = built_.composition;
        Open* current = nullptr;
        RenderGates::SharedDecoding shared(static_cast<int>(instruction.requiredSourceTrackIDs.size()) * share_);
        try {
            for (int32_t track : instruction.requiredSourceTrackIDs) {
                if (!read.insert(track).second) continue;
                auto time = c.shownTime(track, frame);
                if (!time) continue;
                current = nullptr;
                auto& open = this->reader(track, time->source);
                current = &open;
                const PTSTable& table = open.video->table;
                auto entry = std::clamp<int64_t>(table.indexOnScreen(time->ticks), 0, table.count() - 1);
                out.add(track, open.reader->decoded(open.video->track->sampleOfEntry.at(static_cast<size_t>(entry)), checkpoint,
                                                    use_ == For::frame ? VideoFrames::Reader::Pace::alone
                                                                       : VideoFrames::Reader::Pace::inOrder));
            }
        } catch (...) {
            // A reader stopped halfway is not lent again.
            if (current) current->reader.drop();
            try {
                throw;
            } catch (const EngineFailure&) {
                throw;
            } catch (const Cancelled&) {
                throw;
            } catch (...) {
                throw MediaFailure::reading(std::current_exception(), "This video");
            }
        }
        return out;
    }

private:
    struct Open {
        std::shared_ptr<const IndexedVideo> video;
        OpenReaders::Lease reader;
    };

    Open& reader(int32_t track, const CompositionSource& source) {
        auto& r = readers_[track];
        if (!r.reader) {
            auto video = built_.videos.find(source);
            // The composition was laid out only from videos it has.
            if (video == built_.videos.end()) throw EngineFailure::internalError("The composition lost a video it was built from.");
            auto values = source.kind == CompositionSource::Kind::asset ? VideoFrames::FrameValues::picture
                                                                        : VideoFrames::FrameValues::mask;
            auto output = built_.composition.hdr ? DynamicRange::keepHdr : DynamicRange::sdr;
            const IndexedVideo& v = *video->second;
            r.video = video->second;
            r.reader = kept_ ? kept_->take(v, output, values) : OpenReaders::unkept(v, output, values);
        }
        return r;
    }

    const BuiltComposition& built_;
    const For use_;
    OpenReaders* const kept_;
    const int share_;
    std::map<int32_t, Open> readers_;
};

// The frame's one source as the encoder's planes: its own planes when they
// already are the stream's coding, else made from its signal.
EncoderPicture passedPlanes(const Work& w, const VideoEncoding& encoding) {
    const FrameConversion::SignalRows rows = DrawnPictures::offered(
        w.sources.signal(w.taken.track, EncoderPicture::curve(encoding), w.taken.orientation), w.frame);
    if (const AVFrame* planes = rows.encodedPlanes())
        if (auto picture = EncoderPicture::fromPlanes(*planes, rows.orientation(), encoding)) return std::move(*picture);
    return EncoderPicture::fromSignal([&](int y, float* r, float* g, float* b) { rows.row(y, r, g, b); }, encoding);
}

// What an encoder takes besides drawn pictures: a clip's signal in its
// curve, where it codes pictures of the canvas's size.
PixelOutput encoderOutput(const BuiltComposition& built, const VideoEncoding& encoding) {
    const render::RenderCanvas& canvas = built.drawer->canvas();
    PixelOutput output;
    if (encoding.size.width == canvas.pixelWidth() && encoding.size.height == canvas.pixelHeight()) {
        output.planes = EncoderPicture::curve(encoding);
    }
    return output;
}

// Whether every frame of the render goes to the encoder as the first one
// does: its one source's planes as they are stored, upright and already the
// stream's coding. Such frames ask nothing of the cores between the decoder
// and the encoder.
bool passesAsPlanes(const BuiltComposition& built, FrameRange frames, const VideoEncoding& encoding, const Work& first) {
    if (!built.recipe.passesStoredPlanes({first.frame, frames.upperBound})) return false;
    auto rows = first.sources.signal(first.road.track, EncoderPicture::curve(encoding));
    return rows && rows->encodedPlanes() && rows->width() == encoding.size.width &&
           rows->height() == encoding.size.height;
}

// The frame's picture for the encoder: its source's planes as they are, or
// drawn, once one of the `drawing` places is free; its decoded sources are
// let go either way.
void encoderPicture(const BuiltComposition& built, Work& w, const VideoEncoding& encoding, const PixelOutput& output,
                    PixelDomain drawnIn, std::counting_semaphore<>& drawing) {
    w.taken = built.drawer->readable(w.instruction->range, PixelRecipe::to(w.road, output), w.sources);
    if (w.taken.road == PixelRoad::planes) {
        w.picture = passedPlanes(w, encoding);
        w.sources.clear();
        return;
    }
    drawing.acquire();
    struct Place {
        std::counting_semaphore<>& places;
        ~Place() { places.release(); }
    } place{drawing};
    RGBAImage image = built.drawer->picture(w.frame, w.instruction->range, w.taken, w.sources, drawnIn);
    w.sources.clear();
    w.picture = EncoderPicture::from(image, encoding, drawnIn);
}

} // namespace

namespace {
// The threads of the render's share of the cores.
int threadsOfShare() {
    const int share = RenderGates::codecThreads(2);
    return share == CodecThreads::libraryChoice ? Cores::count() : share;
}

// Pixels of the largest source, and of the canvas.
double largestSource(const BuiltComposition& built) {
    double largest = 0;
    for (const auto& [source, video] : built.videos) {
        largest = std::max(largest, video->storedSize.width * video->storedSize.height);
    }
    return largest;
}
double canvasOf(const VideoEncoding& encoding) {
    return static_cast<double>(encoding.size.width) * static_cast<double>(encoding.size.height);
}
} // namespace

size_t FramePipeline::framesInFlight(const BuiltComposition& built, const VideoEncoding& encoding) {
    // Each frame beyond those drawing holds a decoded source and encoder
    // planes (4:2:0, up to two bytes a sample), no more than the frame pool
    // keeps of them; renders running together share them as they share the
    // cores.
    const double frameBytes = (largestSource(built) + canvasOf(encoding)) * 3;
    const double fit = static_cast<double>(FrameMemory::mostBytes) / std::max(frameBytes, 1.0);
    const auto waiting = static_cast<size_t>(std::min<double>(threadsOfShare() + 4, fit));
    return std::max(framesDrawnAtOnce(built, encoding), waiting);
}

size_t FramePipeline::framesDrawnAtOnce(const BuiltComposition& built, const VideoEncoding& encoding) {
    const int threads = threadsOfShare();
    // A frame is drawn tile by tile on every idle core, so a few in flight
    // keep the decoder, the drawing and the encoder busy. Beyond what the
    // frame pool keeps, each window maps and faults its pictures in anew.
    const double largest = largestSource(built);
    const double canvas = canvasOf(encoding);
    // The source and the canvas in the working space, and the encoder's planes.
    const double frameBytes = (largest + canvas) * 4 * sizeof(float) + canvas * 1.5;
    const auto fit = static_cast<int>(std::min(8.0, static_cast<double>(FrameMemory::mostBytes) / std::max(frameBytes, 1.0)));
    return static_cast<size_t>(std::clamp(std::min(threads + 2, fit), minFramesInFlight, 8));
}

namespace {
FramePipeline::Drawn drawnOnItsOwn(const BuiltComposition& built, int64_t frame, StopFlag& stop, const PixelOutput& output) {
    auto checkpoint = [&] {
        if (stop.stopped()) throw Cancelled();
    };
    const CompositionRun* instruction = built.composition.instruction(frame);
    if (!instruction) throw EngineFailure::internalError("The render gave 0 frames where the plan has 1.");
    Sources sources(built, Sources::For::frame, &OpenReaders::shared());
    const SourceFrames decoded = sources.at(frame, *instruction, checkpoint);
    checkpoint();
    FramePipeline::Drawn out;
    out.road = built.drawer->readable(instruction->range, PixelRecipe::to(built.recipe.at(frame), output), decoded);
    if (out.road.road == PixelRoad::planes) {
        out.signal = DrawnPictures::offered(decoded.signal(out.road.track, out.road.curve, out.road.orientation), frame);
    } else if (out.road.road == PixelRoad::shrunk) {
        const auto rows = DrawnPictures::offered(decoded.rows(out.road.track), frame);
        out.shrunk = FramePipeline::Drawn::Shrunk{built.drawer->shrunk(frame, instruction->range, out.road, rows),
                                                  out.road.orientation};
    } else {
        // Read as a render reads its frames: a source drawn smaller, or only
        // turned, is never converted whole first.
        out.image = built.drawer->picture(frame, instruction->range, out.road, decoded, PixelDomain::linearPremultiplied);
    }
    return out;
}
} // namespace

RGBAImage FramePipeline::draw(const BuiltComposition& built, int64_t frame, StopFlag& stop) {
    return drawnOnItsOwn(built, frame, stop, PixelOutput{}).image;
}

FramePipeline::Drawn FramePipeline::drawn(const BuiltComposition& built, int64_t frame, StopFlag& stop) {
    return drawnOnItsOwn(built, frame, stop, PixelOutput{PlaneKernels::TargetCurve::bt709, true});
}

namespace {
// One render's frames on their way: read in order, pictures made side by
// side, handed to the sink in order.
class Flight {
public:
    Flight(const BuiltComposition& built, FrameRange frames, const VideoEncoding& encoding, FrameSink& sink, StopFlag& stop,
           const FramePipeline::Progress& progress, OpenReaders* kept)
        : built_(built), frames_(frames), encoding_(encoding), sink_(sink), stop_(stop), progress_(progress),
          count_(std::max<int64_t>(0, frames.count())), interval_(FramePipeline::progressInterval(count_)),
          // x265 spends some twenty times a decoder's work on each picture:
          // the decoders keep well ahead of it on a quarter of the cores, and
          // frame threads beyond those only hold pictures (25 MB each at 4K
          // in 10 bits).
          sources_(built, Sources::For::window, kept, encoding.codec == VideoEncoding::Codec::hevc ? 4 : 1),
          output_(encoderOutput(built, encoding)), tokens_(FramePipeline::framesInFlight(built, encoding)),
          drawing_(static_cast<ptrdiff_t>(FramePipeline::framesDrawnAtOnce(built, encoding))), inFlight_(tokens_),
          // Pictures leave the chain in the encoder's gamma when it takes
          // them so: most of a frame is then never taken back to light only
          // to be encoded again.
          drawnIn_(EncoderPicture::encodedSpace(encoding) == built.drawer->inputs().recipe.gammaSpace()
                       ? PixelDomain::gammaStraight
                       : PixelDomain::linearPremultiplied) {}

    int64_t count() const { return count_; }
    int64_t written() const { return written_; }

    // Runs every frame through the stages.
    void fly() {
        // The first frame is read before the stages start, as it tells the
        // threads they need. Frames that pass as their planes leave the
        // stages waiting on the decoder and the encoder, which have threads
        // of their own; a full pool would only spin meanwhile, taking cores
        // from them on a busy machine. A frame drawn after all still draws
        // on every core.
        Work* first = begin(next_++);
        planes_ = passesAsPlanes(built_, frames_, encoding_, *first);
        auto fly = [&] {
            tbb::parallel_pipeline(
                tokens_,
                tbb::make_filter<void, Work*>(tbb::filter_mode::serial_in_order,
                                              [&](tbb::flow_control& fc) -> Work* {
                                                  if (first) return std::exchange(first, nullptr);
                                                  if (next_ >= count_) {
                                                      fc.stop();
                                                      return nullptr;
                                                  }
                                                  return begin(next_++);
                                              }) &
                    tbb::make_filter<Work*, Work*>(tbb::filter_mode::parallel,
                                                   [&](Work* w) {
                                                       if (stop_.stopped()) throw Cancelled();
                                                       makePicture(*w);
                                                       return w;
                                                   }) &
                    tbb::make_filter<Work*, void>(tbb::filter_mode::serial_in_order, [&](Work* w) { handOver(*w); }));
        };
        // Every stage runs at the render's priority, whichever thread takes it.
        if (background_) return Cores::execute(fly);
        // Planes passed through overlap decoding and coding on two threads,
        // where the process may run two: TBB warns on standard error of an
        // arena wider than it allows, as on one core.
        const auto allowed = std::min({size_t{2}, static_cast<size_t>(Cores::count()),
                                       tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)});
        tbb::task_arena stages(planes_ ? static_cast<int>(allowed) : tbb::task_arena::automatic);
        stages.execute(fly);
    }

private:
    // Reads the sources of the frame `index` frames into the render.
    Work* begin(int64_t index) {
        if (stop_.stopped()) throw Cancelled();
        // The frames in flight belong to the render, not to the pipeline:
        // items a cancelled pipeline leaves in its buffers are never
        // destroyed by it, and would keep their pictures for the life of
        // the process. A frame's slot is free again once the frames before
        // it have left, as they leave in order.
        auto& slot = inFlight_[static_cast<size_t>(index) % tokens_];
        slot = std::make_unique<Work>();
        Work* w = slot.get();
        w->index = index;
        w->frame = frames_.lowerBound + index;
        w->started = std::chrono::steady_clock::now();
        w->instruction = built_.composition.instruction(w->frame);
        if (!w->instruction) {
            throw EngineFailure::internalError("The render gave " + std::to_string(w->index) + " frames where the plan has " +
                                               std::to_string(count_) + ".");
        }
        w->road = built_.recipe.at(w->frame);
        w->sources = sources_.at(w->frame, *w->instruction, [&] {
            if (stop_.stopped()) throw Cancelled();
        });
        return w;
    }

    void makePicture(Work& w) {
        // A thread waiting for the tiles of its frame must not start another
        // frame meanwhile: the frames next in line for the encoder would
        // finish late and all together. Idle threads still take tiles, so a
        // frame alone in flight has every core.
        auto draw = [&] {
            tbb::this_task_arena::isolate([&] { encoderPicture(built_, w, encoding_, output_, drawnIn_, drawing_); });
        };
        if (planes_ && !background_) {
            drawingCores_.execute(draw);
        } else {
            draw();
        }
    }

    void handOver(Work& w) {
        if (stop_.stopped()) throw Cancelled();
        if (w.index != written_) {
            throw EngineFailure::internalError("The render gave frame " + std::to_string(w.frame) + " where it expected " +
                                               std::to_string(frames_.lowerBound + written_) + ".");
        }
        sink_.took(w.taken, w.index);
        sink_.take(*w.picture, w.index);
        w.picture.reset();
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w.started);
        built_.drawer->noteFrame(ms.count());
        ++written_;
        if (progress_ && (written_ % interval_ == 0 || written_ == count_)) progress_(written_, count_);
    }

    const BuiltComposition& built_;
    const FrameRange frames_;
    const VideoEncoding& encoding_;
    FrameSink& sink_;
    StopFlag& stop_;
    const FramePipeline::Progress& progress_;
    const int64_t count_, interval_;
    Sources sources_;
    const PixelOutput output_;
    const size_t tokens_;
    std::counting_semaphore<> drawing_;
    std::vector<std::unique_ptr<Work>> inFlight_;
    const PixelDomain drawnIn_;
    tbb::task_arena drawingCores_;
    const bool background_ = BlockingExecutor::currentPriority() == TaskPriority::background;
    bool planes_ = false;
    int64_t next_ = 0, written_ = 0;
};
} // namespace

int64_t FramePipeline::run(const BuiltComposition& built, FrameRange frames, const VideoEncoding& encoding,
                         FrameSink& sink, StopFlag& stop, const Progress& progress, OpenReaders* kept) {
    Flight flight(built, frames, encoding, sink, stop, progress, kept);
    if (flight.count() == 0) return 0;
    flight.fly();
    if (stop.stopped()) throw Cancelled();
    if (flight.written() != flight.count()) {
        throw EngineFailure::internalError("The render gave " + std::to_string(flight.written()) +
                                           " frames where the plan has " + std::to_string(flight.count()) + ".");
    }
    return flight.written();
}

} // namespace korvel
