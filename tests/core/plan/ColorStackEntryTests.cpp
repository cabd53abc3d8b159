/*
 * Tests colour-stack entries and background fills as plan values. For entries, it checks when an
 * entry is active over output time and how it round-trips through JSON. An entry is a look, grain,
 * match or correct kind with an optional start and end. A fill is a kind chosen by its "type".
 * Decoding ignores keys the chosen kind does not use, and encoding writes only that kind's fields,
 * so the canonical text is compared verbatim.
 */
#include "Core/Plan/ColorStackEntry.hpp"
#include "Core/Plan/PlanBackground.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace korvel;

TEST(ColorStackEntry, ActiveOnAHalfOpenInterval) {
    const ColorStackEntry unbounded{ColorStackEntry::Look{"warm", 0.5}, std::nullopt, std::nullopt};
    const ColorStackEntry grain{ColorStackEntry::Grain{0.3, 7}, 1000000, 2000000};
    const ColorStackEntry untilOnly{ColorStackEntry::Match{{1, 1, 1}}, std::nullopt, 500};
    const ColorStackEntry fromOnly{ColorStackEntry::Correct{}, 500, std::nullopt};
    const ColorStackEntry reversed{ColorStackEntry::Grain{0.1, 1}, 2000, 1000};

    struct Case {
        const ColorStackEntry* step;
        int64_t t;
        bool active;
    };
    // An entry is active when start <= t < end, so the grain entry from 1000000 to 2000000 is
    // active at 1000000 and 1999999 but not at 2000000. A missing bound leaves that side open, so
    // the unbounded entry holds even at the int64 extremes. With start 2000 after end 1000, no t
    // satisfies both, so 1500 is inactive.
    const Case cases[] = {
        {&unbounded, std::numeric_limits<int64_t>::min(), true},
        {&unbounded, std::numeric_limits<int64_t>::max(), true},
        {&grain, 999999, false},
        {&grain, 1000000, true},
        {&grain, 1999999, true},
        {&grain, 2000000, false},
        {&untilOnly, -1000000, true},
        {&untilOnly, 499, true},
        {&untilOnly, 500, false},
        {&fromOnly, 499, false},
        {&fromOnly, 500, true},
        {&reversed, 1500, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.step->isActive(c.t), c.active) << c.t;
}

TEST(ColorStackEntry, WritesItsKindFieldsAndNullBounds) {
    struct Case {
        const char* json;
        const char* written;
    };
    // canonical() writes keys in sorted order, and unset bounds are written as explicit nulls. So
    // an entry read without bounds comes out with "outEndUs":null and "outStartUs":null. The stray
    // "look" key in the grain case is not written back.
    const Case cases[] = {
        {R"({"kind":"look","look":"teal_orange","strength":0.5})",
         R"({"kind":"look","look":"teal_orange","outEndUs":null,"outStartUs":null,"strength":0.5})"},
        // Keys of other kinds are ignored.
        {R"({"kind":"grain","strength":0.3,"seed":7,"look":"x","outStartUs":1000000,"outEndUs":null})",
         R"({"kind":"grain","outEndUs":null,"outStartUs":1000000,"seed":7,"strength":0.3})"},
        {R"({"kind":"correct","adjustments":{}})", R"({"adjustments":{},"kind":"correct","outEndUs":null,"outStartUs":null})"},
        {R"({"kind":"match","gains":{"r":1.5,"g":1,"b":0.5},"outEndUs":10})",
         R"({"gains":{"b":0.5,"g":1,"r":1.5},"kind":"match","outEndUs":10,"outStartUs":null})"},
    };
    for (const auto& c : cases) {
        ColorStackEntry step = decoded<ColorStackEntry>(JSONValue::parsing(c.json));
        JSONValue written = encoding(step);
        EXPECT_EQ(written.canonical(), c.written);
        // Decoding the written text must give back an equal entry, so the written nulls read again
        // as unset bounds.
        EXPECT_EQ(decoded<ColorStackEntry>(written), step);
    }
}

TEST(BackgroundFill, ReadsEachTypeAndWritesOnlyItsField) {
    struct Case {
        const char* json;
        BackgroundFill expected;
        const char* written;
    };
    // "none" and "gray" carry no field, so a "color" given with them is dropped on write.
    const Case cases[] = {
        {R"({"type":"solid","color":"#102030"})", {BackgroundFill::Solid{"#102030"}}, R"({"color":"#102030","type":"solid"})"},
        {R"({"type":"asset","assetId":"bg"})", {BackgroundFill::Asset{"bg"}}, R"({"assetId":"bg","type":"asset"})"},
        {R"({"type":"blur","radiusPct":2})", {BackgroundFill::Blur{2}}, R"({"radiusPct":2,"type":"blur"})"},
        {R"({"type":"none","color":"#fff"})", {BackgroundFill::None{}}, R"({"type":"none"})"},
        {R"({"type":"gray","color":"#fff"})", {BackgroundFill::Gray{}}, R"({"type":"gray"})"},
    };
    for (const auto& c : cases) {
        BackgroundFill fill = decoded<BackgroundFill>(JSONValue::parsing(c.json));
        EXPECT_EQ(fill, c.expected) << c.json;
        EXPECT_EQ(encoding(fill).canonical(), c.written);
    }
}

TEST(BackgroundFill, RefusesUnknownTypesAndMissingFields) {
    struct Case {
        const char* json;
        const char* message;
    };
    // Type names are case-sensitive, so "Gray" is unknown. A missing field and an explicit null
    // are both refused, and the message names the offending member.
    const Case cases[] = {
        {R"({"type":"Gray"})", "Params do not match the contract: type: Unknown fill Gray"},
        {R"({"type":"blur"})", "Params do not match the contract: missing .radiusPct"},
        {R"({"color":"#fff"})", "Params do not match the contract: missing .type"},
        {R"({"type":"solid","color":null})", "Params do not match the contract: color: Expected a string but found null instead."},
    };
    for (const auto& c : cases) {
        try {
            (void)decoded<BackgroundFill>(JSONValue::parsing(c.json));
            ADD_FAILURE() << c.json;
        } catch (const EngineFailure& failure) {
            EXPECT_EQ(failure.message, c.message);
        }
    }
}
