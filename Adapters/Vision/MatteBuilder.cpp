#include "Adapters/Vision/MatteBuilder.hpp"

#include "Adapters/Concurrency/Cores.hpp"
#include "Adapters/Files/FileDigest.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Adapters/Vision/AnalysisGates.hpp"
#include "Adapters/Vision/FaceDetector.hpp"
#include "Adapters/Vision/MaskCompositing.hpp"
#include "Adapters/Vision/MaskWriter.hpp"
#include "Adapters/Vision/FrameWalker.hpp"
#include "Adapters/Vision/PersonSegmenter.hpp"
#include "Adapters/Vision/UprightImage.hpp"
#include "Core/Analysis/ChromaDetector.hpp"
#include "Adapters/Concurrency/FirstUseGate.hpp"
#include "Core/Analysis/SampleGate.hpp"
#include "Core/Picture/Orientation.hpp"

#include <opencv2/imgproc.hpp>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

constexpr size_t batchSize = 4;
constexpr int64_t classifyEveryUs = 500'000;
constexpr int64_t chromaEveryUs = 5'000'000;
constexpr int64_t chromaSamples = 12;
constexpr double peopleShare = 0.05;

FirstUseGate& firstUse() {
    static FirstUseGate gate;
    return gate;
}

struct Pending {
    cv::Mat upright; // owned copy of the decoded frame, turned upright
    int64_t atUs;
};

// People in the picture: the best face, or enough of the person mask.
float peopleConfidence(const cv::Mat& upright, const cv::Mat& person) {
    double best = 0;
    VideoFrame frame{upright.cols, upright.rows, upright.data, static_cast<int64_t>(upright.step)};
    for (const auto& face : FaceDetector::detect(frame, 1)) best = std::max(best, face.confidence);
    double share = person.empty() ? 0 : double(cv::countNonZero(person > 127)) / double(person.total());
    return static_cast<float>(std::max(best, std::min(1.0, share / peopleShare)));
}

// The border of the picture at 1080 wide (fitted into 1080 by 1920), for
// the green-screen detector.
void addChromaSample(const cv::Mat& guide, ChromaDetector& detector) {
    auto size = MaskCompositing::chromaSampleSize(guide.size());
    if (!size) return;
    cv::Mat scaled, rgba;
    cv::resize(guide, scaled, *size, 0, 0, cv::INTER_AREA);
    cv::cvtColor(scaled, rgba, cv::COLOR_BGRA2RGBA);
    detector.add(std::span<const uint8_t>(rgba.data, rgba.total() * 4), size->width, size->height);
}

// The frames a walk delivers, one per shown time, counted from the track's
// tables instead of a decoding pass. Frames a microsecond holds more than
// one of are given as its first: the mask movie's times are microseconds.
int64_t shownMicroseconds(const PTSTable& table) {
    int64_t total = 0;
    const auto& shown = table.pts;
    for (size_t i = 0; i < shown.size(); ++i) total += i == 0 || table.us(shown[i]) > table.us(shown[i - 1]);
    return total;
}

// A batch's person masks and the masks written, made in parallel.
struct Segmented {
    std::vector<MaskCompositing::FrameMasks> raw;
    std::vector<cv::Mat> masks;
};

