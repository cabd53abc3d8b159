// Real files, not made by the tests: camera and screen videos, photos with
// and without an orientation tag, and recorded sound, taken from Debian
// packages (scripts/deps/real-media.sh pins them). Each file goes down every
// road that applies to it through the real engine, and each answer is held
// against ffprobe's and ffmpeg's own reading of the same file.

#include "blackbox/EngineProcess.hpp"
#include "realmedia/AskedEngine.hpp"
#include "tests/support/MadeOnce.hpp"
#include "tests/support/EverydayMedia.hpp"
#include "tests/support/Pictures.hpp"
#include "tests/support/Shell.hpp"
#include "tests/support/TrackMatrix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

enum class Kind { video, still, sound };
enum class Road { probe, thumbnail, frame, window, exported, loudness, analysis };

const char* nameOf(Road road) {
    switch (road) {
    case Road::probe: return "probe";
    case Road::thumbnail: return "thumbnail";
    case Road::frame: return "frame";
    case Road::window: return "window";
    case Road::exported: return "export";
    case Road::loudness: return "loudness";
    case Road::analysis: return "analysis";
    }
    return "?";
}

struct RealFile {
    std::string name;    // the case's name
    std::string package; // a Debian package pinned by the fetch script
    std::string path;    // inside it
    Kind kind;
    bool sound = false;  // a video's sound track
    // Where set, the case's file is made from the package's at test time
    // by ffmpeg with these output options (the real pictures and sound
    // carried into another container), with this extension, and turned a
    // quarter clockwise by its track header, as a phone records upright.
    std::string made = {}, extension = {};
    bool turned = false;
};

