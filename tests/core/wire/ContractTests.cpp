/*
 * Holds the engine's method params and results to exact wire behaviour. Each refusal must be an
 * EngineFailure with code -32602 whose message is "Params do not match the contract: " followed by
 * a path and a reason. Each successful read or write must keep the presence, number and enum rules
 * shown. Params are built from text, with "$PLAN" replaced by the full plan fixture, and fed
 * through decoded<T>. Results go through encoding and are either compared as canonical text or
 * read back.
 */
#include "Core/Wire/AssetMethodTypes.hpp"
#include "Core/Wire/FrameMethodTypes.hpp"
#include "Core/Wire/ExportMethodTypes.hpp"
#include "Core/Wire/LiveMethodTypes.hpp"
#include "Core/Wire/SegmentMethodTypes.hpp"
#include "Core/Wire/TextMethodTypes.hpp"
#include "tests/core/plan/PlanFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace korvel;
using namespace korvel::fixture;

namespace {

JSONValue parse(std::string_view text) { return JSONValue::parsing(text); }

// Params text with "$PLAN" standing for the full plan fixture.
JSONValue params(std::string text) {
    // Only the first "$PLAN" is replaced, and 5 is its length; text without it is parsed as is.
    auto at = text.find("$PLAN");
    if (at != std::string::npos) text.replace(at, 5, fullPlanJSON);
    return parse(text);
}

// Wraps decoded<T> in a function of one shape so that cases reading different param types fit one
// table. The decoded value is discarded, because only a throw matters here.
template <class T> std::function<void(const JSONValue&)> reads() {
    return [](const JSONValue& v) { (void)decoded<T>(v); };
}

} // namespace

