/*
 * Compares two texts under canonical equivalence by converting each from UTF-8 to UTF-16 and
 * normalizing both to NFD with ICU. Pairs that are byte-identical, or that are both ASCII, are
 * settled without ICU.
 */
#include "Core/Protocol/CanonicalText.hpp"

#include <algorithm>
#include <optional>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace korvel::CanonicalText {

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The decomposed form of valid UTF-8; nothing for bytes that are not UTF-8,
// so that two different broken texts never compare equal.
std::optional<icu::UnicodeString> decomposed(std::string_view text) {
    icu::UnicodeString units;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // The UTF-16 form never needs more units than the UTF-8 has bytes, plus one for a terminator.
    const auto capacity = static_cast<int32_t>(text.size()) + 1;
    UChar* buffer = units.getBuffer(capacity);
    // U_SENTINEL asks for no substitution, so malformed UTF-8 sets a failure status instead of
    // becoming a replacement character.
    u_strFromUTF8WithSub(buffer, capacity, &length, text.data(), static_cast<int32_t>(text.size()), U_SENTINEL,
                         nullptr, &status);
    units.releaseBuffer(U_SUCCESS(status) ? length : 0);
    if (U_FAILURE(status)) return std::nullopt;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return std::nullopt;
    auto result = nfd->normalize(units, status);
    if (U_FAILURE(status)) return std::nullopt;
    return result;
}

} // namespace

bool equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Decomposition leaves ASCII unchanged, so two different ASCII texts can never be equivalent.
    if (isASCII(a) && isASCII(b)) return false;
    auto da = decomposed(a);
    auto db = decomposed(b);
    return da && db && *da == *db;
}

} // namespace korvel::CanonicalText
