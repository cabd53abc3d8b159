// The faces pass on one 1080p30 H.264 file made at run time (thirty seconds:
// ffmpeg's testsrc2 with the astronaut still cut in), when nothing is known
// of the file yet: the pass with its own scene scan, against the same work
// as two walks, the scene pass alone and then the faces with the scenes
// already known. Both sides are library calls in this process, on a file the
// page cache holds; the first run of each, which loads the face model and
// warms the caches, is not timed.
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Server/Stderr.hpp"
#include "Adapters/Vision/FaceAnalyzer.hpp"
#include "Adapters/Vision/SceneAnalyzer.hpp"
#include "Adapters/Vision/SceneScanMemo.hpp"
#include "BackgroundLoad.hpp"
#include "Rounds.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// Processor seconds of this process, so that a machine busy with other
// work shows less in them than in the clock.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The clock's seconds; the processor's go to `cpu`.
double timed(const std::function<void()>& run, double& cpu) {
    const double cpuStart = cpuSeconds();
    auto start = std::chrono::steady_clock::now();
    run();
    cpu = cpuSeconds() - cpuStart;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench: failed: %s\n", command.c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    korvel::Stderr::ownProcess();
    korvel::Stderr::routeLibraryLogs();
    const int rounds = korvel::bench::roundsFrom(argc, argv);
    // `--only 1` or `--only 2` runs that side once, untimed, for a peak memory of its own.
    const int only = korvel::bench::takeOption(argc, argv, "--only").value_or(0);
    korvel::bench::BackgroundLoad load(argc, argv);
    const fs::path folder = fs::temp_directory_path() / ("korvel-bench-faces-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path file = folder / "faces-1080p30.mp4";
    shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 "
          "-loop 1 -framerate 30 -t 10 -i /usr/lib/python3/dist-packages/skimage/data/astronaut.png "
          "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 -filter_complex "
          "\"[1:v]scale=1920:1080,setsar=1[a];[0:v][a][2:v]concat=n=3:v=1,format=yuv420p\" "
          "-c:v libx264 -preset veryfast -crf 20 -f mp4 '" + file.string() + "'");
    SourceLibrary& library = *SourceLibrary::shared();

    auto oneWalk = [&] {
        SceneScanMemo cold;
        return FaceAnalyzer::analyze(file, library, JobContext::silent(), cold);
    };
    auto twoWalks = [&] {
        SceneScanMemo cold;
        SceneAnalyzer::analyze(file, library, JobContext::silent(), cold);
        return FaceAnalyzer::analyze(file, library, JobContext::silent(), cold);
    };
    if (only != 0) {
        if (only == 1) oneWalk();
        else twoWalks();
        fs::remove_all(folder);
        return 0;
    }
    const bool same = oneWalk() == twoWalks();
    std::vector<double> one, two, oneCpu, twoCpu;
    for (int round = 0; round < rounds; ++round) {
        double cpu = 0;
        one.push_back(timed(oneWalk, cpu));
        oneCpu.push_back(cpu);
        two.push_back(timed(twoWalks, cpu));
        twoCpu.push_back(cpu);
    }
    using korvel::bench::median;
    std::printf("Compared: the faces of one 1080p30 H.264 file, 30 s (900 frames), nothing known of it, %u hardware "
                "threads; medians of %d rounds, each side in turn; %s\n",
                std::thread::hardware_concurrency(), rounds, load.described().c_str());
    std::printf("faces with its scene scan %8.2f s   scene pass, then faces with scenes known %8.2f s   %5.2fx   "
                "same faces: %s\n",
                median(one), median(two), median(two) / median(one), same ? "yes" : "NO");
    std::printf("processor seconds: faces with its scene scan %.2f, scene pass then faces %.2f\n", median(oneCpu),
                median(twoCpu));
    fs::remove_all(folder);
    return same ? 0 : 1;
}