TEST(Contract, FailuresCarryTheExactReason) {
    struct Case {
        const char* method;
        std::function<void(const JSONValue&)> read;
        std::string params;
        std::string reason;
    };
    // A complete source, reused by the thumbnail cases that must fail on a later field.
    const std::string source = R"("source":{"path":"/m/a.mov","contentHash":"ab"})";
    // Paths read as in the messages. A missing key at the top is ".path", and a wrong type at the
    // top has an empty path before the colon. Nested keys are joined by dots, and array items
    // appear as "Index 1". Numbers must be whole and fit in 64 bits, so 2.5 and 1e19 fail, the
    // latter shown as 1e+19. Enum text is matched exactly, so "Before", "H264" and "keepHdr" are
    // refused.
    const Case cases[] = {
        {"asset.probe", reads<ProbeParams>(), "{}", "missing .path"},
        {"asset.probe", reads<ProbeParams>(), R"("a.mov")", ": Expected an object but found a string instead."},
        {"asset.probe", reads<ProbeParams>(), "null", ": Expected an object but found null instead."},
        {"asset.probe", reads<ProbeParams>(), R"({"path":5})", "path: Expected a string but found a number instead."},
        {"asset.probe", reads<ProbeParams>(), R"({"path":null})", "path: Expected a string but found null instead."},
        {"asset.thumbnail", reads<ThumbnailParams>(), R"({"source":{"path":"/m/a.mov"},"atUs":0})",
         "missing source.contentHash"},
        {"asset.thumbnail", reads<ThumbnailParams>(), R"({"source":"/m/a.mov"})",
         "source: Expected an object but found a string instead."},
        {"asset.thumbnail", reads<ThumbnailParams>(), "{" + source + R"(,"atUs":2.5,"maxLongEdge":320,"outPath":"/o"})",
         "atUs: The number 2.5 is not a 64-bit integer."},
        {"asset.thumbnail", reads<ThumbnailParams>(), "{" + source + R"(,"atUs":1e19,"maxLongEdge":320,"outPath":"/o"})",
         "atUs: The number 1e+19 is not a 64-bit integer."},
        {"render.segments", reads<SegmentListParams>(), R"({"plan":$PLAN,"variant":"after"})", "missing .sources"},
        {"render.segments", reads<SegmentListParams>(),
         R"({"plan":$PLAN,"sources":{"interview":{"path":"/m/i.mov"}},"variant":"after"})",
         "missing sources.interview.contentHash"},
        {"render.segments", reads<SegmentListParams>(),
         R"({"plan":$PLAN,"sources":{},"mattes":{"m1":{"assetId":"a","path":"/m","greenScreen":"yes"}},"variant":"after"})",
         "mattes.m1.greenScreen: Expected a boolean but found a string instead."},
        // A client's key in a path is cut at 64 characters, as anywhere else.
        {"render.segments", reads<SegmentListParams>(),
         R"({"plan":$PLAN,"sources":{},"mattes":{")" + std::string(95, 'k') + R"(":{"assetId":"a"}},"variant":"after"})",
         "missing mattes." + std::string(64, 'k') + "\u2026.path"},
        {"render.segments", reads<SegmentListParams>(),
         R"({"plan":$PLAN,"sources":{")" + std::string(64, 's') + R"(":{"path":5,"contentHash":"ab"}},"variant":"after"})",
         "sources." + std::string(64, 's') + ".path: Expected a string but found a number instead."},
        {"render.segments", reads<SegmentListParams>(), R"({"plan":$PLAN,"sources":{},"variant":"Before"})",
         "variant: Expected one of \"before\", \"after\" but found \"Before\"."},
        {"render.segment", reads<SegmentParams>(), R"({"outPath":"/o"})", "missing .plan"},
        {"render.segment", reads<SegmentParams>(),
         R"({"plan":$PLAN,"key":"k","variant":"after","track":"both","outStartUs":0,"outEndUs":1,"outPath":"/o"})",
         "track: Expected one of \"video\", \"audio\" but found \"both\"."},
        {"render.frame", reads<FrameParams>(), R"({"plan":$PLAN,"atUs":0,"maxLongEdge":640,"outPath":"/o"})",
         "missing .variant"},
        {"render.export", reads<ExportParams>(), R"({"plan":$PLAN,"codec":"hevc","outPath":"/o"})",
         "missing .videoBitrate"},
        {"render.export", reads<ExportParams>(), R"({"plan":$PLAN,"codec":"H264","videoBitrate":1,"outPath":"/o"})",
         "codec: Expected one of \"h264\", \"hevc\" but found \"H264\"."},
        {"render.export", reads<ExportParams>(),
         R"({"plan":$PLAN,"codec":"hevc","videoBitrate":1,"outPath":"/o","dynamicRange":"keepHdr"})",
         "dynamicRange: Expected one of \"sdr\", \"keep_hdr\" but found \"keepHdr\"."},
        {"render.live", reads<LiveParams>(), R"({"sources":{}})", "missing .plan"},
        {"render.measureText", reads<TextMeasureParams>(), R"({"plan":{"version":1}})", "missing plan.canvas"},
        {"render.textLayout", reads<TextLayoutParams>(), R"({"plan":$PLAN})", "missing .ids"},
        {"render.textLayout", reads<TextLayoutParams>(), R"({"plan":$PLAN,"ids":["cap-1",null]})",
         "ids.Index 1: Expected a string but found null instead."},
    };
    for (const auto& c : cases) {
        try {
            c.read(params(c.params));
            // A read that succeeds fails the case; without this line, a case that stops refusing
            // would pass with no check run.
            ADD_FAILURE() << c.method << " read " << c.params;
        } catch (const EngineFailure& failure) {
            // Every refusal carries the same code and the same prefix before its reason.
            EXPECT_EQ(failure.code, -32602) << c.method;
            EXPECT_EQ(failure.message, std::string("Params do not match the contract: ") + c.reason) << c.method;
        }
    }
}

