/*
 * Handles the JSON-RPC 2.0 wire format. decode sorts a line into a request, a notification or
 * malformed input. Response and encode produce canonical text for answers and $/progress
 * notifications, and response turns a job's exception into an error code. LineSplitter cuts a byte
 * stream into lines and refuses any line the heap cannot buffer; idOf recovers the id of such a
 * line by scanning, without allocating.
 */
#include "Core/Protocol/RPC.hpp"

#include "Core/Shortage.hpp"

#include <new>
#include <utility>

namespace korvel {
namespace RPC {

// Only the exact text "background" counts.
bool asksBackground(const std::optional<std::string>& priority) { return priority && *priority == backgroundPriority; }

bool asksBackground(const JSONValue& params) {
    const JSONValue* priority = params.member("priority");
    // A priority that is not a string counts as foreground.
    const std::string* text = priority ? priority->stringPtr() : nullptr;
    return text && asksBackground(std::optional<std::string>(*text));
}

Response Response::success(int64_t id, JSONValue result) {
    return Response{"2.0", id, std::move(result), std::nullopt};
}

Response Response::failure(std::optional<int64_t> id, int64_t code, std::string message) {
    return Response{"2.0", id, std::nullopt, ErrorBody{code, std::move(message), std::nullopt}};
}

// id is written only when known; result and error each appear only when set.
JSONValue Response::encoded() const {
    JSONValue::Object object{{"jsonrpc", JSONValue(jsonrpc)}};
    if (id) object.emplace("id", JSONValue(*id));
    if (result) object.emplace("result", *result);
    if (error) {
        JSONValue::Object body{{"code", JSONValue(error->code)}, {"message", JSONValue(error->message)}};
        if (error->data) body.emplace("data", *error->data);
        object.emplace("error", JSONValue(std::move(body)));
    }
    return JSONValue(std::move(object));
}

// A non-object such as [1] has no "jsonrpc" member and is reported as not JSON-RPC. Any "id" key
// makes the message a request, and both kinds require params.
Incoming decode(std::string_view line) {
    JSONValue value;
    try {
        value = JSONValue::parsing(line);
    } catch (const JSONParseError&) {
        return Malformed{"Not valid JSON"};
    }
    const JSONValue* version = value.member("jsonrpc");
    if (!version || !version->stringPtr() || *version->stringPtr() != "2.0") {
        return Malformed{"Not a JSON-RPC 2.0 message"};
    }
    const JSONValue* method = value.member("method");
    // The params move out of the parsed line: a large plan is never copied.
    JSONValue* params = nullptr;
    // A mutable lookup lets params be moved out, since value is dropped on return.
    if (auto* object = value.objectPtr()) {
        if (auto it = object->find("params"); it != object->end()) params = &it->second;
    }
    if (const JSONValue* id = value.member("id")) {
        // intValue answers only for an integer kind, so ids such as "7", null or 1.5 make the
        // request malformed.
        if (!id->intValue() || !method || !method->isString() || !params) {
            return Malformed{"A request needs an integer id, a method and params"};
        }
        return Request{"2.0", *id->intValue(), *method->stringPtr(), std::move(*params)};
    }
    if (!method || !method->isString() || !params) {
        return Malformed{"A notification needs a method and params"};
    }
    return Notification{"2.0", *method->stringPtr(), std::move(*params)};
}

std::string encode(const Response& response) { return response.encoded().canonical(); }

std::string encode(const EngineProgress& progress, int64_t id) {
    JSONValue::Object params{
        {"id", JSONValue(id)},
        {"phase", JSONValue(EngineProgress::name(progress.phase))},
        {"unit", JSONValue(EngineProgress::name(progress.unit))},
        {"done", JSONValue(progress.done)},
        {"total", progress.total ? JSONValue(*progress.total) : JSONValue()},
    };
    JSONValue::Object message{
        {"jsonrpc", JSONValue("2.0")},
        {"method", JSONValue("$/progress")},
        {"params", JSONValue(std::move(params))},
    };
    return JSONValue(std::move(message)).canonical();
}

namespace {
// Scanning helpers of idOf: each moves `at` past what it reads, or answers false.
void skipSpace(std::string_view s, size_t& at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\r' || s[at] == '\n')) ++at;
}

// A backslash skips the character after it, so \" does not end the string; on success at points
// just past the closing quote.
bool skipString(std::string_view s, size_t& at) {
    if (at >= s.size() || s[at] != '"') return false;
    for (++at; at < s.size(); ++at) {
        if (s[at] == '\\') ++at;
        else if (s[at] == '"') return ++at, true;
    }
    return false;
}

// Skips one value without checking it, stopping at the ',', '}' or ']' at depth 0 that follows it,
// or just past a closing bracket that returns the depth to 0. Strings are skipped whole, so
// brackets inside them are not counted.
bool skipValue(std::string_view s, size_t& at) {
    int depth = 0;
    while (at < s.size()) {
        const char c = s[at];
        if (c == '"') {
            if (!skipString(s, at)) return false;
            if (depth == 0) return true;
            continue;
        }
        if (depth == 0 && (c == ',' || c == '}' || c == ']')) return true;
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++at;
        if (depth == 0 && (c == '}' || c == ']')) return true;
    }
    return false;
}
} // namespace

// Walks the top-level keys in order and skips each value until the first key that reads exactly
// "id" byte for byte. For example, {"method":"x","id":42} gives 42. If the closing '}' comes
// before any id, the result is nothing.
std::optional<int64_t> idOf(std::string_view s) noexcept {
    size_t at = 0;
    skipSpace(s, at);
    if (at >= s.size() || s[at] != '{') return std::nullopt;
    ++at;
    for (;;) {
        skipSpace(s, at);
        const size_t keyStart = at;
        if (!skipString(s, at)) return std::nullopt;
        const bool isId = s.substr(keyStart, at - keyStart) == "\"id\"";
        skipSpace(s, at);
        if (at >= s.size() || s[at] != ':') return std::nullopt;
        ++at;
        skipSpace(s, at);
        if (isId) {
            const bool negative = at < s.size() && s[at] == '-';
            if (negative) ++at;
            uint64_t value = 0;
            const size_t digits = at;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
                if (value > (uint64_t{1} << 62)) return std::nullopt;
                value = value * 10 + static_cast<uint64_t>(s[at++] - '0');
            }
            // A bare '-' or a value that is not a number, such as "7", gives nothing.
            if (at == digits) return std::nullopt;
            // 5.0 is the integer 5, as the decoder reads it.
            if (at < s.size() && s[at] == '.') {
                // Only zeros may follow the point: 5.00 reads as 5, while 5.5 stops at the second
                // 5 and fails the check below.
                for (++at; at < s.size() && s[at] == '0'; ++at) {
                }
            }
            skipSpace(s, at);
            // An exponent or any other trailing text gives nothing.
            if (at >= s.size() || (s[at] != ',' && s[at] != '}')) return std::nullopt;
            return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
        }
        if (!skipValue(s, at)) return std::nullopt;
        skipSpace(s, at);
        if (at >= s.size() || s[at] != ',') return std::nullopt;
        ++at;
    }
}

// Cancelled becomes the cancelled code, and an EngineFailure keeps its own code and message. Any
// other std::exception is checked for a shortage, then falls back to internalError with what();
// anything else becomes "unknown error".
Response response(int64_t id, const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const Cancelled&) {
        return Response::failure(id, cancelled, "Cancelled.");
    } catch (const EngineFailure& failure) {
        return Response::failure(id, failure.code, failure.message);
    } catch (const std::exception& ex) {
        // A shortage that reached the job's edge unworded is still named.
        if (auto shortage = Shortage::of(thrown)) {
            const EngineFailure named = Shortage::failure(*shortage);
            return Response::failure(id, named.code, named.message);
        }
        return Response::failure(id, internalError, ex.what());
    } catch (...) {
        return Response::failure(id, internalError, "unknown error");
    }
}

} // namespace RPC