const std::vector<RealFile>& realFiles() {
    const std::string opencv = "usr/share/doc/opencv-doc/examples/data/";
    const std::string renpy = "usr/share/games/renpy/demo/game/";
    const std::string pygame = "usr/share/doc/python-pygame-doc/examples/data/";
    const std::string goexif = "usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/";
    const std::string ximage = "usr/share/gocode/src/golang.org/x/image/testdata/";
    static const std::vector<RealFile> files = {
        // XviD (MPEG-4 Part 2 with packed B-frames) and AC-3, a film trailer.
        {"MegamindXvidAc3Avi", "opencv-doc", opencv + "Megamind.avi", Kind::video, true},
        // MS-MPEG4v3 at 10 fps, 79.5 s of a street camera.
        {"StreetCameraMsmpeg4Avi", "opencv-doc", opencv + "vtest.avi", Kind::video},
        // Cinepak at 15 fps, a hand-held camera.
        {"TreeCinepakAvi", "opencv-doc", opencv + "tree.avi", Kind::video},
        // VP8 and Vorbis at 24 fps, a screen recording.
        {"LauncherVp8VorbisWebm", "renpy-demo", renpy + "oa4_launch.webm", Kind::video, true},
        // MPEG-1 in a program stream whose clock does not start at zero.
        {"BlueMpeg1Mpg", "python-pygame-doc", pygame + "blue.mpg", Kind::video},
        // Progressive JPEG, 4:4:4, with EXIF but no orientation.
        {"ProgressiveJpeg", "opencv-doc", opencv + "ela_original.jpg", Kind::still},
        // A camera's baseline JPEG, orientation 1.
        {"CameraJpeg", "opencv-doc", opencv + "leuvenA.jpg", Kind::still},
        // Progressive 4:2:2 JPEG, a space in its name.
        {"ProgressiveJpeg422", "renpy-demo", renpy + "images/bg washington.jpg", Kind::still},
        // A phone's photo stored sideways, orientation 6.
        {"PhoneJpegTurned", "golang-github-rwcarlsen-goexif-dev", goexif + "has-lens-info.jpg", Kind::still},
        {"Orientation1", "golang-github-rwcarlsen-goexif-dev", goexif + "f1-exif.jpg", Kind::still},
        {"Orientation2", "golang-github-rwcarlsen-goexif-dev", goexif + "f2-exif.jpg", Kind::still},
        {"Orientation3", "golang-github-rwcarlsen-goexif-dev", goexif + "f3-exif.jpg", Kind::still},
        {"Orientation4", "golang-github-rwcarlsen-goexif-dev", goexif + "f4-exif.jpg", Kind::still},
        {"Orientation5", "golang-github-rwcarlsen-goexif-dev", goexif + "f5-exif.jpg", Kind::still},
        {"Orientation6", "golang-github-rwcarlsen-goexif-dev", goexif + "f6-exif.jpg", Kind::still},
        {"Orientation7", "golang-github-rwcarlsen-goexif-dev", goexif + "f7-exif.jpg", Kind::still},
        {"Orientation8", "golang-github-rwcarlsen-goexif-dev", goexif + "f8-exif.jpg", Kind::still},
        {"RgbaPng", "opencv-doc", opencv + "chicky_512.png", Kind::still},
        {"GreyPng", "opencv-doc", opencv + "box.png", Kind::still},
        {"LossyWebp", "golang-golang-x-image-dev", ximage + "yellow_rose.lossy.webp", Kind::still},
        {"LosslessWebp", "golang-golang-x-image-dev", ximage + "yellow_rose.lossless.webp", Kind::still},
        {"LossyWebpWithAlpha", "golang-golang-x-image-dev", ximage + "yellow_rose.lossy-with-alpha.webp", Kind::still},
        // Speech at 8 kHz, 30 s.
        {"Speech8kWav", "asterisk-core-sounds-en-wav", "usr/share/asterisk/sounds/en_US_f_Allison/demo-congrats.wav",
         Kind::sound},
        {"Speech48kWav", "alsa-utils", "usr/share/sounds/alsa/Front_Center.wav", Kind::sound},
        {"Music11kUnsignedWav", "python-pygame-doc", pygame + "house_lo.wav", Kind::sound},
        {"Music11kAdpcmWav", "python-pygame-doc", pygame + "secosmic_lo.wav", Kind::sound},
        {"Music11kMp3", "python-pygame-doc", pygame + "house_lo.mp3", Kind::sound},
        {"Music44kVorbis", "renpy-demo", renpy + "renpyallstars.ogg", Kind::sound},
        {"Chime48kVorbis", "sound-theme-freedesktop", "usr/share/sounds/freedesktop/stereo/alarm-clock-elapsed.oga",
         Kind::sound},
        {"Shutter96kVorbis", "sound-theme-freedesktop", "usr/share/sounds/freedesktop/stereo/camera-shutter.oga",
         Kind::sound},
        {"PunchOpus", "renpy-demo", renpy + "punch.opus", Kind::sound},
        // Made from the files above.
        {"PhoneH264AacMovTurned", "opencv-doc", opencv + "Megamind.avi", Kind::video, true,
         "-ss 1 -t 6 -map 0:v -map 0:a -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -c:a aac -b:a 128k", "mov",
         true},
        {"CameraMpeg4Ac3Mp4", "opencv-doc", opencv + "Megamind.avi", Kind::video, true,
         "-t 10 -c copy -bsf:v mpeg4_unpack_bframes", "mp4"},
        {"CamcorderH264Ac3Ts", "opencv-doc", opencv + "Megamind.avi", Kind::video, true,
         "-t 6 -c:v libx264 -preset veryfast -crf 18 -bf 2 -pix_fmt yuv420p -c:a copy -f mpegts", "ts"},
        {"ScreenVp8VorbisMkv", "renpy-demo", renpy + "oa4_launch.webm", Kind::video, true, "-c copy", "mkv"},
        {"CameraTheoraOgv", "opencv-doc", opencv + "tree.avi", Kind::video, false, "-map 0:v -c:v libtheora -q:v 7",
         "ogv"},
        {"Music44kFlac", "renpy-demo", renpy + "renpyallstars.ogg", Kind::sound, false, "-c:a flac", "flac"},
        {"Shutter96kFlac", "sound-theme-freedesktop", "usr/share/sounds/freedesktop/stereo/camera-shutter.oga",
         Kind::sound, false, "-c:a flac", "flac"},
    };
    return files;
}

// Cases that fail today for faults being mended on other branches: the
// case's name and why. Empty it as those mends land.
const std::map<std::string, std::string>& pending() {
    static const std::map<std::string, std::string> cases = [] {
        std::map<std::string, std::string> out;
        return out;
    }();
    return cases;
}