// A bound below one pixel has no picture that fits it.
TEST(Contract, RefusesSizeBoundsBelowOne) {
    struct Case {
        std::function<void(const JSONValue&)> read;
        std::string params;
        const char* reason;
    };
    // Zero and negative bounds are refused for thumbnails, frames and live renders alike, and the
    // message names the value found.
    const Case cases[] = {
        {reads<ThumbnailParams>(),
         R"({"source":{"path":"/a","contentHash":"h"},"atUs":0,"maxLongEdge":0,"outPath":"/o"})",
         "maxLongEdge: Expected an integer of at least 1 but found 0."},
        {reads<FrameParams>(), R"({"plan":$PLAN,"variant":"after","atUs":0,"maxLongEdge":-640,"outPath":"/o"})",
         "maxLongEdge: Expected an integer of at least 1 but found -640."},
        {reads<LiveParams>(), R"({"plan":$PLAN,"maxLongEdge":0})",
         "maxLongEdge: Expected an integer of at least 1 but found 0."},
    };
    for (const auto& c : cases) {
        try {
            c.read(params(c.params));
            ADD_FAILURE() << c.params;
        } catch (const EngineFailure& failure) {
            EXPECT_EQ(failure.code, -32602);
            EXPECT_EQ(failure.message, std::string("Params do not match the contract: ") + c.reason);
        }
    }
    // A bound of exactly 1 is accepted, so the lower limit is inclusive.
    auto thumbnail = decoded<ThumbnailParams>(
        parse(R"({"source":{"path":"/a","contentHash":"h"},"atUs":0,"maxLongEdge":1,"outPath":"/o"})"));
    EXPECT_EQ(thumbnail.maxLongEdge, 1);
    // A null bound reads as no bound, not as a bound below one.
    EXPECT_FALSE(decoded<LiveParams>(params(R"({"plan":$PLAN,"maxLongEdge":null})")).maxLongEdge);
}

TEST(Contract, PresenceRulesOnReading) {
    // Extra keys are ignored; an optional null reads as absent.
    auto probe = decoded<ProbeParams>(parse(R"({"path":"/m/a.mov","priority":"background"})"));
    EXPECT_EQ(probe.path, "/m/a.mov");

    // greenScreen: null reads as std::nullopt, the same as leaving the key out.
    auto matte = decoded<MatteRef>(parse(R"({"assetId":"a","path":"/m","greenScreen":null})"));
    EXPECT_EQ(matte, (MatteRef{"a", "/m", std::nullopt}));

    // With only the plan given, the optional sources, audioPath and sound all stay empty.
    auto live = decoded<LiveParams>(params(R"({"plan":$PLAN})"));
    EXPECT_FALSE(live.sources);
    EXPECT_FALSE(live.audioPath);
    EXPECT_FALSE(live.sound);

    auto exported = decoded<ExportParams>(params(R"({"plan":$PLAN,"codec":"hevc","videoBitrate":8000000,"outPath":"/o"})"));
    // Neither dynamicRange nor qualityAsked is set when the params leave them out, and "keep_hdr"
    // maps to DynamicRange::keepHdr.
    EXPECT_FALSE(exported.dynamicRange);
    EXPECT_FALSE(exported.qualityAsked);
    exported = decoded<ExportParams>(
        params(R"({"plan":$PLAN,"codec":"hevc","videoBitrate":8000000,"outPath":"/o","dynamicRange":"keep_hdr"})"));
    EXPECT_EQ(exported.dynamicRange, DynamicRange::keepHdr);

    auto segment = decoded<SegmentParams>(
        params(R"({"plan":$PLAN,"key":"k","variant":"before","track":"audio","outStartUs":0,"outEndUs":1,"outPath":"/o"})"));
    // render.segment reads without sources, and the track text "audio" maps to
    // SegmentTrack::audio.
    EXPECT_FALSE(segment.sources);
    EXPECT_EQ(segment.track, SegmentTrack::audio);

    // A ProbeResult needs its Nullable keys even when they hold nothing.
    EXPECT_THROW(decoded<ProbeResult>(parse(R"({"kind":"audio","contentHash":"h","durationUs":1,"width":0,"height":0,)"
                                            R"("firstPtsUs":0,"hasAudio":true,"color":null})")),
                 EngineFailure);
}

