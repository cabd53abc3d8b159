// The render road against the ffmpeg commands that do the same work, process
// against process, on media made here: a preview window with a look, a logo
// and grain; a 1080p H.264 export with the mix; an HEVC Main10 HLG export
// against x265 alone on the same frames; the copy road of ten minutes
// against `ffmpeg -c copy`; one frame of a source with 2 s GOPs; an edit cut
// every 6 s from one 1080p source against ffmpeg's select filters, with x264
// coding the kept frames straight through as the floor; and a phone's
// 4K60 HLG clip turned a quarter on a portrait canvas, as a preview window
// and as scrubbed frames (jumping about, and dragged a frame at a time),
// against zscale's tone map, with libavcodec's own time for a scrubbed
// picture as the floor, and kept as HDR in a 4K export against x265, peak
// memory beside. The
// engine is started, greeted, shown every file as an editor imports them,
// and given one untimed request, so no line carries its start-up; each side
// starts with nothing left to write back. ffmpeg runs the same recipe
// (Lanczos, the look's own cube, soft-light grain made per frame, the logo
// over in planar RGB) with the engine's encoder settings and threads.
// Usage: bench_render [engine binary] [work folder] [cases, e.g. preview,h264,hevc,copy,frame,cuts,phone-hdr,phone-hdr-export] [--load N] [--rounds N]
#include "BackgroundLoad.hpp"
#include "EngineChild.hpp"
#include "Rounds.hpp"
#include "Adapters/Files/FileDigest.hpp"
#include "Core/Picture/Color/LookCube.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#include <hwy/detect_targets.h>
#include <hwy/targets.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Wall and CPU seconds of one run. On a shared machine the wall time
// follows the load; the CPU time says how much work each side did.
struct Timed {
    double seconds = 0;
    double cpu = 0;
    double faults = -1; // page faults of the engine meanwhile; unknown for ffmpeg
    double peak = -1;   // the most bytes resident meanwhile, where measured
};

double childrenCpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Neither side is charged with writing back what the one before it wrote.
void settleDisk() { ::sync(); }

Timed secondsOf(const std::string& command) {
    settleDisk();
    double cpu0 = childrenCpu();
    auto t0 = Clock::now();
    if (!shell(command)) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return {std::chrono::duration<double>(Clock::now() - t0).count(), childrenCpu() - cpu0};
}

// The same, with the most memory the command held resident at once: the
// shell's and what it ran, as wait4 reports them.
Timed measuredOf(const std::string& command) {
    settleDisk();
    auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu, -1, static_cast<double>(u.ru_maxrss) * 1024};
}

// The engine as a child with pipes; one request, timed until its answer.
class Engine {
public:
    Engine(const std::string& binary, const fs::path& cache) {
        using korvel::bench::EngineChild;
        const EngineChild child = EngineChild::start(binary, {"--cache-dir", cache.string()});
        pid_ = child.pid;
        to_ = fdopen(child.in, "w");
        from_ = fdopen(child.out, "r");
    }
    ~Engine() {
        fclose(to_);
        waitpid(pid_, nullptr, 0);
        fclose(from_);
    }
    // Seconds until the answer, and the engine's CPU seconds meanwhile; the
    // answer line in `answer`. With `peak`, the most the engine held
    // resident meanwhile.
    Timed ask(const std::string& method, const std::string& params, std::string* answer = nullptr, bool peak = false) {
        settleDisk();
        if (peak) {
            // Its peak starts again from what it holds now.
            std::ofstream clear("/proc/" + std::to_string(pid_) + "/clear_refs");
            clear << "5";
        }
        double cpu0 = cpu(), faults0 = faults();
        int64_t id = ++next_;
        std::string idText = "\"id\":" + std::to_string(id);
        auto t0 = Clock::now();
        std::fprintf(to_, "{\"jsonrpc\":\"2.0\",%s,\"method\":\"%s\",\"params\":%s}\n", idText.c_str(), method.c_str(),
                     params.c_str());
        std::fflush(to_);
        char* line = nullptr;
        size_t cap = 0;
        while (getline(&line, &cap, from_) > 0) {
            std::string l(line);
            if (l.find("$/progress") == std::string::npos && l.find(idText + ",") != std::string::npos) {
                if (answer) *answer = l;
                if (l.find("\"error\"") != std::string::npos) std::fprintf(stderr, "%s", l.c_str());
                break;
            }
        }
        free(line);
        return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu() - cpu0, faults() - faults0,
                peak ? peakBytes() : -1};
    }

