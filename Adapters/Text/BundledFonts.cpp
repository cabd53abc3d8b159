/*
 * Builds the bundled faces lazily: face() fills one slot of a fixed fifteen-entry array the first
 * time its family is asked for. It copies name, weight range and slant from FontFamilyFacts, takes
 * the fallback from the table row with the same index, and decodes that row's embedded bytes. A
 * decode failure is stored in the slot as an EngineFailure rather than thrown, so later calls get
 * the same result without retrying. systemSans() decodes four embedded subsets once and keeps only
 * those that decode.
 */
#include "Adapters/Text/BundledFonts.hpp"

#include "Adapters/Text/PackageResources.hpp"

#include <array>
#include <mutex>

namespace korvel::BundledFonts {

namespace {

// A table entry: a function returning the embedded font bytes, called only when the face is first
// built, and the head of the family's fallback cascade.
struct Row {
    std::string_view (*bytes)();
    Fallback fallback;
};

// In the order of FontFamily; names, weights and slant are the plan's facts.
constexpr std::array<Row, 15> table{{
    {PackageResources::inter_latin_woff2, Fallback::sans},
    {PackageResources::playfair_display_italic_latin_woff2, Fallback::serifItalic},
    {PackageResources::ibm_plex_mono_latin_woff2, Fallback::mono},
    {PackageResources::montserrat_latin_woff2, Fallback::sans},
    {PackageResources::poppins_700_latin_woff2, Fallback::sans},
    {PackageResources::oswald_latin_woff2, Fallback::sans},
    {PackageResources::anton_latin_woff2, Fallback::sans},
    {PackageResources::bebas_neue_latin_woff2, Fallback::sans},
    {PackageResources::space_grotesk_latin_woff2, Fallback::sans},
    {PackageResources::dm_serif_display_latin_woff2, Fallback::serif},
    {PackageResources::lora_latin_woff2, Fallback::serif},
    {PackageResources::abril_fatface_latin_woff2, Fallback::serif},
    {PackageResources::caveat_latin_woff2, Fallback::sans},
    {PackageResources::pacifico_latin_woff2, Fallback::sans},
    {PackageResources::bangers_latin_woff2, Fallback::sans},
}};

} // namespace

std::variant<std::shared_ptr<const FontFace>, EngineFailure> descriptor(std::string_view bytes,
                                                                        const std::string& name) {
    // Only data beginning with the four bytes "wOF2" reaches the decoder; anything else, like data
    // the decoder rejects, becomes the stored failure.
    if (bytes.size() >= 4 && bytes.substr(0, 4) == "wOF2") {
        if (auto face = FontFace::fromWoff2(bytes)) return face;
    }
    return EngineFailure::internalError("The bundled font " + name + " can't be read.");
}

const Face& face(FontFamily family) {
    static std::array<Face, 15> faces;
    static std::array<std::once_flag, 15> once;
    const size_t i = static_cast<size_t>(family);
    // The index is the enumerator's value; once.at throws std::out_of_range for a value past the
    // fifteenth before table or faces are indexed. call_once makes concurrent first requests build
    // the slot once while the others wait for it.
    std::call_once(once.at(i), [i] {
        const Row& row = table[i];
        const FontFamilyFacts& facts = FontFamilyFacts::of(static_cast<FontFamily>(i));
        Face& f = faces[i];
        f.name = facts.name;
        f.lowestWeight = facts.lowestWeight;
        f.highestWeight = facts.highestWeight;
        f.italic = facts.italic;
        f.fallback = row.fallback;
        f.descriptor = descriptor(row.bytes(), f.name);
    });
    return faces[i];
}

const std::vector<std::shared_ptr<const FontFace>>& systemSans() {
    static const std::vector<std::shared_ptr<const FontFace>> faces = [] {
        std::vector<std::shared_ptr<const FontFace>> out;
        for (auto bytes : {PackageResources::noto_sans_latin_woff2, PackageResources::noto_sans_latin_ext_woff2,
                           PackageResources::noto_sans_cyrillic_woff2, PackageResources::noto_sans_greek_woff2}) {
            // A subset that fails to decode is left out, so the list may hold fewer than four
            // faces or none.
            if (auto face = FontFace::fromWoff2(bytes())) out.push_back(face);
        }
        return out;
    }();
    return faces;
}

} // namespace korvel::BundledFonts
