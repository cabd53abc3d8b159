// How often the engine opens a source, counted at the system call by the
// preloaded shim: a road that opens the file again by its path, rather than
// reading the library's one opening, shows here, whatever library it goes
// through. A source is opened twice on its first ask (its hash, then the
// opening every road reads) and never again while it is unchanged.

#include "OutputRoads.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// One engine counting the opens of one file, or the bytes read from it.
class CountedEngine {
public:
    enum class Counts { opens, bytesRead };
    CountedEngine(const fs::path& folder, const fs::path& counted, Counts counts = Counts::opens)
        : countFile_(folder / "counted"), session_(folder / "cache", environment(counted, countFile_, counts)) {}

    RoadSession& session() { return session_; }
    long count() const {
        std::ifstream in(countFile_);
        long n = 0;
        in >> n;
        return n;
    }
    // Each read of the counted file so far, as its offset and length.
    std::vector<std::pair<int64_t, int64_t>> reads() const {
        std::ifstream in(logOf(countFile_));
        std::vector<std::pair<int64_t, int64_t>> out;
        for (int64_t at, length; in >> at >> length;) out.emplace_back(at, length);
        return out;
    }

private:
    static fs::path logOf(const fs::path& countFile) { return countFile.string() + ".log"; }
    static std::vector<std::string> environment(const fs::path& counted, const fs::path& countFile, Counts counts) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return {std::string("LD_PRELOAD=") + KORVEL_FAIL_CALLS_LIBRARY,
                counts == Counts::opens ? "KORVEL_FAIL_CALL=open" : "KORVEL_FAIL_CALL=read",
                "KORVEL_FAIL_PATH=" + counted.filename().string(),
                (counts == Counts::opens ? "KORVEL_FAIL_COUNT=" : "KORVEL_READ_BYTES=") + countFile.string(),
                "KORVEL_READ_LOG=" + logOf(countFile).string(),
                std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
    }
    fs::path countFile_;
    RoadSession session_;
};

std::string sourceOf(const fs::path& file) {
    return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + "\"}";
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    text.replace(text.find(what), what.size(), with);
    return text;
}

// The road plan's clip with a logo over it.
std::string planWithLogo() {
    return replaced(RoadSession::plan(false, true), R"("videoOverlays":[])",
                    R"("videoOverlays":[{"id":"l","role":"logo","assetId":"logo","srcStartUs":0,"srcEndUs":4000000,)"
                    R"("outStartUs":0,"outEndUs":4000000,"rect":{"x":0.7,"y":0.1,"w":0.2,"h":0.3},"opacity":1}])");
}

// The road plan's voice with a gain: its windows' sound is mixed, never copied.
std::string planWithGain() {
    return replaced(RoadSession::plan(false, true), R"("gain":[])", R"("gain":[{"outUs":0,"gainDb":-3}])");
}

struct Step {
    const char* what;
    // The params of the request, given the counted file and a fresh output path.
    std::function<std::pair<std::string, std::string>(const fs::path& file, const fs::path& out)> request;
    // Opens (SourceReads judges the bytes read instead).
    double count;
};

struct Case {
    const char* name;
    // The counted file, made from the road media into `to`.
    std::function<void(const fs::path& to)> make;
    std::vector<Step> steps;
};

void copyClip(const fs::path& to) { fs::copy_file(roadMedia().clip, to); }

void makeLogo(const fs::path& to) {
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=48x32 -frames:v 1 '" + to.string() + "'"));
}

void makeMix(const fs::path& to) {
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=330:duration=4 '" + to.string() + "'"));
}

std::pair<std::string, std::string> mixOf(const fs::path& file, const fs::path& out) {
    return {"audio.mix", R"({"plan":)" + RoadSession::plan(false, true) + R"(,"sources":{"a":)" + sourceOf(file) +
                             R"(},"outPath":")" + out.string() + ".wav\"}"};
}

std::pair<std::string, std::string> probeOf(const fs::path& file, const fs::path&) {
    return {"asset.probe", R"({"path":")" + file.string() + "\"}"};
}

std::pair<std::string, std::string> listingOf(const fs::path& file, const fs::path&) {
    return {"render.segments", R"({"plan":)" + planWithGain() + R"(,"sources":{"a":)" + sourceOf(file) +
                                   R"(},"variant":"after"})"};
}

std::pair<std::string, std::string> audioWindowOf(const fs::path& file, const fs::path& out) {
    return {"render.segment", R"({"plan":)" + planWithGain() + R"(,"sources":{"a":)" + sourceOf(file) +
                                  R"(},"variant":"after","key":")" + std::string(64, 'a') + R"(","track":"audio","outStartUs":1000000,"outEndUs":2000000,)"
                                  R"("outPath":")" + out.string() + ".m4a\"}"};
}

