#pragma once

#include <korvel-engine/ModelCatalog.hpp>
#include <korvel-engine/InProcessEngine.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The speech configuration of an engine.
struct EngineSpeech {
    std::vector<ModelEntry> catalog;
    ModelEntry whisper;
    std::optional<std::map<std::string, std::string>> downloads; // model id → URL
    bool whisperIsEnglishOnly = false;

    bool operator==(const EngineSpeech&) const = default;

    // A small English-only set for a handheld host.
    static EngineSpeech phone(std::optional<std::map<std::string, std::string>> downloads = std::nullopt);
    // What the standalone process runs with.
    static EngineSpeech standard();
};

namespace EngineAssembly {
// The engine inside the host's process, with render.live and its shelf. An
// empty folder is the process's default; models come from the built-in
// address.
std::unique_ptr<InProcessEngine> inProcess(const std::filesystem::path& cache, const std::filesystem::path& models,
                                           const EngineSpeech& speech);
} // namespace EngineAssembly

} // namespace korvel
