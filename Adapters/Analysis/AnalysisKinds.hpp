#pragma once

#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Vision/SceneScanMemo.hpp"
#include "Core/Analysis/LoudnessAnalyzer.hpp"
#include "Core/Analysis/StreamedSoundMeasures.hpp"
#include "Core/Audio/PCMAudio.hpp"
#include "korvel-engine/JSONValue.hpp"
#include "korvel-engine/Jobs.hpp"
#include "Core/Wire/AnalysisVersions.hpp"

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Where a kind's record is measured.
enum class AnalysisRoad {
    soundPass,  // the one mono decode that also gives the other sound kinds
    voice,      // the voice isolated from the sound
    frames,     // a pass of its frame analyzer over the pictures
    speech,     // the speech models, where the engine has them; records of a recipe of their own
    ownMethod,  // a method of its own, never the shared measurement
};

// Who a record is of, and under which fingerprint it is kept.
struct RecordSubject {
    std::string assetId;
    std::string contentHash;
    std::string fingerprint;
};

// What a frame analyzer found, of the type its row's record reads.
using FrameFindings = std::any;
// The file is read through the library it is handed.
using FrameAnalyzer =
    std::function<FrameFindings(const std::filesystem::path&, SourceLibrary&, const JobContext&, SceneScanMemo&)>;
// Analyzers handed in in place of the rows' own (tests hand in theirs); each
// enters the analysis gates itself.
using FrameAnalyzers = std::map<AnalysisKind, FrameAnalyzer>;

// A kind of the frames road: a pass of its analyzer, and its record made of
// what the pass found.
struct FramePass {
    FrameFindings (*analyse)(const std::filesystem::path&, SourceLibrary&, const JobContext&, SceneScanMemo&) = nullptr;
    // Throws EngineFailure::internalError when the findings are not the analyzer's.
    JSONValue (*record)(const FrameFindings&, const RecordSubject&) = nullptr;
};

// A kind of the sound pass: its record made of what the one decode found;
// nothing when the pass measures none of it (a sound file's loudness).
struct SoundPass {
    std::optional<JSONValue> (*record)(const StreamedSoundMeasures::Results&, const RecordSubject&) = nullptr;
};

// A kind of the voice road: its record made of the isolated voice.
struct VoicePass {
    JSONValue (*record)(const PCMAudio& voice, const RecordSubject&) = nullptr;
};

// A sound-pass kind whose records `heardAs` tells apart: measured apart as
// the request says it is heard, its record made of that reading.
struct HeardPass {
    JSONValue (*record)(const LoudnessReading&, const RecordSubject&) = nullptr;
};

// One row per kind: everything the engine knows of a kind besides its name
// and its own files. A new kind is a new name and its row.
struct AnalysisKindRow {
    AnalysisRecipe recipe;
    AnalysisRoad road;
    // Whether the frame pass starts from the file's scene scan and leaves it behind.
    bool sharesSceneScan = false;
    // The method that serves a kind on a road of its own.
    std::string_view ownMethod;
    // On the frames road only.
    FramePass frames{};
    // On the sound pass only; `heard` where the recipe counts heardAs.
    SoundPass sound{};
    HeardPass heard{};
    // On the voice road only.
    VoicePass voice{};
};

namespace AnalysisKinds {
const AnalysisKindRow& rowOf(AnalysisKind kind);
// The kinds of one road, in the order of the kinds.
std::vector<AnalysisKind> ofRoad(AnalysisRoad road);
// The fingerprint of the record a request asks for: its kind's recipe, or
// for a name outside the kinds the plain recipe under that name.
std::string fingerprint(const AnalysisVersions& versions, const RequestedKind& kind, std::string_view contentHash,
                        const std::optional<std::string>& heardAs);
} // namespace AnalysisKinds

} // namespace korvel