std::function<std::pair<std::string, std::string>(const fs::path&, const fs::path&)> analysisOf(const char* kind) {
    return [kind](const fs::path& file, const fs::path&) {
        return std::make_pair(std::string("analysis.run"),
                              R"({"assetId":"a","source":)" + sourceOf(file) + R"(,"kind":")" + kind + "\"}");
    };
}

std::pair<std::string, std::string> logoFrameOf(const fs::path& file, const fs::path& out) {
    const RoadMedia& m = roadMedia();
    return {"render.frame", R"({"plan":)" + planWithLogo() + R"(,"sources":{"a":{"path":")" + m.clip.string() +
                                R"(","contentHash":")" + m.clipHash + R"("},"logo":)" + sourceOf(file) +
                                R"(},"variant":"after","atUs":500000,"maxLongEdge":320,"outPath":")" + out.string() +
                                ".png\"}"};
}

// The road clip exported with its sound mixed into `mix`.
std::pair<std::string, std::string> exportWithMixOf(const fs::path& mix, const fs::path& out) {
    const RoadMedia& m = roadMedia();
    return {"render.export", R"({"plan":)" + planWithGain() + R"(,"sources":{"a":{"path":")" + m.clip.string() +
                                 R"(","contentHash":")" + m.clipHash + R"("}},"codec":"h264","videoBitrate":2000000,)"
                                 R"("audioPath":")" + mix.string() + R"(","outPath":")" + out.string() + ".mp4\"}"};
}

// Sound in a fragmented movie, whose header leaves its length to the fragments.
void makeFragmentedSound(const fs::path& to) {
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=330:duration=4 -c:a aac "
                           "-movflags frag_keyframe+empty_moov -f mp4 '" + to.string() + "'"));
}

// A clip whose sound outlasts its pictures, so an export of it copies the sound whole.
void makeCopiedClip(const fs::path& to) {
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=30:duration=4 -f lavfi -i "
                           "sine=frequency=440:duration=4.5 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 30 -bf 0 "
                           "-c:a aac '" + to.string() + "'"));
}

// The clip exported as it is, its sound copied: the mix file asked for is left unread.
std::pair<std::string, std::string> copiedExportOf(const fs::path& file, const fs::path& out) {
    const std::string mix = out.string() + ".wav";
    EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=4 '" + mix + "'"));
    return {"render.export", R"({"plan":)" + RoadSession::plan(false, true) +
                                 R"(,"sources":{"a":)" + sourceOf(file) + R"(},"codec":"h264","videoBitrate":2000000,)"
                                 R"("audioPath":")" + mix + R"(","outPath":")" + out.string() + ".mp4\"}"};
}

std::pair<std::string, std::string> thumbnailOf(const fs::path& file, const fs::path& out) {
    return {"asset.thumbnail", R"({"source":)" + sourceOf(file) + R"(,"atUs":0,"maxLongEdge":64,"outPath":")" +
                                   out.string() + ".jpg\"}"};
}

// Asks each step of the case of one engine in turn, each answered with a
// result, and hands `check` what the step alone counted and the file's size;
// then `after` the engine and the file.
void eachStep(const Case& c, CountedEngine::Counts counts,
              const std::function<void(const Step& step, long counted, double size)>& check,
              const std::function<void(CountedEngine& engine, const fs::path& file)>& after = {}) {
    const fs::path folder = freshFolder(std::string(counts == CountedEngine::Counts::opens ? "openings-" : "reads-") + c.name);
    const fs::path file = folder / (std::string("counted-") + c.name);
    c.make(file);
    const double size = static_cast<double>(fs::file_size(file));
    CountedEngine engine(folder, file, counts);
    long before = engine.count();
    int n = 0;
    for (const Step& step : c.steps) {
        const auto [method, params] = step.request(file, folder / ("out-" + std::to_string(++n)));
        const JSONValue answer = engine.session().ask(method, params);
        EXPECT_TRUE(answer.member("result")) << c.name << ", " << step.what << ": " << answer.canonical();
        const long now = engine.count();
        check(step, now - before, size);
        before = now;
    }
    if (after) after(engine, file);
}

} // namespace

TEST(SourceOpenings, EachRoadOpensItsSourceTwiceOnceAndThenNever) {
    const std::vector<Case> cases{
        {"mix.mp4", copyClip, {{"audio.mix", mixOf, 2}, {"audio.mix again", mixOf, 0}}},
        {"probed.mp4", copyClip, {{"asset.probe", probeOf, 2}, {"audio.mix after the probe", mixOf, 0}}},
        {"window.mp4", copyClip,
         {{"render.segments", listingOf, 2}, {"an audio window after the listing", audioWindowOf, 0}}},
        {"voice.mp4", copyClip, {{"isolation", analysisOf("isolation"), 2}}},
        {"faces.mp4", copyClip, {{"faces", analysisOf("faces"), 2}, {"faces again", analysisOf("faces"), 0}}},
        {"logo.png", makeLogo, {{"a frame with a logo", logoFrameOf, 2}, {"the frame again", logoFrameOf, 0}}},
        {"still.png", makeLogo, {{"a still's thumbnail", thumbnailOf, 2}, {"the still's probe", probeOf, 0}}},
    };
    for (const Case& c : cases) {
        eachStep(c, CountedEngine::Counts::opens, [&](const Step& step, long counted, double) {
            EXPECT_EQ(counted, step.count) << c.name << ", " << step.what;
        });
    }
}

