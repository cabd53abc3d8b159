// A plan's values get one verdict, whichever method carries the plan: the
// plan's own check refuses them with the sentence every road answers.

#include "Core/Plan/RenderPlan.hpp"
#include "tests/core/plan/PlanFixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace korvel;

namespace {

// Starts from the shared two-second fixture plan. It adds one caption t1 (weight 400, size 5, line
// height 1.2) and one voice track "v" at speed 1 with a -6 dB gain under a -1 dB ceiling. The
// "nothing" case confirms that this base plan passes.
RenderPlan servedPlan() {
    RenderPlan plan = fixtures::plan(2'000'000);
    TextItem item = fixtures::caption("t1", 0, 1'000'000);
    item.style.weight = 400;
    item.style.sizePct = 5;
    item.style.lineHeight = 1.2;
    plan.textItems = {item};
    AudioTrack voice;
    voice.id = "v";
    voice.speed = 1;
    voice.gain = {{0, -6}};
    plan.audioMix.tracks = {voice};
    plan.audioMix.truePeakDb = -1;
    return plan;
}

// Gives the refusal sentence, or an empty string when check passes. Every refusal must carry
// -32602, and the message is printed when the code differs.
std::string refusalOf(const RenderPlan& plan) {
    try {
        plan.check();
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f.code, -32602) << f.message;
        return f.message;
    }
    return "";
}

} // namespace