TEST(Contract, NumbersFollowTheJSONValueModel) {
    // "2.0" on the wire is already the integer 2.
    auto thumbnail = decoded<ThumbnailParams>(
        parse(R"({"source":{"path":"/a","contentHash":"h"},"atUs":2.0,"maxLongEdge":320,"outPath":"/o"})"));
    EXPECT_EQ(thumbnail.atUs, 2);
    // A value built in code may hold 2.0 as a double; as text it would read
    // as the integer 2, so it reads so here too. 2.5 and 2^63 still do not.
    JSONValue built = parse(R"({"source":{"path":"/a","contentHash":"h"},"atUs":0,"maxLongEdge":320,"outPath":"/o"})");
    // insert_or_assign replaces atUs in place, so each step below tests one value on the same
    // object.
    built.objectPtr()->insert_or_assign("atUs", JSONValue(2.0));
    EXPECT_EQ(decoded<ThumbnailParams>(built).atUs, 2);
    // -2^63 is exactly representable as a double and is the smallest 64-bit integer, so it reads
    // as that integer.
    built.objectPtr()->insert_or_assign("atUs", JSONValue(-9223372036854775808.0));
    EXPECT_EQ(decoded<ThumbnailParams>(built).atUs, std::numeric_limits<int64_t>::min());
    // 2.5 has a fraction, and 2^63 is one past the largest 64-bit integer, so both are refused.
    for (double bad : {2.5, 9223372036854775808.0}) {
        built.objectPtr()->insert_or_assign("atUs", JSONValue(bad));
        EXPECT_THROW(decoded<ThumbnailParams>(built), EngineFailure) << bad;
    }
    // Integers read into floating fields unchanged.
    auto row = decoded<TextLayoutRow>(parse(R"({"planLine":0,"x":1,"y":-3,"width":2,"height":4,"fontSize":9007199254740993,)"
                                            R"("lineHeight":4,"letterSpacing":0,"wordSpacing":0.5,"uppercase":false})"));
    EXPECT_EQ(row.x, 1.0);
    EXPECT_EQ(row.y, -3.0);
    // 9007199254740993 is 2^53+1, which a double cannot hold, so it reads as the nearest double,
    // 2^53 = 9007199254740992.
    EXPECT_EQ(row.fontSize, 9007199254740992.0);
}

TEST(Contract, WritingFollowsThePresenceRules) {
    struct Case {
        JSONValue written;
        const char* expected;
    };
    // Canonical text sorts keys. An absent value is written as null for ProbeResult's color and
    // fps and for TextMeasure's issue. The key is left out for MatteRef's greenScreen,
    // SegmentListEntry's copied and the last two fields of SegmentResult and ExportResult. A whole
    // double such as a scale of 1.0 is written as 1.
    const Case cases[] = {
        {encoding(ProbeResult{AssetKind::audio, "h", 5000, 0, 0, std::nullopt, 0, true, std::nullopt}),
         R"({"color":null,"contentHash":"h","durationUs":5000,"firstPtsUs":0,"fps":null,"hasAudio":true,"height":0,"kind":"audio","width":0})"},
        {encoding(ProbeResult{AssetKind::video, "h", 1, 2, 3, FrameRate{25, 1}, 4, false,
                              AssetColor{"bt709", "bt709", "bt709", false, false}}),
         R"({"color":{"fullRange":false,"hdr":false,"matrix":"bt709","primaries":"bt709","transfer":"bt709"},)"
         R"("contentHash":"h","durationUs":1,"firstPtsUs":4,"fps":{"den":1,"num":25},"hasAudio":false,"height":3,"kind":"video","width":2})"},
        {encoding(MatteRef{"a", "/m", std::nullopt}), R"({"assetId":"a","path":"/m"})"},
        {encoding(SegmentListEntry{"k", 0, 1000000, 30, true, std::nullopt}),
         R"({"cached":true,"frameCount":30,"key":"k","outEndUs":1000000,"outStartUs":0})"},
        {encoding(SegmentListEntry{"k", 0, 1000000, 30, false, true}),
         R"({"cached":false,"copied":true,"frameCount":30,"key":"k","outEndUs":1000000,"outStartUs":0})"},
        {encoding(SegmentResult{"k", "/o", 10, 0, 1000, 3, std::nullopt, std::nullopt}),
         R"({"byteLength":10,"durationUs":1000,"firstPtsUs":0,"frameCount":3,"key":"k","path":"/o"})"},
        {encoding(ExportResult{"/o.mp4", 10, 1000, 3, 1080, 1920, std::nullopt, std::nullopt}),
         R"({"byteLength":10,"durationUs":1000,"frameCount":3,"height":1920,"path":"/o.mp4","width":1080})"},
        {encoding(TextMeasure{"cap", 2, 1.0, 0, std::nullopt}),
         R"({"id":"cap","issue":null,"lines":2,"overflowPx":0,"scale":1})"},
        {encoding(TextMeasure{"cap", 4, 0.4, 12.5, TextMeasureIssue::overflow}),
         R"({"id":"cap","issue":"overflow","lines":4,"overflowPx":12.5,"scale":0.4})"},
        {encoding(LiveResult{"live-1", 9000000, 270, 540, 960, "v:2 a:1"}),
         R"({"durationUs":9000000,"frameCount":270,"height":960,"id":"live-1","structure":"v:2 a:1","width":540})"},
        {encoding(TextMeasureResult{}), R"({"items":[]})"},
    };
    // Comparing canonical text checks key order and number form together.
    for (const auto& c : cases) EXPECT_EQ(c.written.canonical(), c.expected);
}

