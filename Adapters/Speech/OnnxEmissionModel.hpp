#pragma once

#include "Core/Speech/EmissionModel.hpp"
#include "korvel-engine/Jobs.hpp"

#include <filesystem>
#include <memory>
#include <span>

namespace korvel {

// The CTC letter model of forced alignment, run by ONNX Runtime from its
// compiled (optimised) form: 15 s of normalised 16 kHz sound in, per-20 ms
// letter log-probabilities out, trimmed to the frames real sound fills.
class OnnxEmissionModel : public EmissionModel {
public:
    static constexpr int64_t inputSamples = 240'000;
    static constexpr float normalisationFloor = 1e-7f;
    static constexpr int intraOpThreads = 4;
    static constexpr const char* compiledFileName = "model.ort";
    static constexpr const char* packageFileName = "model.onnx";

    // A model file whose own bytes are no alignment model this engine runs:
    // one the runtime refuses as a model, or one of another interface. Every
    // other failure (a shortage, a refused or failing read) is the machine's.
    struct Unusable : EngineFailure {
        using EngineFailure::EngineFailure;
    };

    // Loads <compiled>/model.ort; throws Unusable or the machine's failure,
    // -32603 "Could not load the alignment model: …" for the runtime's.
    explicit OnnxEmissionModel(const std::filesystem::path& compiledFolder);
    ~OnnxEmissionModel() override;

    const CTCVocabulary& vocabulary() const override;
    // Throws the runtime's failures and -32603 for an unexpected output shape.
    CTCEmissions logProbabilities(std::span<const float> samples16k, int64_t startUs) override;

    // Writes the optimised form of <package>/model.onnx into the folder
    // (which must exist). Throws Unusable for a package without a model or
    // with one the runtime refuses, SystemError (POSIX) when the output can't
    // be written, else the machine's or runtime's failure.
    static void compile(const std::filesystem::path& package, const std::filesystem::path& into);

    // The model's input: zero-padded, normalised by the samples' own mean and deviation.
    static std::vector<float> input(std::span<const float> samples16k);

private:
    struct Session;
    std::unique_ptr<Session> session_;
};

} // namespace korvel
