#pragma once

#include "Adapters/Models/ModelStore.hpp"
#include "Core/Protocol/Engine.hpp"
#include "Core/Protocol/Contract.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// models.status and models.install, over the engine's model store.
namespace ModelMethods {

struct InstallParams {
    std::optional<std::vector<std::string>> ids;

    bool operator==(const InstallParams&) const = default;
    static InstallParams decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// Building it sweeps the staging folders that downloads of ended engines left.
MethodTable table(std::shared_ptr<ModelStore> store);

// What models.status answers, and models.install once it has installed.
JSONValue status(const ModelStore& store);

} // namespace ModelMethods
} // namespace korvel
