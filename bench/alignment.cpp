// One 15 s chunk through a random-weight emission model of the wav2vec2-large
// layout, compiled and run by ONNX Runtime with 4 threads, in 32-bit and in
// 8-bit matrices. The models are generated once into the build folder.
#include "Adapters/Server/Stderr.hpp"
#include "Adapters/Speech/OnnxEmissionModel.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

fs::path compiledModel(const std::string& kind) {
    const fs::path folder = fs::path(KORVEL_BENCH_MODELS) / ("emission-large-" + kind);
    const fs::path compiled = folder / "compiled";
    if (fs::exists(compiled / OnnxEmissionModel::compiledFileName)) return compiled;
    fs::create_directories(folder / "package");
    const std::string command = "/usr/bin/python3 '" + std::string(KORVEL_SOURCE_DIR) + "/scripts/models/random-emission.py' '" +
                                (folder / "package" / "model.onnx").string() + "' large " + kind;
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "could not generate the %s model\n", kind.c_str());
        std::exit(1);
    }
    fs::create_directories(compiled);
    OnnxEmissionModel::compile(folder / "package", compiled);
    fs::remove(folder / "package" / "model.onnx");
    return compiled;
}

double secondsOf(OnnxEmissionModel& model, const std::vector<float>& chunk, int64_t& frames) {
    const auto start = std::chrono::steady_clock::now();
    frames = model.logProbabilities(chunk, 0).frames;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    // This program is the engine's own: the libraries log as in korvel-engine.
    korvel::Stderr::ownProcess();
    korvel::Stderr::routeLibraryLogs();
    std::vector<float> chunk(240'000);
    for (size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = 0.2f * std::sin(static_cast<float>(i) * 0.031f) * std::sin(static_cast<float>(i) * 0.0007f);
    }
    std::printf("compared: one 15 s chunk (240000 samples) through the wav2vec2-large layout, %d threads, fp32 vs int8; "
                "the aim is under 3 s in fp32 (a TorchScript run of the same architecture took 7.9 s here)\n",
                OnnxEmissionModel::intraOpThreads);
    for (const std::string kind : {"f32", "int8"}) {
        OnnxEmissionModel model(compiledModel(kind));
        int64_t frames = 0;
        secondsOf(model, chunk, frames); // the first run sets up the runtime's buffers
        double best = 1e9;
        for (int run = 0; run < 3; ++run) best = std::min(best, secondsOf(model, chunk, frames));
        std::printf("%-5s best of 3: %.3f s for %lld frames\n", kind.c_str(), best, static_cast<long long>(frames));
    }
    return 0;
}
