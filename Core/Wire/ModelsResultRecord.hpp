#pragma once

#include "Core/Protocol/Contract.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// One catalogue model as the client sees it.
struct ModelStatusRecord {
    std::string id;
    bool installed = false;
    bool downloadable = false;
    int64_t byteLength = 0;
    std::string license;

    bool operator==(const ModelStatusRecord&) const = default;
    static ModelStatusRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// The answer of models.status and models.install.
struct ModelsResultRecord {
    std::vector<ModelStatusRecord> models;
    bool ready = true;
    std::optional<std::string> lastError;

    bool operator==(const ModelsResultRecord&) const = default;
    static ModelsResultRecord decode(const JSONReader& in);
    void encode(JSONWriter& out) const;

    // True while every row is installed; an empty list is ready.
    static bool readyOf(const std::vector<ModelStatusRecord>& models);
};

} // namespace korvel