// The export and the preview windows run where CI=true; elsewhere the lighter half.
bool inCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

bool heavy(Road road) { return road == Road::exported || road == Road::window; }

std::vector<Road> roadsOf(const RealFile& file) {
    switch (file.kind) {
    case Kind::video: {
        std::vector<Road> roads{Road::probe, Road::thumbnail, Road::frame, Road::window, Road::exported};
        if (file.sound) roads.push_back(Road::loudness);
        return roads;
    }
    case Kind::still: return {Road::probe, Road::thumbnail, Road::frame, Road::exported, Road::analysis};
    case Kind::sound: return {Road::probe, Road::loudness};
    }
    return {};
}

struct Case {
    RealFile file;
    Road road;
    std::string name() const { return file.name + "_" + nameOf(road); }
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name(); }

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const RealFile& file : realFiles())
        for (Road road : roadsOf(file)) out.push_back({file, road});
    return out;
}

// The folder the fetch script fills, or why there is none.
struct Fetched {
    std::optional<fs::path> root;
    std::string why;
};

const Fetched& fetched() {
    static const Fetched result = [] {
        const std::string command = "KORVEL_DEPS_DIR='" + std::string(KORVEL_DEPS_DIR) + "' bash '" +
                                    std::string(KORVEL_SOURCE_DIR) + "/scripts/deps/real-media.sh' 2>&1";
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return Fetched{std::nullopt, "could not start the fetch script"};
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        const int status = pclose(pipe);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        if (status != 0) return Fetched{std::nullopt, out};
        const fs::path root = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
        return fs::is_directory(root) ? Fetched{root, ""} : Fetched{std::nullopt, "no folder in: " + out};
    }();
    return result;
}

std::string quoted(const fs::path& file) { return "'" + file.string() + "'"; }

std::string sourceJSON(const fs::path& file) {
    return JSONValue(JSONValue::Object{{"path", JSONValue(file.string())}, {"contentHash", JSONValue(sha256sum(file))}})
        .canonical();
}

// What ffprobe says of a file.
struct Probed {
    double durationSeconds = 0; // the container's
    bool hasPicture = false, hasSound = false;
    int width = 0, height = 0;  // as shown: pixel shape and orientation applied
    // Each decoded picture's time after the first's, in seconds.
    std::vector<double> times;

    // Frames per second measured over the pictures' times, as a probe
    // answers it: a common rate within half a percent, else the measure.
    double fps() const {
        if (times.size() < 2 || times.back() <= times.front()) return 0;
        const double measured = double(times.size() - 1) / (times.back() - times.front());
        double best = measured, error = 0.005;
        for (double rate : {24000.0 / 1001, 24.0, 25.0, 30000.0 / 1001, 30.0, 48.0, 50.0, 60000.0 / 1001, 60.0, 120.0,
                            240.0}) {
            if (std::abs(rate - measured) / measured < error) {
                error = std::abs(rate - measured) / measured;
                best = rate;
            }
        }
        return best;
    }
    // The picture on screen at `seconds` after the first.
    int onScreen(double seconds) const {
        const auto after = std::upper_bound(times.begin(), times.end(), seconds + 1e-9);
        return std::max(0, static_cast<int>(after - times.begin()) - 1);
    }
    // `share` into picture `k`'s time on screen, in microseconds.
    int64_t intoUs(int k, double share) const {
        if (times.size() < 2) return 0;
        const double gap = k + 1 < static_cast<int>(times.size()) ? times[k + 1] - times[k] : 1 / fps();
        return std::llround((times[k] + std::min(gap, 1 / fps()) * share) * 1e6);
    }
    // The pictures that the thumbnail and frame roads look at: the first,
    // one a third in and one near the end.
    std::vector<int> framesToSee() const {
        const int count = static_cast<int>(times.size());
        return {0, count / 3, std::max(0, count - 3)};
    }
};

