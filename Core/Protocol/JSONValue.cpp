/*
 * Implements a tagged JSON value: kind_ selects which payload_ member is live, and strings, arrays
 * and objects sit behind payload pointers that made creates and destroyed frees. Copies deep-copy
 * those payloads, moves steal them and leave the source null, and release frees them. Equality
 * compares strings with CanonicalText::equal and compares objects by position first, then by key.
 * write serializes recursively: canonical and appendCanonical leave '/' bare, plain escapes it,
 * and any non-finite double throws JSONEncodingError.
 */
#include "korvel-engine/JSONValue.hpp"

#include "Core/Protocol/CanonicalText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace korvel {

namespace {

// Objects of different sizes differ at once. When keys match pairwise in iteration order, values
// are compared pairwise. Otherwise each key of a is searched in b with CanonicalText::equal, a
// linear scan per key.
bool sameObject(const JSONValue::Object& a, const JSONValue::Object& b) {
    if (a.size() != b.size()) return false;
    // Keys are compared here with plain ==, so one key that only matches canonically sends the
    // whole object to the slow path.
    bool sameKeys = std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.first == y.first; });
    if (sameKeys) {
        return std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.second == y.second; });
    }
    for (const auto& entry : a) {
        const std::string& key = entry.first;
        auto match = std::find_if(b.begin(), b.end(), [&key](const auto& other) { return CanonicalText::equal(key, other.first); });
        if (match == b.end() || !(entry.second == match->second)) return false;
    }
    return true;
}

} // namespace

namespace {
// Runs the destructor explicitly, then hands the block to freeSmallBlock; it pairs with made for
// heap payloads.
template <class T> void destroyed(T* p) noexcept {
    p->~T();
    detail::freeSmallBlock(p);
}
} // namespace

// payload_ is copied first, which is all a scalar kind needs; heap kinds then replace the shared
// pointer with a fresh deep copy, so the two values never share a payload.
JSONValue::JSONValue(const JSONValue& other) : kind_(other.kind_), payload_(other.payload_) {
    switch (kind_) {
    case Kind::string: payload_.string = made<std::string>(*other.payload_.string); break;
    case Kind::array: payload_.array = made<Array>(*other.payload_.array); break;
    case Kind::object: payload_.object = made<Object>(*other.payload_.object); break;
    default: break;
    }
}

JSONValue& JSONValue::operator=(const JSONValue& other) {
    // The full copy is built before *this changes, so a throwing copy leaves *this as it was; the
    // move assignment then takes the copy over.
    if (this != &other) *this = JSONValue(other);
    return *this;
}

JSONValue& JSONValue::operator=(JSONValue&& other) noexcept {
    if (this != &other) {
        // The old payload may own `other` (assigning a member to its parent).
        JSONValue old(std::move(*this));
        kind_ = other.kind_;
        payload_ = other.payload_;
        // other is emptied before old is destroyed at the end of the block, so an other that lived
        // inside the old payload holds nothing when it is destroyed.
        other.kind_ = Kind::null;
        other.payload_.integer = 0;
    }
    return *this;
}

// Resetting kind_ to null afterwards means a second release finds no payload and frees nothing.
void JSONValue::release() noexcept {
    switch (kind_) {
    case Kind::string: destroyed(payload_.string); break;
    case Kind::array: destroyed(payload_.array); break;
    case Kind::object: destroyed(payload_.object); break;
    default: break;
    }
    kind_ = Kind::null;
}

// Lookup uses the object's own find, an exact key match, unlike operator== which compares keys
// through CanonicalText. A non-object value or an absent key gives null.
const JSONValue* JSONValue::member(std::string_view key) const {
    const auto* object = objectPtr();
    if (!object) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

// The typed accessors never convert: an integer 5 has no doubleValue, and a double 5.0 has no
// intValue.
std::optional<int64_t> JSONValue::intValue() const {
    if (kind_ == Kind::integer) return payload_.integer;
    return std::nullopt;
}

std::optional<std::string> JSONValue::stringValue() const {
    if (const auto* v = stringPtr()) return *v;
    return std::nullopt;
}

std::optional<bool> JSONValue::boolValue() const {
    if (kind_ == Kind::boolean) return payload_.boolean;
    return std::nullopt;
}

std::optional<double> JSONValue::doubleValue() const {
    if (kind_ == Kind::double_) return payload_.number;
    return std::nullopt;
}

bool JSONValue::operator==(const JSONValue& other) const {
    // Kinds must match first, so the integer 1 and the double 1.0 are unequal.
    if (kind_ != other.kind_) return false;
    switch (kind_) {
    case Kind::boolean: return payload_.boolean == other.payload_.boolean;
    case Kind::integer: return payload_.integer == other.payload_.integer;
    case Kind::double_: return payload_.number == other.payload_.number;
    case Kind::string: return CanonicalText::equal(*payload_.string, *other.payload_.string);
    case Kind::array: return *payload_.array == *other.payload_.array;
    case Kind::object: return sameObject(*payload_.object, *other.payload_.object);
    case Kind::null: return true;
    }
    // Reached only for a kind_ outside the listed enumerators.
    return false;
}

namespace {
void appendString(std::string& out, std::string_view text, bool escapeSlashes) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Reading bytes as unsigned char keeps values from 0x80 up above 0x20, so they are copied
    // rather than escaped as control codes.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/':
            if (escapeSlashes) out.push_back('\\');
            out.push_back('/');
            break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}
} // namespace

// Uses the canonical rule: slashes stay bare.
void appendJSONString(std::string& out, std::string_view text) { appendString(out, text, false); }

void JSONValue::appendCanonical(std::string& out) const { write(out, false); }

// This is the only path that escapes slashes: "a/b" is written as "a\/b".
std::string JSONValue::plain() const {
    std::string out;
    write(out, true);
    return out;
}

void JSONValue::write(std::string& out, bool escapeSlashes) const {
    switch (kind()) {
    case Kind::boolean: out += payload_.boolean ? "true" : "false"; break;
    case Kind::integer: {
        // 24 bytes hold the longest int64, -9223372036854775808 at 20 characters.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, payload_.integer);
        out.append(buf, r.ptr);
        break;
    }
    case Kind::double_: {
        double d = payload_.number;
        // The throw leaves out holding whatever was already appended before this value.
        if (!std::isfinite(d)) throw JSONEncodingError("Unable to encode a non-finite number in JSON.");
        char buf[32];
        // Without a format, to_chars writes the shortest text that round-trips, so 0.1 gives "0.1"
        // and 5.0 gives "5".
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, r.ptr);
        break;
    }
    case Kind::string: appendString(out, *payload_.string, escapeSlashes); break;
    case Kind::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& v : *payload_.array) {
            if (!first) out.push_back(',');
            first = false;
            v.write(out, escapeSlashes);
        }
        out.push_back(']');
        break;
    }
    case Kind::object: {
        out.push_back('{');
        bool first = true;
        // Members appear in the Object's iteration order, and keys use the same escaping as string
        // values.
        for (const auto& [k, v] : *payload_.object) {
            if (!first) out.push_back(',');
            first = false;
            appendString(out, k, escapeSlashes);
            out.push_back(':');
            v.write(out, escapeSlashes);
        }
        out.push_back('}');
        break;
    }
    case Kind::null: out += "null"; break;
    }
}

std::string JSONValue::canonical() const {
    std::string out;
    appendCanonical(out);
    return out;
}

} // namespace korvel
