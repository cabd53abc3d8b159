#pragma once

#include "korvel-engine/EngineFolders.hpp"
#include "Core/Protocol/Engine.hpp"
#include "korvel-engine/EngineAssembly.hpp"
#include "korvel-engine/InProcessEngine.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace korvel {

// The method tables of the standalone process and the tests. Not installed:
// a host of the library only gets the in-process engine.
namespace EngineAssembly {
// The method table of the standard-input engine: every method table merged.
// Building it sweeps what dead processes left in the cache root.
Engine engine(const EngineFolders& folders, const EngineSpeech& speech);
// The same for a caller that names its folders (an empty one is the
// process's default); models come from the built-in address.
Engine engine(const std::filesystem::path& cache, const std::filesystem::path& models, const EngineSpeech& speech);
// Adds the entries; stops the process on a name already there.
void merge(MethodTable& into, MethodTable from);
} // namespace EngineAssembly

// An in-process engine over any method table: the assembly's and the tests'.
struct InProcessAssembly {
    static InProcessEngine of(Engine engine, std::shared_ptr<InProcessEngine::Shelf> videos = nullptr) {
        return InProcessEngine(std::move(engine), std::move(videos));
    }
};

} // namespace korvel
