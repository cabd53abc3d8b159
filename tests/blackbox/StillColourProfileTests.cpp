// Stills tagged with a colour profile, as phones write their photos and
// screenshots: a Display P3 picture shows its colours on every road, as a
// colour-managed viewer shows them; its sRGB-tagged twin keeps its codes.
// The profiles are made with Little CMS, the files with libvips; the answer
// is worked out here from the primaries, without any colour library.

#include "EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <lcms2.h>
#include <vips/vips8>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::runCommand;
using korvel::testing::sha256sum;
namespace fs = std::filesystem;

namespace {

const std::string ff = "ffmpeg -nostdin -v error -y ";
constexpr int width = 320, height = 180;

double srgbDecode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double srgbEncode(double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055; }

using Matrix = std::array<std::array<double, 3>, 3>;

Matrix inverse(const Matrix& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
            r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
        }
    }
    return r;
}

Matrix times(const Matrix& a, const Matrix& b) {
    Matrix r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
    return r;
}

// Linear RGB to XYZ for primaries (x, y) of red, green and blue and a D65 white.
Matrix toXYZ(const std::array<std::array<double, 2>, 3>& primaries) {
    const double wx = 0.3127, wy = 0.3290;
    Matrix p;
    for (int c = 0; c < 3; ++c) {
        const double x = primaries[c][0], y = primaries[c][1];
        p[0][c] = x / y;
        p[1][c] = 1;
        p[2][c] = (1 - x - y) / y;
    }
    const Matrix inv = inverse(p);
    const std::array<double, 3> white{wx / wy, 1, (1 - wx - wy) / wy};
    for (int c = 0; c < 3; ++c) {
        const double s = inv[c][0] * white[0] + inv[c][1] * white[1] + inv[c][2] * white[2];
        for (int r = 0; r < 3; ++r) p[r][c] *= s;
    }
    return p;
}

const std::array<std::array<double, 2>, 3> p3Primaries{{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}}};
const std::array<std::array<double, 2>, 3> srgbPrimaries{{{0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}}};

// Display P3 codes (0 to 1) as the sRGB codes that show the same colour,
// clipped where sRGB can't.
std::array<int, 3> p3AsSRGB(const std::array<double, 3>& codes) {
    static const Matrix m = times(inverse(toXYZ(srgbPrimaries)), toXYZ(p3Primaries));
    std::array<double, 3> linear;
    for (int c = 0; c < 3; ++c) linear[c] = srgbDecode(codes[c]);
    std::array<int, 3> out;
    for (int r = 0; r < 3; ++r) {
        const double l = m[r][0] * linear[0] + m[r][1] * linear[1] + m[r][2] * linear[2];
        out[r] = static_cast<int>(std::lround(255 * srgbEncode(std::clamp(l, 0.0, 1.0))));
    }
    return out;
}

// A grey code under a pure 1.8 gamma (an old Mac's grey), as an sRGB code.
int gamma18AsSRGB(double code) { return static_cast<int>(std::lround(255 * srgbEncode(std::pow(code, 1.8)))); }

