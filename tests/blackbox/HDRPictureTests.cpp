// A phone's HDR clip (10-bit HLG, stored turned a quarter) drawn smaller
// than it is stored, in single frames and preview windows: turned as
// ffmpeg turns the same instant, and in the tones the engine shows the clip
// in at its own size, where nothing is resampled. Media made with the
// ffmpeg tool.

#include "EngineProcess.hpp"
#include "tests/support/Pictures.hpp"
#include "tests/support/Shell.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::Pixels;
namespace fs = std::filesystem;

namespace {

const std::string ff = "ffmpeg -nostdin -v error -y ";

// Four tones, one a quadrant, stored turned a quarter: a picture turned the
// wrong way shows them in other places.
fs::path turnedHLG(const fs::path& folder) {
    const fs::path plain = folder / "upright.mp4", turned = folder / "turned.mp4";
    // Stored 384 x 216; shown turned a quarter clockwise, 216 x 384.
    const std::string boxes = "drawbox=x=0:y=0:w=192:h=108:color=0x304870:t=fill,drawbox=x=192:y=0:w=192:h=108:color=0x704030:t=fill,"
                              "drawbox=x=0:y=108:w=192:h=108:color=0x606060:t=fill,drawbox=x=192:y=108:w=192:h=108:color=0x307040:t=fill";
    EXPECT_TRUE(korvel::testing::runCommand(
        ff + "-f lavfi -i color=c=black:s=384x216:r=30:d=1 -vf '" + boxes + "' -c:v libx264 -preset veryfast -qp 4 "
             "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc '" + plain.string() + "'"));
    EXPECT_TRUE(korvel::testing::runCommand(ff + "-i '" + plain.string() + "' -c copy -metadata:s:v:0 rotate=90 '" +
                                            turned.string() + "'"));
    return turned;
}

std::string plan(int64_t width, int64_t height) {
    return R"({"version":1,"canvas":{"format":"vertical","width":)" + std::to_string(width) + R"(,"height":)" +
           std::to_string(height) +
           R"(,"fps":{"num":30,"den":1}},"segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":1000000,)"
           R"("outStartUs":0,"outEndUs":1000000,"speed":1.0,"transform":{"keyframes":[{"outUs":0,)"
           R"("center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null}],"videoOverlays":[],"textItems":[],)"
           R"("colorStack":[],"background":null,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},)"
           R"("timeMap":{"entries":[]},"durationUs":1000000})";
}

// ffmpeg's picture of the file at `seconds`, upright, Lanczos to the size in
// light, HLG's display light with 1.0 at 203 cd/m2, coded as BT.709.
Pixels reference(const fs::path& file, double seconds, int width, int height) {
    const std::string filter = "zscale=w=" + std::to_string(width) + ":h=" + std::to_string(height) +
                               ":f=lanczos:t=linear:npl=203:p=bt709,format=gbrpf32le,zscale=t=bt709:m=bt709:r=full";
    auto pictures = korvel::testing::picturesOf(file, width, height, 1, "-ss " + std::to_string(seconds), filter);
    return pictures.empty() ? Pixels{} : pictures.front();
}

// Each quadrant's mean over its middle, channel by channel.
std::array<double, 12> quadrantMeans(const Pixels& p) {
    std::array<double, 12> out{};
    if (p.empty()) return out;
    int q = 0;
    for (auto [cx, cy] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}) {
        int n = 0;
        for (int y = int((cy - 0.1) * p.height); y < int((cy + 0.1) * p.height); ++y) {
            for (int x = int((cx - 0.1) * p.width); x < int((cx + 0.1) * p.width); ++x) {
                for (int k = 0; k < 3; ++k) out[size_t(q * 3 + k)] += static_cast<unsigned char>(p.rgb[size_t((y * p.width + x) * 3 + k)]);
                ++n;
            }
        }
        for (int k = 0; k < 3; ++k) out[size_t(q * 3 + k)] /= n;
        ++q;
    }
    return out;
}

