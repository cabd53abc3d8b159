// The bundled faces, their checks and bounds, and shaping widths against
// HarfBuzz's own advances for the same face.

#include "Adapters/Text/BundledFonts.hpp"
#include "Adapters/Text/FontCache.hpp"
#include "Adapters/Text/FontSet.hpp"
#include "Adapters/Text/PackageResources.hpp"
#include "Core/Text/TextScript.hpp"

#include <gtest/gtest.h>
#include <hb-ot.h>
#include <hb.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace korvel;

namespace {

// Cascade languages chosen for plain ASCII text, used wherever the script does not matter.
const std::vector<std::string> latin = TextScript::cascadeLanguages("hello");

// Runs f and returns the EngineFailure it throws. A call that throws nothing gives code 0 with
// message "none", which callers take as success. Other exception types pass straight through.
EngineFailure failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EngineFailure& e) {
        return e;
    }
    return {0, "none"};
}

} // namespace

TEST(BundledFonts, EveryFaceReadsWithTheTablesWeights) {
    // The indices 0 to 14 are cast to FontFamily, and each must name a face whose descriptor holds
    // a FontFace, not a failure. A face bundled at one weight has no weight axis. A variable face
    // has an axis whose ends are exactly the table's lowest and highest weights.
    for (size_t i = 0; i < 15; ++i) {
        const auto& face = BundledFonts::face(static_cast<FontFamily>(i));
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const FontFace>>(face.descriptor)) << face.name;
        const auto& f = std::get<std::shared_ptr<const FontFace>>(face.descriptor);
        if (face.lowestWeight == face.highestWeight) {
            EXPECT_FALSE(f->weightAxis()) << face.name;
        } else {
            ASSERT_TRUE(f->weightAxis()) << face.name;
            EXPECT_EQ(f->weightAxis()->first, face.lowestWeight) << face.name;
            EXPECT_EQ(f->weightAxis()->second, face.highestWeight) << face.name;
        }
    }
    EXPECT_EQ(BundledFonts::systemSans().size(), 4u);
    // Each of the four system sans faces must carry a 100 to 900 weight axis.
    for (const auto& f : BundledFonts::systemSans()) EXPECT_EQ(f->weightAxis(), std::make_pair(100.0, 900.0));
}

TEST(BundledFonts, UnreadableBytesKeepTheirFailure) {
    // Bytes that begin like a WOFF2 header and then end cannot be parsed. The failure is kept in
    // the descriptor variant, naming the face, instead of being thrown.
    const auto bad = BundledFonts::descriptor("wOF2 but nothing else", "Broken");
    ASSERT_TRUE(std::holds_alternative<EngineFailure>(bad));
    EXPECT_EQ(std::get<EngineFailure>(bad), EngineFailure(-32603, "The bundled font Broken can't be read."));
}

TEST(FontCache, SlantAndWeightChecksInOrder) {
    FontCache cache;
    struct Case {
        FontFamily family;
        int64_t weight;
        bool italic;
        const char* message; // empty: succeeds
    };
    // Slant is checked before weight, so Inter at 950 italic reports the slant. Weight messages
    // give the bundled range, so a single-weight face reads "400 to 400". Every refusal carries
    // code -32602.
    const Case cases[] = {
        {FontFamily::playfairDisplay, 400, false, "Playfair Display is bundled in italic only."},
        {FontFamily::playfairDisplay, 400, true, ""},
        {FontFamily::playfairDisplay, 900, true, ""},
        {FontFamily::inter, 100, false, ""},
        {FontFamily::inter, 900, false, ""},
        {FontFamily::inter, 950, false, "Inter is bundled in weights 100 to 900, not 950."},
        {FontFamily::inter, 950, true, "Inter is bundled upright only."}, // slant first
        {FontFamily::ibmPlexMono, 400, false, ""},
        {FontFamily::ibmPlexMono, 500, false, "IBM Plex Mono is bundled in weights 400 to 400, not 500."},
        {FontFamily::poppins, 400, false, "Poppins is bundled in weights 700 to 700, not 400."},
    };
    for (const Case& c : cases) {
        const EngineFailure e = failureOf([&] { cache.font(c.family, c.weight, c.italic, 48, latin); });
        if (*c.message) {
            EXPECT_EQ(e, EngineFailure(-32602, c.message));
        } else {
            EXPECT_EQ(e.code, 0) << e.message;
        }
    }
}