std::string entry(const std::string& text, const std::string& key) {
    const size_t at = text.find(key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 1;
    return text.substr(from, text.find_first_of("|\n", from) - from);
}

Probed probedByFFprobe(const fs::path& file) {
    Probed p;
    const auto format = runCommand("ffprobe -v error -show_entries format=duration -of compact " + quoted(file));
    p.durationSeconds = std::atof(entry(format.value_or(""), "duration").c_str());
    const auto sound = runCommand("ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 " + quoted(file));
    p.hasSound = sound && !sound->empty();
    const auto picture = runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                    "stream=width,height,r_frame_rate,sample_aspect_ratio -of compact " + quoted(file));
    p.hasPicture = picture && !picture->empty();
    if (!p.hasPicture) return p;
    p.width = std::atoi(entry(*picture, "width").c_str());
    p.height = std::atoi(entry(*picture, "height").c_str());
    int sarNum = 0, sarDen = 0;
    if (std::sscanf(entry(*picture, "sample_aspect_ratio").c_str(), "%d:%d", &sarNum, &sarDen) == 2 && sarNum > 0 &&
        sarDen > 0 && sarNum != sarDen)
        p.width = static_cast<int>(std::lround(double(p.width) * sarNum / sarDen));
    const auto tag = runCommand("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_frames -of compact " +
                                quoted(file));
    const int orientation = std::atoi(entry(tag.value_or(""), "tag:Orientation").c_str());
    // A movie turned a quarter by its display matrix.
    const auto streams = runCommand("ffprobe -v error -select_streams v:0 -show_streams " + quoted(file));
    const size_t rotation = streams ? streams->find("rotation=") : std::string::npos;
    const int turn = rotation == std::string::npos ? 0 : std::abs(std::atoi(streams->c_str() + rotation + 9));
    if (orientation > 4 || turn == 90 || turn == 270) std::swap(p.width, p.height);
    // Each picture's time as ffmpeg decodes it: its own where every picture
    // has one (ffmpeg's best guess turns to the times of the packets that let
    // pictures out once their own run out of order), else ffmpeg's guess; by
    // the stream's rate where the file stores none.
    const auto times = runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                  "frame=pts_time,best_effort_timestamp_time -of csv=p=0 " + quoted(file));
    int64_t rateNum = 0, rateDen = 1;
    std::sscanf(entry(*picture, "r_frame_rate").c_str(), "%ld/%ld", &rateNum, &rateDen);
    bool own = true, stored = true;
    std::vector<double> owns;
    for (size_t at = 0; times && at < times->size();) {
        const size_t end = std::min(times->find('\n', at), times->size());
        const std::string line = times->substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        const size_t comma = line.find(',');
        const std::string ownTime = line.substr(0, comma);
        const std::string guess = comma == std::string::npos ? "N/A" : line.substr(comma + 1);
        own = own && ownTime.find("N/A") == std::string::npos;
        owns.push_back(own ? std::atof(ownTime.c_str()) : 0);
        stored = stored && guess.find("N/A") == std::string::npos;
        p.times.push_back(stored ? std::atof(guess.c_str()) : double(p.times.size()) * rateDen / rateNum);
    }
    if (own && !owns.empty()) {
        p.times = owns;
    } else if (!stored) {
        for (size_t i = 0; i < p.times.size(); ++i) p.times[i] = double(i) * rateDen / rateNum;
    }
    std::sort(p.times.begin(), p.times.end());
    for (size_t i = p.times.size(); i-- > 0;) p.times[i] -= p.times.front();
    if (p.durationSeconds <= 0 && p.times.size() > 1) p.durationSeconds = double(p.times.size()) / p.fps();
    return p;
}

using Engine = korvel::testing::AskedEngine;

double number(const JSONValue& object, const char* key) {
    const JSONValue* value = object.member(key);
    if (!value) return NAN;
    if (auto d = value->doubleValue()) return *d;
    if (auto i = value->intValue()) return double(*i);
    return NAN;
}

