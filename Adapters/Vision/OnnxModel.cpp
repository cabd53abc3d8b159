/*
 * Keeps one ONNX Runtime session per model file name and calling priority for the whole process,
 * built lazily under one process-wide lock and released when the last engine ends. shared() finds
 * or builds the session: it checks that the file is there first, then loads it with low thread use
 * and records the input and output names. run() feeds a single float tensor through the session
 * and copies every output back into plain vectors. In both, an exception the runtime raises on
 * refused memory becomes a memory shortage, and any other becomes an internal error naming the
 * model.
 */
#include "Adapters/Vision/OnnxModel.hpp"

#include "Adapters/Concurrency/BlockingExecutor.hpp"
#include "Adapters/Concurrency/Cores.hpp"
#include "Adapters/Concurrency/EngineLifetimes.hpp"
#include "Adapters/Files/RuntimeFiles.hpp"
#include "Adapters/Models/OnnxRuntime.hpp"
#include "Adapters/Server/Stderr.hpp"
#include "Core/Shortage.hpp"
#include "korvel-engine/Jobs.hpp"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace korvel {

namespace {

// Half the cores, kept between 1 and 4: 12 cores give 6, cut to 4; a single core gives 0, raised
// to 1.
int intraOpThreads() { return std::clamp(Cores::count() / 2, 1, 4); }

// Loaded once for every engine of the process; their sessions and thread
// pools go with the last engine.
struct Loaded {
    std::mutex lock;
    // The priority is part of the key so that callers of different priorities each get their own
    // session and thread pool.
    std::map<std::pair<std::string, TaskPriority>, std::unique_ptr<OnnxModel>> models;
};

Loaded& loaded() {
    // Built once on first use, even when called from several threads. The shelf itself stays
    // allocated; the last-engine callback only empties its map.
    static Loaded* shelf = [] {
        auto* made = new Loaded;
        EngineLifetimes::onLastEnded([made] {
            // `gone` is declared before the guard, so it is destroyed after the guard. The
            // sessions are therefore torn down after the lock is released, not while it is held.
            decltype(made->models) gone;
            std::lock_guard g(made->lock);
            gone.swap(made->models);
        });
        return made;
    }();
    return *shelf;
}

} // namespace

struct OnnxModel::State {
    Ort::Session session{nullptr};
    std::vector<std::string> inputNames, outputNames;
};

OnnxModel::~OnnxModel() = default;

std::filesystem::path OnnxModel::folder() { return RuntimeFiles::folder("vision-models"); }

std::string OnnxModel::missing(const std::string& fileName, const std::vector<std::filesystem::path>& lookedIn) {
    std::string places;
    for (const auto& place : lookedIn) places += (places.empty() ? "" : " and ") + place.string();
    return "The picture model " + fileName + " is missing: it was looked for in " + places + ".";
}

OnnxModel& OnnxModel::shared(const std::string& fileName, const std::string& failure) {
    Loaded& shelf = loaded();
    std::lock_guard g(shelf.lock);
    // operator[] inserts an empty slot on first lookup. If the load below throws, that slot stays
    // empty, and the next call with the same key tries again.
    auto& slot = shelf.models[{fileName, BlockingExecutor::currentPriority()}];
    if (slot) return *slot;
    // A folder that is there is the one read; else both places were looked in.
    const std::filesystem::path home = folder(), file = home / fileName;
    // With an error code, a filesystem error reads as "not a file" rather than throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        // When the models folder exists, only it is named in the message; otherwise every place
        // that was searched is listed.
        const bool found = std::filesystem::is_directory(home, ec);
        throw EngineFailure::internalError(
            missing(fileName, found ? std::vector<std::filesystem::path>{home} : RuntimeFiles::places("vision-models")));
    }
    // Taken before the load and handed to refusedMemory together with any exception, to tell a
    // memory refusal from other load failures.
    const uint64_t refusals = OnnxRuntime::refusals();
    // The constructor is private, so make_unique can't call it; a plain new inside this member
    // can.
    auto model = std::unique_ptr<OnnxModel>(new OnnxModel);
    model->failure_ = failure;
    model->state_ = std::make_unique<State>();
    try {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(intraOpThreads());
        options.SetInterOpNumThreads(1);
        // Idle runtime threads sleep: frames arrive one at a time, beside a
        // decoder and an encoder that want the cores.
        options.AddConfigEntry("session.intra_op.allow_spinning", "0");
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        model->state_->session = OnnxRuntime::session(file, options);
        Ort::AllocatorWithDefaultOptions allocator;
        // The allocated name pointers are freed at the end of each statement, so the names are
        // copied into strings the session state owns.
        for (size_t i = 0; i < model->state_->session.GetInputCount(); ++i)
            model->state_->inputNames.push_back(model->state_->session.GetInputNameAllocated(i, allocator).get());
        for (size_t i = 0; i < model->state_->session.GetOutputCount(); ++i)
            model->state_->outputNames.push_back(model->state_->session.GetOutputNameAllocated(i, allocator).get());
    } catch (const Ort::Exception& e) {
        if (OnnxRuntime::refusedMemory(e, refusals)) throw Shortage::failure(Shortage::Kind::memory);
        // The runtime's words are for the developer; the client hears which file.
        Stderr::couldNot("load the picture model " + file.string(), e.what());
        throw EngineFailure::internalError("The picture model " + fileName + " in " + home.string() + " can't be loaded.");
    }
    // The slot is filled only once loading has fully succeeded, so a failed load never leaves a
    // half-built model behind.
    slot = std::move(model);
    return *slot;
}

std::vector<OnnxModel::Tensor> OnnxModel::run(const Tensor& input) const {
    const uint64_t refusals = OnnxRuntime::refusals();
    try {
        auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        // Wraps the caller's vector without copying it; the runtime needs a non-const pointer,
        // hence the cast.
        auto value = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.values.data()), input.values.size(),
                                                     input.shape.data(), input.shape.size());
        std::vector<const char*> inNames, outNames;
        // These c_str pointers stay valid because the name strings live in state_ for the life of
        // the model.
        for (const auto& n : state_->inputNames) inNames.push_back(n.c_str());
        for (const auto& n : state_->outputNames) outNames.push_back(n.c_str());
        auto outputs = state_->session.Run(Ort::RunOptions{nullptr}, inNames.data(), &value, 1, outNames.data(),
                                           outNames.size());
        std::vector<Tensor> out;
        for (auto& o : outputs) {
            auto info = o.GetTensorTypeAndShapeInfo();
            Tensor t;
            t.shape = info.GetShape();
            const float* p = o.GetTensorData<float>();
            // Each output's data is copied out because the Ort::Value that holds it is freed when
            // run returns.
            t.values.assign(p, p + info.GetElementCount());
            out.push_back(std::move(t));
        }
        return out;
    } catch (const Ort::Exception& e) {
        if (OnnxRuntime::refusedMemory(e, refusals)) throw Shortage::failure(Shortage::Kind::memory);
        // The model's failure sentence comes first and the runtime's message is appended directly
        // after it.
        throw EngineFailure::internalError(failure_ + e.what());
    }
}

} // namespace korvel
