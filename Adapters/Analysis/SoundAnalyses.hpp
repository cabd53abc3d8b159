#pragma once

#include "Adapters/Analysis/AnalysisCache.hpp"
#include "Adapters/Analysis/SharedMeasurement.hpp"
#include "Adapters/Analysis/SoundDecoding.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Core/Wire/AnalysisParams.hpp"
#include "Core/Wire/AnalysisVersions.hpp"

#include <map>
#include <memory>

namespace korvel {

using SoundResults = std::map<AnalysisKind, JSONValue>;

// Silences, waveform and loudness of a source from one mono decode, shared
// per content hash and stored as a record per kind. A source without a
// picture gets no loudness here: its sound is measured as heard instead.
struct SoundAnalyses {
    std::shared_ptr<SharedMeasurement<SoundResults>> reading;
    std::shared_ptr<SourceLibrary> library;
    AnalysisCache cache;
    AnalysisVersions versions;
    SoundDecoding decoding;

    // `fingerprint` names the record of the asked kind, which the caller has
    // looked for already.
    SoundResults measure(const AnalysisParams& params, const std::string& fingerprint, const JobContext& job) const;
};

} // namespace korvel