// Encoding and then decoding each result gives back an equal value, including negative, fractional
// and absent fields.
TEST(Contract, ResultsReadBackEqual) {
    TextLayoutResult layout{{TextLayoutItem{"t", 10.5, 20, 300.25, 80, 0.7,
                                            {TextLayoutRow{0, 10.5, 20, 300.25, 40, 32, 40, 0.5, 8, false},
                                             TextLayoutRow{1, 12, 60, 296, 40, 18.5, 40, -0.4, 4, true}}}}};
    EXPECT_EQ(decoded<TextLayoutResult>(encoding(layout)), layout);
    TextMeasureResult measured{{{"a", 0, 1.0, 0, TextMeasureIssue::noGlyph}, {"b", 1, 0.55, 0, std::nullopt}}};
    EXPECT_EQ(decoded<TextMeasureResult>(encoding(measured)), measured);
    // A TextMeasure with no issue key reads with no issue, so that key is not required on reading.
    EXPECT_FALSE(decoded<TextMeasure>(parse(R"({"id":"x","lines":1,"scale":1,"overflowPx":0})")).issue);
    SegmentListResult list{{{"k1", 0, 1, 1, false, true}, {"k2", 1, 2, 1, true, std::nullopt}}};
    EXPECT_EQ(decoded<SegmentListResult>(encoding(list)), list);
}

TEST(Contract, DoublesAreWrittenAsTextWouldReadThem) {
    struct Case {
        double value;
        JSONValue expected;
    };
    // Whole doubles within the 64-bit range are written as integers: 2.0 as 2, -0.0 as 0, and
    // -2^63 as the smallest int64. 1e19 and 2^63 lie outside that range and stay doubles, and 2.5
    // keeps its fraction.
    const Case cases[] = {
        {2.0, JSONValue(2)},
        {-0.0, JSONValue(0)},
        {2.5, JSONValue(2.5)},
        {1e19, JSONValue(1e19)},
        {-9223372036854775808.0, JSONValue(std::numeric_limits<int64_t>::min())},
        {9223372036854775808.0, JSONValue(9223372036854775808.0)},
    };
    for (const auto& c : cases) EXPECT_EQ(encoding(c.value), c.expected) << c.value;

    // NaN and both infinities have no JSON form, so encoding a TextMeasure whose scale is one of
    // them throws JSONEncodingError.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_THROW(encoding(TextMeasure{"x", 1, bad, 0, std::nullopt}), JSONEncodingError);
    }
}

TEST(Contract, EnumsConvertThroughOneTable) {
    // Each enum converts both ways through its raw text. fromRawValue gives an empty result for
    // text it does not know, and case counts.
    EXPECT_EQ(rawValue(DynamicRange::keepHdr), "keep_hdr");
    EXPECT_EQ(fromRawValue<DynamicRange>("keep_hdr"), DynamicRange::keepHdr);
    EXPECT_FALSE(fromRawValue<DynamicRange>("keepHdr"));
    EXPECT_FALSE(fromRawValue<AssetKind>("Video"));
    EXPECT_EQ(fromRawValue<SegmentTrack>("audio"), SegmentTrack::audio);
    // Equal frame rates hash alike, and swapping num and den changes the hash for this pair.
    EXPECT_EQ(std::hash<FrameRate>{}(FrameRate{30000, 1001}), std::hash<FrameRate>{}(FrameRate{30000, 1001}));
    EXPECT_NE(std::hash<FrameRate>{}(FrameRate{30000, 1001}), std::hash<FrameRate>{}(FrameRate{1001, 30000}));
}

