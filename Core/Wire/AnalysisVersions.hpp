#pragma once

#include "Core/Wire/AnalysisKind.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// How the records of a kind are told apart besides their source and the engine.
struct AnalysisRecipe {
    AnalysisKind kind;
    // The kind's own revision, a part after the plain recipe's, raised when
    // a change alters its records; empty where the kind has none.
    std::string_view revision;
    // Whether the "heardAs" of a request tells its records apart.
    bool heardAsCounts = false;
};

// The fingerprint recipes of stored analyses. Every part list holds a recipe
// revision and the engine version, so a new recipe or engine never reads an
// older record. The kinds' own revisions live with the kinds.
struct AnalysisVersions {
    std::string engine;

    std::string fingerprint(const AnalysisRecipe& recipe, std::string_view contentHash,
                            const std::optional<std::string>& heardAs) const;
    // A name outside the kinds takes the plain recipe under that name, so
    // "scene_scan" finds the scene-scan record.
    std::string plainFingerprint(std::string_view name, std::string_view contentHash) const;
    // A record with a recipe of its own (a transcript, a matte, a found
    // language): its revision straight after the plain recipe's, then the
    // source, the engine and the parts that tell its records apart.
    std::string ownFingerprint(std::string_view name, std::string_view revision, std::string_view contentHash,
                               std::initializer_list<std::string_view> parts) const;
};

} // namespace korvel