// Channel k's share of quadrant q's colour.
double share(const std::array<double, 12>& means, size_t q, size_t k) {
    const double sum = means[q * 3] + means[q * 3 + 1] + means[q * 3 + 2];
    return sum > 0 ? means[q * 3 + k] / sum : 0;
}

} // namespace

TEST(HDRPicture, ATurnedHLGClipDrawnSmallerIsTurnedAndTonedAsAtItsOwnSize) {
    const fs::path folder = korvel::testing::freshFolder("hdr-picture");
    const fs::path movie = turnedHLG(folder);
    const std::string source = R"({"a":{"path":")" + movie.string() + R"(","contentHash":")" +
                               korvel::testing::sha256sum(movie) + "\"}}";
    EngineProcess engine({"--cache-dir", (folder / "cache").string()});
    int64_t id = 0;
    auto ask = [&](const std::string& method, const std::string& params) {
        engine.sendLine(EngineProcess::request(++id, method, params));
        auto r = engine.responseFor(id, nullptr, std::chrono::seconds(120));
        EXPECT_TRUE(r && r->member("result")) << method << ": " << (r ? r->canonical() : "no answer");
    };
    ask("asset.probe", R"({"path":")" + movie.string() + "\"}");
    // A frame at a third and at two fifths of the upright size, and a
    // preview window of the frames around it.
    struct Case {
        const char* what;
        int64_t width, height;
        bool window;
    };
    // At its own size: read as it is stored, turned, and never resampled.
    const fs::path full = folder / "full.png";
    ask("render.frame", R"({"plan":)" + plan(216, 384) + R"(,"sources":)" + source +
                            R"(,"variant":"after","atUs":400000,"maxLongEdge":384,"outPath":")" + full.string() + "\"}");
    const auto whole = quadrantMeans(korvel::testing::pixelsOf(full));
    const auto theirs = quadrantMeans(reference(movie, 0.4, 216, 384));
    for (const Case& c : {Case{"frame", 72, 128, false}, Case{"frame", 86, 154, false}, Case{"window", 108, 192, true}}) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        const fs::path out = folder / (std::string(c.what) + std::to_string(c.width) + (c.window ? ".mp4" : ".png"));
        if (c.window) {
            ask("render.segment", R"({"plan":)" + plan(c.width, c.height) + R"(,"sources":)" + source +
                                      R"(,"variant":"after","key":")" + std::string(64, 'a') +
                                      R"(","track":"video","outStartUs":0,"outEndUs":1000000,"outPath":")" + out.string() + "\"}");
        } else {
            ask("render.frame", R"({"plan":)" + plan(c.width, c.height) + R"(,"sources":)" + source +
                                    R"(,"variant":"after","atUs":400000,"maxLongEdge":)" + std::to_string(c.height) +
                                    R"(,"outPath":")" + out.string() + "\"}");
        }
        const auto [width, height] = korvel::testing::storedSize(out);
        ASSERT_GT(width, 0);
        EXPECT_EQ(width * c.height, height * c.width) << "upright at the canvas's shape";
        const Pixels ours = c.window ? korvel::testing::picturesOf(out, width, height, 13).back() : korvel::testing::pixelsOf(out);
        const auto a = quadrantMeans(ours);
        for (size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], whole[k], 3.0) << "quadrant " << k / 3 << " channel " << k % 3;
        // Each quadrant's colour nearest ffmpeg's of the same quadrant: its
        // tone curve is zimg's own, so colours are held by their shares.
        for (size_t q = 0; q < 4; ++q) {
            auto apart = [&](size_t other) {
                double d = 0;
                for (size_t k = 0; k < 3; ++k) d += std::pow(share(a, q, k) - share(theirs, other, k), 2);
                return d;
            };
            for (size_t other = 0; other < 4; ++other) {
                if (other == q) continue;
                EXPECT_LT(apart(q), apart(other)) << "quadrant " << q << " looks like ffmpeg's " << other;
            }
        }
    }
}