namespace {
// A record that carries raw JSON, as results of other method tables do.
struct Carried {
    // A raw JSON field held without std::optional: its key must be present, though null is a valid
    // value.
    JSONValue analysis;
    // Optional raw JSON, which reads as std::nullopt when its key is missing.
    std::optional<JSONValue> extra;
    bool operator==(const Carried&) const = default;
    static Carried decode(const JSONReader& in) {
        Carried c;
        in.read("analysis", c.analysis);
        in.read("extra", c.extra);
        return c;
    }
    void encode(JSONWriter& out) const {
        out.write("analysis", analysis);
        // An absent extra is left out of the written object.
        out.write("extra", extra);
    }
};
} // namespace

TEST(Contract, RawJSONFieldsCarryNullButNeedTheirKey) {
    // null reads into analysis as a null JSONValue, and the missing extra reads as std::nullopt.
    EXPECT_EQ(decoded<Carried>(parse(R"({"analysis":null})")), (Carried{JSONValue(), std::nullopt}));
    EXPECT_EQ(encoding(Carried{JSONValue(), std::nullopt}).canonical(), R"({"analysis":null})");
    auto c = decoded<Carried>(parse(R"({"analysis":{"a":[1,"x"]},"extra":3})"));
    EXPECT_EQ(c.analysis, parse(R"({"a":[1,"x"]})"));
    EXPECT_EQ(c.extra, JSONValue(3));
    // Without the analysis key the read is refused, even though a null value would be accepted.
    EXPECT_THROW(decoded<Carried>(parse("{}")), EngineFailure);
}

// Every system call stops at a NUL: "/m/Precious\u0000.jpg" would name the
// folder /m/Precious. Path fields refuse it; other text keeps it.
TEST(Contract, PathFieldsRefuseNul) {
    struct Case {
        std::function<void(const JSONValue&)> read;
        std::string params;
        const char* reason;
    };
    // Six characters of JSON escape, which the parser turns into a single NUL byte inside the
    // string.
    const std::string nul = "\\u0000";
    const std::string source = R"("source":{"path":"/m/a.mov","contentHash":"ab"})";
    const Case cases[] = {
        {reads<ProbeParams>(), R"({"path":"/m/small.mp4)" + nul + R"(x"})", "path"},
        {reads<ThumbnailParams>(), "{" + source + R"(,"atUs":0,"maxLongEdge":320,"outPath":"/m/Precious)" + nul + R"(.jpg"})",
         "outPath"},
        {reads<ThumbnailParams>(), R"({"source":{"path":"/m/a)" + nul + R"(","contentHash":"ab"},"atUs":0,"maxLongEdge":1,"outPath":"/o.jpg"})",
         "source.path"},
        {reads<FrameParams>(), R"({"plan":$PLAN,"variant":"after","atUs":0,"maxLongEdge":640,"outPath":")" + nul + R"("})",
         "outPath"},
        {reads<ExportParams>(),
         R"({"plan":$PLAN,"codec":"hevc","videoBitrate":1,"outPath":"/o.mp4","audioPath":"/a)" + nul + R"(.m4a"})",
         "audioPath"},
        {reads<SegmentListParams>(),
         R"({"plan":$PLAN,"sources":{"interview":{"path":"/m/i)" + nul + R"(","contentHash":"h"}},"variant":"after"})",
         "sources.interview.path"},
        {reads<SegmentListParams>(),
         R"({"plan":$PLAN,"sources":{},"mattes":{"m1":{"assetId":"a","path":"/m)" + nul + R"(","greenScreen":true}},"variant":"after"})",
         "mattes.m1.path"},
    };
    for (const auto& c : cases) {
        try {
            c.read(params(c.params));
            ADD_FAILURE() << c.params;
        } catch (const EngineFailure& failure) {
            EXPECT_EQ(failure.code, -32602) << c.params;
            // The reason names the path of the field that held the NUL.
            EXPECT_EQ(failure.message, std::string("Params do not match the contract: ") + c.reason +
                                           ": A file path can't hold the character U+0000.");
        }
    }
    // ids are not paths, so the NUL is kept. The literal is split as "cap\0" "1" because "\01"
    // would read as one octal escape, and the explicit length 5 keeps the NUL inside the
    // std::string.
    auto ids = decoded<TextLayoutParams>(params(R"({"plan":$PLAN,"ids":["cap)" + nul + R"(1"]})"));
    EXPECT_EQ(ids.ids.at(0), std::string("cap\0" "1", 5));
}
