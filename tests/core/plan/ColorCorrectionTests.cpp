/*
 * Tests the colour-adjustment vocabulary. FilterKey::parse splits a dotted "filter.input[.index]"
 * key. ColorAdjustments::check validates a whole name-to-amount map. filterCalls gathers the
 * filter-keyed amounts into one call per filter. The accepted names and filter order are written
 * out literally, so renaming any of them fails here and cannot quietly change how stored plans
 * decode.
 */
#include "Core/Plan/ColorAdjustments.hpp"
#include "Core/Plan/ColorCorrection.hpp"

#include <gtest/gtest.h>

using namespace korvel;
using ColorCorrection::FilterKey;

TEST(ColorCorrection, FilterKeysParse) {
    struct Case {
        std::string text;
        std::optional<FilterKey> expected;
    };
    // The optional third piece is a signed integer index, so "+1" and "-2" are accepted. These
    // yield no key: a non-integer piece, a fourth piece, an index too large to parse, a filter
    // outside the allowed list, or a filter with no input piece. Empty pieces from a doubled dot
    // are dropped before the pieces are counted.
    std::vector<Case> cases{
        {"CIVibrance.inputAmount", FilterKey{"CIVibrance", "inputAmount", std::nullopt}},
        {"CIToneCurve.inputPoint1.0", FilterKey{"CIToneCurve", "inputPoint1", 0}},
        {"CIToneCurve.inputPoint1.+1", FilterKey{"CIToneCurve", "inputPoint1", 1}},
        {"CIToneCurve.inputPoint1.-2", FilterKey{"CIToneCurve", "inputPoint1", -2}},
        {"CIToneCurve..inputPoint1", FilterKey{"CIToneCurve", "inputPoint1", std::nullopt}}, // empty pieces drop
        {"CIToneCurve.inputPoint1.x", std::nullopt},
        {"CIToneCurve.inputPoint1.0.1", std::nullopt},
        {"CIToneCurve.inputPoint1.99999999999999999999", std::nullopt},
        {"CIColorControls.inputBrightness", std::nullopt},
        {"CIVibrance", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FilterKey::parse(c.text), c.expected) << c.text;
}

TEST(ColorCorrection, CheckNamesTheSmallestBadKeyAndWantsThreeWhiteGains) {
    struct Case {
        std::map<std::string, double> adjustments;
        std::string message; // empty: passes
    };
    // The map iterates names alphabetically, so with "zeta" and "alpha" the refusal names "alpha":
    // check reports the smallest bad name. White gains are all-or-none, so one or two of red,
    // green and blue fail, while none or all three pass. An unknown name is reported before a
    // missing white gain.
    std::vector<Case> cases{
        {{}, ""},
        {{{"contrast", 1.1}, {"CIToneCurve.inputPoint1.0", 0.3}, {"CIVibrance.inputAmount", 0.2}}, ""},
        {{{"whiteGainRed", 1}, {"whiteGainGreen", 1}, {"whiteGainBlue", 1}}, ""},
        {{{"whiteGainRed", 1}, {"whiteGainGreen", 1}}, "A white balance needs a gain for red, green and blue."},
        {{{"whiteGainBlue", 1}}, "A white balance needs a gain for red, green and blue."},
        {{{"CIColorControls.inputBrightness", 1}}, "The color adjustment CIColorControls.inputBrightness does not exist."},
        {{{"zeta", 1}, {"alpha", 1}}, "The color adjustment alpha does not exist."},
        {{{"CIVibrance.inputNothing", 1}}, "The color adjustment CIVibrance.inputNothing does not exist."},
        // The bad name wins over a missing white gain.
        {{{"whiteGainRed", 1}, {"blur", 1}}, "The color adjustment blur does not exist."},
    };
    for (const auto& c : cases) {
        if (c.message.empty()) {
            EXPECT_NO_THROW(ColorAdjustments(c.adjustments).check());
            continue;
        }
        try {
            ColorAdjustments(c.adjustments).check();
            // Reached only when check returns for a case that expected a refusal.
            ADD_FAILURE() << c.message;
        } catch (const EngineFailure& f) {
            EXPECT_EQ(f.code, -32602);
            EXPECT_EQ(f.message, c.message);
        }
    }
}

TEST(ColorCorrection, FilterCallsOrderFiltersAndComponents) {
    // "contrast" is a plain amount, so it makes no call, leaving three. Calls follow the
    // allowedFilters order (face balance, vibrance, tone curve), not input order. Indexed
    // components gather into one vector ordered by index: point1.0=0.25 and point1.1=0.4 give
    // {0.25, 0.4}. Here the flag is true for the unindexed amount and false for the indexed input.
    auto calls = ColorCorrection::filterCalls({{"CIToneCurve.inputPoint1.1", 0.4},
                                               {"CIToneCurve.inputPoint1.0", 0.25},
                                               {"CIVibrance.inputAmount", 0.5},
                                               {"CIFaceBalance.inputStrength", 0.7},
                                               {"contrast", 1.2}});
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].filter, "CIFaceBalance");
    EXPECT_EQ(calls[1].filter, "CIVibrance");
    EXPECT_EQ(calls[1].inputs.at("inputAmount"), (ColorCorrection::FilterInput{{0.5}, true}));
    EXPECT_EQ(calls[2].filter, "CIToneCurve");
    EXPECT_EQ(calls[2].inputs.at("inputPoint1"), (ColorCorrection::FilterInput{{0.25, 0.4}, false}));
}

// The names are the plans' own: written out here, so a plan that decoded
// before decodes the same.
TEST(ColorCorrection, TheVocabularyKeepsItsNames) {
    EXPECT_EQ(ColorCorrection::plainAmounts(),
              (std::set<std::string>{"whiteGainRed", "whiteGainGreen", "whiteGainBlue", "exposure", "brightness",
                                     "contrast", "saturation", "vibrance", "shadowAmount", "highlightAmount",
                                     "faceBalanceOrigI", "faceBalanceOrigQ", "faceBalanceStrength",
                                     "faceBalanceWarmth"}));
    EXPECT_EQ(ColorCorrection::allowedFilters(),
              (std::vector<std::string>{"CIFaceBalance", "CIVibrance", "CIToneCurve", "CIHighlightShadowAdjust"}));
    // CIColorControls is not an allowed filter, and inputKeys gives it an empty set. Each allowed
    // filter's set holds "inputImage" beside its tunable inputs.
    const std::map<std::string, std::set<std::string>> inputs{
        {"CIFaceBalance", {"inputImage", "inputOrigI", "inputOrigQ", "inputStrength", "inputWarmth"}},
        {"CIVibrance", {"inputImage", "inputAmount"}},
        {"CIToneCurve", {"inputImage", "inputPoint0", "inputPoint1", "inputPoint2", "inputPoint3", "inputPoint4"}},
        {"CIHighlightShadowAdjust", {"inputImage", "inputRadius", "inputShadowAmount", "inputHighlightAmount"}},
        {"CIColorControls", {}},
    };
    for (const auto& [filter, keys] : inputs) EXPECT_EQ(ColorCorrection::inputKeys(filter), keys) << filter;
}
