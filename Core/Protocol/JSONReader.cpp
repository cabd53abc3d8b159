// JSONValue::parsing: the strict reader of one JSON text.

#include "korvel-engine/JSONValue.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvel {

// The reader fills values in place: a value it is handed is always null.
struct JSONValueBuilding {
    // Allocates the container with JSONValue::made, sets the kind, and hands back a reference so
    // the reader fills it in place.
    static JSONValue::Object& object(JSONValue& v) {
        v.payload_.object = JSONValue::made<JSONValue::Object>();
        v.kind_ = JSONValue::Kind::object;
        return *v.payload_.object;
    }
    static JSONValue::Array& array(JSONValue& v) {
        v.payload_.array = JSONValue::made<JSONValue::Array>();
        v.kind_ = JSONValue::Kind::array;
        return *v.payload_.array;
    }
    static void string(JSONValue& v, std::string_view text) {
        v.payload_.string = JSONValue::made<std::string>(text);
        v.kind_ = JSONValue::Kind::string;
    }
};

namespace {

// A double that is integral and inside the 64-bit range reads as an integer.
JSONValue numberFromDouble(double d) {
    // 2^63 exactly as a double; the range is half open because -2^63 fits int64_t but 2^63 does
    // not.
    constexpr double two63 = 9223372036854775808.0;
    // isfinite comes first so NaN and infinities never reach the cast; 3.0 becomes the integer 3,
    // while 3.5 and 1e19 stay doubles.
    if (std::isfinite(d) && d >= -two63 && d < two63 && d == std::trunc(d)) {
        return JSONValue(static_cast<int64_t>(d));
    }
    return JSONValue(d);
}

// One JSON text read in two passes over the bytes. The first checks the
// whole grammar (strict RFC 8259: well-formed UTF-8, no control characters
// in strings, paired surrogate escapes, an optional byte-order mark, the
// depth limit) and counts the elements of every array, in the order they
// open. The second builds the value with every array allocated at its final
// size, so a document costs its values and nothing more.
class Reader {
public:
    // Holds only pointers into text, so the caller's bytes must outlive read(); built strings copy
    // their bytes.
    explicit Reader(std::string_view text) : begin_(text.data()), end_(text.data() + text.size()) {}

    JSONValue read() {
        // check throws JSONParseError on any fault, or leaves counts_ filled and start_ set.
        check();
        // The second pass restarts at the value and meets the arrays in the same order, so
        // nextArray_ walks counts_ one to one.
        p_ = start_;
        nextArray_ = 0;
        JSONValue root;
        build(root);
        return root;
    }

private:
    const char* const begin_;
    const char* const end_;
    // Where the value begins, after any byte-order mark and leading space, so the second pass need
    // not skip them again.
    const char* start_ = nullptr;
    const char* p_ = nullptr;
    // One element count per array, in the order their '[' appears.
    std::vector<uint32_t> counts_;
    size_t nextArray_ = 0;

    // The offset counts from the start of the text, mark included: "tru" fails as "invalid literal
    // at byte 0".
    [[noreturn]] void fail(const char* what) const {
        throw JSONParseError(std::string(what) + " at byte " + std::to_string(p_ - begin_));
    }

    // Only the four whitespace bytes RFC 8259 allows; a form feed ends the space and then fails as
    // a value or separator.
    static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    void skipSpace() {
        while (p_ < end_ && isSpace(*p_)) ++p_;
    }