std::string profileBytes(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

cmsToneCurve* srgbCurve() {
    const double parameters[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    return cmsBuildParametricToneCurve(nullptr, 4, parameters);
}

std::string rgbProfile(const std::array<std::array<double, 2>, 3>& primaries) {
    const cmsCIExyY white{0.3127, 0.3290, 1};
    const cmsCIExyYTRIPLE xyY{{primaries[0][0], primaries[0][1], 1}, {primaries[1][0], primaries[1][1], 1},
                              {primaries[2][0], primaries[2][1], 1}};
    cmsToneCurve* curve = srgbCurve();
    cmsToneCurve* curves[3] = {curve, curve, curve};
    std::string bytes = profileBytes(cmsCreateRGBProfile(&white, &xyY, curves));
    cmsFreeToneCurve(curve);
    return bytes;
}

std::string grey18Profile() {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.8);
    std::string bytes = profileBytes(cmsCreateGrayProfile(cmsD50_xyY(), curve));
    cmsFreeToneCurve(curve);
    return bytes;
}

enum class Tag { p3, srgb, grey18 };

struct Still {
    fs::path file;
    Tag tag;
    bool clearRight = false; // its right half fully transparent
};

// The file's codes as its decoder gives them (0 to 1, three a pixel) and
// its alpha: what a viewer that ignores the profile shows.
struct Codes {
    std::vector<double> rgb, alpha;
};

Codes codesOf(const fs::path& file) {
    vips::VImage image = vips::VImage::new_from_file(file.c_str());
    const double most = image.format() == VIPS_FORMAT_USHORT ? 65535 : 255;
    const int colours = image.bands() >= 3 ? 3 : 1;
    vips::VImage d = image.cast(VIPS_FORMAT_DOUBLE);
    size_t size = 0;
    double* memory = static_cast<double*>(d.write_to_memory(&size));
    Codes codes;
    const int bands = image.bands();
    for (size_t i = 0; i < size / sizeof(double) / bands; ++i) {
        for (int c = 0; c < 3; ++c) codes.rgb.push_back(memory[i * bands + (colours == 3 ? c : 0)] / most);
        codes.alpha.push_back(bands == colours + 1 ? memory[i * bands + colours] / most : 1.0);
    }
    g_free(memory);
    return codes;
}

// What a colour-managed viewer shows, as 8-bit sRGB codes.
std::vector<int> managed(const Codes& codes, Tag tag) {
    std::vector<int> out;
    for (size_t i = 0; i < codes.rgb.size(); i += 3) {
        if (tag == Tag::p3) {
            const auto shown = p3AsSRGB({codes.rgb[i], codes.rgb[i + 1], codes.rgb[i + 2]});
            out.insert(out.end(), shown.begin(), shown.end());
        } else {
            for (int c = 0; c < 3; ++c) {
                out.push_back(tag == Tag::grey18 ? gamma18AsSRGB(codes.rgb[i + c])
                                                 : static_cast<int>(std::lround(255 * codes.rgb[i + c])));
            }
        }
    }
    return out;
}

std::vector<int> rawCodes(const Codes& codes) {
    std::vector<int> out;
    for (double c : codes.rgb) out.push_back(static_cast<int>(std::lround(255 * c)));
    return out;
}

// A picture over the canvas's black: a clear pixel shows black.
std::vector<int> overBlack(std::vector<int> rgb, const Codes& codes) {
    for (size_t i = 0; i < codes.alpha.size(); ++i)
        if (codes.alpha[i] == 0) rgb[i * 3] = rgb[i * 3 + 1] = rgb[i * 3 + 2] = 0;
    return rgb;
}

// libvips writes only profiles it can read: this one goes in by hand, as
// an ICC segment of 600 bytes of nothing right after the JPEG's start.
void withUnreadableProfile(const fs::path& jpeg) {
    std::ifstream in(jpeg, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string body = std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(600, 'x');
    const size_t length = body.size() + 2;
    const std::string segment = std::string("\xFF\xE2") + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + body;
    bytes.insert(2, segment);
    std::ofstream(jpeg, std::ios::binary | std::ios::trunc) << bytes;
}

struct Fixtures {
    fs::path folder;
    std::vector<Still> stills;
    // The picture the stills are made of, and a print's CMYK JPEG of it.
    fs::path original, cmyk;
    Fixtures() {
        folder = korvel::testing::freshFolder("still-profiles");
        // Mid-saturated colours everywhere, where P3 and sRGB codes part
        // most (the fully saturated ones clip back to the same codes).
        EXPECT_EQ(vips_init("korvel-blackbox-tests"), 0);
        const std::string p3 = rgbProfile(p3Primaries), srgb = rgbProfile(srgbPrimaries), grey = grey18Profile();
        const vips::VImage x = vips::VImage::xyz(width, height)[0] / (width - 1.0), y = vips::VImage::xyz(width, height)[1] / (height - 1.0);
        vips::VImage base = (x * 180 + 40).bandjoin(y * 180 + 40).bandjoin(200 - x * 160 + y * 40).cast(VIPS_FORMAT_UCHAR)
                                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                                .copy_memory();
        auto tagged = [](vips::VImage image, const std::string& profile) {
            image = image.copy();
            vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, profile.data(), profile.size());
            return image;
        };
        auto save = [&](const std::string& name, vips::VImage image, Tag tag, bool clearRight = false) {
            const fs::path file = folder / name;
            const std::string ext = file.extension().string();
            if (ext == ".png") image.pngsave(file.c_str());
            else if (ext == ".jpg") image.jpegsave(file.c_str(), vips::VImage::option()->set("Q", 95));
            else image.heifsave(file.c_str(), vips::VImage::option()->set("Q", 90)->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
            stills.push_back({file, tag, clearRight});
        };
        for (const char* ext : {".png", ".jpg", ".heic"}) {
            save(std::string("p3") + ext, tagged(base, p3), Tag::p3);
            save(std::string("srgb") + ext, tagged(base, srgb), Tag::srgb);
        }
        vips::VImage deep = (base.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT)
                                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
        save("p3-16bit.png", tagged(deep, p3), Tag::p3);
        vips::VImage clearRight = (vips::VImage::xyz(width, height)[0] < width / 2).ifthenelse(255, 0).cast(VIPS_FORMAT_UCHAR);
        save("p3-alpha.png", tagged(base.bandjoin(clearRight), p3), Tag::p3, true);
        vips::VImage greyRamp = base.colourspace(VIPS_INTERPRETATION_B_W);
        save("grey-gamma18.png", tagged(greyRamp, grey), Tag::grey18);
        // A profile no colour library can read, and one for grey on colours,
        // describe nothing: the codes are shown as they are.
        save("unreadable-profile.jpg", base, Tag::srgb);
        withUnreadableProfile(stills.back().file);
        save("grey-profile-on-colours.jpg", tagged(base, grey), Tag::srgb);
        original = folder / "original.png";
        base.pngsave(original.c_str());
        // libvips converts through its CMYK profile and embeds it.
        cmyk = folder / "print.jpg";
        base.colourspace(VIPS_INTERPRETATION_CMYK).jpegsave(cmyk.c_str(), vips::VImage::option()->set("Q", 95));
    }
};

const Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

std::string source(const fs::path& file) {
    return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + "\"}";
}

// The still filling a canvas of its own size for 0.4 s.
std::string plan() {
    return R"({"version":1,"canvas":{"format":"horizontal","width":)" + std::to_string(width) + R"(,"height":)" +
           std::to_string(height) +
           R"(,"fps":{"num":25,"den":1}},"segments":[{"assetId":"a","srcStartUs":0,"srcEndUs":400000,)"
           R"("outStartUs":0,"outEndUs":400000,"speed":1.0,"transform":{"keyframes":[{"outUs":0,)"
           R"("center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null}],"videoOverlays":[],)"
           R"("textItems":[],"colorStack":[],"background":null,)"
           R"("audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":400000})";
}

