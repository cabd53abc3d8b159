// The small requests of a day's start under real address-space limits
// (prlimit --as), just above the space the libraries take as they load:
// each request in an engine of its own, at each limit, for some rounds.
// What a limit refuses depends on what happens to be mapped when it bites,
// and so on the machine and its load: the tests replay refused mappings
// and threads call by call instead. Prints one line: the answers counted by
// kind, which should hold only results and shortages, beside the load.
//   bench_address_space [--rounds N] [--from MB] [--to MB] [--step MB]
#include "tests/blackbox/EngineProcess.hpp"
#include "tests/blackbox/SmallRequests.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using korvel::JSONValue;
using korvel::testing::EngineProcess;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    int rounds = 3, from = 380, to = 460, step = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = value;
        else if (std::strcmp(argv[i], "--from") == 0) from = value;
        else if (std::strcmp(argv[i], "--to") == 0) to = value;
        else if (std::strcmp(argv[i], "--step") == 0) step = value;
        else {
            std::fprintf(stderr, "usage: bench_address_space [--rounds N] [--from MB] [--to MB] [--step MB]\n");
            return 2;
        }
    }
    const fs::path dir = korvel::testing::freshFolder("bench-address-space");
    const auto requests = korvel::testing::smallRequests(dir);
    if (requests.empty() || step <= 0) return 1;
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    int served = 0, memory = 0, threads = 0, other = 0, unanswered = 0, badExits = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int megabytes = from; megabytes <= to; megabytes += step) {
            for (const auto& [method, params] : requests) {
                const fs::path cache = dir / ("cache-" + std::to_string(megabytes));
                fs::remove_all(cache);
                EngineProcess engine({"--cache-dir", cache.string()}, {}, false,
                                     {"/usr/bin/prlimit", "--as=" + std::to_string(int64_t{megabytes} << 20), "--"});
                engine.offTheRecord();
                engine.sendLine(EngineProcess::request(1, method, params));
                const auto answer = engine.responseFor(1, nullptr, std::chrono::seconds(60));
                const JSONValue* error = answer ? answer->member("error") : nullptr;
                const std::string said = error ? error->member("message")->stringValue().value_or("") : "";
                if (!answer) {
                    ++unanswered;
                } else if (!error) {
                    ++served;
                } else if (said == "The system is out of memory.") {
                    ++memory;
                } else if (said == "The system refused to start another thread.") {
                    ++threads;
                } else {
                    ++other;
                    std::fprintf(stderr, "%d MB, %s: %s\n", megabytes, method.c_str(), answer->canonical().c_str());
                }
                engine.closeInput();
                if (engine.wait(std::chrono::seconds(60)) != 0) {
                    ++badExits;
                    std::fprintf(stderr, "%d MB, %s: the engine ended badly: %s\n", megabytes, method.c_str(),
                                 engine.stderrText().c_str());
                }
            }
        }
    }
    std::printf("small requests under prlimit --as %d-%d MB (step %d, %d rounds, %zu requests each), load average %.1f at "
                "the start: %d served, %d out of memory, %d refused a thread, %d other errors, %d unanswered, %d ended "
                "badly\n",
                from, to, step, rounds, requests.size(), load, served, memory, threads, other, unanswered, badExits);
    return other + unanswered + badExits == 0 ? 0 : 1;
}
