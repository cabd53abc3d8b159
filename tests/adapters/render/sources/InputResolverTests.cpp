/*
 * Tests how InputResolver turns timeline and source problems into EngineFailure codes and
 * sentences, and which failure wins when several apply. Plans are built from JSON text by seg,
 * planOf and overlay, then resolved against maps of sources and stored masks. Fixtures and files
 * written into per-process temporary folders stand in as sources. Some hashes are checked in place
 * and some are handed to a ContentChecks and settled later; the tests expect both ways to end with
 * the same failure, and a resolve that succeeds is reported as the sentinel EngineFailure{0,
 * "resolved"}.
 */
#include "Adapters/Render/Sources/InputResolver.hpp"

#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace korvel;

// A missing source is the client's bad parameters (-32602), while a source with nothing to show
// gets -32002; both sentences name the asset id.
TEST(InputResolver, TimelineFailuresInTheClientsWords) {
    EXPECT_EQ(InputResolver::failure(TimelineError::missingSource("a1")),
              (EngineFailure{-32602, "The render needs a source for asset a1."}));
    EXPECT_EQ(InputResolver::failure(TimelineError::emptySource("b2")),
              (EngineFailure{-32002, "Asset b2 has no frames that can be shown."}));
}

// The map is ordered by std::less<>, so checkAll visits a, b, c in that order.
TEST(InputResolver, OnlyListedAssetsAreComparedWithTheirSources) {
    RenderPlan plan;
    std::map<std::string, EngineSource, std::less<>> sources{
        {"a", {"/m/a.mp4", "aaaa"}}, {"b", {"/m/b.mp4", "bbbb"}}, {"c", {"/m/c.mp4", "cccc"}}};
    auto checkAll = [&] {
        for (const auto& [id, source] : sources) InputResolver::checkContent(plan, id, source);
    };
    EXPECT_NO_THROW(checkAll()); // a plan without assetContent
    // An assetContent entry for an id with no source ("missing") is passed over, and a matching
    // hash for a passes.
    plan.assetContent = std::map<std::string, std::string>{{"a", "aaaa"}, {"missing", "ffff"}};
    EXPECT_NO_THROW(checkAll());
    // Both b and c mismatch, but b is visited first and its throw ends the loop, so the failure
    // names b and never c.
    plan.assetContent = std::map<std::string, std::string>{{"a", "aaaa"}, {"c", "0000"}, {"b", "0000"}};
    try {
        checkAll();
        ADD_FAILURE() << "other content passed";
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f, (EngineFailure{-32602, "Asset b holds other content than this plan was compiled from."}));
    }
}

#include "Adapters/Files/FileDigest.hpp"
#include "tests/adapters/render/MediaFixtures.hpp"

namespace {

// One segment that plays the first 500000 µs of the asset at speed 1 with an identity transform.
// The asset id is pasted into the JSON unescaped.
std::string seg(const std::string& asset) {
    return R"({"assetId":")" + asset + R"(","srcStartUs":0,"srcEndUs":500000,"outStartUs":0,"outEndUs":500000,"speed":1.0,)"
           R"("transform":{"keyframes":[{"outUs":0,"center":{"x":0.5,"y":0.5},"scale":1.0}]},"transitionIn":null})";
}

// Wraps segments, overlays and background in a one-version 320×240, 30 fps plan of 500000 µs.
// `content` is appended raw before the closing brace, so it must begin with a comma, as in
// `,"assetContent":{...}`.
RenderPlan planOf(const std::string& segments, const std::string& overlays = "[]", const std::string& background = "null",
                  const std::string& content = "") {
    std::string text = R"({"version":1,"canvas":{"format":"horizontal","width":320,"height":240,"fps":{"num":30,"den":1}},)"
                       R"("segments":[)" + segments + R"(],"videoOverlays":)" + overlays +
                       R"(,"textItems":[],"colorStack":[],"background":)" + background +
                       R"(,"audioMix":{"tracks":[],"targetLufs":null,"truePeakDb":-1},"timeMap":{"entries":[]},"durationUs":500000)" +
                       content + "}";
    return decoded<RenderPlan>(JSONValue::parsing(text));
}

// A layout overlay over the top-left quarter, tied to the stored mask named by `key`. Every
// overlay gets the id "o".
std::string overlay(const std::string& asset, const std::string& key) {
    return R"({"id":"o","role":"layout","assetId":")" + asset + R"(","srcStartUs":0,"srcEndUs":500000,"outStartUs":0,)"
           R"("outEndUs":500000,"rect":{"x":0,"y":0,"w":0.5,"h":0.5},"opacity":1,"matteKey":")" + key + "\"}";
}

} // namespace

