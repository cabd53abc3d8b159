/*
 * Pins the fingerprints that AnalysisVersions builds for analysis records. Each fingerprint is
 * checked against a fixed SHA-256 text and against a re-derivation from its listed parts, so the
 * order of the parts and the digest both stay fixed. The second test changes one input at a time
 * and checks which inputs change the result and which do not. In every case shown, the recipe name
 * comes first and a fixed "2" second, and the engine version follows the hash.
 */
#include "Core/Digest.hpp"
#include "Core/Wire/AnalysisVersions.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace korvel;

namespace {
// Sixty-four 'a' characters, passed as the hash part of every fingerprint below.
const std::string hash(64, 'a');
// Its version text, "0.1.0", is the part that follows the hash in every derived list.
const AnalysisVersions versions{"0.1.0"};
// Recipes as kinds hold them: a revision at the end, heardAs counting or not.
const AnalysisRecipe loudness{AnalysisKind::loudness, "2", true};
// An empty revision adds no trailing part, and this recipe leaves the sound tag out: its derived
// list below has no "music" even though one is passed.
const AnalysisRecipe silences{AnalysisKind::silences, ""};
// Revision "3" ends its list, and the kind appears as "color_stats" in the parts.
const AnalysisRecipe colorStats{AnalysisKind::colorStats, "3"};

// The recipe re-derived: each part as "<bytes>:<part>".
std::string derived(const std::vector<std::string>& parts) {
    std::string text;
    // Each part is prefixed by its byte length so parts cannot run together: {"ab","c"} gives
    // "2:ab1:c" while {"a","bc"} gives "1:a2:bc", and an empty part still leaves "0:".
    for (const auto& p : parts) text += std::to_string(p.size()) + ":" + p;
    return Digest::sha256(text);
}
} // namespace

TEST(AnalysisVersions, RecipesMatchTheirCheckValues) {
    struct Case {
        std::string fingerprint;
        std::string check;
        std::vector<std::string> parts;
    };
    // For loudness the sound tag sits before the revision. "music" adds a part, std::nullopt adds
    // none, and "" adds an empty part, so those three fingerprints all differ.
    const Case cases[] = {
        {versions.fingerprint(loudness, hash, "music"),
         "d7100d449f51a92b6327273a32a38bae90cc3400c76532a555552dd2089b391a",
         {"loudness", "2", hash, "0.1.0", "music", "2"}},
        {versions.fingerprint(loudness, hash, std::nullopt),
         "f387b6d3369ef5340c9461f105ff5d38eab3af35804747d119a3614ce1779f6d", {"loudness", "2", hash, "0.1.0", "2"}},
        {versions.fingerprint(loudness, hash, ""),
         "015b2efef304552b86aa1b6b2eb03acd78c058ced3e996907740b74fe24b8325",
         {"loudness", "2", hash, "0.1.0", "", "2"}},
        {versions.fingerprint(silences, hash, "music"),
         "5932076c14153b327066de4b4a35b2dc9d89f2d895ec33774cac4a2b91c56e9b", {"silences", "2", hash, "0.1.0"}},
        {versions.fingerprint(colorStats, hash, std::nullopt),
         "762c508999d68a1e081b11f5886b91e0931598163eaf1b8fc619e00a11b64bdc",
         {"color_stats", "2", hash, "0.1.0", "3"}},
        {versions.ownFingerprint("matte", "4", hash, {"hybrid", "1280"}),
         "5992ca1246ed2f4daa0fa1eb42f079a53c93a36ef97008a9da86937e0eb2930e",
         {"matte", "2", "4", hash, "0.1.0", "hybrid", "1280"}},
        {versions.plainFingerprint("scene_scan", hash), "04045490b034c94952249c34122098e051fa4cd20b62e03a982fc34239cd6b4f",
         {"scene_scan", "2", hash, "0.1.0"}},
        {versions.ownFingerprint("voice_language", "1", hash, {}), "6b599729cfca16d44c8845ca2c65cad4672981798df2610d50e31847081cad3b",
         {"voice_language", "2", "1", hash, "0.1.0"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.fingerprint, c.check);
        // Both checks are needed. The fixed value catches any change in the digest, and the
        // re-derivation shows which parts, in which order, it was built from.
        EXPECT_EQ(c.fingerprint, derived(c.parts));
    }
    // This recipe is checked only against its re-derivation, and its four extra parts follow the
    // version in the order given.
    EXPECT_EQ(versions.ownFingerprint("transcript", "4", hash, {"en", "whisper_large_v3", "unaligned", "system"}),
              derived({"transcript", "2", "4", hash, "0.1.0", "en", "whisper_large_v3", "unaligned", "system"}));
}

TEST(AnalysisVersions, InputsThatMustTellRecordsApart) {
    // The silences recipe does not take the sound tag, so naming one or none gives the same
    // fingerprint.
    EXPECT_EQ(versions.fingerprint(silences, hash, "music"),
              versions.fingerprint(silences, hash, std::nullopt));
    EXPECT_NE(versions.fingerprint({AnalysisKind::scenes, ""}, hash, std::nullopt),
              versions.fingerprint({AnalysisKind::colorStats, ""}, hash, std::nullopt));
    EXPECT_NE(versions.ownFingerprint("matte", "4", hash, {"foreground", "1280"}),
              versions.ownFingerprint("matte", "4", hash, {"hybrid", "1280"}));
    EXPECT_NE(versions.ownFingerprint("matte", "4", hash, {"hybrid", "1920"}),
              versions.ownFingerprint("matte", "4", hash, {"hybrid", "1280"}));
    // Only the engine version differs between these two.
    EXPECT_NE(AnalysisVersions{"0.1.1"}.fingerprint({AnalysisKind::waveform, ""}, hash, std::nullopt),
              versions.fingerprint({AnalysisKind::waveform, ""}, hash, std::nullopt));
    EXPECT_NE(versions.fingerprint(colorStats, hash, std::nullopt),
              versions.fingerprint({AnalysisKind::colorStats, "4"}, hash, std::nullopt));
    // A name outside the kinds is fingerprinted under that name.
    EXPECT_EQ(versions.plainFingerprint("sparkles", hash), derived({"sparkles", "2", hash, "0.1.0"}));
}
