/*
 * Moves model catalogue rows and the models result between JSON and records, one key per field,
 * and derives the ready flag from the rows.
 */
#include "Core/Wire/ModelsResultRecord.hpp"

namespace korvel {

ModelStatusRecord ModelStatusRecord::decode(const JSONReader& in) {
    ModelStatusRecord m;
    in.read("id", m.id);
    // installed is the only field readyOf looks at; downloadable plays no part in it.
    in.read("installed", m.installed);
    in.read("downloadable", m.downloadable);
    in.read("byteLength", m.byteLength);
    in.read("license", m.license);
    return m;
}

void ModelStatusRecord::encode(JSONWriter& out) const {
    out.write("id", id);
    out.write("installed", installed);
    out.write("downloadable", downloadable);
    out.write("byteLength", byteLength);
    out.write("license", license);
}

ModelsResultRecord ModelsResultRecord::decode(const JSONReader& in) {
    ModelsResultRecord m;
    in.read("models", m.models);
    // ready is taken as sent; decode does not recompute it with readyOf, so a decoded value can
    // disagree with the rows.
    in.read("ready", m.ready);
    in.read("lastError", m.lastError);
    return m;
}

void ModelsResultRecord::encode(JSONWriter& out) const {
    out.write("models", models);
    out.write("ready", ready);
    out.write("lastError", lastError);
}

// Returns false at the first row that is not installed. For example, rows installed, missing,
// installed stop at the second row and give false, while an empty vector never enters the loop and
// gives true.
bool ModelsResultRecord::readyOf(const std::vector<ModelStatusRecord>& models) {
    for (const ModelStatusRecord& m : models)
        if (!m.installed) return false;
    return true;
}

} // namespace korvel
