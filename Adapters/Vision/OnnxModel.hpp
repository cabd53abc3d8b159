#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvel {

// One ONNX Runtime session per model file, priority and process, shared by
// every caller of that priority; runs are safe from several threads at
// once. A session's threads keep the priority of the thread that made it.
class OnnxModel {
public:
    struct Tensor {
        std::vector<int64_t> shape;
        std::vector<float> values;
    };

    // The folder of the installed picture models.
    static std::filesystem::path folder();
    // The session of a model in that folder for the calling request's
    // priority, created on first use. A model that isn't there throws
    // EngineFailure -32603 "The picture model <file> is missing: it was looked
    // for in <folder>[ and <folder>]."; one the runtime can't load -32603 "The
    // picture model <file> in <folder> can't be loaded." (the runtime's words
    // go to standard error).
    static OnnxModel& shared(const std::string& fileName, const std::string& failure);
    // The sentence of a model missing from the folders looked in.
    static std::string missing(const std::string& fileName, const std::vector<std::filesystem::path>& lookedIn);

    // One float input, every output. Throws EngineFailure -32603 with the
    // failure sentence of the model followed by the runtime's message.
    std::vector<Tensor> run(const Tensor& input) const;

    ~OnnxModel();
    OnnxModel(const OnnxModel&) = delete;
    OnnxModel& operator=(const OnnxModel&) = delete;

private:
    OnnxModel() = default;
    struct State;
    std::unique_ptr<State> state_;
    std::string failure_;
};

} // namespace korvel