class Engine {
public:
    explicit Engine(const fs::path& cache) : process_({"--cache-dir", cache.string()}) {}
    JSONValue ask(const std::string& method, const std::string& params) {
        const int64_t id = ++next_;
        process_.sendLine(EngineProcess::request(id, method, params));
        auto r = process_.responseFor(id, nullptr, std::chrono::seconds(180));
        return r ? *r : JSONValue();
    }
    bool succeeds(const std::string& method, const std::string& params) {
        const JSONValue r = ask(method, params);
        EXPECT_TRUE(r.member("result")) << method << ": " << r.canonical();
        return r.member("result") != nullptr;
    }

private:
    EngineProcess process_;
    int64_t next_ = 0;
};

enum class Road { thumbnail, frame, window, exported };

const char* nameOf(Road road) {
    switch (road) {
    case Road::thumbnail: return "thumbnail";
    case Road::frame: return "frame";
    case Road::window: return "window";
    case Road::exported: return "export";
    }
    return "?";
}

// The road's picture of the still, written to `out`.
bool drawn(Engine& engine, Road road, const fs::path& still, const fs::path& out) {
    const std::string sources = R"({"a":)" + source(still) + "}";
    const std::string to = R"(,"outPath":")" + out.string() + "\"}";
    switch (road) {
    case Road::thumbnail:
        return engine.succeeds("asset.thumbnail", R"({"source":)" + source(still) + R"(,"atUs":0,"maxLongEdge":)" +
                                                      std::to_string(width) + to);
    case Road::frame:
        return engine.succeeds("render.frame", R"({"plan":)" + plan() + R"(,"sources":)" + sources +
                                                   R"(,"variant":"after","atUs":0,"maxLongEdge":)" + std::to_string(width) + to);
    case Road::exported:
        return engine.succeeds("render.export", R"({"plan":)" + plan() + R"(,"sources":)" + sources +
                                                    R"(,"codec":"h264","videoBitrate":8000000)" + to);
    case Road::window: {
        const JSONValue listed = engine.ask("render.segments", R"({"plan":)" + plan() + R"(,"sources":)" + sources +
                                                                   R"(,"variant":"after"})");
        const JSONValue* list = listed.member("result") ? listed.member("result")->member("segments") : nullptr;
        if (!list || !list->arrayPtr() || list->arrayPtr()->empty()) {
            ADD_FAILURE() << "no window: " << listed.canonical();
            return false;
        }
        const JSONValue& w = list->arrayPtr()->front();
        return engine.succeeds("render.segment", R"({"plan":)" + plan() + R"(,"sources":)" + sources +
                                                     R"(,"variant":"after","key":")" + *w.member("key")->stringValue() +
                                                     R"(","track":"video","outStartUs":)" +
                                                     std::to_string(*w.member("outStartUs")->intValue()) + R"(,"outEndUs":)" +
                                                     std::to_string(*w.member("outEndUs")->intValue()) + to);
    }
    }
    return false;
}