// Each case mutates a freshly built plan, so faults never combine and the expected sentence is the
// first one check meets for that single fault.
TEST(PlanCheck, EachFaultIsRefusedWithItsSentence) {
    // An entrance value registered as "pop" in the cases that need the plan's entrance table to
    // hold the name the item uses.
    const TextEntrance pop{100'000, {0, 0, 1, 1}, {0, 0, 1, 0}, {0, {0, 0, 1, 1}}};
    struct Case {
        const char* fault;
        std::function<void(RenderPlan&)> make;
        std::string refusal;
    } cases[] = {
        {"nothing", [](RenderPlan&) {}, ""},
        {"an entrance the table lacks", [](RenderPlan& p) { p.textItems[0].entrance = "swoosh"; },
         "Text item t1 can't enter: the plan has no entrance named swoosh."},
        {"an entrance with an untimed run",
         [&](RenderPlan& p) {
             // Naming an entrance requires every run of the item to carry enterUs. The base
             // caption's run has none, so this case is refused. The next cases show the converse:
             // enterUs with no entrance is refused, and both together pass.
             p.textEntrances = std::map<std::string, TextEntrance>{{"pop", pop}};
             p.textItems[0].entrance = "pop";
         },
         "Text item t1 can't enter: it names an entrance, and one of its runs has no enterUs."},
        {"a timed run and no entrance", [](RenderPlan& p) { p.textItems[0].lines[0].runs[0].enterUs = 0; },
         "Text item t1 can't enter: one of its runs has an enterUs, and the item names no entrance."},
        {"a timed run and its entrance",
         [&](RenderPlan& p) {
             p.textEntrances = std::map<std::string, TextEntrance>{{"pop", pop}};
             p.textItems[0].entrance = "pop";
             p.textItems[0].lines[0].runs[0].enterUs = 0;
         },
         ""},
        {"a colour name", [](RenderPlan& p) { p.textItems[0].style.color = "white"; }, "white is not a color like #rrggbb."},
        {"a short shadow colour", [](RenderPlan& p) { p.textItems[0].style.shadow = TextShadow{0, 0, "#fff", 1}; },
         "#fff is not a color like #rrggbb."},
        {"a highlight colour", [](RenderPlan& p) { p.textItems[0].highlight = TextHighlight{"#000000", "red"}; },
         "red is not a color like #rrggbb."},
        {"a negative size", [](RenderPlan& p) { p.textItems[0].style.sizePct = -1000; },
         "Text item t1 has a negative size."},
        {"a negative box", [](RenderPlan& p) { p.textItems[0].box.h = -0.1; }, "Text item t1 has a negative size."},
        {"a size the canvas can't hold", [](RenderPlan& p) { p.textItems[0].style.sizePct = 1600; },
         "Text item t1 is too large to lay out."},
        {"the largest size it holds", [](RenderPlan& p) { p.textItems[0].style.sizePct = 1500; }, ""},
        {"a canvas of one pixel", [](RenderPlan& p) { p.canvas.width = 1; },
         "The canvas must be 2 to 8192 pixels on each side."},
        {"a negative line height", [](RenderPlan& p) { p.textItems[0].style.lineHeight = -1; },
         "Text item t1 has a negative size."},
        {"a weight past the face's", [](RenderPlan& p) { p.textItems[0].style.weight = 950; },
         "Inter is bundled in weights 100 to 900, not 950."},
        {"a slant the face lacks", [](RenderPlan& p) { p.textItems[0].style.italic = true; },
         "Inter is bundled upright only."},
        {"an upright italic face",
         [](RenderPlan& p) { p.textItems[0].style.font = FontFamily::playfairDisplay; },
         "Playfair Display is bundled in italic only."},
        {"a look that does not exist",
         [](RenderPlan& p) { p.colorStack = {ColorStackEntry{ColorStackEntry::Look{"swoosh", 1}, {}, {}}}; },
         "The look swoosh does not exist."},
        {"a background colour",
         [](RenderPlan& p) {
             // The background is optional, so it is created before its fill is set. "#12345g"
             // fails the six-hex-digit colour form, as do a colour name and the short "#fff".
             p.background = PlanBackground{};
             p.background->fill.kind = BackgroundFill::Solid{"#12345g"};
         },
         "#12345g is not a color like #rrggbb."},
        {"a ceiling past 200 dB", [](RenderPlan& p) { p.audioMix.truePeakDb = 200.5; },
         "The audio mix has a true-peak ceiling out of range."},
        {"a gain below -200 dB", [](RenderPlan& p) { p.audioMix.tracks[0].gain[0].gainDb = -1200; },
         "Audio track v has a gain out of range."},
        {"a recipe the engine does not make",
         [](RenderPlan& p) { p.audioMix.tracks[0].generated = GeneratedAudio{"swoosh", 1}; },
         "Unknown sound recipe: swoosh."},
        {"a sound a microsecond past four hours",
         [](RenderPlan& p) {
             // A generated sound may not run past AudioMix::longestUs, reported as 4 hours.
             // Exactly longestUs passes as a plan duration, while one microsecond more, or a
             // negative duration, is refused. Sizes share one sentence when negative (sizePct, box
             // height, line height). On this canvas, sizePct 1500 passes and 1600 is too large to
             // lay out.
             p.audioMix.tracks[0].generated = GeneratedAudio{"soft_bed", 1};
             p.audioMix.tracks[0].srcEndUs = AudioMix::longestUs + 1;
         },
         "The sound soft_bed cannot be longer than 4 hours."},
        {"a recipe it makes", [](RenderPlan& p) { p.audioMix.tracks[0].generated = GeneratedAudio{"soft_bed", 1}; }, ""},
        {"four hours", [](RenderPlan& p) { p.durationUs = AudioMix::longestUs; }, ""},
        {"a microsecond past four hours", [](RenderPlan& p) { p.durationUs = AudioMix::longestUs + 1; },
         "The plan's duration must be between 0 and 4 hours."},
        {"a negative duration", [](RenderPlan& p) { p.durationUs = -1; },
         "The plan's duration must be between 0 and 4 hours."},
    };
    for (const Case& c : cases) {
        // Rebuilt for every case because make edits the plan in place.
        RenderPlan plan = servedPlan();
        c.make(plan);
        EXPECT_EQ(refusalOf(plan), c.refusal) << c.fault;
    }
}