// A plan showing [fromUs, fromUs + lengthUs) of the source from the start,
// on a canvas of `width` × `height`, with the source's sound as its voice
// when asked.
std::string planOf(int width, int height, int64_t fpsNum, int64_t fpsDen, int64_t fromUs, int64_t lengthUs,
                   bool withSound) {
    const std::string from = std::to_string(fromUs), to = std::to_string(fromUs + lengthUs),
                      length = std::to_string(lengthUs);
    const std::string format = width > height ? "horizontal" : width < height ? "vertical" : "square";
    const std::string tracks = withSound ? R"([{"id":"v","role":"voice","assetId":"a","generated":null,"srcStartUs":)" +
                                               from + R"(,"srcEndUs":)" + to + R"(,"outStartUs":0,"outEndUs":)" + length +
                                               R"(,"speed":1.0,"gain":[],"isolation":null}])"
                                         : "[]";
    return R"({"version":1,"canvas":{"format":")" + format + R"(","width":)" + std::to_string(width) +
           R"(,"height":)" + std::to_string(height) + R"(,"fps":{"num":)" + std::to_string(fpsNum) + R"(,"den":)" +
           std::to_string(fpsDen) + R"(}},"segments":[{"assetId":"a","srcStartUs":)" + from + R"(,"srcEndUs":)" + to +
           R"(,"outStartUs":0,"outEndUs":)" + length +
           R"(,"speed":1.0,"transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},)"
           R"("transitionIn":null}],"videoOverlays":[],"textItems":[],"colorStack":[],"background":null,)"
           R"("audioMix":{"tracks":)" + tracks + R"(,"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},)"
           R"("durationUs":)" + length + "}";
}

// Pictures are compared as shown over black: a transparent pixel's colour is no part of it.
const std::string flattened = "format=gbrap,premultiply=inplace=1";

// How a picture of the engine's compares with ffmpeg's pictures of the source
// around the frame that should be on screen.
struct Match {
    int shown = -1;      // the index among ffmpeg's that the picture is nearest
    int wanted = -1;     // the index that should be on screen
    double apart = INFINITY; // mean absolute difference from the wanted one
};

std::ostream& operator<<(std::ostream& out, const Match& m) {
    return out << "shows frame " << m.shown << " where " << m.wanted << " is on screen, " << m.apart
               << " levels from it";
}

// Picture `wanted` of the source and its neighbours, decoded by ffmpeg from
// the file's start and scaled to the size of the engine's picture, against
// that picture. Ties go to the wanted one (a still scene repeats).
Match nearestFrame(const fs::path& source, int wanted, const Pixels& picture) {
    Match m;
    m.wanted = wanted;
    if (picture.empty()) return m;
    const int first = std::max(0, wanted - 2);
    const std::string filter = "select=between(n\\," + std::to_string(first) + "\\," + std::to_string(wanted + 2) +
                               "),scale=" + std::to_string(picture.width) + ":" + std::to_string(picture.height) +
                               ":flags=area," + flattened;
    const auto frames = picturesOf(source, picture.width, picture.height, wanted - first + 3, "", filter);
    double best = INFINITY;
    for (size_t i = 0; i < frames.size(); ++i) {
        const double d = meanAbsoluteDifference(frames[i], picture);
        if (first + static_cast<int>(i) == wanted) m.apart = d;
        if (d < best) {
            best = d;
            m.shown = first + static_cast<int>(i);
        }
    }
    if (m.apart <= best + 0.05) m.shown = wanted;
    return m;
}

// How far, in levels, an engine's picture may lie from ffmpeg's: the two
// scale and convert colour by different filters.
constexpr double pictureBound = 6.0;

// The case's file made from the package's, once for all the processes
// that run cases of it.
fs::path madeFrom(const fs::path& original, const RealFile& file) {
    const fs::path folder = fs::path(KORVEL_TEST_TMP) / "real-media-made";
    const fs::path out = folder / (file.name + "." + file.extension);
    fs::create_directories(folder);
    const MadeOnce once(folder / (file.name + ".lock"));
    if (!once.held()) return {};
    if (fs::exists(out)) return out;
    const std::string partial = (folder / (file.name + "-" + std::to_string(getpid()))).string();
    const fs::path first = partial + "-first." + file.extension, turned = partial + "." + file.extension;
    if (!runCommand("ffmpeg -nostdin -v quiet -y -i " + quoted(original) + " " + file.made + " " + quoted(first)))
        return {};
    if (file.turned) {
        const auto [width, height] = storedSize(first);
        if (!withMatrix(first, turned, 0, 1, -1, 0, width, height)) return {};
        fs::remove(first);
    } else {
        fs::rename(first, turned);
    }
    fs::rename(turned, out);
    return out;
}

