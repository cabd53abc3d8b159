#include "Adapters/Speech/InstalledSpeechModels.hpp"

#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Adapters/Speech/OnnxEmissionModel.hpp"
#include "Adapters/Server/Stderr.hpp"

#include <algorithm>

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view compiledName = "The alignment model";

// Only a compiled model this cache named is ever removed.
bool isCompiledName(const std::string& name) {
    constexpr std::string_view suffix = ".mlmodelc";
    if (name.size() != 64 + suffix.size() || !name.ends_with(suffix)) return false;
    for (size_t i = 0; i < 64; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}

} // namespace

void AlignerCache::compile(const fs::path& package, const fs::path& compiled) {
    // Compiled under a temporary name and renamed: a crash leaves no half model under the real one.
    const fs::path temporary = compiledFolder / (".compiling-" + makeUUID());
    try {
        fs::create_directories(compiledFolder);
        fs::create_directory(temporary);
    } catch (const fs::filesystem_error&) {
        throw MediaFailure::writing(std::current_exception(), MediaFailure::Phrase{compiledName}, compiledFolder);
    }
    try {
        OnnxEmissionModel::compile(package, temporary);
        fs::rename(temporary, compiled);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(temporary, ec);
        // Another call placed it first: theirs serves as well.
        if (fs::exists(compiled / OnnxEmissionModel::compiledFileName, ec)) return;
        try {
            throw;
        } catch (const fs::filesystem_error&) {
            throw MediaFailure::writing(std::current_exception(), MediaFailure::Phrase{compiledName}, compiledFolder);
        } catch (const SystemError&) {
            throw MediaFailure::writing(std::current_exception(), MediaFailure::Phrase{compiledName}, compiledFolder);
        }
    }
}

std::shared_ptr<OnnxEmissionModel> AlignerCache::model(const fs::path& package, const std::string& sha256) {
    std::lock_guard g(lock_);
    if (loaded_) return loaded_;
    const std::string name = sha256 + ".mlmodelc";
    if (!isCompiledName(name)) throw EngineFailure::internalError("The alignment model has no usable checksum.");
    const fs::path compiled = compiledFolder / name;
    std::error_code ec;
    const bool existed = fs::exists(fs::symlink_status(compiled, ec));
    if (!existed) compile(package, compiled);
    try {
        loaded_ = std::make_shared<OnnxEmissionModel>(compiled);
    } catch (const EngineFailure&) {
        if (!existed) throw;
        // A compiled model that no longer loads (cut short, from another
        // runtime) is made again once instead of failing every transcript.
        fs::remove_all(compiled);
        compile(package, compiled);
        loaded_ = std::make_shared<OnnxEmissionModel>(compiled);
    }
    return loaded_;
}

InstalledSpeechModels::InstalledSpeechModels(std::shared_ptr<ModelStore> store, fs::path compiledFolder, ModelEntry whisper,
                                             MakeTranscriber makeTranscriber, ModelEntry vad, ModelEntry ctc,
                                             WhisperHears whisperHears)
    : store(std::move(store)), makeTranscriber(std::move(makeTranscriber)),
      aligner(std::make_shared<AlignerCache>(std::move(compiledFolder))), whisper(std::move(whisper)), vad(std::move(vad)),
      ctc(std::move(ctc)), whisperHears(std::move(whisperHears)) {}

std::shared_ptr<Transcriber> InstalledSpeechModels::qualityTranscriber() {
    const auto model = store->installedPath(whisper);
    if (!model) return nullptr;
    const auto voice = store->installedPath(vad);
    if (!voice) return nullptr;
    return makeTranscriber(model->string(), voice->string());
}

std::shared_ptr<EmissionModel> InstalledSpeechModels::emissionModel() {
    const auto package = store->installedPath(ctc);
    if (!package) return nullptr;
    try {
        return aligner->model(*package, ctc.sha256);
    } catch (const OnnxEmissionModel::Unusable& failure) {
        // The package's own bytes are no model this engine runs: it counts as
        // not installed, transcripts fall back unaligned, and the next install
        // replaces it. Any other failure (a shortage, a refused read, a full
        // disk) is the machine's: it is thrown, and the model stays.
        Stderr::couldNot("use the alignment model " + package->string(), failure.message);
        store->setAside(ctc);
    }
    return nullptr;
}

void InstalledSpeechModels::startInstallingIfNeeded() { store->startInstallingIfNeeded(); }

void InstalledSpeechModels::installAndWait(const JobContext& job) { store->install(std::nullopt, job); }

bool InstalledSpeechModels::catalogueHears(const std::string& language) {
    const bool listed = std::any_of(store->catalog.begin(), store->catalog.end(),
                                    [&](const ModelEntry& e) { return e.id == whisper.id; });
    return listed && (!whisperHears || whisperHears(language));
}

} // namespace korvel
