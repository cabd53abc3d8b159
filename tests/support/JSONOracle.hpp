/*
 * Parses JSON into a JSONValue through nlohmann's SAX interface. The parser calls this handler's
 * callbacks in document order, and add, open and close build the tree on a stack of open
 * containers (stack_) with a parallel stack of pending keys (keys_); the finished top value lands
 * in root_. The number callbacks choose between integer and double: unsigned values past INT64_MAX
 * become doubles, and float literals that name a whole number in range become integers. identical
 * then compares two trees strictly, telling -0.0 from 0.0 and counting two NaNs as equal.
 */
#pragma once

// A second JSON reader built on nlohmann's SAX parser, applying the engine's
// number rules: the reference the engine's own reader is compared against.

#include "korvel-engine/JSONValue.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace korvel::testing {

class JSONOracle : public nlohmann::json_sax<nlohmann::json> {
public:
    // Nothing when the text is not JSON.
    static std::optional<JSONValue> parse(std::string_view text) {
        JSONOracle builder;
        try {
            // sax_parse gives false when a callback refuses: on a syntax error (parse_error
            // returns false) or on nesting beyond JSONValue::maxDepth (open returns false). Both
            // end in nullopt.
            if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        return std::move(builder.root_);
    }

    bool null() override { return add(JSONValue()); }
    bool boolean(bool v) override { return add(JSONValue(v)); }
    bool number_integer(number_integer_t v) override { return add(JSONValue(int64_t{v})); }
    bool number_unsigned(number_unsigned_t v) override {
        // Values above INT64_MAX, such as 18446744073709551615, keep only the nearest double.
        if (v <= static_cast<uint64_t>(INT64_MAX)) return add(JSONValue(static_cast<int64_t>(v)));
        return add(JSONValue(static_cast<double>(v)));
    }
    bool number_float(number_float_t d, const string_t& literal) override {
        constexpr double two63 = 9223372036854775808.0;
        // The literal is tried first because d may already be rounded: "9007199254740993.0" parses
        // to the double 9007199254740992, while its digits give the exact integer. Note that
        // "-0.0" also comes out as integer 0.
        if (auto exact = exactInteger(literal)) return add(JSONValue(*exact));
        // Fallback for literals exactInteger refuses: a finite whole double in [-2^63, 2^63)
        // becomes an integer, and the bounds keep the cast in range. For example, "1.0e19" has a
        // 20-digit whole part and d = 1e19 is at least 2^63, so it stays a double.
        if (std::isfinite(d) && d >= -two63 && d < two63 && d == std::trunc(d)) return add(JSONValue(static_cast<int64_t>(d)));
        return add(JSONValue(d));
    }

    // The 64-bit integer a literal with a fraction or an exponent names
    // exactly: its digits with the point moved by the exponent, nothing but
    // zeros after it.
    static std::optional<int64_t> exactInteger(const std::string& literal) {
        const size_t e = literal.find_first_of("eE");
        // A literal with neither a point nor an exponent is not this function's case.
        if (literal.find('.') == std::string::npos && e == std::string::npos) return std::nullopt;
        std::string mantissa = literal.substr(0, e);
        const bool negative = !mantissa.empty() && mantissa[0] == '-';
        if (negative) mantissa.erase(0, 1);
        const long long exponent = e == std::string::npos ? 0 : std::strtoll(literal.c_str() + e + 1, nullptr, 10);
        // Bounding the exponent bounds the zero padding below to about 100000 characters.
        if (exponent > 100000 || exponent < -100000) return std::nullopt;
        const size_t dot = mantissa.find('.');
        // point is where the decimal point falls in the digits: "1.5e2" gives digits "15" and
        // point 3, padded to "150". "1.25e1" gives "125" with "5" after point 2, so no integer.
        long long point = static_cast<long long>(dot == std::string::npos ? mantissa.size() : dot) + exponent;
        if (dot != std::string::npos) mantissa.erase(dot, 1);
        // A point left of the digits is padded with leading zeros: "0e-3" becomes "000" with point
        // 0 and an empty whole part, giving 0.
        if (point < 0) mantissa.insert(0, static_cast<size_t>(-point), '0'), point = 0;
        if (static_cast<size_t>(point) > mantissa.size()) mantissa.append(static_cast<size_t>(point) - mantissa.size(), '0');
        if (mantissa.find_first_not_of('0', static_cast<size_t>(point)) != std::string::npos) return std::nullopt;
        std::string whole = mantissa.substr(0, static_cast<size_t>(point));
        whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
        // INT64_MAX has 19 digits, so a longer whole part cannot fit, and any 19 digits fit
        // stoull.
        if (whole.size() > 19) return std::nullopt;
        const unsigned __int128 magnitude = whole.empty() ? 0 : std::stoull(whole);
        // The negative bound is one larger, so "-9223372036854775808.0" is accepted; negating in
        // 128 bits avoids overflow at that value.
        const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
        if (magnitude > limit) return std::nullopt;
        return negative ? static_cast<int64_t>(-static_cast<__int128>(magnitude)) : static_cast<int64_t>(magnitude);
    }
    bool string(string_t& v) override { return add(JSONValue(std::move(v))); }
    // Binary values map to null.
    bool binary(binary_t&) override { return add(JSONValue()); }
    bool start_object(std::size_t) override { return open(JSONValue(JSONValue::Object{})); }
    bool key(string_t& k) override {
        // The key waits in the slot of the innermost open object until add places its value there.
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JSONValue(JSONValue::Array{})); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    JSONValue root_;
    std::vector<JSONValue> stack_;
    std::vector<std::string> keys_;

    bool add(JSONValue v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        auto& top = stack_.back();
        // A repeated key in one object keeps its last value, through insert_or_assign.
        if (auto* array = top.arrayPtr()) array->push_back(std::move(v));
        else top.objectPtr()->insert_or_assign(std::move(keys_.back()), std::move(v));
        return true;
    }
    bool open(JSONValue container) {
        // Refusing here stops the parse, so nesting beyond maxDepth is reported as not JSON.
        if (static_cast<int>(stack_.size()) >= JSONValue::maxDepth) return false;
        stack_.push_back(std::move(container));
        keys_.emplace_back();
        return true;
    }
    bool close() {
        // The finished container is moved out and handed to add, which puts it in its parent or,
        // at the top, in root_.
        JSONValue done = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return add(std::move(done));
    }
};

// Same value, bit for bit: canonical text equal and doubles with the same
// sign of zero (canonical equality lets -0.0 equal 0.0).
inline bool identical(const JSONValue& a, const JSONValue& b) {
    if (a.kind() != b.kind()) return false;
    // Doubles match only with the same sign bit and either equal values or both NaN, so 0.0 and
    // -0.0 differ.
    if (a.isDouble()) return std::signbit(*a.doubleValue()) == std::signbit(*b.doubleValue()) &&
                             (*a.doubleValue() == *b.doubleValue() || (std::isnan(*a.doubleValue()) && std::isnan(*b.doubleValue())));
    if (a.isString()) return *a.stringPtr() == *b.stringPtr();
    if (a.isArray()) {
        if (a.arrayPtr()->size() != b.arrayPtr()->size()) return false;
        for (size_t i = 0; i < a.arrayPtr()->size(); ++i)
            if (!identical((*a.arrayPtr())[i], (*b.arrayPtr())[i])) return false;
        return true;
    }
    if (a.isObject()) {
        if (a.objectPtr()->size() != b.objectPtr()->size()) return false;
        // Objects of equal size are walked pairwise, so their keys must also match in iteration
        // order.
        for (auto ia = a.objectPtr()->begin(), ib = b.objectPtr()->begin(); ia != a.objectPtr()->end(); ++ia, ++ib)
            if (ia->first != ib->first || !identical(ia->second, ib->second)) return false;
        return true;
    }
    // The remaining kinds (null, booleans and integers) fall to the value's own equality.
    return a == b;
}

} // namespace korvel::testing