// Pieces are added to pending_ across calls, and a line is returned only once its newline arrives,
// so "ab\ncd" gives {"ab"} and leaves "cd" pending. Empty lines are dropped. The <= in the loop
// lets the piece after the last newline be buffered too.
std::vector<std::string> LineSplitter::append(std::string_view chunk) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= chunk.size()) {
        size_t newline = chunk.find('\n', start);
        const std::string_view piece = chunk.substr(start, newline == std::string_view::npos ? newline : newline - start);
        if (!refusing_) {
            try {
                pending_.append(piece);
            } catch (const std::bad_alloc&) {
                // A line the heap has no room for is refused whole: what came
                // of it tells its id, the rest of it is dropped as it comes.
                refusing_ = true;
                // The part already buffered holds the start of the line, which is where idOf looks
                // for the id; the swap then gives up pending_'s capacity.
                refused_.push_back(RPC::idOf(pending_));
                std::string().swap(pending_);
            }
        }
        if (newline == std::string_view::npos) break;
        if (refusing_) {
            // The newline ends the refused line: nothing is returned for it, and the next line is
            // buffered normally.
            refusing_ = false;
        } else if (!pending_.empty()) {
            lines.push_back(std::move(pending_));
            pending_.clear();
        }
        start = newline + 1;
    }
    return lines;
}

// Returns the collected ids and leaves the list empty.
std::vector<std::optional<int64_t>> LineSplitter::takeRefused() { return std::exchange(refused_, {}); }

} // namespace korvel
