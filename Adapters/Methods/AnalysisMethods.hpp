#pragma once

#include "Adapters/Concurrency/WorkInFlight.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Core/Protocol/Engine.hpp"
#include "korvel-engine/ModelCatalog.hpp"
#include "Core/Speech/Transcription.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace korvel {

class AudioPlanMixer;
class MatteBuilder;
class SceneScanMemo;

// analysis.run, analysis.known and matte.build.
namespace AnalysisMethods {

// What the composition root hands over.
struct Inputs {
    std::filesystem::path cacheRoot;
    std::shared_ptr<SourceLibrary> library;
    std::string engineVersion;
    // The one audio plan mixer of the engine, whose voice isolation the
    // isolation analysis shares.
    std::shared_ptr<AudioPlanMixer> mixer;
    // The system transcriber and the installed models feed the transcription
    // pipeline.
    std::shared_ptr<Transcriber> systemTranscriber;
    std::shared_ptr<SpeechModelProviding> models;
    // The process-wide scene-scan memo and the matte builder.
    SceneScanMemo* scenes = nullptr;
    std::shared_ptr<const MatteBuilder> matte;
    // Counts the shared runs, which outlive the requests that leave them.
    std::shared_ptr<WorkInFlight> runs;
};

// Building the table removes, once per cache, the sound records earlier
// builds measured wrongly.
MethodTable table(const Inputs& inputs);

} // namespace AnalysisMethods
} // namespace korvel