namespace {

// Bytes of a file a road may read more than once, each a known fixed
// re-read: how many more times each byte may be read.
using Rereads = std::function<void(const fs::path& file, std::vector<int>& extra)>;

void addTo(std::vector<int>& extra, int64_t from, int64_t to, int times) {
    for (int64_t at = std::max<int64_t>(from, 0); at < std::min<int64_t>(to, static_cast<int64_t>(extra.size())); ++at)
        extra[static_cast<size_t>(at)] += times;
}

// The first 64 KiB, where libavformat probes the format and, reading on,
// searches its streams' first packets, then reads them again for the road.
void probed(const fs::path&, std::vector<int>& extra) { addTo(extra, 0, 64 << 10, 2); }

// A still's signature and header chunk, read for its size before it is decoded.
void stillHeader(const fs::path&, std::vector<int>& extra) { addTo(extra, 0, 33, 1); }

// A movie's top-level boxes: each header read as the boxes are walked (by
// the engine's index, by libavformat, and by a copy), the index (moov)
// once more, where the engine reads it beside libavformat.
void boxes(const fs::path& file, std::vector<int>& extra) {
    std::ifstream in(file, std::ios::binary);
    const auto size = static_cast<int64_t>(extra.size());
    for (int64_t at = 0; at + 8 <= size;) {
        unsigned char head[16] = {};
        in.seekg(at);
        in.read(reinterpret_cast<char*>(head), 16);
        int64_t length = 0, header = 8;
        for (int i = 0; i < 4; ++i) length = length << 8 | head[i];
        if (length == 1) {
            header = 16;
            length = 0;
            for (int i = 8; i < 16; ++i) length = length << 8 | head[i];
        } else if (length == 0) {
            length = size - at;
        }
        if (length < header) break;
        addTo(extra, at, at + header, 3);
        if (std::string(reinterpret_cast<char*>(head) + 4, 4) == "moov") addTo(extra, at + header, at + length, 1);
        at += length;
    }
}

// A fragmented movie, read through once for its length.
void readForItsLength(const fs::path&, std::vector<int>& extra) { addTo(extra, 0, static_cast<int64_t>(extra.size()), 1); }

// Each packet of the streams ffprobe selects by `streams`, as where it
// lies, its size and whether it is a key frame.
struct Packet {
    int64_t at, size;
    bool key;
};
std::vector<Packet> packetsOf(const fs::path& file, const char* streams) {
    const auto listed = runCommand(std::string("ffprobe -v error -select_streams ") + streams +
                                   " -show_entries packet=pos,size,flags -of csv=p=0 '" + file.string() + "'");
    EXPECT_TRUE(listed) << file;
    std::vector<Packet> packets;
    std::istringstream lines(listed.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string size, at, flags;
        if (!std::getline(fields, size, ',') || !std::getline(fields, at, ',') || !std::getline(fields, flags, ',')) continue;
        packets.push_back({std::stoll(at), std::stoll(size), flags.find('K') != std::string::npos});
    }
    EXPECT_FALSE(packets.empty()) << file;
    return packets;
}

// A copied export: its sound's packets, read once more by a copy of the
// sound from where the index places them. Its pictures' first key frame and
// last key-frame group are decoded before the copy is chosen, by checks that
// every road of the file shares and the engine keeps: the opening decodes
// the first picture, whose coding and colour tags the choice depends on, and
// the check of the end decodes the last picture shown from its key frame
// (`TrackFrames::decodes`), on a thread of its own while the copy runs. The
// copy decodes nothing and reads both once more to write them.
void copied(const fs::path& file, std::vector<int>& extra) {
    for (const Packet& p : packetsOf(file, "a")) addTo(extra, p.at, p.at + p.size, 1);
    const std::vector<Packet> pictures = packetsOf(file, "v");
    size_t last = 0;
    for (size_t i = 0; i < pictures.size(); ++i)
        if (pictures[i].key) last = i;
    for (size_t i = last; i < pictures.size(); ++i) addTo(extra, pictures[i].at, pictures[i].at + pictures[i].size, 1);
    addTo(extra, pictures.front().at, pictures.front().at + pictures.front().size, 1);
}

// A WAV's header and the 64 KiB after it, read for its length.
void wavLength(const fs::path& file, std::vector<int>& extra) {
    std::ifstream in(file, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    const size_t data = head.find("data");
    ASSERT_NE(data, std::string::npos) << file;
    addTo(extra, 0, static_cast<int64_t>(data) + 8 + (64 << 10), 1);
}

// Libavformat's probe of the first 64 KiB, read once more.
void probedOnce(const fs::path&, std::vector<int>& extra) { addTo(extra, 0, 64 << 10, 1); }

struct ReadCase {
    Case steps;
    bool hashed; // a source, hashed on its first ask, a whole read of its own
    std::vector<Rereads> rereads;
};

// Which bytes of a file were read more than allowed, as "from-to read N
// times where M may be", for a failure's message.
std::string overRead(const std::vector<std::pair<int64_t, int64_t>>& reads, const std::vector<int>& allowed) {
    std::vector<int> times(allowed.size(), 0);
    for (const auto& [at, length] : reads) {
        EXPECT_GE(at, 0) << "a read whose place could not be told";
        for (int64_t b = std::max<int64_t>(at, 0); b < std::min<int64_t>(at + length, static_cast<int64_t>(times.size())); ++b)
            ++times[static_cast<size_t>(b)];
    }
    std::string out;
    int shown = 0;
    for (size_t b = 0; b < times.size();) {
        if (times[b] <= allowed[b]) {
            ++b;
            continue;
        }
        size_t end = b;
        while (end < times.size() && times[end] == times[b] && allowed[end] == allowed[b]) ++end;
        if (++shown <= 8)
            out += std::to_string(b) + "-" + std::to_string(end) + " read " + std::to_string(times[b]) + " times where " +
                   std::to_string(allowed[b]) + " may be\n";
        b = end;
    }
    if (shown > 8) out += "and " + std::to_string(shown - 8) + " more stretches\n";
    return out;
}

} // namespace

// How many times over a request reads its source, counted byte by byte at
// the system call (reads, mappings and copies, on every thread, until the
// engine ends). The first ask hashes a source, a whole read of its own (the
// mix file is not a source and is not hashed); the road then reads it once
// through the library's one opening, and a later ask of the same file reads
// nothing it has read before. On top, the fixed re-reads each file has: a
// still's header read for its size; a WAV's header and the 64 KiB after it
// read for its length; the first 64 KiB read again by libavformat, and
// twice in a movie, whose streams are searched in their first packets; a
// movie's box headers and its index; the packets of a copied sound, read by
// its index, the pictures between them left alone; the copied pictures'
// first key frame, decoded by the opening, and last key-frame group, decoded
// by the check of the end; a fragmented movie read through once for its
// length.
TEST(SourceReads, EachRoadReadsItsSourceOnceOver) {
    const std::vector<ReadCase> cases{
        {{"logo.png", makeLogo, {{"a frame with a logo", logoFrameOf, 0}, {"the frame again", logoFrameOf, 0}}},
         true,
         {stillHeader}},
        {{"mix.wav", makeMix, {{"an export with the mix", exportWithMixOf, 0}}}, false, {wavLength, probedOnce}},
        {{"copied.mp4", makeCopiedClip, {{"an export copying the sound", copiedExportOf, 0}}},
         true,
         {probed, boxes, copied}},
        {{"fragmented.m4a", makeFragmentedSound, {{"asset.probe", probeOf, 0}}}, true, {boxes, readForItsLength}},
        {{"faces.mp4", copyClip, {{"faces", analysisOf("faces"), 0}, {"faces again", analysisOf("faces"), 0}}},
         true,
         {probed, boxes}},
    };
    for (const ReadCase& c : cases) {
        eachStep(
            c.steps, CountedEngine::Counts::bytesRead,
            [&](const Step& step, long counted, double size) {
                std::cout << c.steps.name << ", " << step.what << ": read " << static_cast<double>(counted) / size
                          << " times over\n";
            },
            [&](CountedEngine& engine, const fs::path& file) {
                // Reads a helper thread makes after the answer are counted too.
                engine.session().process().closeInput();
                EXPECT_EQ(engine.session().process().wait(), 0) << c.steps.name;
                std::vector<int> allowed(static_cast<size_t>(fs::file_size(file)), c.hashed ? 2 : 1);
                std::vector<int> extra(allowed.size(), 0);
                for (const Rereads& rereads : c.rereads) rereads(file, extra);
                for (size_t b = 0; b < allowed.size(); ++b) allowed[b] += extra[b];
                const auto reads = engine.reads();
                EXPECT_FALSE(reads.empty()) << c.steps.name << ": no read was logged";
                EXPECT_EQ(overRead(reads, allowed), "") << c.steps.name;
            });
    }
}