// The first picture of a file as 8-bit RGB.
std::vector<int> rgbOf(const fs::path& file) {
    auto out = runCommand(ff + "-i '" + file.string() + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    EXPECT_TRUE(out) << file;
    return out ? std::vector<int>(out->begin(), out->end()) : std::vector<int>{};
}

double meanDifference(const std::vector<int>& shown, const std::vector<int>& expected) {
    EXPECT_EQ(shown.size(), expected.size());
    if (shown.empty() || shown.size() != expected.size()) return 255;
    double total = 0;
    for (size_t i = 0; i < shown.size(); ++i) total += std::abs((shown[i] & 0xFF) - expected[i]);
    return total / static_cast<double>(shown.size());
}

} // namespace

// Every road draws a tagged still as a colour-managed viewer shows it, in
// each kind of file a phone writes, 16-bit, with alpha and in grey; the
// sRGB-tagged twins keep their codes. The codes as stored, which the
// engine drew before, would fail every P3 row.
TEST(StillColourProfiles, TaggedStillsShowTheirColoursOnEveryRoad) {
    const Fixtures& f = fixtures();
    const fs::path dir = korvel::testing::freshFolder("still-profile-roads");
    Engine engine(dir / "cache");
    for (const Still& still : f.stills) {
        const Codes codes = codesOf(still.file);
        const std::vector<int> expected = managed(codes, still.tag), raw = rawCodes(codes);
        const bool moved = still.tag != Tag::srgb;
        if (moved) {
            EXPECT_GT(meanDifference(raw, expected), 8.0) << still.file.filename() << ": the codes as stored";
        }
        // The encoded roads add 4:2:0 and the encoder's losses.
        const std::vector<Road> roads = still.file.extension() == ".png" && !still.clearRight && still.tag != Tag::grey18
                                            ? std::vector<Road>{Road::thumbnail, Road::frame, Road::window, Road::exported}
                                            : std::vector<Road>{Road::thumbnail, Road::frame};
        for (Road road : roads) {
            const std::string what = still.file.filename().string() + " " + nameOf(road);
            const fs::path out = dir / (still.file.stem().string() + "-" + nameOf(road) + (road == Road::thumbnail || road == Road::frame ? ".png" : ".mp4"));
            if (!drawn(engine, road, still.file, out)) continue;
            const std::vector<int> shown = rgbOf(out);
            // A thumbnail keeps the clear pixels' colours; a frame shows the canvas there.
            const bool canvas = still.clearRight && road != Road::thumbnail;
            const double off = meanDifference(shown, canvas ? overBlack(expected, codes) : expected);
            const bool lossless = road == Road::thumbnail || road == Road::frame;
            EXPECT_LT(off, lossless ? 1.0 : 3.0) << what;
            if (moved) {
                EXPECT_GT(meanDifference(shown, canvas ? overBlack(raw, codes) : raw), 4.0) << what << " shows the codes as stored";
            } else if (lossless) {
                EXPECT_EQ(meanDifference(shown, raw), 0.0) << what << " keeps its codes";
            }
        }
    }
}

// A CMYK photo is shown through its own profile, near the RGB picture it was
// made from (its gamut and the JPEG lose some), not as its inks' codes.
TEST(StillColourProfiles, ACmykPhotoShowsThroughItsProfile) {
    const Fixtures& f = fixtures();
    const fs::path dir = korvel::testing::freshFolder("still-profile-cmyk");
    Engine engine(dir / "cache");
    const std::vector<int> original = rawCodes(codesOf(f.original)), inks = rawCodes(codesOf(f.cmyk));
    EXPECT_GT(meanDifference(inks, original), 40.0) << "the inks' codes";
    for (Road road : {Road::thumbnail, Road::frame}) {
        const fs::path out = dir / (std::string(nameOf(road)) + ".png");
        if (!drawn(engine, road, f.cmyk, out)) continue;
        EXPECT_LT(meanDifference(rgbOf(out), original), 8.0) << nameOf(road);
    }
}
