/*
 * Builds the fingerprints that name stored analysis records, each from an ordered part list handed
 * to Fingerprint::of. Every list begins with a name and the plain revision and holds the content
 * hash and engine version. The three recipes differ in what they add and where the kind's own
 * revision sits.
 */
#include "Core/Wire/AnalysisVersions.hpp"

#include "Core/Analysis/Fingerprint.hpp"

#include <vector>

namespace korvel {

namespace {
// The plain recipe's own revision, the second part of every recipe.
constexpr std::string_view plainRevision = "2";
} // namespace

std::string AnalysisVersions::fingerprint(const AnalysisRecipe& recipe, std::string_view contentHash,
                                          const std::optional<std::string>& heardAs) const {
    std::vector<std::string> parts{std::string(rawValue(recipe.kind)), std::string(plainRevision),
                                   std::string(contentHash), engine};
    // heardAs joins only when the recipe counts it and the request sent one; kinds that ignore it
    // share one record whatever the hint.
    if (recipe.heardAsCounts && heardAs) parts.push_back(*heardAs);
    // An empty kind revision adds nothing, so with no heardAs part the list equals
    // plainFingerprint's under the kind's name.
    if (!recipe.revision.empty()) parts.emplace_back(recipe.revision);
    return Fingerprint::of(parts);
}

std::string AnalysisVersions::plainFingerprint(std::string_view name, std::string_view contentHash) const {
    return Fingerprint::of({name, plainRevision, contentHash, engine});
}

std::string AnalysisVersions::ownFingerprint(std::string_view name, std::string_view revision,
                                             std::string_view contentHash,
                                             std::initializer_list<std::string_view> parts) const {
    // Here the revision comes before the content hash, unlike in fingerprint, where a kind's
    // revision comes last.
    std::vector<std::string> all{std::string(name), std::string(plainRevision), std::string(revision),
                                 std::string(contentHash), engine};
    all.insert(all.end(), parts.begin(), parts.end());
    return Fingerprint::of(all);
}

} // namespace korvel