Segmented segmentedBatch(const std::vector<Pending>& pending, bool hybrid, cv::Size maskSize) {
    const auto compositing = hybrid ? MaskCompositing::Method::hybrid : MaskCompositing::Method::foreground;
    Segmented out{std::vector<MaskCompositing::FrameMasks>(pending.size()), std::vector<cv::Mat>(pending.size())};
    std::vector<std::exception_ptr> failures(pending.size());
    // One model stands in for the person and the foreground mask.
    Cores::execute([&] { tbb::parallel_for(size_t{0}, pending.size(), [&](size_t i) {
        try {
            cv::Mat person = PersonSegmenter::mask(pending[i].upright);
            out.raw[i].foreground = person;
            if (hybrid) out.raw[i].accurate = person;
            out.masks[i] = MaskCompositing::combine(out.raw[i], pending[i].upright, compositing, maskSize);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    }); });
    for (auto& f : failures)
        if (f) std::rethrow_exception(f);
    return out;
}

// The masks of one walk: segmented a batch at a time, written in order,
// measured for the matte's quality and sampled for a green screen.
class MaskRun {
public:
    MaskRun(bool hybrid, cv::Size maskSize, double fps) : hybrid_(hybrid), maskSize_(maskSize), fps_(fps) {}

    // Segments the batch, writes its masks into the movie at `to` and
    // measures them; the batch is emptied.
    void add(std::vector<Pending>& pending, const std::filesystem::path& to) {
        if (pending.empty()) return;
        firstUse().once("person", [&] { PersonSegmenter::mask(pending.front().upright); });
        const Segmented segmented = segmentedBatch(pending, hybrid_, maskSize_);
        for (size_t i = 0; i < pending.size(); ++i) {
            sample(pending[i], segmented.raw[i]);
            write(pending[i].atUs, segmented.raw[i], segmented.masks[i], to);
        }
        pending.clear();
    }
    int64_t written() const { return written_; }

    // The movie finished, and what was built: `durationUs` the video's own.
    MatteBuilder::Built finish(int64_t durationUs) {
        // The tables list frames the decoder never gave.
        if (!writer_) throw MediaFailure::damaged("This video");
        writer_->finish();
        MatteBuilder::Built built;
        built.width = writer_->width();
        built.height = writer_->height();
        built.frameCount = written_;
        built.durationUs = std::max(durationUs, lastAtUs_);
        built.quality = meter_.result();
        // The last stretch ends a frame after the last frame, as long as
        // the frame before it was: past the video's end where the times
        // are coarser than the frames (milliseconds in Matroska).
        for (auto& span : built.quality.withoutPerson) span.endUs = std::min(span.endUs, built.durationUs);
        built.quality.greenScreen = chroma_.isGreenScreen();
        return built;
    }
    void cancel() {
        if (writer_) writer_->cancel();
    }

private:
    // Whether people are in the picture, and its border for the green
    // screen, each at its own pace.
    void sample(const Pending& p, const MaskCompositing::FrameMasks& raw) {
        if (p.atUs >= nextClassifyUs_) {
            meter_.notePeople(peopleConfidence(p.upright, raw.foreground));
            nextClassifyUs_ = p.atUs + classifyEveryUs;
        }
        if (p.atUs >= nextChromaUs_ && chromaTaken_ < chromaSamples) {
            addChromaSample(p.upright, chroma_);
            ++chromaTaken_;
            nextChromaUs_ = p.atUs + chromaEveryUs;
        }
    }
    void write(int64_t atUs, const MaskCompositing::FrameMasks& raw, const cv::Mat& mask, const std::filesystem::path& to) {
        if (!writer_) writer_.emplace(to, mask.cols, mask.rows, fps_);
        writer_->append({mask.cols, mask.rows, {mask.data, mask.total()}}, atUs);
        const int64_t w = mask.cols, h = mask.rows;
        auto grid = MaskCompositing::sampled(mask, w, h);
        if (hybrid_) {
            auto person = MaskCompositing::sampled(raw.accurate, w, h);
            meter_.add(grid, w / 4, h / 4, std::span<const uint8_t>(person), atUs);
        } else {
            meter_.add(grid, w / 4, h / 4, std::nullopt, atUs);
        }
        lastAtUs_ = atUs;
        ++written_;
    }

    bool hybrid_;
    cv::Size maskSize_;
    double fps_;
    MatteQualityMeter meter_;
    ChromaDetector chroma_;
    std::optional<MaskWriter> writer_;
    int64_t written_ = 0, lastAtUs_ = 0, nextClassifyUs_ = 0, nextChromaUs_ = 0, chromaTaken_ = 0;
};

} // namespace

std::optional<MatteBuilder::Method> MatteBuilder::methodNamed(std::string_view name) {
    if (name == "hybrid") return Method::hybrid;
    if (name == "foreground") return Method::foreground;
    return std::nullopt;
}

std::string_view MatteBuilder::name(Method method) { return method == Method::hybrid ? "hybrid" : "foreground"; }

MatteBuilder::Built MatteBuilder::build(const std::filesystem::path& source, SourceLibrary& library, Method method, int64_t longEdge,
                                        const std::filesystem::path& outPath,
                                        const std::optional<std::filesystem::path>& journal, const JobContext& job,
                                        const BeforeLanding& beforeLanding) const {
    return AnalysisGates::run([&] {
        FrameWalker video = FrameWalker::open(source, library);
        const int64_t total = shownMicroseconds(video.table);
        Task::checkCancellation();
        // A size the mask movie can't have is refused before any frame is decoded.
        const FrameSize decode = frameSize(video.storedSize.width, video.storedSize.height, longEdge);
        MaskWriter::requireWritable(decode.width, decode.height);

        TempOutput output(outPath, journal);
        const bool turned = Orientation::swapsSides(video.orientation);
        // Masks at the even decode size, upright: the 4:2:0 encoder needs even sides.
        const cv::Size maskSize(static_cast<int>(turned ? decode.height : decode.width),
                                static_cast<int>(turned ? decode.width : decode.height));
        const auto rate = video.table.measuredFrameRate();
        MaskRun run(method == Method::hybrid, maskSize, rate && rate->den > 0 ? double(rate->num) / double(rate->den) : 30);
        try {
            std::vector<Pending> pending;
            auto addBatch = [&] {
                run.add(pending, output.path());
                job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::frames, run.written(), total});
                Task::checkCancellation();
            };
            std::optional<int64_t> lastTakenUs;
            auto wanted = [&](int64_t t) {
                if (lastTakenUs && t <= *lastTakenUs) return false;
                lastTakenUs = t;
                return true;
            };
            video.forEachFrame(decode.width, decode.height, FrameWalker::PixelFormat::bgra32,
                               FrameWalker::Transfer::sRGB, job.quiet(), [&](const VideoFrame& frame, int64_t t) {
                                   pending.push_back({uprightImage(frame, video.orientation).clone(), t});
                                   if (pending.size() == batchSize) addBatch();
                               }, wanted);
            if (!pending.empty()) addBatch();
            Built built = run.finish(video.durationUs);
            try {
                built.movieSha256 = FileDigest::sha256(output.path());
            } catch (const Cancelled&) {
                throw;
            } catch (...) {
                throw MediaFailure::writing(std::current_exception(), nameOf(outPath), outPath);
            }
            if (beforeLanding) beforeLanding(built);
            output.commit();
            return built;
        } catch (...) {
            run.cancel();
            output.discard();
            throw;
        }
    });
}

} // namespace korvel
