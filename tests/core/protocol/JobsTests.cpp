/*
 * Checks how JobContext turns a child job's progress into its parent's, and checks the engine's
 * handshake and unknown-method answers. Capture stands in for the parent: its context appends
 * every forwarded report to a vector that the tests then inspect. A part(from, to) scales a
 * child's done/total into per-mille of the parent's span, so each forwarded report reads as items
 * out of 1000 and keeps the child's phase. The handshake tests send engine.hello through
 * Engine::handle and compare the encoded JSON-RPC text.
 */
#include "Core/Protocol/Engine.hpp"
#include "korvel-engine/Jobs.hpp"

#include <gtest/gtest.h>

using namespace korvel;

namespace {
struct Capture {
    std::vector<EngineProgress> reports;
    // The lambda captures this, so a Capture must outlive every context and part made from it.
    JobContext context() {
        return JobContext([this](const EngineProgress& p) { reports.push_back(p); });
    }
};
EngineProgress of(int64_t done, std::optional<int64_t> total) {
    return {EngineProgress::Phase::analyze, EngineProgress::Unit::frames, done, total};
}
} // namespace

TEST(JobContextPart, MapsChildReportsToPerMille) {
    struct Case {
        double from, to;
        int64_t done;
        std::optional<int64_t> total;
        std::optional<int64_t> expected;
    };
    // Each span is 0.25 to 0.75. 5 of 10 lands at 0.25 + 0.5 × 0.5, which is 500 per mille. 12 of
    // 10 is held at the span's end (750) and -3 of 10 at its start (250). An unknown or zero total
    // forwards nothing.
    const Case cases[] = {
        {0.25, 0.75, 5, 10, 500}, {0.25, 0.75, 12, 10, 750}, {0.25, 0.75, -3, 10, 250},
        {0.25, 0.75, 5, std::nullopt, std::nullopt}, {0.25, 0.75, 5, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        Capture parent;
        parent.context().part(c.from, c.to).report(of(c.done, c.total));
        if (!c.expected) {
            EXPECT_TRUE(parent.reports.empty());
            continue;
        }
        ASSERT_EQ(parent.reports.size(), 1u);
        // The parent sees items rather than the child's frames, with a total of 1000.
        EXPECT_EQ(parent.reports[0],
                  (EngineProgress{EngineProgress::Phase::analyze, EngineProgress::Unit::items, *c.expected, 1000}));
    }
}

TEST(JobContextPart, NestedPartsCompose) {
    Capture parent;
    auto ctx = parent.context();
    auto a = ctx.part(0.5, 1.0);
    // b covers the first half of a's 0.5 to 1.0, which is 0.5 to 0.75 of the parent. 5 of 10 there
    // is 0.5 + 0.25 × 0.5 = 0.625, so 625 per mille.
    auto b = a.part(0.0, 0.5);
    b.report(of(5, 10));
    ASSERT_EQ(parent.reports.size(), 1u);
    EXPECT_EQ(parent.reports[0].done, 625);
}

TEST(JobContext, SilentNeverWaits) {
    // A silent context asks nothing to yield, returns from giveWay at once and drops reports
    // without failing.
    EXPECT_FALSE(JobContext::silent().mustGiveWay());
    JobContext::silent().giveWay();
    JobContext::silent().report(of(1, 2));
}

TEST(EngineHandshake, Answers) {
    Engine engine;
    engine.methods["b.x"] = [](const JSONValue&, const JobContext&) { return JSONValue(); };
    engine.methods["a.y"] = [](const JSONValue&, const JobContext&) { return JSONValue(); };
    auto hello = [&](const char* params) {
        return RPC::encode(engine.handle({"2.0", 3, "engine.hello", JSONValue::parsing(params)}));
    };
    // Capabilities come out in name order rather than registration order, and the encoded object's
    // keys are sorted.
    EXPECT_EQ(hello(R"({"contractVersion":9})"),
              R"({"id":3,"jsonrpc":"2.0","result":{"capabilities":["a.y","b.x"],"contractVersion":9,"engineVersion":"0.1.0","renderRevision":1}})");
    // A whole-valued double is accepted as the integer version.
    EXPECT_EQ(hello(R"({"contractVersion":9.0})"), hello(R"({"contractVersion":9})"));
    // A string, a missing key, null params and a boolean all get the invalid-params code.
    for (const char* bad : {R"({"contractVersion":"9"})", "{}", "null", R"({"contractVersion":true})"}) {
        EXPECT_EQ(hello(bad), R"({"error":{"code":-32602,"message":"engine.hello needs contractVersion"},"id":3,"jsonrpc":"2.0"})");
    }
    // A different version is refused as an invalid request that names both versions.
    EXPECT_EQ(hello(R"({"contractVersion":10})"),
              R"({"error":{"code":-32600,"message":"Main speaks contract 10, this engine speaks 9."},"id":3,"jsonrpc":"2.0"})");
}

TEST(EngineHandshake, EmptyTableAndUnknownMethod) {
    Engine engine;
    auto r = engine.handle({"2.0", 1, "engine.hello", JSONValue::parsing(R"({"contractVersion":9})")});
    EXPECT_EQ(*r.result->member("capabilities"), JSONValue(JSONValue::Array{}));
    auto unknown = engine.handle({"2.0", 2, "render.nope", JSONValue()});
    EXPECT_EQ(unknown.error->code, -32601);
    EXPECT_EQ(unknown.error->message, "render.nope is not built yet.");
    // A client's name is quoted as every client string is: 64 characters at most.
    auto long_ = engine.handle({"2.0", 3, std::string(70, 'm'), JSONValue()});
    // Seventy characters are cut to 64 and followed by an ellipsis character.
    EXPECT_EQ(long_.error->message, std::string(64, 'm') + "\u2026 is not built yet.");
    // A render id joins the engine version and the revision number with .r.
    EXPECT_EQ(Engine::renderId(1), "0.1.0.r1");
}
