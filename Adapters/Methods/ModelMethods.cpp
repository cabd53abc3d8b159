/*
 * Serves models.status and models.install over a shared ModelStore. The install runs in the
 * background and answers with the same status record that models.status gives.
 */
#include "Adapters/Methods/ModelMethods.hpp"

#include "Core/Wire/ModelsResultRecord.hpp"

namespace korvel::ModelMethods {

InstallParams InstallParams::decode(const JSONReader& in) {
    InstallParams p;
    in.read("ids", p.ids);
    return p;
}

void InstallParams::encode(JSONWriter& out) const { out.write("ids", ids); }

JSONValue status(const ModelStore& store) {
    const ModelStore::Status status = store.status();
    ModelsResultRecord result;
    for (const ModelStore::Status::Model& m : status.models) {
        result.models.push_back({m.id, m.installed, m.downloadable, m.byteLength, m.license});
    }
    // ready is worked out from the model list built just above.
    result.ready = ModelsResultRecord::readyOf(result.models);
    result.lastError = status.lastError;
    return encoding(result);
}

MethodTable table(std::shared_ptr<ModelStore> store) {
    // The sweep runs when the table is built, before any install can stage files.
    ModelStore::sweepStaging(store->root);
    MethodTable methods;
    methods["models.status"] = [store](const JSONValue&, const JobContext&) { return status(*store); };
    methods["models.install"] = Method(
        [store](const JSONValue& params, const JobContext& job) {
            // Null params are no object: refused like any other, never "install all".
            const auto install = decoded<InstallParams>(params);
            store->install(install.ids, job);
            return status(*store);
        },
        Method::Runs::inBackground);
    return methods;
}

} // namespace korvel::ModelMethods