TEST(FontCache, RefusedRequestsLeaveNothingBehind) {
    FontCache cache;
    // Four hundred refused weights must add nothing to either table, so a request is checked
    // before anything is cached for it.
    for (int64_t w = 1000; w < 1400; ++w) {
        EXPECT_THROW(cache.font(FontFamily::inter, w, false, 48, latin), EngineFailure);
    }
    EXPECT_EQ(cache.fontCount(), 0u);
    EXPECT_EQ(cache.cascadeCount(), 0u);
}

TEST(FontCache, KeysAndBounds) {
    // A key joins family, weight, italic, size with one decimal, and the languages in the order
    // given. Fields are separated by "|" and languages by ","; an empty language list leaves the
    // last field empty.
    EXPECT_EQ(FontCache::fontKey(FontFamily::inter, 700, false, 48, {"en", "ja"}), "inter|700|false|48.0|en,ja");
    EXPECT_EQ(FontCache::fontKey(FontFamily::playfairDisplay, 400, true, 12.5, {}), "playfairDisplay|400|true|12.5|");
    FontCache cache;
    const auto a = cache.font(FontFamily::inter, 400, false, 48, {"ja", "ko"});
    // Language order is part of the key, so {"ja", "ko"} and {"ko", "ja"} are distinct fonts, as
    // are sizes 48 and 49. Repeating the same request returns the same shared pointer.
    EXPECT_NE(a, cache.font(FontFamily::inter, 400, false, 48, {"ko", "ja"}));
    EXPECT_NE(a, cache.font(FontFamily::inter, 400, false, 49, {"ja", "ko"}));
    EXPECT_EQ(a, cache.font(FontFamily::inter, 400, false, 48, {"ja", "ko"}));
    // 300 sizes, and then 801 weights, are more than the tables hold; both counts must stay within
    // their capacities throughout.
    for (int i = 0; i < 300; ++i) cache.font(FontFamily::inter, 400, false, 10 + i, latin);
    EXPECT_LE(cache.fontCount(), FontCache::fontCapacity);
    for (int64_t w = 100; w <= 900; ++w) cache.font(FontFamily::inter, w, false, 48, latin);
    EXPECT_LE(cache.cascadeCount(), FontCache::cascadeCapacity);
    EXPECT_LE(cache.fontCount(), FontCache::fontCapacity);
}

TEST(FontCache, FontTableEmptiesWholeAtItsBound) {
    FontCache cache;
    // 256 distinct sizes fill the font table. The next new key clears it whole instead of evicting
    // one entry, leaving only the new font.
    for (int i = 0; i < 256; ++i) cache.font(FontFamily::inter, 400, false, 10 + i, latin);
    EXPECT_EQ(cache.fontCount(), 256u);
    cache.font(FontFamily::inter, 400, false, 9, latin);
    EXPECT_EQ(cache.fontCount(), 1u);
}

