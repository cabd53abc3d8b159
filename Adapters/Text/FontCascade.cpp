/*
 * Assembles the fallback faces that follow a family's own face. base() gives the head of the
 * cascade for a fallback kind: either the bundled sans subsets or one system file. forLanguages()
 * appends system faces in a fixed order: faces for the requested languages in request order, then
 * a fixed tail of scripts, a color emoji face, a general sans, and last every other regular file
 * in the package folder. systemFace() opens each path and index once and shares the result. Files
 * that cannot be read yield null and are skipped.
 */
#include "Adapters/Text/FontCascade.hpp"

#include <algorithm>
#include <dirent.h>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace korvel::FontCascade {

namespace {

const std::string noto = "/usr/share/fonts/truetype/noto/";
const std::string notoCJK = "/usr/share/fonts/opentype/noto/";

// A face of a system package, mapped once per process.
std::shared_ptr<const FontFace> systemFace(const std::string& path, unsigned index) {
    // The lock is dropped while the file loads, so two threads may both load it. emplace keeps
    // whichever entry got in first and both callers receive that one. A null result for a missing
    // file is cached too, so the file is not looked for again.
    static std::mutex lock;
    static std::map<std::pair<std::string, unsigned>, std::shared_ptr<const FontFace>> faces;
    const auto key = std::make_pair(path, index);
    {
        std::lock_guard guard(lock);
        if (auto found = faces.find(key); found != faces.end()) return found->second;
    }
    auto face = FontFace::fromFile(path, index);
    std::lock_guard guard(lock);
    return faces.emplace(key, face).first->second;
}

struct Script {
    const char* language;
    const char* file; // "<name>" names <name>-Regular.ttf and <name>-Bold.ttf
};

// Each language maps to a file stem; "ru" and "el" name the same stem, and add() keeps the
// resulting face only once.
constexpr Script scripts[] = {
    {"ar", "NotoSansArabic"},  {"ur", "NotoNastaliqUrdu"}, {"he", "NotoSansHebrew"},  {"th", "NotoSansThai"},
    {"hi", "NotoSansDevanagari"}, {"ru", "NotoSans"},      {"el", "NotoSans"},        {"bn", "NotoSansBengali"},
    {"ta", "NotoSansTamil"},   {"te", "NotoSansTelugu"},   {"my", "NotoSansMyanmar"}, {"km", "NotoSansKhmer"},
    {"lo", "NotoSansLao"},     {"ka", "NotoSansGeorgian"}, {"hy", "NotoSansArmenian"},
};

// Scripts no language of the list names, looked at after the list.
constexpr const char* tail[] = {
    "NotoSans",          "NotoSansGujarati",  "NotoSansGurmukhi",  "NotoSansKannada",  "NotoSansMalayalam",
    "NotoSansOriya",     "NotoSansSinhala",   "NotoSansEthiopic",  "NotoSansSyriac",   "NotoSansThaana",
    "NotoSansMongolian", "NotoSansTifinagh",  "NotoSansCherokee",  "NotoSansNKo",      "NotoSansJavanese",
    "NotoSansBalinese",  "NotoSansSundanese", "NotoSansCanadianAboriginal", "NotoSansMath", "NotoSansSymbols",
    "NotoSansSymbols2",
};

// Index of the face inside the collection file; callers pass only the four CJK tags, so anything
// past the first three here is the traditional Chinese tag and gets 3.
unsigned cjkIndex(const std::string& language) {
    if (language == "ja") return 0;
    if (language == "ko") return 1;
    if (language == "zh-Hans") return 2;
    return 3; // zh-Hant
}

// The package's other families, for the scripts no list above names (Tibetan,
// Yi, Adlam and the rest): sans before the others, each in name order.
const std::vector<std::string>& restOfNoto() {
    // Built once per process on first call; files added to the folder later are not seen.
    static const std::vector<std::string> rest = [] {
        std::set<std::string> named;
        for (const Script& s : scripts) named.insert(s.file);
        for (const char* name : tail) named.insert(name);
        std::vector<std::string> sans, others;
        // Read with readdir: the standard iterator's non-throwing step ends
        // the process when the heap refuses it a name.
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(noto.c_str()), ::closedir);
        while (const dirent* item = listing ? ::readdir(listing.get()) : nullptr) {
            const std::string file = item->d_name;
            const std::string suffix = "-Regular.ttf";
            // Only files ending in the regular suffix count; a name that is just the suffix has an
            // empty stem and is dropped by the size test.
            if (file.size() <= suffix.size() || !file.ends_with(suffix)) continue;
            const std::string name = file.substr(0, file.size() - suffix.size());
            // Stems already used by the language list or the tail are skipped, so this list only
            // adds faces not placed earlier.
            if (named.contains(name)) continue;
            (name.starts_with("NotoSans") ? sans : others).push_back(name);
        }
        std::sort(sans.begin(), sans.end());
        std::sort(others.begin(), others.end());
        sans.insert(sans.end(), others.begin(), others.end());
        return sans;
    }();
    return rest;
}

// The nearer of the packages' two weights.
bool bold(int64_t weight) { return weight > 550; }

} // namespace

std::vector<Member> base(Fallback fallback) {
    std::vector<Member> out;
    switch (fallback) {
    case Fallback::sans:
        for (const auto& face : BundledFonts::systemSans()) out.push_back({face, true});
        break;
    case Fallback::serif:
        out.push_back({systemFace("/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf", 0), false});
        break;
    case Fallback::serifItalic:
        out.push_back({systemFace("/usr/share/fonts/truetype/liberation2/LiberationSerif-Italic.ttf", 0), false});
        break;
    case Fallback::mono:
        out.push_back({systemFace("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 0), false});
        break;
    }
    // A system file that could not be read leaves a null face, removed here; the sans subsets are
    // never null.
    std::erase_if(out, [](const Member& m) { return !m.face; });
    return out;
}

std::vector<Member> forLanguages(const std::vector<std::string>& languages, int64_t weight) {
    std::vector<Member> out;
    const bool heavy = bold(weight);
    // Adds a face once. Null faces are skipped, and so are faces already present: systemFace
    // returns one pointer per path and index, so the comparison catches repeats. The first
    // position is kept.
    const auto add = [&](const std::shared_ptr<const FontFace>& face) {
        if (!face) return;
        for (const auto& m : out) {
            if (m.face == face) return;
        }
        out.push_back({face, false});
    };
    // Some scripts ship only a regular weight.
    const auto addNoto = [&](const std::string& name) {
        // For a heavy weight the Bold file is tried first, and the Regular one is used when Bold
        // cannot be read; light weights never look for Bold.
        auto face = heavy ? systemFace(noto + name + "-Bold.ttf", 0) : nullptr;
        add(face ? face : systemFace(noto + name + "-Regular.ttf", 0));
    };
    // Languages are matched whole, so a tag such as "ar-EG" matches no entry and adds nothing in
    // this loop.
    for (const auto& language : languages) {
        if (language == "ja" || language == "ko" || language == "zh-Hans" || language == "zh-Hant") {
            add(systemFace(notoCJK + (heavy ? "NotoSansCJK-Bold.ttc" : "NotoSansCJK-Regular.ttc"), cjkIndex(language)));
            continue;
        }
        for (const Script& s : scripts) {
            if (language == s.language) addNoto(s.file);
        }
    }
    for (const char* name : tail) addNoto(name);
    add(systemFace(noto + "NotoColorEmoji.ttf", 0));
    add(systemFace("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0));
    // Last, so that no text the faces above draw changes.
    for (const std::string& name : restOfNoto()) addNoto(name);
    return out;
}

} // namespace korvel::FontCascade