private:
    // Fields of /proc/<pid>/stat after the name, from field 3 (state) on.
    std::vector<std::string> stat() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> fields;
        auto close = text.rfind(')');
        if (close == std::string::npos) return fields;
        std::istringstream values(text.substr(close + 2));
        for (std::string field; fields.size() < 13 && values >> field;) fields.push_back(field);
        return fields;
    }
    // Minor and major page faults of all the engine's threads: memory it
    // touches for the first time, or touches again after giving it back.
    double faults() const {
        auto f = stat();
        return f.size() < 13 ? 0 : std::stod(f[10 - 3]) + std::stod(f[12 - 3]);
    }

    // VmHWM: the most it held resident since its peak was last cleared.
    double peakBytes() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
        return -1;
    }

    // User and system time of all the engine's threads (fields 14 and 15).
    double cpu() const {
        auto f = stat();
        if (f.size() < 13) return 0;
        return (std::stod(f[14 - 3]) + std::stod(f[15 - 3])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    int64_t next_ = 0;
};

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string sources(const fs::path& file, const fs::path& logo = {}) {
    std::string s = "{\"a\":{\"path\":\"" + file.string() + "\",\"contentHash\":\"" + korvel::FileDigest::sha256(file) + "\"}";
    if (!logo.empty()) s += ",\"logo\":{\"path\":\"" + logo.string() + "\",\"contentHash\":\"" + korvel::FileDigest::sha256(logo) + "\"}";
    return s + "}";
}

std::string plan(int64_t width, int64_t height, int64_t durationUs, bool recipe, bool sound) {
    std::string overlays = recipe ? R"([{"id":"logo","role":"logo","assetId":"logo","srcStartUs":0,"srcEndUs":)" +
                                        std::to_string(durationUs) + R"(,"outStartUs":0,"outEndUs":)" +
                                        std::to_string(durationUs) +
                                        R"(,"rect":{"x":0.82,"y":0.04,"w":0.14,"h":0.1},"opacity":1}])"
                                  : "[]";
    std::string colors = recipe ? R"([{"kind":"look","look":"warm_cinema","strength":1.0},{"kind":"grain","strength":0.4,"seed":7}])" : "[]";
    std::string tracks = sound ? R"([{"id":"m","role":"music","assetId":null,"generated":{"recipe":"soft_bed","seed":1},"srcStartUs":0,"srcEndUs":)" +
                                     std::to_string(durationUs) + R"(,"outStartUs":0,"outEndUs":)" +
                                     std::to_string(durationUs) + R"(,"speed":1.0,"gain":[],"isolation":null}])"
                               : "[]";
    const char* format = width > height ? "horizontal" : width < height ? "vertical" : "square";
    return R"({"version":1,"canvas":{"format":")" + std::string(format) + R"(","width":)" + std::to_string(width) + R"(,"height":)" +
           std::to_string(height) + R"(,"fps":{"num":30,"den":1}},"segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":)" +
           std::to_string(durationUs) + R"(,"outStartUs":0,"outEndUs":)" + std::to_string(durationUs) +
           R"(,"speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null}],)"
           R"("videoOverlays":)" + overlays + R"(,"textItems":[],"colorStack":)" + colors +
           R"(,"background":null,"audioMix":{"tracks":)" + tracks +
           R"(,"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":)" + std::to_string(durationUs) + "}";
}

// An hour-long edit's density over three minutes: a cut every 6 s of one
// source, each piece keeping 85% of its 6 s, from 0.47 s after the 6 s mark
// (so most pieces start just past a key frame, after a gap the last one left
// in the same GOP), in frames of the 30 fps source.
struct Cuts {
    static constexpr int64_t pieces = 35, period = 180, kept = 153, offset = 14;
    static constexpr int64_t sourceSeconds = pieces * period / 30;
    static int64_t us(int64_t frame) { return (frame * 1'000'000 + 15) / 30; }
    static int64_t durationUs() { return us(pieces * kept); }