// Our widths are HarfBuzz's advances with kern off and the spacing after
// every glyph, for the same SFNT data at the same weight.
TEST(FontSet, WidthsAreHarfBuzzAdvances) {
    FontCache cache;
    const auto font = cache.font(FontFamily::inter, 650, false, 72, latin);
    const auto& face = std::get<std::shared_ptr<const FontFace>>(BundledFonts::face(FontFamily::inter).descriptor);
    // HarfBuzz is set up on its own over the same face: a scale of upem * 64, the wght axis at
    // 650, and kern turned off over every cluster (start 0, end ~0u).
    hb_font_t* hb = hb_font_create(face->face());
    const int scale = static_cast<int>(face->upem()) * 64;
    hb_font_set_scale(hb, scale, scale);
    hb_variation_t wght{HB_TAG('w', 'g', 'h', 't'), 650};
    hb_font_set_variations(hb, &wght, 1);
    hb_feature_t noKern{HB_TAG('k', 'e', 'r', 'n'), 0, 0, ~0u};
    for (const char* word : {"AVATAR", "Typography", "office", "Wave"}) {
        hb_buffer_t* buf = hb_buffer_create();
        hb_buffer_add_utf8(buf, word, -1, 0, -1);
        hb_buffer_guess_segment_properties(buf);
        hb_shape(hb, buf, &noKern, 1);
        unsigned n = 0;
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
        double units = 0;
        // Summing the x advances and dividing by the scale gives the width in ems. shape's advance
        // is in ems too, so both are multiplied by the 72 px size to compare.
        for (unsigned i = 0; i < n; ++i) units += pos[i].x_advance;
        hb_buffer_destroy(buf);
        const auto shaped = font->shape(word);
        EXPECT_EQ(shaped->glyphs.size(), n) << word;
        EXPECT_NEAR(shaped->advance * 72, units / scale * 72, 1e-9) << word;
        // Face index 0 is the requested face, so none of these Latin words fell back to another
        // face.
        for (const auto& g : shaped->glyphs) EXPECT_EQ(g.face, 0u) << word;
    }
    hb_font_destroy(hb);
    // The face is set to the asked weight, not its default instance.
    EXPECT_GT(cache.font(FontFamily::inter, 900, false, 72, latin)->shape("Wave")->advance,
              cache.font(FontFamily::inter, 100, false, 72, latin)->shape("Wave")->advance);
}

TEST(FontSet, FallbacksCoverOtherScripts) {
    FontCache cache;
    struct Case {
        const char* text;
        const char* face; // PostScript name prefix of the first glyph's face
    };
    const Case cases[] = {
        {"\u65e5\u672c\u8a9e\u306e\u6587", "NotoSansCJK"}, {"\ud55c\uad6d\uc5b4", "NotoSansCJK"},
        {"\u0645\u0631\u062d\u0628\u0627", "NotoSansArabic"}, {"\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", "NotoSansThai"},
        {"\u041f\u0440\u0438\u0432\u0435\u0442", "NotoSans"},    {"\U0001F600", "NotoColorEmoji"},
        {"\u0151", "NotoSans"}, // Hungarian o with double acute: latin-ext
    };
    for (const Case& c : cases) {
        // Each text gets its own cascade languages from TextScript, so the requested Inter falls
        // back to a face covering that script. A glyph id of 0 would mean a missing glyph.
        const auto font = cache.font(FontFamily::inter, 400, false, 40, TextScript::cascadeLanguages(c.text));
        const auto shaped = font->shape(c.text);
        ASSERT_FALSE(shaped->glyphs.empty()) << c.text;
        for (const auto& g : shaped->glyphs) EXPECT_NE(g.id, 0u) << c.text;
        // rfind(prefix, 0) == 0 holds only when the face name of the first glyph starts with the
        // prefix.
        EXPECT_EQ(font->faceName(shaped->glyphs[0].face).rfind(c.face, 0), 0u)
            << c.text << " " << font->faceName(shaped->glyphs[0].face);
    }
}

TEST(FontSet, NoFontHasAGlyph) {
    FontCache cache;
    const auto font = cache.font(FontFamily::inter, 400, false, 40, latin);
    // A private-use code point no face of the cascade draws.
    const EngineFailure e = failureOf([&] { font->shape("ab\U000F0001"); });
    // The message quotes the whole text, not only the code point no face draws, and carries code
    // -32002.
    EXPECT_EQ(e, EngineFailure(-32002, "No font on this computer has a glyph for \u201cab\U000F0001\u201d."));
}

TEST(FontSet, RightToLeftGlyphsComeInVisualOrder) {
    FontCache cache;
    const auto font = cache.font(FontFamily::inter, 400, false, 40, TextScript::cascadeLanguages("\u05e9"));
    const auto shaped = font->shape("\u05e9\u05dc\u05d5\u05dd"); // shalom
    // Clusters are UTF-8 byte offsets. Each of the four letters takes two bytes, so the last
    // letter read starts at byte 6 and the first at byte 0.
    ASSERT_EQ(shaped->glyphs.size(), 4u);
    // The first glyph drawn (leftmost) is the last letter read.
    EXPECT_EQ(shaped->glyphs.front().cluster, 6u);
    EXPECT_EQ(shaped->glyphs.back().cluster, 0u);
}

