#pragma once

#include <string_view>

namespace korvel::CanonicalText {

// Text is equal when canonically equivalent: a precomposed letter and the
// letter followed by its combining mark are the same text to the user. Bytes
// that are not UTF-8 equal only themselves.
bool equal(std::string_view a, std::string_view b);

} // namespace korvel::CanonicalText