    static std::string plan() {
        std::string segments;
        for (int64_t i = 0; i < pieces; ++i) {
            const int64_t from = i * period + offset;
            segments += std::string(i ? "," : "") + R"({"assetId":"a","srcStartUs":)" + std::to_string(us(from)) +
                        R"(,"srcEndUs":)" + std::to_string(us(from + kept)) + R"(,"outStartUs":)" +
                        std::to_string(us(i * kept)) + R"(,"outEndUs":)" + std::to_string(us((i + 1) * kept)) +
                        R"(,"speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null})";
        }
        const std::string d = std::to_string(durationUs());
        return R"({"version":1,"canvas":{"format":"horizontal","width":1920,"height":1080,"fps":{"num":30,"den":1}},"segments":[)" +
               segments + R"(],"videoOverlays":[],"textItems":[],"colorStack":[],"background":null,"audioMix":{"tracks":[)"
               R"({"id":"m","role":"music","assetId":null,"generated":{"recipe":"soft_bed","seed":1},"srcStartUs":0,"srcEndUs":)" + d +
               R"(,"outStartUs":0,"outEndUs":)" + d + R"(,"speed":1.0,"gain":[],"isolation":null}],"targetLufs":null,"truePeakDb":-1},)"
               R"("timeMap":{"entries":[]},"durationUs":)" + d + "}";
    }
    // The same pieces as ffmpeg's filters pick them, in one decode.
    static std::string videoSelect() {
        return "select='between(mod(n\\," + std::to_string(period) + ")\\," + std::to_string(offset) + "\\," +
               std::to_string(offset + kept - 1) + ")',setpts=N/FRAME_RATE/TB";
    }
    // Sound in blocks of one picture's length, so the pieces are cut where the pictures are.
    static std::string soundSelect() {
        char text[200];
        std::snprintf(text, sizeof text,
                      "asetnsamples=n=1600,aselect='gte(mod(t\\,%d)\\,%.6f)*lt(mod(t\\,%d)\\,%.6f)',asetpts=N/SR/TB",
                      static_cast<int>(period / 30), (offset - 0.5) / 30.0, static_cast<int>(period / 30),
                      (offset + kept - 0.5) / 30.0);
        return text;
    }
};

// The look's cube as the engine builds it, red fastest as `.cube` wants.
void writeCube(const fs::path& file) {
    auto values = korvel::LookCube::values("warm_cinema", 1.0);
    std::ofstream out(file);
    out << "LUT_3D_SIZE " << korvel::LookCube::dimension << "\n";
    char text[96];
    for (size_t i = 0; i < values.size(); i += 4) {
        std::snprintf(text, sizeof text, "%.9g %.9g %.9g\n", values[i], values[i + 1], values[i + 2]);
        out << text;
    }
}

// A grey noise layer made anew for every frame, the grain's amplitude at
// strength 0.4, as an ffmpeg input.
std::string grainInput(int64_t width, int64_t height, int64_t seconds) {
    return "-f lavfi -i 'color=c=gray:size=" + std::to_string(width) + "x" + std::to_string(height) +
           ":rate=30:duration=" + std::to_string(seconds) + ",format=gray,noise=alls=40:allf=t+u,format=gbrp' ";
}

// The same recipe in ffmpeg's filters: Lanczos to the canvas, the look's
// cube, soft-light grain, the logo contained in its rect (0.82, 0.04,
// 0.14 x 0.1) over the picture in planar RGB. Inputs: 0 source, 1 logo
// (256 x 128), 2 grain.
std::string recipeFilter(int64_t width, int64_t height, const fs::path& cube) {
    double rw = 0.14 * width, rh = 0.1 * height;
    double s = std::min(rw / 256, rh / 128);
    int64_t lw = std::max<int64_t>(2, std::llround(256 * s)), lh = std::max<int64_t>(2, std::llround(128 * s));
    int64_t lx = std::llround(0.82 * width + (rw - lw) / 2), ly = std::llround(0.04 * height + (rh - lh) / 2);
    return "[0:v]scale=" + std::to_string(width) + ":" + std::to_string(height) +
           ":flags=lanczos,format=gbrp,lut3d=file=" + cube.string() + ":interp=trilinear[graded];"
           "[graded][2:v]blend=all_mode=softlight[grained];[1:v]scale=" + std::to_string(lw) + ":" + std::to_string(lh) +
           ":flags=lanczos,format=gbrap[l];[grained][l]overlay=x=" + std::to_string(lx) + ":y=" + std::to_string(ly) +
           ":format=gbrp,format=yuv420p[out]";
}