class RealMedia : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        const Case& c = GetParam();
        if (heavy(c.road) && !inCI()) GTEST_SKIP() << "runs where CI=true";
        const auto why = pending().find(c.name());
        if (why != pending().end()) GTEST_SKIP() << "pending: " << why->second;
        const Fetched& media = fetched();
        if (!media.root) {
            if (inCI()) FAIL() << "the real media could not be fetched: " << media.why;
            GTEST_SKIP() << "the real media could not be fetched (fails where CI=true): " << media.why;
        }
        file_ = *media.root / c.file.package / c.file.path;
        ASSERT_TRUE(fs::exists(file_)) << file_;
        if (!c.file.made.empty()) {
            file_ = madeFrom(file_, c.file);
            ASSERT_TRUE(fs::exists(file_)) << "could not make " << c.file.name;
        }
        folder_ = freshFolder("real-media-" + c.name());
        probed_ = probedByFFprobe(file_);
    }

    fs::path file_, folder_;
    Probed probed_;
};

// A canvas of the source's shown size, sides made even for the encoders.
std::pair<int, int> canvasOf(const Probed& p) { return {p.width & ~1, p.height & ~1}; }

// The canvas rate of a plan that shows the source frame for frame.
std::pair<int64_t, int64_t> rateOf(const Probed& p) {
    const double fps = p.fps();
    for (int64_t den : {int64_t{1}, int64_t{1001}})
        if (std::abs(fps * double(den) - std::round(fps * double(den))) < 1e-6) return {std::llround(fps * den), den};
    return {std::llround(fps * 1'000'000), 1'000'000};
}

std::string pathJSON(const fs::path& file) { return JSONValue(file.string()).canonical(); }

} // namespace

