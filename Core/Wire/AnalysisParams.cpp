/*
 * Reads and writes the params of the analysis requests as JSON members.
 */
#include "Core/Wire/AnalysisParams.hpp"

#include "Core/Protocol/RPC.hpp"

namespace korvel {

bool AnalysisParams::isBackground() const { return RPC::asksBackground(priority); }

// Each member goes through its own read, so types are checked per member and nothing else is.
AnalysisParams AnalysisParams::decode(const JSONReader& in) {
    AnalysisParams p;
    in.read("assetId", p.assetId);
    in.read("source", p.source);
    std::string kind;
    in.read("kind", kind);
    // The raw name is read first and matched after, so an unknown kind still decodes and is
    // written back by its name.
    p.kind = RequestedKind::named(std::move(kind));
    in.read("language", p.language);
    in.read("heardAs", p.heardAs);
    in.read("priority", p.priority);
    return p;
}

void AnalysisParams::encode(JSONWriter& out) const {
    out.write("assetId", assetId);
    out.write("source", source);
    out.write("kind", kind.name);
    out.write("language", language);
    out.write("heardAs", heardAs);
    out.write("priority", priority);
}

} // namespace korvel
