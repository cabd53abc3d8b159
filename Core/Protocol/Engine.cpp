/*
 * Answers lookups against the engine's method table and serves the one request it handles itself,
 * the engine.hello handshake. handle refuses every other method name with methodNotFound, checks
 * that the caller's integer contractVersion equals RPC::contractVersion, and answers with the
 * versions and the capability list that capabilities builds from the table's keys. job and method
 * return null for an unknown name, so callers check before use.
 */
#include "Core/Protocol/Engine.hpp"

#include "Core/ClientText.hpp"

namespace korvel {

const Job* Engine::job(std::string_view name) const {
    const Method* found = method(name);
    return found ? &found->job : nullptr;
}

const Method* Engine::method(std::string_view name) const {
    auto it = methods.find(name);
    return it == methods.end() ? nullptr : &it->second;
}

std::vector<std::string> Engine::capabilities() const {
    std::vector<std::string> names;
    names.reserve(methods.size());
    for (const auto& entry : methods) names.push_back(entry.first); // map order is code-point order
    return names;
}

RPC::Response Engine::handle(const RPC::Request& request) const {
    if (request.method != "engine.hello") {
        return RPC::Response::failure(request.id, RPC::methodNotFound,
                                      ClientText::quoted(request.method) + " is not built yet.");
    }
    const JSONValue* version = request.params.member("contractVersion");
    // A contractVersion that intValue does not give as an integer, such as "2", fails here as
    // invalidParams rather than as a mismatch.
    if (!version || !version->intValue()) {
        return RPC::Response::failure(request.id, RPC::invalidParams, "engine.hello needs contractVersion");
    }
    int64_t theirs = *version->intValue();
    // A mismatch is invalidRequest, and the message quotes both numbers.
    if (theirs != RPC::contractVersion) {
        return RPC::Response::failure(request.id, RPC::invalidRequest,
                                      "Main speaks contract " + std::to_string(theirs) +
                                          ", this engine speaks " + std::to_string(RPC::contractVersion) + ".");
    }
    JSONValue::Array names;
    for (auto& name : capabilities()) names.emplace_back(std::move(name));
    JSONValue::Object result{
        {"contractVersion", JSONValue(RPC::contractVersion)},
        {"engineVersion", JSONValue(Engine::version)},
        {"renderRevision", JSONValue(renderRevision)},
        {"capabilities", JSONValue(std::move(names))},
    };
    return RPC::Response::success(request.id, JSONValue(std::move(result)));
}

// For revision 3 this gives "0.1.0.r3".
std::string Engine::renderId(int64_t revision) { return std::string(version) + ".r" + std::to_string(revision); }

} // namespace korvel