TEST_P(RealMedia, AgreesWithFFmpeg) {
    const Case& c = GetParam();
    Engine engine(folder_);
    const Probed& p = probed_;
    const bool video = c.file.kind == Kind::video;
    const auto [canvasWidth, canvasHeight] = canvasOf(p);
    const auto [rateNum, rateDen] = video ? rateOf(p) : std::pair<int64_t, int64_t>{25, 1};

    switch (c.road) {
    case Road::probe: {
        const JSONValue probe = engine.result("asset.probe", R"({"path":)" + pathJSON(file_) + "}");
        const char* kind = video ? "video" : c.file.kind == Kind::still ? "image" : "audio";
        EXPECT_EQ(probe.member("kind") ? probe.member("kind")->canonical() : "", std::string("\"") + kind + "\"");
        EXPECT_EQ(integer(probe, "width"), p.width);
        EXPECT_EQ(integer(probe, "height"), p.height);
        EXPECT_EQ(probe.member("hasAudio") ? probe.member("hasAudio")->canonical() : "", p.hasSound ? "true" : "false");
        EXPECT_EQ(integer(probe, "firstPtsUs"), 0);
        if (c.file.kind == Kind::still) {
            EXPECT_EQ(integer(probe, "durationUs"), 0);
            break;
        }
        // Within a frame of the container's length (sound: 20 ms).
        const double slack = video ? 1e6 / p.fps() : 20'000;
        EXPECT_NEAR(double(integer(probe, "durationUs")), p.durationSeconds * 1e6, slack);
        const JSONValue* fps = probe.member("fps");
        if (video) {
            ASSERT_TRUE(fps && fps->member("num")) << probe.canonical();
            EXPECT_NEAR(double(integer(*fps, "num")) / double(integer(*fps, "den")), p.fps(), p.fps() * 1e-3)
                << fps->canonical();
        } else {
            EXPECT_EQ(fps ? fps->canonical() : "", "null");
        }
        break;
    }
    case Road::thumbnail:
    case Road::frame: {
        const int64_t lengthUs = video ? std::llround(p.durationSeconds * 1e6) : 400'000;
        const std::string plan = planOf(canvasWidth, canvasHeight, rateNum, rateDen, 0, lengthUs, false);
        for (int frame : video ? p.framesToSee() : std::vector<int>{0}) {
            SCOPED_TRACE("picture " + std::to_string(frame));
            const fs::path out = folder_ / (std::string(nameOf(c.road)) + "-" + std::to_string(frame) + ".png");
            // Past the middle of the picture's time: the one on screen, not the nearest.
            const std::string at = std::to_string(p.intoUs(frame, 0.6));
            const JSONValue r =
                c.road == Road::thumbnail
                    ? engine.result("asset.thumbnail", R"({"source":)" + sourceJSON(file_) + R"(,"atUs":)" + at +
                                                           R"(,"maxLongEdge":160,"outPath":)" + pathJSON(out) + "}")
                    : engine.result("render.frame", R"({"plan":)" + plan + R"(,"sources":{"a":)" + sourceJSON(file_) +
                                                        R"(},"variant":"after","atUs":)" + at +
                                                        R"(,"maxLongEdge":160,"outPath":)" + pathJSON(out) + "}");
            const Pixels picture = pixelsOf(out, flattened);
            if (c.road == Road::thumbnail) {
                // The shown shape, to a pixel.
                const double scale = std::min(1.0, 160.0 / std::max(p.width, p.height));
                EXPECT_NEAR(double(integer(r, "width")), p.width * scale, 1.0);
                EXPECT_NEAR(double(integer(r, "height")), p.height * scale, 1.0);
                EXPECT_EQ(picture.width, integer(r, "width"));
                if (video) {
                    EXPECT_NEAR(double(integer(r, "ptsUs")), p.times[size_t(frame)] * 1e6, 1000);
                }
            }
            const Match m = nearestFrame(file_, frame, picture);
            EXPECT_EQ(m.shown, m.wanted) << m;
            EXPECT_LT(m.apart, pictureBound) << m;
        }
        break;
    }
    case Road::window:
    case Road::exported: {
        // Two seconds from a third in, which starts between key frames; a still for one.
        const int64_t fromUs = p.intoUs(p.framesToSee()[1], 0.25);
        const int64_t lengthUs =
            video ? std::min<int64_t>(2'000'000, std::llround(p.durationSeconds * 1e6) - fromUs) : 1'000'000;
        const bool withSound = p.hasSound;
        const std::string plan = planOf(canvasWidth, canvasHeight, rateNum, rateDen, fromUs, lengthUs, withSound);
        const std::string sources = R"(,"sources":{"a":)" + sourceJSON(file_) + "}";
        const std::string common = R"({"plan":)" + plan + sources + R"(,"variant":"after")";
        fs::path movie;
        int64_t movieFrames = 0;
        if (c.road == Road::window) {
            const JSONValue listed = engine.result("render.segments", common + "}");
            const JSONValue* windows = listed.member("segments");
            ASSERT_TRUE(windows && windows->arrayPtr() && !windows->arrayPtr()->empty()) << listed.canonical();
            const JSONValue& w = windows->arrayPtr()->front();
            movie = folder_ / "window.mp4";
            const std::string span = R"(,"outStartUs":)" + std::to_string(integer(w, "outStartUs")) + R"(,"outEndUs":)" +
                                     std::to_string(integer(w, "outEndUs"));
            const JSONValue picture = engine.result("render.segment", common + R"(,"key":)" + w.member("key")->canonical() +
                                                                          R"(,"track":"video")" + span +
                                                                          R"(,"outPath":)" + pathJSON(movie) + "}");
            movieFrames = integer(w, "frameCount");
            EXPECT_EQ(integer(picture, "frameCount"), movieFrames);
            if (withSound) {
                // The window's sound spans the window's time from the same start.
                const fs::path sound = folder_ / "window-sound.m4s";
                const JSONValue audio = engine.result("render.segment", common + R"(,"key":)" + w.member("key")->canonical() + R"(,"track":"audio")" +
                                                                            span + R"(,"outPath":)" + pathJSON(sound) + "}");
                EXPECT_EQ(integer(audio, "firstPtsUs"), integer(picture, "firstPtsUs"));
                EXPECT_EQ(integer(audio, "durationUs"), integer(picture, "durationUs"));
            }
        } else {
            std::string audio;
            if (withSound) {
                const fs::path mix = folder_ / "mix.wav";
                engine.result("audio.mix", R"({"plan":)" + plan + sources + R"(,"outPath":)" + pathJSON(mix) + "}");
                audio = R"(,"audioPath":)" + pathJSON(mix);
            }
            movie = folder_ / "export.mp4";
            engine.result("render.export", R"({"plan":)" + plan + sources +
                                               R"(,"codec":"h264","videoBitrate":6000000,"outPath":)" + pathJSON(movie) +
                                               audio + "}");
            movieFrames = std::llround(double(lengthUs) * double(rateNum) / double(rateDen) / 1e6);
        }
        ASSERT_TRUE(fs::exists(movie));
        const auto [width, height] = storedSize(movie);
        const auto pictures = picturesOf(movie, width, height, 100000, "", flattened);
        EXPECT_EQ(static_cast<int64_t>(pictures.size()), movieFrames);
        for (size_t at : {size_t{0}, pictures.size() / 2, pictures.size() - 1}) {
            if (at >= pictures.size()) continue;
            const double seconds = double(fromUs) / 1e6 + double(at) * double(rateDen) / double(rateNum);
            const Match m = nearestFrame(file_, video ? p.onScreen(seconds) : 0, pictures[at]);
            EXPECT_EQ(m.shown, m.wanted) << "picture " << at << ": " << m;
            EXPECT_LT(m.apart, pictureBound) << "picture " << at << ": " << m;
        }
        if (c.road == Road::exported && withSound) {
            // The sound lasts as long as the picture and holds the source's
            // sound of the same stretch, in step with it.
            const std::vector<float> mine = placedByFFmpeg(movie), source = placedByFFmpeg(file_);
            ASSERT_FALSE(mine.empty()) << "the export has no sound";
            EXPECT_NEAR(double(mine.size()), double(lengthUs) * 0.048, 48 * 25) << "the export's sound length";
            const auto from = static_cast<std::ptrdiff_t>(std::min<int64_t>(fromUs * 48 / 1000, int64_t(source.size())));
            const std::vector<float> stretch(source.begin() + from, source.end());
            // Two resamplers agree to a sample or two.
            EXPECT_LE(std::abs(bestLag(mine, stretch, 4800, std::min<int64_t>(int64_t(mine.size()), 4800 + 48000), 960)), 2)
                << "the export's sound is out of step with its picture";
        }
        break;
    }
    case Road::loudness: {
        const JSONValue r = engine.result("analysis.run", R"({"assetId":"a","source":)" + sourceJSON(file_) +
                                                              R"(,"kind":"loudness"})");
        const ToolDecode tool = decodedByFFmpeg(file_);
        ASSERT_GT(tool.frames(), 0);
        // A movie's voice is heard in both ears; a sound file's channels as they are.
        std::vector<float> heard;
        if (video) {
            for (float x : tool.mono()) heard.insert(heard.end(), {x, x});
        } else {
            heard = tool.stereo();
        }
        // Shorter than one 400 ms block, the sound's mean power without gates.
        const double expected = heard.size() >= 2 * 19'200 ? integratedLufs(heard) : ungatedLufs(heard);
        EXPECT_NEAR(number(r, "integratedLufs"), expected, 0.3) << r.canonical().substr(0, 300);
        break;
    }
    case Road::analysis: {
        // A still is analysed as it is or refused for what it is, never
        // called unreadable.
        const JSONValue answer = engine.ask("analysis.run", R"({"assetId":"a","source":)" + sourceJSON(file_) +
                                                                R"(,"kind":"color_stats"})");
        if (const JSONValue* error = answer.member("error")) {
            const std::string message = error->member("message") ? *error->member("message")->stringValue() : "";
            EXPECT_TRUE(integer(*error, "code") == -32002 || integer(*error, "code") == -32602) << error->canonical();
            EXPECT_EQ(message.find("can't be opened"), std::string::npos) << message;
            EXPECT_EQ(message.find("damaged"), std::string::npos) << message;
        } else {
            ASSERT_TRUE(answer.member("result")) << answer.canonical();
            EXPECT_TRUE(answer.member("result")->member("takes")) << answer.canonical();
        }
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RealMedia, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name(); });