    // Bytes up to the next quote, backslash, control character or non-ASCII byte.
    static const char* plainRun(const char* p, const char* end) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
        while (end - p >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // Signed: bytes from 0x80 up are negative, so below 0x20 as well.
            __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                           _mm_cmplt_epi8(v, space));
            // One bit per special byte; the lowest set bit is the first, so mask 0b1000 returns p
            // + 3.
            int mask = _mm_movemask_epi8(special);
            if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
            p += 16;
        }
#endif
        // The tail shorter than 16 bytes, or the whole run without SSE2, gets the same test byte
        // by byte.
        while (p < end) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
            ++p;
        }
        return p;
    }

    // --- First pass ---------------------------------------------------------

    void check() {
        p_ = begin_;
        // A leading 0xEF must begin the full three-byte mark; anything else after it is refused.
        if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) {
            if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF) {
                fail("invalid byte-order mark");
            }
            p_ += 3;
        }
        skipSpace();
        start_ = p_;
        checkValue(0);
        skipSpace();
        // Anything but whitespace after the one top-level value is refused, so "1 2" fails.
        if (p_ != end_) fail("unexpected text after the value");
    }

    void checkValue(int depth) {
        if (p_ >= end_) fail("unexpected end of input");
        // Every byte not matched below, such as a stray '}' or a letter, reaches checkNumber and
        // fails there as "invalid number".
        switch (*p_) {
        case '{': checkObject(depth); return;
        case '[': checkArray(depth); return;
        case '"': checkString(); return;
        case 't': checkWord("true"); return;
        case 'f': checkWord("false"); return;
        case 'n': checkWord("null"); return;
        default: checkNumber(); return;
        }
    }

    void checkWord(std::string_view word) {
        // Only the prefix is compared; "nullx" passes here and then fails as text after the value
        // or a missing separator.
        if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
            fail("invalid literal");
        }
        p_ += word.size();
    }

    void checkObject(int depth) {
        // The check fires on opening a container at depth maxDepth, so at most maxDepth levels
        // nest.
        if (depth >= JSONValue::maxDepth) fail("too deeply nested");
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return;
        }
        for (;;) {
            // A trailing comma, as in {"a":1,}, fails here because the loop expects another key.
            if (p_ >= end_ || *p_ != '"') fail("expected a string key");
            checkString();
            skipSpace();
            if (p_ >= end_ || *p_ != ':') fail("expected ':'");
            ++p_;
            skipSpace();
            checkValue(depth + 1);
            skipSpace();
            if (p_ >= end_) fail("unexpected end of input");
            if (*p_ == '}') {
                ++p_;
                return;
            }
            if (*p_ != ',') fail("expected ',' or '}'");
            ++p_;
            skipSpace();
        }
    }

    void checkArray(int depth) {
        if (depth >= JSONValue::maxDepth) fail("too deeply nested");
        // The slot is taken before the elements are checked, so an outer array's count precedes
        // those of arrays nested in it, the order buildArray consumes them in.
        const size_t slot = counts_.size();
        counts_.push_back(0);
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return;
        }
        uint32_t count = 0;
        for (;;) {
            checkValue(depth + 1);
            // The count saturates at UINT32_MAX instead of wrapping; it only sizes a reservation.
            if (count < UINT32_MAX) ++count;
            skipSpace();
            if (p_ >= end_) fail("unexpected end of input");
            if (*p_ == ']') {
                ++p_;
                break;
            }
            if (*p_ != ',') fail("expected ',' or ']'");
            ++p_;
            skipSpace();
        }
        // Written through the index after the loop, since nested arrays have pushed slots
        // meanwhile and a reference could dangle as the vector grew.
        counts_[slot] = count;
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u", or -1.
    static int32_t unit(const char* p, const char* end) {
        // Bounds come first so a truncated escape near the end never reads past it.
        if (end - p < 4) return -1;
        int32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hexDigit(p[i]);
            if (d < 0) return -1;
            // E.g. "00e9" gives 0xE9, 233.
            value = value * 16 + d;
        }
        return value;
    }

    void checkString() {
        ++p_;
        for (;;) {
            // plainRun stops at every byte needing a decision, so the loop alternates fast runs
            // with one escape, control byte or UTF-8 sequence.
            p_ = plainRun(p_, end_);
            if (p_ >= end_) fail("unterminated string");
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return;
            }
            if (c == '\\') {
                checkEscape();
            } else if (c < 0x20) {
                fail("control character in a string");
            } else {
                checkUTF8();
            }
        }
    }

    void checkEscape() {
        // A backslash as the last byte leaves no escape letter.
        if (end_ - p_ < 2) fail("unterminated string");
        switch (p_[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': p_ += 2; return;
        case 'u': break;
        default: fail("invalid escape");
        }
        int32_t first = unit(p_ + 2, end_);
        if (first < 0) fail("invalid \\u escape");
        p_ += 6;
        // A low surrogate may only follow a high one, never stand first.
        if (first >= 0xDC00 && first <= 0xDFFF) fail("unpaired surrogate");
        if (first >= 0xD800 && first <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("unpaired surrogate");
            int32_t second = unit(p_ + 2, end_);
            if (second < 0xDC00 || second > 0xDFFF) fail("unpaired surrogate");
            p_ += 6;
        }
    }

    // One well-formed UTF-8 sequence of two to four bytes.
    void checkUTF8() {
        // Bytes past the end read as 0, which no continuation range accepts, so a truncated
        // sequence fails instead of overrunning.
        auto at = [&](ptrdiff_t i) { return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u; };
        auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
        unsigned c = at(0);
        int length;
        bool ok;
        // C0 and C1 are excluded because they could only give overlong two-byte forms.
        if (in(c, 0xC2, 0xDF)) {
            length = 2;
            ok = in(at(1), 0x80, 0xBF);
        } else if (c == 0xE0) {
            length = 3;
            ok = in(at(1), 0xA0, 0xBF) && in(at(2), 0x80, 0xBF);
        } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
            length = 3;
            ok = in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF);
        } else if (c == 0xED) {
            length = 3;
            ok = in(at(1), 0x80, 0x9F) && in(at(2), 0x80, 0xBF);
        } else if (c == 0xF0) {
            length = 4;
            ok = in(at(1), 0x90, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF);
        } else if (in(c, 0xF1, 0xF3)) {
            length = 4;
            ok = in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF);
        } else if (c == 0xF4) {
            length = 4;
            ok = in(at(1), 0x80, 0x8F) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF);
        } else {
            // Lone continuation bytes 80 to BF, and F5 to FF, never start a sequence.
            length = 1;
            ok = false;
        }
        if (!ok) fail("ill-formed UTF-8");
        p_ += length;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // A leading zero ends the integer part, so "012" takes "0" and then fails on the "1"; a
    // leading '+' or a bare '.' fails as invalid number.
    void checkNumber() {
        if (*p_ == '-') ++p_;
        if (p_ >= end_ || !isDigit(*p_)) fail("invalid number");
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && isDigit(*p_)) ++p_;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ >= end_ || !isDigit(*p_)) fail("invalid number");
            while (p_ < end_ && isDigit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || !isDigit(*p_)) fail("invalid number");
            while (p_ < end_ && isDigit(*p_)) ++p_;
        }
    }

    // --- Second pass: the text is known to be valid --------------------------

    void build(JSONValue& out) {
        // The text is validated, so lengths are taken as known and no bounds are checked: a 't'
        // always starts "true".
        switch (*p_) {
        case '{': buildObject(out); return;
        case '[': buildArray(out); return;
        case '"': {
            std::string_view plain;
            // An escape-free string is copied straight from the text; otherwise plainString has
            // left p_ on the quote and escapedString decodes from there.
            if (plainString(plain)) JSONValueBuilding::string(out, plain);
            else out = JSONValue(escapedString());
            return;
        }
        case 't': p_ += 4; out = JSONValue(true); return;
        case 'f': p_ += 5; out = JSONValue(false); return;
        case 'n': p_ += 4; out = JSONValue(); return;
        default: out = buildNumber(); return;
        }
    }

    void buildObject(JSONValue& out) {
        JSONValue::Object& object = JSONValueBuilding::object(out);
        ++p_;
        skipSpace();
        if (*p_ == '}') {
            ++p_;
            return;
        }
        for (;;) {
            std::string_view plain;
            std::string escaped;
            // An escaped key is decoded into escaped, which outlives the emplace that copies it.
            if (!plainString(plain)) {
                escaped = escapedString();
                plain = escaped;
            }
            skipSpace();
            ++p_; // ':'
            skipSpace();
            // Keys usually come sorted (our own writer sorts them), so the
            // end is the likely place; of equal keys the last one wins.
            const size_t before = object.size();
            // The end() hint is cheap when the key sorts last.
            JSONValue& slot = object.emplace_hint(object.end(), std::piecewise_construct, std::forward_as_tuple(plain),
                                                  std::forward_as_tuple())->second;
            // An unchanged size means the key was already there; its old value is reset to null,
            // as build expects, so {"a":1,"a":2} keeps 2.
            if (object.size() == before) slot = JSONValue();
            build(slot);
            skipSpace();
            // The byte after a member is '}' or ','; the post-increment consumes either.
            if (*p_++ == '}') return;
            skipSpace();
        }
    }

    void buildArray(JSONValue& out) {
        JSONValue::Array& array = JSONValueBuilding::array(out);
        // nextArray_ advances before the elements are built, since nested arrays take the counts
        // that follow.
        array.reserve(counts_[nextArray_++]);
        ++p_;
        skipSpace();
        if (*p_ == ']') {
            ++p_;
            return;
        }
        for (;;) {
            build(array.emplace_back());
            skipSpace();
            if (*p_++ == ']') return;
            skipSpace();
        }
    }

    // Encodes by range: 0xE9 gives C3 A9, 0x1F600 gives F0 9F 98 80.
    static void appendUTF8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Most strings hold no escape: their bytes are used as they stand. True
    // with the bytes and the string read; false at the string's start when
    // it holds an escape.
    bool plainString(std::string_view& plain) {
        // run skips the opening quote; p_ moves only when the closing quote is found, so a false
        // return leaves it on the quote.
        const char* run = p_ + 1;
        const char* at = run;
        for (;;) {
            at = plainRun(at, end_);
            auto c = static_cast<unsigned char>(*at);
            if (c == '"') {
                plain = std::string_view(run, static_cast<size_t>(at - run));
                p_ = at + 1;
                return true;
            }
            if (c == '\\') return false;
            // plainRun stops at each non-ASCII byte; this steps over one and scans on, the closing
            // quote being guaranteed by the first pass.
            ++at; // a UTF-8 byte, already checked
        }
    }

    std::string escapedString() {
        ++p_;
        std::string text;
        for (;;) {
            const char* plain = p_;
            p_ = plainRun(p_, end_);
            while (static_cast<unsigned char>(*p_) >= 0x80) p_ = plainRun(p_ + 1, end_);
            text.append(plain, p_);
            if (*p_ == '"') {
                ++p_;
                return text;
            }
            // A backslash.
            char e = p_[1];
            p_ += 2;
            switch (e) {
            case 'b': text.push_back('\b'); break;
            case 'f': text.push_back('\f'); break;
            case 'n': text.push_back('\n'); break;
            case 'r': text.push_back('\r'); break;
            case 't': text.push_back('\t'); break;
            case 'u': {
                // The first pass checked these digits, so unit never yields -1 here.
                auto cp = static_cast<uint32_t>(unit(p_, end_));
                p_ += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    auto low = static_cast<uint32_t>(unit(p_ + 2, end_));
                    p_ += 6;
                    // E.g. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUTF8(text, cp);
                break;
            }
            default: text.push_back(e); break; // '"', '\\', '/'
            }
        }
    }

    JSONValue buildNumber() {
        const char* first = p_;
        bool negative = *p_ == '-';
        if (negative) ++p_;
        const char* digits = p_;
        while (p_ < end_ && isDigit(*p_)) ++p_;
        // Integral means no fraction or exponent; "1.0" and "1e2" take the floating path below,
        // though they may still come out as integers.
        const bool integral = !(p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'));
        if (integral) {
            const auto count = p_ - digits;
            // Eighteen digits stay below 10^18, inside int64_t, so this loop cannot overflow.
            if (count <= 18) {
                int64_t value = 0;
                for (const char* d = digits; d < p_; ++d) value = value * 10 + (*d - '0');
                return JSONValue(negative ? -value : value);
            }
            uint64_t value = 0;
            // from_chars reports result_out_of_range above 18446744073709551615, and such text
            // then reads as floating point.
            auto [end, error] = std::from_chars(digits, p_, value);
            if (error == std::errc() && end == p_) {
                constexpr uint64_t limit = static_cast<uint64_t>(INT64_MAX);
                if (!negative && value <= limit) return JSONValue(static_cast<int64_t>(value));
                // The negative side holds one more magnitude: -9223372036854775808 is INT64_MIN,
                // formed as 0 - value in unsigned arithmetic so no signed overflow occurs.
                if (negative && value <= limit + 1) return JSONValue(static_cast<int64_t>(0 - value));
                // Beyond the signed range: a positive one is kept as the double
                // nearest to it; a negative one is read as floating point text.
                if (!negative) return JSONValue(static_cast<double>(value));
            }
            // Reached for a negative past INT64_MIN or a magnitude beyond 64 bits; floating
            // refuses only those past the double range.
            return numberFromDouble(floating(first, p_));
        }
        while (p_ < end_ && (isDigit(*p_) || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-')) ++p_;
        const double value = floating(first, p_);
        // Checked before the double because the nearest double may be inexact: 9007199254740993.0
        // rounds to 9007199254740992, while integralLiteral gives the exact integer. floating runs
        // first so an overflowing literal still fails.
        if (auto exact = integralLiteral(digits, p_, negative)) return JSONValue(*exact);
        // An integral double reads as an integer too, so that what the
        // canonical writer gives back reads as the same value.
        return numberFromDouble(value);
    }

    // The integer a literal with a fraction or an exponent names exactly,
    // when it names one within 64 bits: 9223372036854775807.0 is that
    // integer, though its nearest double lies past the range.
    static std::optional<int64_t> integralLiteral(const char* digits, const char* last, bool negative) {
        // Collects every digit of the integer and fraction parts; exponent is the power of ten
        // scaling that digit string.
        std::string mantissa;
        const char* p = digits;
        for (; p < last && isDigit(*p); ++p) mantissa.push_back(*p);
        int64_t exponent = 0;
        if (p < last && *p == '.') {
            for (++p; p < last && isDigit(*p); ++p, --exponent) mantissa.push_back(*p);
        }
        if (p < last && (*p == 'e' || *p == 'E')) {
            ++p;
            bool down = p < last && *p == '-';
            if (p < last && (*p == '-' || *p == '+')) ++p;
            int64_t e = 0;
            for (; p < last && isDigit(*p); ++p)
                if ((e = e * 10 + (*p - '0')) > 100000) return std::nullopt;
            exponent += down ? -e : e;
        }
        // Trailing zeros move into the exponent; leading ones count for nothing.
        while (!mantissa.empty() && mantissa.back() == '0' && exponent < 0) mantissa.pop_back(), ++exponent;
        const size_t lead = mantissa.find_first_not_of('0');
        // All zeros, as in "0.000" or "-0e5", name zero.
        if (lead == std::string::npos) return 0;
        mantissa.erase(0, lead);
        // An exponent still negative means a nonzero fraction; more than 19 digits cannot fit, and
        // 19 digits may still exceed the range, checked below.
        if (exponent < 0 || static_cast<int64_t>(mantissa.size()) + exponent > 19) return std::nullopt;
        mantissa.append(static_cast<size_t>(exponent), '0');
        uint64_t magnitude = 0;
        auto [end, error] = std::from_chars(mantissa.data(), mantissa.data() + mantissa.size(), magnitude);
        if (error != std::errc()) return std::nullopt;
        constexpr uint64_t limit = static_cast<uint64_t>(INT64_MAX);
        if (!negative && magnitude <= limit) return static_cast<int64_t>(magnitude);
        // The same uneven bound as the integer path, so -9223372036854775808.0 gives INT64_MIN.
        if (negative && magnitude <= limit + 1) return static_cast<int64_t>(0 - magnitude);
        return std::nullopt;
    }

    // The nearest double (zero or a subnormal below the range); a number
    // beyond the range is refused, as no JSON value can hold it.
    double floating(const char* first, const char* last) const {
        double value = 0;
        // from_chars does not depend on the locale; the fallback runs only when it fails or stops
        // short of last.
        auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc() || end != last) {
            // The C locale's reading: a host's locale may take "," for the point.
            static const locale_t plain = ::newlocale(LC_ALL_MASK, "C", nullptr);
            std::string text(first, last);
            value = ::strtod_l(text.c_str(), nullptr, plain);
        }
        // 1e400 reads as infinity and is refused; 1e-400 underflows to zero and is accepted.
        if (!std::isfinite(value)) fail("number overflow");
        return value;
    }
};

} // namespace

// A fresh Reader per call; invalid text throws JSONParseError, and only fully checked text reaches
// the building pass.
JSONValue JSONValue::parsing(std::string_view data) { return Reader(data).read(); }

} // namespace korvel
