#include "korvel-engine/EngineAssembly.hpp"
#include "Embedded/EngineTables.hpp"

#include "Adapters/Audio/AudioPlanMixer.hpp"
#include "Adapters/Audio/AudioSegmentStreams.hpp"
#include "Adapters/Files/EngineCaches.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Server/Stderr.hpp"
#include "Adapters/Audio/SoundIsolationAdapter.hpp"
#include "Adapters/Live/OnceShelf.hpp"
#include "Adapters/Methods/AnalysisMethods.hpp"
#include "Adapters/Methods/AssetMethods.hpp"
#include "Adapters/Methods/AudioMethods.hpp"
#include "Adapters/Methods/LiveMethods.hpp"
#include "Adapters/Methods/ModelMethods.hpp"
#include "Adapters/Methods/RenderMethods.hpp"
#include "Adapters/Methods/TextMethods.hpp"
#include "Adapters/Speech/InstalledSpeechModels.hpp"
#include "Adapters/Models/ModelSources.hpp"
#include "Adapters/Speech/PocketSphinxTranscriber.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Vision/SceneScanMemo.hpp"
#include "Whisper/WhisperTranscriber.hpp"
#include "Core/Protocol/Engine.hpp"

#include <cstdlib>

namespace korvel {

EngineSpeech EngineSpeech::phone(std::optional<std::map<std::string, std::string>> downloads) {
    return EngineSpeech{{ModelCatalog::whisperSmallEn(), ModelCatalog::sileroVad(), ModelCatalog::ctcLv60()},
                        ModelCatalog::whisperSmallEn(), std::move(downloads), true};
}

EngineSpeech EngineSpeech::standard() {
    return EngineSpeech{ModelCatalog::all(), ModelCatalog::whisperLargeV3(), std::nullopt, false};
}

namespace EngineAssembly {

namespace {

// The configuration's own entry for a standard model's id (a test catalogue
// carries its own files under the same ids), else the standard entry.
ModelEntry entryLike(const EngineSpeech& speech, const ModelEntry& standard) {
    for (const ModelEntry& e : speech.catalog)
        if (e.id == standard.id) return e;
    return standard;
}

struct SpeechServices {
    std::shared_ptr<ModelStore> store;
    std::shared_ptr<SpeechModelProviding> models;
    std::shared_ptr<Transcriber> systemTranscriber;
};

SpeechServices speechServices(const EngineFolders& folders, const EngineSpeech& speech) {
    std::shared_ptr<const ModelSource> source;
    if (speech.downloads) source = std::make_shared<DirectModelSource>(*speech.downloads);
    else source = std::make_shared<KorvelAPIModelSource>(folders.modelsBaseURL);
    auto store = ModelStore::make(folders.models, speech.catalog, source);
    const bool englishOnly = speech.whisperIsEnglishOnly;
    auto models = std::make_shared<InstalledSpeechModels>(
        store, folders.models / "compiled", speech.whisper,
        [englishOnly](const std::string& model, const std::string& vad) -> std::shared_ptr<Transcriber> {
            return std::make_shared<WhisperTranscriber>(model, vad, englishOnly);
        },
        entryLike(speech, ModelCatalog::sileroVad()), entryLike(speech, ModelCatalog::ctcLv60()),
        [englishOnly](const std::string& language) { return WhisperTranscriber::hears(language, englishOnly); });
    return {store, models, std::make_shared<PocketSphinxTranscriber>()};
}

} // namespace

using Table = MethodTable;

void merge(Table& into, Table from) {
    for (auto& [name, job] : from) {
        if (into.contains(name)) {
            // Two tables claiming one method is a wiring fault, never a request's.
            Stderr::couldNot("assemble the engine", "method " + name + " is defined twice");
            std::abort();
        }
        into.emplace(name, std::move(job));
    }
}

namespace {
// The files a request reads: its sources', stored masks' and sound mix's paths.
void namedFiles(const JSONValue& value, std::vector<std::filesystem::path>& into) {
    if (const auto* object = value.objectPtr()) {
        for (const auto& [key, member] : *object) {
            if ((key == "path" || key == "audioPath") && member.stringValue()) into.emplace_back(*member.stringValue());
            else namedFiles(member, into);
        }
    } else if (const auto* array = value.arrayPtr()) {
        for (const auto& item : *array) namedFiles(item, into);
    }
}

// A request's failure is worded by what failed on the machine (a shortage, a
// refused permission, a failing disk), whichever call of whichever road met
// it: the libraries on the way often answer that a good file is damaged.
Job wordedByWhatFailed(Job job) {
    return [job = std::move(job)](const JSONValue& params, const JobContext& context) -> JSONValue {
        std::vector<std::filesystem::path> files;
        namedFiles(params, files);
        const MediaFailure::Watch watch(std::move(files));
        try {
            return job(params, context);
        } catch (const EngineFailure& failure) {
            EngineFailure named = watch.worded(failure);
            if (named == failure) throw;
            throw named;
        }
    };
}

// Every family's table merged; the analysis table is built first, so the
// cache is swept before the render table sweeps the journal. The live table
// comes only with a shelf; the shared runs the tables start are counted in `runs`.
Table methods(const EngineFolders& folders, const EngineSpeech& speech,
              std::shared_ptr<OnceShelf<LiveComposition>> videos, std::shared_ptr<WorkInFlight> runs,
              std::shared_ptr<ModelStore>& store) {
    TextCaches text; // one per engine, shared by every render and text request
    auto mixer = std::make_shared<AudioPlanMixer>(
        std::make_shared<SoundIsolationAdapter>(SoundIsolationAdapter::Mode::voice, IsolationCalibration::shared()),
        folders.cache, SourceLibrary::shared(), std::string(Engine::version));
    auto audioSegments = std::make_shared<AudioSegmentStreams>(mixer, folders.cache);
    const SpeechServices speechSide = speechServices(folders, speech);
    store = speechSide.store;
    AnalysisMethods::Inputs analysis{folders.cache, SourceLibrary::shared(), std::string(Engine::version), mixer,
                                     speechSide.systemTranscriber, speechSide.models, &SceneScanMemo::shared(),
                                     nullptr, std::move(runs)};
    Table merged = AnalysisMethods::table(analysis);
    merge(merged, AudioMethods::table(mixer));
    merge(merged, ModelMethods::table(speechSide.store));
    merge(merged, AssetMethods::table(SourceLibrary::shared(), EngineCaches{folders.cache}.journal()));
    merge(merged, RenderMethods::table(folders.cache, SourceLibrary::shared(), text, audioSegments));
    merge(merged, TextMethods::table(text));
    if (videos) {
        auto previews = std::make_shared<const LivePreviewService>(SourceLibrary::shared(),
                                                                   std::make_shared<TextCaches>(text));
        merge(merged, LiveMethods::table(previews, videos));
    }
    for (auto& [name, method] : merged) method.job = wordedByWhatFailed(std::move(method.job));
    return merged;
}

Engine assembled(const EngineFolders& folders, const EngineSpeech& speech,
                 std::shared_ptr<OnceShelf<LiveComposition>> videos) {
    auto runs = std::make_shared<WorkInFlight>();
    std::shared_ptr<ModelStore> store;
    Engine engine;
    engine.methods = methods(folders, speech, std::move(videos), runs, store);
    // A background model download is the engine's work too: it ends with the
    // jobs, so that an ended engine leaves no staging folder behind.
    engine.settled = [runs, store](std::chrono::steady_clock::time_point deadline) {
        const bool downloads = store->stopBackground(deadline);
        return runs->waitUntil(deadline) && downloads;
    };
    return engine;
}
} // namespace

Engine engine(const EngineFolders& folders, const EngineSpeech& speech) { return assembled(folders, speech, nullptr); }

Engine engine(const std::filesystem::path& cache, const std::filesystem::path& models, const EngineSpeech& speech) {
    return engine(EngineFolders::named(cache, models, EngineFolders::environment()), speech);
}

std::unique_ptr<InProcessEngine> inProcess(const std::filesystem::path& cache, const std::filesystem::path& models,
                                           const EngineSpeech& speech) {
    auto shelf = std::make_shared<OnceShelf<LiveComposition>>("live", LiveMethods::waitingVideos);
    Engine engine = assembled(EngineFolders::named(cache, models, EngineFolders::environment()), speech, shelf);
    return std::unique_ptr<InProcessEngine>(
        new InProcessEngine(InProcessAssembly::of(std::move(engine), std::move(shelf))));
}

} // namespace EngineAssembly
} // namespace korvel