// libavcodec alone bringing out one picture of a file, as a scrub needs
// it: from the key frame before it, pictures nothing refers to skipped, the
// stream ended at its packet, on the library's own frame threads; the
// decoder is opened once and started over for each picture, as the
// engine's kept one is.
class DecoderFloor {
public:
    explicit DecoderFloor(const fs::path& file) {
        if (avformat_open_input(&format_, file.c_str(), nullptr, nullptr) < 0) return;
        avformat_find_stream_info(format_, nullptr);
        stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream_ < 0) return;
        const AVCodec* codec = avcodec_find_decoder(format_->streams[stream_]->codecpar->codec_id);
        context_ = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(context_, format_->streams[stream_]->codecpar);
        context_->thread_count = 0;
        if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~DecoderFloor() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
        avformat_close_input(&format_);
    }
    DecoderFloor(const DecoderFloor&) = delete;
    DecoderFloor& operator=(const DecoderFloor&) = delete;

    int threads() const { return context_ ? context_->thread_count : 0; }

    // Seconds until the picture shown at `seconds` comes out; -1 when it does not.
    double seconds(double at) {
        if (!context_) return -1;
        const AVRational base = format_->streams[stream_]->time_base;
        const int64_t wanted = av_rescale_q(std::llround(at * 1e6), AVRational{1, 1000000}, base);
        auto t0 = Clock::now();
        avcodec_flush_buffers(context_);
        if (av_seek_frame(format_, stream_, wanted, AVSEEK_FLAG_BACKWARD) < 0) return -1;
        bool found = false, ended = false;
        auto receive = [&] {
            while (!found && avcodec_receive_frame(context_, frame_) == 0) {
                found = frame_->pts == wanted;
                av_frame_unref(frame_);
            }
        };
        while (!found && !ended && av_read_frame(format_, packet_) >= 0) {
            if (packet_->stream_index == stream_) {
                const bool target = packet_->pts == wanted;
                context_->skip_frame = target ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
                avcodec_send_packet(context_, packet_);
                if (target) {
                    avcodec_send_packet(context_, nullptr);
                    ended = true;
                }
                receive();
            }
            av_packet_unref(packet_);
        }
        return found ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
    }

private:
    AVFormatContext* format_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_ = -1;
};

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Each case's rounds, printed as medians once all rounds are done: on a
// shared machine one run of either side can swing by a third.
class Results {
public:
    void add(const std::string& what, int64_t frames, Timed ours, Timed theirs) {
        auto it = std::find_if(cases_.begin(), cases_.end(), [&](const Case& c) { return c.what == what; });
        if (it == cases_.end()) it = cases_.insert(cases_.end(), Case{what, frames, {}, {}});
        it->ours.push_back(ours);
        it->theirs.push_back(theirs);
    }

    void print() const {
        for (const Case& c : cases_) {
            auto of = [](const std::vector<Timed>& runs, double Timed::*field) {
                std::vector<double> values;
                for (const Timed& t : runs) values.push_back(t.*field);
                return korvel::bench::median(values);
            };
            const double ours = of(c.ours, &Timed::seconds), theirs = of(c.theirs, &Timed::seconds);
            double lowest = INFINITY, highest = 0;
            for (size_t i = 0; i < c.ours.size(); ++i) {
                const double ratio = c.theirs[i].seconds / c.ours[i].seconds;
                lowest = std::min(lowest, ratio), highest = std::max(highest, ratio);
            }
            if (c.frames == 1) {
                std::printf("%-44s ours %7.0f ms                  ffmpeg %7.0f ms   %.2fx (rounds %.2f-%.2f)\n", c.what.c_str(),
                            ours * 1000, theirs * 1000, theirs / ours, lowest, highest);
                continue;
            }
            const double oursCpu = of(c.ours, &Timed::cpu), theirsCpu = of(c.theirs, &Timed::cpu);
            std::printf("%-44s ours %7.2f s (%6.1f fps, %6.1f cpu-s, %7.0f faults)   ffmpeg %7.2f s (%6.1f fps, %6.1f cpu-s)   "
                        "%.2fx (rounds %.2f-%.2f), cpu %.2f of ffmpeg's",
                        c.what.c_str(), ours, c.frames / ours, oursCpu, of(c.ours, &Timed::faults), theirs, c.frames / theirs,
                        theirsCpu, theirs / ours, lowest, highest, oursCpu / theirsCpu);
            const double oursPeak = of(c.ours, &Timed::peak), theirsPeak = of(c.theirs, &Timed::peak);
            if (oursPeak > 0 && theirsPeak > 0) {
                std::printf(", peak resident ours %.2f GiB, ffmpeg %.2f GiB", oursPeak / (1 << 30), theirsPeak / (1 << 30));
            }
            std::printf("\n");
        }
    }

private:
    struct Case {
        std::string what;
        int64_t frames;
        std::vector<Timed> ours, theirs;
    };
    std::vector<Case> cases_;
};

} // namespace