TEST(FontSet, LineBreakSuggestions) {
    FontCache cache;
    const std::string thai = "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04\u0e23\u0e31\u0e1a"; // two words
    const auto font = cache.font(FontFamily::inter, 400, false, 40, TextScript::cascadeLanguages(thai));
    // whole is the pixel width at size 40. Break positions are UTF-8 byte offsets: the first six
    // Thai code points take three bytes each, hence 18. One emoji takes four bytes, and e with
    // U+0301 takes 1 + 2 = 3.
    const double whole = font->shape(thai)->advance * 40;
    // Just short of the whole word: the dictionary break after the first word.
    EXPECT_EQ(font->typesetter(thai, 0)->suggestLineBreak(0, whole - 1), 18u);
    // Narrower than any cluster: one whole cluster (a surrogate pair stays whole).
    EXPECT_EQ(font->typesetter("\U0001F600\U0001F600", 0)->suggestLineBreak(0, 1), 4u);
    // A base letter with its combining mark is one cluster.
    EXPECT_EQ(font->typesetter("e\u0301e\u0301", 0)->suggestLineBreak(0, 1), 3u);
}

// A host that calls setlocale (toolkits do) sees the same letters the
// engine's own process draws: Turkish keeps f and i apart where others join them.
TEST(FontSet, ShapingIgnoresTheHostsLocale) {
    // The Turkish locale is compiled into a temporary directory named for this process and found
    // through LOCPATH. Where localedef fails, the directory is removed and the test is skipped.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korvel-locale-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    if (std::system(("localedef -i tr_TR -f UTF-8 '" + (dir / "tr_TR.UTF-8").string() + "' >/dev/null 2>&1").c_str()) != 0) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "no locale sources here";
    }
    setenv("LOCPATH", dir.c_str(), 1);
    // The locale is set before the cache is made and the text is shaped. It is restored to C, and
    // LOCPATH dropped, before any assertion, so a failed check still leaves the process as it was.
    const bool set = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
    FontCache cache;
    const auto font = cache.font(FontFamily::montserrat, 400, false, 72, latin);
    const auto shaped = font->shape("fi");
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(set);
    // The same letters shaped with no language and with Turkish.
    const auto& face = std::get<std::shared_ptr<const FontFace>>(BundledFonts::face(FontFamily::montserrat).descriptor);
    hb_font_t* hb = hb_font_create(face->face());
    // Shapes "fi" with HarfBuzz directly, with direction, script and language all fixed so that
    // nothing comes from the environment. After shaping, each info's codepoint holds a glyph id.
    auto glyphs = [&](const char* language) {
        hb_buffer_t* buf = hb_buffer_create();
        hb_buffer_add_utf8(buf, "fi", -1, 0, -1);
        hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
        hb_buffer_set_script(buf, HB_SCRIPT_LATIN);
        hb_buffer_set_language(buf, hb_language_from_string(language, -1));
        hb_shape(hb, buf, nullptr, 0);
        unsigned n = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
        std::vector<uint32_t> ids;
        for (unsigned i = 0; i < n; ++i) ids.push_back(info[i].codepoint);
        hb_buffer_destroy(buf);
        return ids;
    };
    const std::vector<uint32_t> plain = glyphs("c"), turkish = glyphs("tr");
    hb_font_destroy(hb);
    // If the face shaped both languages alike, the final comparison would prove nothing, so their
    // difference is asserted first.
    ASSERT_NE(plain, turkish) << "the face lost its Turkish forms";
    std::vector<uint32_t> ours;
    for (const auto& g : shaped->glyphs) ours.push_back(g.id);
    // Our glyphs must match the language-neutral shaping, not the Turkish one.
    EXPECT_EQ(ours, plain);
}
