/*
 * Runs the CTC alignment model through ONNX Runtime in two stages. compile builds a session from
 * the package's model.onnx with full optimisation and has the runtime write the optimised ORT form
 * through a RelayedFile. The constructor loads that form and checks its interface, and
 * logProbabilities feeds one normalised chunk and copies back the frames that real samples fill.
 * Every load goes through sessionOf, which sorts failures into Unusable (the bytes themselves), a
 * memory Shortage (the runtime's refusal count moved during the call) and the machine's or
 * internal failures. Each entry point reads the refusal count before its try, so only refusals
 * during that call count.
 */
#include "Adapters/Speech/OnnxEmissionModel.hpp"

#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/RelayedFile.hpp"
#include "Adapters/Models/OnnxRuntime.hpp"
#include "Core/Shortage.hpp"
#include "korvel-engine/Jobs.hpp"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <system_error>

namespace korvel {

namespace {

// Compares the wanted name with each input or output name in turn; a name the runtime hands back
// as null is passed over.
bool hasName(const Ort::Session& session, std::string_view name, bool input) {
    Ort::AllocatorWithDefaultOptions allocator;
    const size_t count = input ? session.GetInputCount() : session.GetOutputCount();
    for (size_t i = 0; i < count; ++i) {
        const auto held = input ? session.GetInputNameAllocated(i, allocator) : session.GetOutputNameAllocated(i, allocator);
        if (held && name == held.get()) return true;
    }
    return false;
}

EngineFailure unexpectedShape() { return EngineFailure::internalError("The alignment model returned an unexpected shape."); }

// The runtime's verdicts on the bytes themselves. Read from memory, a model
// meets no file call inside the runtime, and the compile's output reaches the
// disk through the engine's own writer.
bool refusesTheBytes(const Ort::Exception& e) {
    // Only these four codes blame the model's bytes. Any other runtime code becomes an internal
    // error in sessionOf, which the owner does not take as a reason to set the model aside.
    switch (e.GetOrtErrorCode()) {
    case ORT_NO_MODEL:
    case ORT_INVALID_PROTOBUF:
    case ORT_NOT_IMPLEMENTED:
    case ORT_INVALID_GRAPH: return true;
    default: return false;
    }
}

// A model file read by the engine itself, so that a refused or failing read
// is worded as the machine's, never taken for the model's bytes.
Ort::Session sessionOf(const std::filesystem::path& file, Ort::SessionOptions& options, const std::string& doing) {
    // Taken before the load so refusedMemory can compare against it and tell whether this call's
    // allocations were refused.
    const uint64_t refusals = OnnxRuntime::refusals();
    try {
        return OnnxRuntime::sessionOfBytes(file, options);
    } catch (const std::system_error& e) {
        const int error = e.code().value();
        // A package that holds no model file is the package's fault.
        if (error == ENOENT || error == ENOTDIR || error == EISDIR || error == EINVAL) {
            throw OnnxEmissionModel::Unusable(-32603, "Could not " + doing + " the alignment model: no model file.");
        }
        // Any other errno, such as a refused permission or an I/O error, is worded as a failure of
        // reading this file.
        throw MediaFailure::sourceFailed(error, file);
    } catch (const Ort::Exception& e) {
        if (OnnxRuntime::refusedMemory(e, refusals)) throw Shortage::failure(Shortage::Kind::memory);
        const std::string message = "Could not " + doing + " the alignment model: " + e.what();
        if (refusesTheBytes(e)) throw OnnxEmissionModel::Unusable(-32603, message);
        throw EngineFailure::internalError(message);
    }
}

} // namespace

struct OnnxEmissionModel::Session {
    Ort::Session session{nullptr};
};

// Session wraps the runtime session and is defined only in this file; it starts as a null session
// until sessionOf fills it.
OnnxEmissionModel::OnnxEmissionModel(const std::filesystem::path& compiledFolder) : session_(std::make_unique<Session>()) {
    const uint64_t refusals = OnnxRuntime::refusals();
    try {
        Ort::SessionOptions options;
        // Four workers inside one operator and one across operators; the format entry makes the
        // runtime read the compiled ORT form rather than ONNX.
        options.SetIntraOpNumThreads(intraOpThreads);
        options.SetInterOpNumThreads(1);
        options.AddConfigEntry("session.load_model_format", "ORT");
        // Workers that spin between operators starve each other beside a busy editor.
        options.AddConfigEntry("session.intra_op.allow_spinning", "0");
        session_->session = sessionOf(compiledFolder / compiledFileName, options, "load");
        // Checked here, not at the first chunk: a model of another shape is no
        // alignment model at all, and its owner treats it as not installed.
        if (!hasName(session_->session, "audio", true) || !hasName(session_->session, "logp", false))
            throw Unusable(-32603, "Could not load the alignment model: it has no audio input or no logp output.");
    } catch (const Ort::Exception& e) {
        // Unusable and the failures sessionOf throws are not Ort::Exception and pass straight
        // through; only runtime exceptions raised here directly, such as while setting options or
        // reading names, reach this handler.
        if (OnnxRuntime::refusedMemory(e, refusals)) throw Shortage::failure(Shortage::Kind::memory);
        throw EngineFailure::internalError(std::string("Could not load the alignment model: ") + e.what());
    }
}

OnnxEmissionModel::~OnnxEmissionModel() = default;

const CTCVocabulary& OnnxEmissionModel::vocabulary() const { return CTCVocabulary::wav2vec2English(); }

void OnnxEmissionModel::compile(const std::filesystem::path& package, const std::filesystem::path& into) {
    Ort::SessionOptions options;
    // Full optimisation runs once here; the ORT file it saves is what the constructor later loads
    // with lighter settings.
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(1);
    options.AddConfigEntry("session.save_model_format", "ORT");
    // The runtime's own writer loses errno and never checks close(): a full
    // disk would be worded as the runtime's failure, or not seen at all.
    RelayedFile out(into / compiledFileName);
    options.SetOptimizedModelFilePath(out.path().c_str());
    // The session is discarded: building it is what makes the runtime write the optimised model to
    // out's path. A throw here skips finish.
    sessionOf(package / packageFileName, options, "compile");
    out.finish();
}

std::vector<float> OnnxEmissionModel::input(std::span<const float> samples16k) {
    // The result is always exactly inputSamples long. Samples past 240,000 are dropped, and a
    // shorter chunk is zero-padded after normalising, so the padding stays at 0. An empty span
    // gives 240,000 zeros.
    std::vector<float> audio(static_cast<size_t>(inputSamples), 0.0f);
    const size_t n = std::min(samples16k.size(), static_cast<size_t>(inputSamples));
    if (n == 0) return audio;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += samples16k[i];
    const double mean = sum / static_cast<double>(n);
    double squares = 0;
    for (size_t i = 0; i < n; ++i) squares += (samples16k[i] - mean) * (samples16k[i] - mean);
    double deviation = std::sqrt(squares / static_cast<double>(n));
    // A constant chunk has deviation 0; the floor keeps the division finite. For example, all
    // samples at 0.5 give mean 0.5, and every normalised sample comes out as 0.
    if (deviation <= normalisationFloor) deviation = normalisationFloor;
    for (size_t i = 0; i < n; ++i) audio[i] = static_cast<float>((samples16k[i] - mean) / deviation);
    return audio;
}

CTCEmissions OnnxEmissionModel::logProbabilities(std::span<const float> samples16k, int64_t /*startUs*/) {
    // The count of real samples, capped the same way input caps them, so frames can be trimmed to
    // real sound.
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(samples16k.size()), inputSamples);
    std::vector<float> audio = input(samples16k);
    const uint64_t refusals = OnnxRuntime::refusals();
    try {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::array<int64_t, 2> shape{1, inputSamples};
        Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, audio.data(), audio.size(), shape.data(), shape.size());
        const char* inputs[] = {"audio"};
        const char* outputs[] = {"logp"};
        std::vector<Ort::Value> results = session_->session.Run(Ort::RunOptions{nullptr}, inputs, &tensor, 1, outputs, 1);
        if (results.size() != 1 || !results[0].IsTensor()) throw unexpectedShape();
        const auto info = results[0].GetTensorTypeAndShapeInfo();
        const std::vector<int64_t> dims = info.GetShape();
        // The output is expected as [batch, frames, vocabulary]; a negative frame or vocabulary
        // size is refused as a wrong shape.
        if (dims.size() != 3 || dims[1] < 0 || dims[2] < 0) throw unexpectedShape();
        const int64_t modelFrames = dims[1];
        const int64_t vocabulary = dims[2];
        // Trims the frames to those real sound fills. At 20 ms frames (320 samples), 80,000
        // samples give 250 frames even when the model emits more for the padded 15 s.
        const int64_t frames = std::min(n / CTCEmissions::samplesPerFrame, modelFrames);
        CTCEmissions emissions;
        emissions.frames = frames;
        emissions.vocabulary = vocabulary;
        // Copies the first frames × vocabulary values of the row-major output, which are the first
        // frames rows of the single batch.
        emissions.values.resize(static_cast<size_t>(frames * vocabulary));
        const size_t count = emissions.values.size();
        switch (info.GetElementType()) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: {
            const float* data = results[0].GetTensorData<float>();
            std::copy(data, data + count, emissions.values.begin());
            break;
        }
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: {
            const Ort::Float16_t* data = results[0].GetTensorData<Ort::Float16_t>();
            // Half-precision outputs are widened to float one value at a time.
            for (size_t i = 0; i < count; ++i) emissions.values[i] = data[i].ToFloat();
            break;
        }
        default:
            throw unexpectedShape();
        }
        return emissions;
    } catch (const Ort::Exception& e) {
        if (OnnxRuntime::refusedMemory(e, refusals)) throw Shortage::failure(Shortage::Kind::memory);
        // Any other runtime failure while running a chunk becomes an internal error carrying the
        // runtime's message.
        throw EngineFailure::internalError(std::string("The alignment model failed: ") + e.what());
    }
}

} // namespace korvel
