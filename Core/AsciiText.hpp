#pragma once

// Letters, digits and case of names, keys and extensions, by ASCII alone.
// The C library's classes and case follow the process's locale, which a
// host may set: under Turkish, "I" does not lower to "i", so "HEIC" would
// not be "heic".

#include <string>
#include <string_view>

namespace korvel::AsciiText {

constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAlpha(char c) { return isUpper(c) || isLower(c); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
constexpr bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char lowered(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Every ASCII capital lowered; every other byte, UTF-8 included, kept.
inline std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowered(c);
    return out;
}

} // namespace korvel::AsciiText