int main(int argc, char** argv) {
    const int rounds = korvel::bench::roundsFrom(argc, argv);
    korvel::bench::BackgroundLoad load(argc, argv);
    std::string binary = argc > 1 ? argv[1] : "build/korvel-engine";
    fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "korvel-bench-render";
    fs::create_directories(work);
    const std::string only = argc > 3 ? "," + std::string(argv[3]) + "," : "";
    auto runs = [&](const char* name) { return only.empty() || only.find("," + std::string(name) + ",") != std::string::npos; };
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    fs::path src = work / "source-1080.mp4", logo = work / "logo.png", mix = work / "mix.wav", hlg = work / "hlg.mp4";
    if (!fs::exists(src)) {
        shell(ff + "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 -c:v libx264 -preset veryfast -g 60 "
                   "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 " + q(src));
        shell(ff + "-f lavfi -i testsrc2=size=256x128 -frames:v 1 " + q(logo));
        shell(ff + "-f lavfi -i sine=frequency=330:sample_rate=48000:duration=10 -ac 2 -c:a pcm_f32le " + q(mix));
        shell(ff + "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=4 -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le "
                   "-x265-params log-level=none:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc -tag:v hvc1 " + q(hlg));
    }
    // A phone's HDR: HEVC Main10 HLG, 4K at 60 frames a second, recorded
    // upright and stored turned a quarter, a key frame every second.
    fs::path phone = work / "phone-hlg-4k60-5s.mp4";
    if ((runs("phone-hdr") || runs("phone-hdr-export")) && !fs::exists(phone)) {
        fs::path plain = work / "phone-unturned.mp4";
        shell(ff + "-f lavfi -i testsrc2=size=3840x2160:rate=60:duration=5 -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le "
                   "-g 60 -x265-params log-level=none:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc -color_primaries bt2020 "
                   "-color_trc arib-std-b67 -colorspace bt2020nc -tag:v hvc1 " + q(plain));
        shell(ff + "-i " + q(plain) + " -c copy -metadata:s:v:0 rotate=90 " + q(phone));
        fs::remove(plain);
    }
    fs::path ten = work / "ten-minutes.mp4";
    if (!fs::exists(ten)) {
        fs::path piece = work / "piece.mp4", list = work / "pieces.txt";
        shell(ff + "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=30 -c:v libx264 -preset ultrafast -g 60 "
                   "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 " + q(piece));
        FILE* f = std::fopen(list.c_str(), "w");
        for (int i = 0; i < 20; ++i) std::fprintf(f, "file '%s'\n", piece.c_str());
        std::fclose(f);
        shell(ff + "-f concat -safe 0 -i " + q(list) + " -c copy " + q(ten));
    }
    // One long 1080p H.264 source with AAC, 2 s GOPs with B-frames as
    // cameras write them, and the cut edit's mix as a client makes it.
    fs::path cutSource = work / "cuts-1080.mp4", cutMix = work / "cuts-mix.wav";
    if (runs("cuts") && !fs::exists(cutMix)) {
        shell(ff + "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=" + std::to_string(Cuts::sourceSeconds) +
              " -f lavfi -i sine=frequency=330:sample_rate=48000:duration=" + std::to_string(Cuts::sourceSeconds) +
              " -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
              "-c:a aac -b:a 192k -ac 2 " + q(cutSource));
        shell(ff + "-i " + q(cutSource) + " -vn -af \"" + Cuts::soundSelect() + "\" -t " +
              std::to_string(static_cast<double>(Cuts::durationUs()) / 1e6) + " -c:a pcm_f32le " + q(cutMix));
    }
    fs::path cube = work / "warm_cinema.cube";
    writeCube(cube);
    const unsigned threads = std::thread::hardware_concurrency();
    // Decoding, filtering and encoding on every core, as the engine does.
    const std::string ffThreads = "-threads 0 -filter_threads " + std::to_string(threads) + " ";
    const std::string bt709 = "-color_primaries bt709 -color_trc bt709 -colorspace bt709 ";
    std::printf("Compared, process against process: a warm korvel-engine (started, greeted, its files imported and one untimed request before) "
                "answering one request, against one ffmpeg command with the same recipe, input, x264/x265 settings and "
                "%u threads (ffmpeg's start-up included), wall and CPU seconds of each side, the median of %d rounds (each with a "
                "new engine); %s, load average %s\n",
                threads, rounds, load.described().c_str(), loadAverage().c_str());

    // The engine's kernels run the best of the targets built that this
    // processor has (the lowest bit is the widest).
    const int64_t targets = hwy::SupportedTargets() & HWY_TARGETS;
    std::printf("Vector kernels: Highway's %s\n", hwy::TargetName(targets & -targets));

    Results results;
    std::vector<double> floors; // libavcodec's own seconds for each scrubbed picture
    std::vector<double> cutFloors; // the kept frames decoded and coded straight through
    int floorThreads = 0;
    const std::string s = sources(src, logo);
    for (int round = 0; round < rounds; ++round) {
        fs::remove_all(work / "cache");
        Engine engine(binary, work / "cache");
        // Start-up, the handshake and the first request's one-time work stay out of the timings.
        std::string hello;
        engine.ask("engine.hello", R"({"contractVersion":9})", &hello);
        if (hello.find("\"result\"") == std::string::npos) {
            std::fprintf(stderr, "the engine did not answer the handshake\n");
            return 1;
        }
        // Every file is imported first, as an editor imports a file before it
        // renders it: the import hashes it and reads its end, work ffmpeg never
        // does, and the renders find both known.
        for (const fs::path& file : {src, logo, hlg, ten}) engine.ask("asset.probe", R"({"path":")" + file.string() + "\"}");
        engine.ask("render.frame", R"({"plan":)" + plan(1620, 912, 2'000'000, true, false) + R"(,"sources":)" + s +
                                       R"(,"variant":"after","atUs":500000,"maxLongEdge":1620,"outPath":")" +
                                       (work / "warm-up.jpg").string() + "\"}");
        std::string p;
        if (runs("preview")) {
            // A preview window: 60 frames at 1620 × 912 with the recipe. The
            // engine's first window also pays for memory the process has never
            // touched (its decoder's and encoder's pools, the frames in flight);
            // an editor asks for window after window, so the next one is timed
            // too, against the same ffmpeg run.
            p = plan(1620, 912, 2'000'000, true, false);
            auto window = [&](char key, const char* file) {
                return engine.ask("render.segment", R"({"plan":)" + p + R"(,"sources":)" + s + R"(,"variant":"after","key":")" +
                                                        std::string(64, key) +
                                                        R"(","track":"video","outStartUs":0,"outEndUs":2000000,"outPath":")" +
                                                        (work / file).string() + "\"}");
            };
            Timed first = window('b', "window.mp4");
            Timed next = window('c', "window-next.mp4");
            Timed theirs = secondsOf(ff + ffThreads + "-t 2 -i " + q(src) + " -i " + q(logo) + " " + grainInput(1620, 912, 2) +
                                     "-filter_complex '" + recipeFilter(1620, 912, cube) +
                                     "' -map '[out]' -c:v libx264 -preset veryfast -profile:v high -bf 0 -g 60 -x264-params scenecut=0 "
                                     "-b:v 16M " + bt709 + q(work / "window-ffmpeg.mp4"));
            results.add("preview window, 60 frames 1620x912, first", 60, first, theirs);
            results.add("preview window, 60 frames 1620x912, next", 60, next, theirs);
        }
        if (runs("h264")) {
            // A 10 s 1080p H.264 export of the same recipe with the mix.
            p = plan(1920, 1080, 10'000'000, true, true);
            Timed ours = engine.ask("render.export", R"({"plan":)" + p + R"(,"sources":)" + s +
                                                         R"(,"codec":"h264","videoBitrate":8000000,"outPath":")" +
                                                         (work / "export.mp4").string() + R"(","audioPath":")" + mix.string() + "\"}");
            Timed theirs = secondsOf(ff + ffThreads + "-i " + q(src) + " -i " + q(logo) + " " + grainInput(1920, 1080, 10) + "-i " +
                                     q(mix) + " -filter_complex '" + recipeFilter(1920, 1080, cube) +
                                     "' -map '[out]' -map 3:a -c:v libx264 -preset medium -profile:v high -bf 3 -b:v 8M " + bt709 +
                                     "-c:a aac -b:a 256k -movflags +faststart " + q(work / "export-ffmpeg.mp4"));
            results.add("export h264 medium, 300 frames 1080p + mix", 300, ours, theirs);
        }
        if (runs("hevc")) {
            // HEVC Main10 HLG: against x265 encoding the same decoded frames alone,
            // with the three B-frames the engine asks for.
            p = plan(1920, 1080, 4'000'000, false, false);
            Timed ours = engine.ask("render.export", R"({"plan":)" + p + R"(,"sources":)" + sources(hlg) +
                                                         R"(,"codec":"hevc","dynamicRange":"keep_hdr","videoBitrate":8000000,"outPath":")" +
                                                         (work / "hlg-export.mp4").string() + "\"}");
            Timed theirs = secondsOf(ff + ffThreads + "-i " + q(hlg) + " -c:v libx265 -preset medium -profile:v main10 -bf 3 -b:v 8M "
                                     "-pix_fmt yuv420p10le -x265-params log-level=none -color_primaries bt2020 -color_trc arib-std-b67 "
                                     "-colorspace bt2020nc -tag:v hvc1 " + q(work / "hlg-ffmpeg.mp4"));
            results.add("export hevc main10 hlg, 120 frames 1080p", 120, ours, theirs);
        }
        if (runs("copy")) {
            // The copy road over ten minutes, each side writing a new file.
            p = plan(1280, 720, 600'000'000, false, false);
            fs::remove(work / "copy.mp4");
            fs::remove(work / "copy-ffmpeg.mp4");
            Timed ours = engine.ask("render.export", R"({"plan":)" + p + R"(,"sources":)" + sources(ten) +
                                                         R"(,"codec":"h264","videoBitrate":8000000,"outPath":")" +
                                                         (work / "copy.mp4").string() + "\"}");
            Timed theirs = secondsOf(ff + "-i " + q(ten) + " -c copy -movflags +faststart " + q(work / "copy-ffmpeg.mp4"));
            results.add("copy road, 10 minutes 720p, imported", 18000, ours, theirs);
        }
        if (runs("cuts")) {
            // The cut edit exported, against ffmpeg picking the same pieces
            // with select and aselect in one decode, each with its peak memory.
            engine.ask("asset.probe", R"({"path":")" + cutSource.string() + "\"}");
            Timed ours = engine.ask("render.export", R"({"plan":)" + Cuts::plan() + R"(,"sources":)" + sources(cutSource) +
                                                         R"(,"codec":"h264","videoBitrate":4000000,"outPath":")" +
                                                         (work / "cuts.mp4").string() + R"(","audioPath":")" + cutMix.string() + "\"}",
                                    nullptr, true);
            Timed theirs = measuredOf(ff + ffThreads + "-i " + q(cutSource) + " -vf \"" + Cuts::videoSelect() + "\" -af \"" +
                                       Cuts::soundSelect() + "\" -c:v libx264 -preset medium -profile:v high -bf 3 -b:v 4M " + bt709 +
                                       "-c:a aac -b:a 256k -movflags +faststart " + q(work / "cuts-ffmpeg.mp4"));
            results.add("many-cut export, 35 cuts 1080p h264+aac", Cuts::pieces * Cuts::kept, ours, theirs);
            // Any plain cut decodes and encodes the frames it keeps: the same
            // count, read straight through and coded with the same settings.
            cutFloors.push_back(measuredOf(ff + ffThreads + "-i " + q(cutSource) + " -frames:v " +
                                           std::to_string(Cuts::pieces * Cuts::kept) +
                                           " -an -c:v libx264 -preset medium -profile:v high -bf 3 -b:v 4M " + bt709 +
                                           q(work / "cuts-floor.mp4"))
                                    .seconds);
        }
        if (runs("frame")) {
            // One frame 1.9 s into a 2 s GOP.
            p = plan(1920, 1080, 10'000'000, false, false);
            Timed ours = engine.ask("render.frame", R"({"plan":)" + p + R"(,"sources":)" + sources(src) +
                                                        R"(,"variant":"after","atUs":3900000,"maxLongEdge":1920,"outPath":")" +
                                                        (work / "frame.jpg").string() + "\"}");
            Timed theirs = secondsOf(ff + ffThreads + "-ss 3.9 -i " + q(src) + " -frames:v 1 " + q(work / "frame-ffmpeg.jpg"));
            results.add("render.frame, 2 s GOP, 1080p", 1, ours, theirs);
        }
        if (runs("phone-hdr")) {
            // The phone clip on a 1080 x 1920 canvas: a 2 s preview window
            // (1620 high) and frames scrubbed at 1080p, each against zscale
            // bringing the same frames upright to standard range at that size.
            engine.ask("asset.probe", R"({"path":")" + phone.string() + "\"}");
            p = plan(1080, 1920, 2'000'000, false, false);
            const std::string toneMap = "format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
            auto scaled = [&](int w, int h) {
                return "zscale=w=" + std::to_string(w) + ":h=" + std::to_string(h) + ":f=lanczos:t=linear:npl=203," + toneMap;
            };
            Timed ours = engine.ask("render.segment", R"({"plan":)" + p + R"(,"sources":)" + sources(phone) +
                                                          R"(,"variant":"after","key":")" + std::string(64, 'd') +
                                                          R"(","track":"video","outStartUs":0,"outEndUs":2000000,"outPath":")" +
                                                          (work / "phone-window.mp4").string() + "\"}");
            Timed theirs = secondsOf(ff + ffThreads + "-t 2 -i " + q(phone) + " -vf '" + scaled(912, 1620) +
                                     "' -r 30 -c:v libx264 -preset veryfast -profile:v high -bf 0 -g 60 -b:v 16M " + bt709 +
                                     q(work / "phone-window-ffmpeg.mp4"));
            results.add("phone HLG 4K60 turned, window 60 frames 912x1620", 60, ours, theirs);
            // Scrubbing: frames now here, now there, of one engine; the first
            // also opens the decoder. The plan runs at 30 frames a second, so
            // each instant names the plan's frame that holds it.
            auto askFrame = [&](int64_t at) {
                return engine.ask("render.frame", R"({"plan":)" + p + R"(,"sources":)" + sources(phone) +
                                                      R"(,"variant":"after","atUs":)" + std::to_string(at) +
                                                      R"(,"maxLongEdge":1920,"outPath":")" + (work / "phone-frame.jpg").string() + "\"}");
            };
            auto ffmpegFrame = [&](int64_t at) {
                return secondsOf(ff + ffThreads + "-ss " + std::to_string(double(at) / 1e6) + " -i " + q(phone) + " -vf '" +
                                 scaled(1080, 1920) + "' -frames:v 1 " + q(work / "phone-frame-ffmpeg.jpg"));
            };
            auto shownAt = [](int64_t at) { return static_cast<double>(at * 30 / 1'000'000) / 30; };
            const int64_t scrubbed[] = {1'500'000, 700'000, 1'100'000, 300'000};
            DecoderFloor floor(phone);
            for (size_t i = 0; i < std::size(scrubbed); ++i) {
                const int64_t at = scrubbed[i] + 16'666 * round;
                Timed frame = askFrame(at);
                Timed one = ffmpegFrame(at);
                results.add(i == 0 ? "phone HLG 4K60 turned, first render.frame 1080x1920" : "phone HLG 4K60 turned, scrubbed render.frame", 1,
                            frame, one);
                if (i > 0) floors.push_back(floor.seconds(shownAt(at)));
            }
            floorThreads = floor.threads();
            // Dragged: a frame of the plan at a time, forward from a jump.
            const int64_t dragFrom = 2'000'000 + 100'000 * round;
            askFrame(dragFrom);
            for (int step = 1; step <= 6; ++step) {
                const int64_t at = dragFrom + step * 1'000'000 / 30 + 1;
                results.add("phone HLG 4K60 turned, dragged render.frame +1", 1, askFrame(at), ffmpegFrame(at));
            }
        }
        if (runs("phone-hdr-export")) {
            // The phone clip kept as HDR at its own upright size: 5 s of HEVC
            // Main10 HLG at 30 frames a second, against x265 with the same
            // preset, B-frames and bit rate on ffmpeg's own turned frames;
            // each side's peak resident memory beside its time.
            engine.ask("asset.probe", R"({"path":")" + phone.string() + "\"}");
            p = plan(2160, 3840, 5'000'000, false, false);
            Timed ours = engine.ask("render.export", R"({"plan":)" + p + R"(,"sources":)" + sources(phone) +
                                                         R"(,"codec":"hevc","dynamicRange":"keep_hdr","videoBitrate":40000000,"outPath":")" +
                                                         (work / "phone-export.mp4").string() + "\"}",
                                    nullptr, true);
            Timed theirs = measuredOf(ff + ffThreads + "-t 5 -i " + q(phone) + " -r 30 -c:v libx265 -preset medium -profile:v main10 "
                                      "-bf 3 -b:v 40M -pix_fmt yuv420p10le -x265-params log-level=none -color_primaries bt2020 "
                                      "-color_trc arib-std-b67 -colorspace bt2020nc -tag:v hvc1 " + q(work / "phone-export-ffmpeg.mp4"));
            results.add("phone HLG 4K60 turned, export keep_hdr 150 frames 2160x3840", 150, ours, theirs);
        }
    }
    results.print();
    if (!cutFloors.empty()) {
        std::printf("%-44s ffmpeg decoding and x264 coding the %lld kept frames straight through %6.2f s (the floor: "
                    "no cuts, no sound)\n",
                    "many-cut export, 35 cuts 1080p h264+aac", static_cast<long long>(Cuts::pieces * Cuts::kept),
                    korvel::bench::median(cutFloors));
    }
    if (!floors.empty()) {
        std::printf("%-44s libavcodec alone %5.0f ms (the floor: key frame to the picture, pictures nothing refers to skipped, "
                    "%d frame threads)\n",
                    "phone HLG 4K60 turned, scrubbed picture", korvel::bench::median(floors) * 1000, floorThreads);
    }
    return 0;
}
