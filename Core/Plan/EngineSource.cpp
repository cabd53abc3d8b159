/*
 * Reads and writes source and matte records field by field, and words the refusal for an asset
 * missing from the sources, choosing the sentence by which track met it.
 */
#include "Core/Plan/EngineSource.hpp"

#include "Core/ClientText.hpp"

namespace korvel {

EngineSource EngineSource::decode(const JSONReader& in) {
    EngineSource s;
    in.read("path", s.path);
    in.read("contentHash", s.contentHash);
    return s;
}

void EngineSource::encode(JSONWriter& out) const {
    out.write("path", path);
    out.write("contentHash", contentHash);
}

EngineFailure missingSource(std::string_view assetId, SourceUse use) {
    const std::string id = ClientText::quoted(assetId);
    // Any use other than pictures takes the plan-level sentence.
    if (use == SourceUse::pictures) return EngineFailure::invalidParams("The render needs a source for asset " + id + ".");
    return EngineFailure::invalidParams("The plan uses " + id + ", and it is not among the sources.");
}

MatteRef MatteRef::decode(const JSONReader& in) {
    MatteRef m;
    in.read("assetId", m.assetId);
    in.read("path", m.path);
    in.read("greenScreen", m.greenScreen);
    return m;
}

void MatteRef::encode(JSONWriter& out) const {
    out.write("assetId", assetId);
    out.write("path", path);
    out.write("greenScreen", greenScreen);
}

} // namespace korvel