// Each call below trips exactly one check, so each expected sentence shows that check's code and
// wording.
TEST(InputResolver, EverySentenceInTheOrderOfTheChecks) {
    namespace fs = std::filesystem;
    fs::path movie = MediaFixtures::path("plain.mp4"), still = MediaFixtures::path("still.png");
    // The process id keeps parallel test runs from sharing or removing each other's folder.
    fs::path dir = fs::path(KORVEL_TEST_TMP) / ("resolver-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path fake = dir / "words.png";
    std::ofstream(fake) << "not a picture\n";
    auto library = std::make_shared<SourceLibrary>();
    InputResolver resolver{library, std::make_shared<TextCaches>()};
    std::string movieHash = FileDigest::sha256(movie);
    InputResolver::SourceMap sources{{"a", {movie.string(), movieHash}},
                                     {"s", {still.string(), FileDigest::sha256(still)}},
                                     {"w", {fake.string(), FileDigest::sha256(fake)}},
                                     {"x", {movie.string(), std::string(64, '0')}}};
    // Any failure is returned as a value; a resolve that succeeds returns code 0 with "resolved",
    // which no expectation below matches.
    auto failure = [&](const RenderPlan& plan, const std::optional<InputResolver::SourceMap>& src,
                       const std::optional<InputResolver::MatteMap>& mattes = std::nullopt) {
        try {
            resolver.resolve(plan, src, mattes, RenderVariant::after, {320, 240}, ColorRecipe{});
        } catch (const EngineFailure& f) {
            return f;
        }
        return EngineFailure{0, "resolved"};
    };
    using F = EngineFailure;
    // "b" and "a" both missing: "a" is checked first.
    EXPECT_EQ(failure(planOf(seg("b") + "," + seg("zz")), sources), (F{-32602, "The render needs a source for asset b."}));
    EXPECT_EQ(failure(planOf(seg("a")), std::nullopt), (F{-32602, "The render needs a source for asset a."}));
    EXPECT_EQ(failure(planOf(seg("a"), "[]", "null", R"(,"assetContent":{"a":"1234"})"), sources),
              (F{-32602, "Asset a holds other content than this plan was compiled from."}));
    // "x" points at the real movie but carries a digest the file doesn't have, so it is reported
    // as changed (-32001) under the file's name, not the asset id.
    EXPECT_EQ(failure(planOf(seg("x")), sources), (F{-32001, "plain.mp4 changed since it was imported."}));
    EXPECT_EQ(failure(planOf(seg("w")), sources), (F{-32002, "words.png can't be opened as an image."}));
    std::string background = R"({"fill":{"type":"solid","color":"#000000"},"matteKey":"bg","outStartUs":0,"outEndUs":500000})";
    EXPECT_EQ(failure(planOf(seg("a"), "[]", background), sources), (F{-32602, "The background needs the stored mask bg."}));
    EXPECT_EQ(failure(planOf(seg("a"), "[" + overlay("s", "m") + "]"), sources),
              (F{-32602, "The layout needs the stored mask m."}));
    // Maps mask key m to asset a, so an overlay of s that uses m is refused as not that asset's
    // mask.
    InputResolver::MatteMap mattes{{"m", {"a", movie.string(), std::nullopt}}};
    EXPECT_EQ(failure(planOf(seg("a"), "[" + overlay("s", "m") + "]"), sources, mattes),
              (F{-32602, "The stored mask m is not a mask of asset s."}));
    // No mask follows a still, though the client names one of it, or shares
    // the key of a video's overlay with it.
    const InputResolver::MatteMap ofTheStill{{"m", {"s", movie.string(), std::nullopt}}};
    EXPECT_EQ(failure(planOf(seg("a"), "[" + overlay("s", "m") + "]"), sources, ofTheStill),
              (F{-32602, "The stored mask m can't cut out asset s, a still picture."}));
    // A key may legally serve the video's overlay, but the still's overlay sharing it is still
    // refused.
    EXPECT_EQ(failure(planOf(seg("a"), "[" + overlay("a", "m") + "," + overlay("s", "m") + "]"), sources, mattes),
              (F{-32602, "The stored mask m can't cut out asset s, a still picture."}));

    // The plain cut needs no masks; a still and a video resolve side by side.
    auto inputs = resolver.resolve(planOf(seg("a") + "," + seg("s"), "[" + overlay("a", "m") + "]", background), sources,
                                   std::nullopt, RenderVariant::before, {320, 240}, ColorRecipe{});
    EXPECT_EQ(inputs.videos.count("a"), 1u);
    EXPECT_EQ(inputs.stills.count("s"), 1u);
    // The timeline reads the video's own times, not a copy of them.
    EXPECT_EQ(inputs.timeline.tables.at("a").get(), &inputs.videos.at("a")->table);
    // With RenderVariant::before and no matte map, neither the background's mask bg nor the
    // overlay's m is asked for, and none is loaded.
    EXPECT_FALSE(inputs.matte);
    EXPECT_TRUE(inputs.overlayMattes.empty());
    // Two overlays with the same key m yield one entry, since overlayMattes is keyed by the mask
    // key.
    inputs = resolver.resolve(planOf(seg("a"), "[" + overlay("a", "m") + "," + overlay("a", "m") + "]"), sources, mattes,
                              RenderVariant::after, {320, 240}, ColorRecipe{});
    EXPECT_EQ(inputs.overlayMattes.size(), 1u);
    EXPECT_FALSE(inputs.overlayMattes.at("m").greenScreen);
    fs::remove_all(dir);
}

// A render takes a source for what its bytes are, as the probe does: a clip
// named as a picture is a video, a picture named as a movie a still.
TEST(InputResolver, ASourceIsWhatItsBytesAreWhateverItsName) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(KORVEL_TEST_TMP) / ("resolver-named-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path clip = dir / "clip.png", photo = dir / "photo.mp4";
    fs::copy_file(MediaFixtures::path("plain.mp4"), clip, fs::copy_options::overwrite_existing);
    fs::copy_file(MediaFixtures::path("still.png"), photo, fs::copy_options::overwrite_existing);
    InputResolver resolver{std::make_shared<SourceLibrary>(), std::make_shared<TextCaches>()};
    const InputResolver::SourceMap sources{{"c", {clip.string(), FileDigest::sha256(clip)}},
                                           {"p", {photo.string(), FileDigest::sha256(photo)}}};
    // Both passes call settle. With nullptr the resolver gets no ContentChecks, so its checks
    // happen inside resolve; the outcome must not differ.
    for (const bool later : {false, true}) {
        ContentChecks checks;
        const auto inputs = resolver.resolve(planOf(seg("c") + "," + seg("p")), sources, std::nullopt,
                                             RenderVariant::after, {320, 240}, ColorRecipe{}, later ? &checks : nullptr);
        checks.settle();
        EXPECT_EQ(inputs.videos.count("c"), 1u) << later;
        EXPECT_EQ(inputs.stills.count("p"), 1u) << later;
    }
    fs::remove_all(dir);
}

// Every case runs twice, checked in place and deferred, and must give the same failure. This shows
// which failure wins when a hash is still running.
TEST(InputResolver, HashesLeftRunningFailAsTheChecksInPlace) {
    namespace fs = std::filesystem;
    fs::path movie = MediaFixtures::path("plain.mp4"), cut = MediaFixtures::path("cut.mp4");
    fs::path dir = fs::path(KORVEL_TEST_TMP) / ("resolver-later-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path fake = dir / "words.png", notMovie = dir / "words.mp4";
    std::ofstream(fake) << "not a picture\n";
    std::ofstream(notMovie) << "not a movie\n";
    InputResolver resolver{std::make_shared<SourceLibrary>(), std::make_shared<TextCaches>()};
    const std::string wrong(64, '0');
    InputResolver::SourceMap sources{{"a", {movie.string(), FileDigest::sha256(movie)}},
                                     {"c", {cut.string(), FileDigest::sha256(cut)}},
                                     {"n", {notMovie.string(), FileDigest::sha256(notMovie)}},
                                     {"nx", {notMovie.string(), wrong}},
                                     {"w", {fake.string(), FileDigest::sha256(fake)}},
                                     {"x", {movie.string(), wrong}},
                                     {"y", {fake.string(), FileDigest::sha256(fake)}},
                                     {"zc", {cut.string(), FileDigest::sha256(cut)}}};
    // The ContentChecks lives inside the try, so a failure thrown by settle is caught the same way
    // as one thrown by resolve.
    auto outcome = [&](const RenderPlan& plan, bool later) {
        try {
            ContentChecks checks;
            resolver.resolve(plan, sources, std::nullopt, RenderVariant::after, {320, 240}, ColorRecipe{},
                             later ? &checks : nullptr);
            checks.settle();
        } catch (const EngineFailure& f) {
            return f;
        }
        return EngineFailure{0, "resolved"};
    };
    using F = EngineFailure;
    const F changed{-32001, "plain.mp4 changed since it was imported."};
    const F cutShort{-32002, "cut.mp4 is cut short or damaged, so its end can't be read."};
    // Each case pairs a segment list with the first failure expected. Ids are chosen so that their
    // order decides the winner: for example n comes before x and wins, c comes before zz and wins,
    // and x comes before zc and wins.
    struct Case {
        std::string segments;
        F expected;
    } cases[] = {
        {seg("a"), F{0, "resolved"}},
        {seg("x"), changed},
        // A failure after a changed source waits for its hash.
        {seg("x") + "," + seg("zz"), changed},
        {seg("x") + "," + seg("y"), changed},
        {seg("w") + "," + seg("x"), F{-32002, "words.png can't be opened as an image."}},
        {seg("nx"), F{-32001, "words.mp4 changed since it was imported."}},
        {seg("n"), F{-32002, "words.mp4 is in a format that can't be opened."}},
        // Sources are checked by id: the earlier one's failure wins.
        {seg("n") + "," + seg("x"), F{-32002, "words.mp4 is in a format that can't be opened."}},
        {seg("a") + "," + seg("zz"), F{-32602, "The render needs a source for asset zz."}},
        // A last frame checked later fails in its source's place.
        {seg("c"), cutShort},
        {seg("c") + "," + seg("x"), cutShort},
        {seg("x") + "," + seg("zc"), changed},
        {seg("c") + "," + seg("zz"), cutShort},
    };
    // planOf is called again for each pass, so neither pass sees state the other left in a plan.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(planOf(c.segments), false), c.expected) << c.segments;
        EXPECT_EQ(outcome(planOf(c.segments), true), c.expected) << c.segments;
    }
    // Resolving with the deferred checks and the wrong digest of x succeeds at first. The change
    // only surfaces when settle is called.
    ContentChecks checks;
    resolver.resolve(planOf(seg("x")), sources, std::nullopt, RenderVariant::after, {320, 240}, ColorRecipe{}, &checks);
    // Settling a second time throws the same changed failure again rather than passing, so a
    // failed check stays failed.
    for (int again = 0; again < 2; ++again) {
        try {
            checks.settle();
            ADD_FAILURE() << "a changed source settled";
        } catch (const EngineFailure& f) {
            EXPECT_EQ(f, changed);
        }
    }
    fs::remove_all(dir);
}
