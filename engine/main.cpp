// korvel-engine: the media engine process. The editor starts it with pipes
// and speaks JSON-RPC 2.0 lines on its standard input and output.

#include "Adapters/Concurrency/BackgroundGate.hpp"
#include "Adapters/Concurrency/ControlGroups.hpp"
#include "Adapters/Concurrency/Cores.hpp"
#include "Adapters/Concurrency/RenderGates.hpp"
#include "korvel-engine/EngineFolders.hpp"
#include "Adapters/Server/Stderr.hpp"
#include "Adapters/Server/StdioServer.hpp"
#include "Core/Protocol/Engine.hpp"
#include "Embedded/EngineTables.hpp"

#include <tbb/global_control.h>
#include <vips/vips.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/resource.h>
#include <fcntl.h>
#include <pthread.h>
#include <malloc.h>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// The process ends here, never by returning from main: work that a cancelled
// request left running (a shared hash, a measurement others could have
// joined, a background download) goes on on pool threads, and the libraries'
// exit handlers (OpenSSL frees its locks) would pull its state away under it.
[[noreturn]] void leave(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// A standard descriptor the parent closed would be taken by the next file
// the engine opens, and answers would be written into it. /dev/null, read
// only, holds its place: reads see the end, writes fail as writes should.
void holdStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_RDONLY);
        if (held != -1 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

// Variables the libraries read as they start, on whichever thread first
// needs them, decided while the process has one thread: glibc's getenv
// takes no lock, and a variable added later could move the environment
// under a thread reading it. Values the user set stay.
void settleLibraryEnvironment() {
    // ONNX Runtime starts its telemetry (a device id under ~/.cache, a log
    // in /tmp, a network client) as its environment is made, unless told no.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
    // libvips adds where it is installed as it starts; the same guess, now.
    vips_guess_prefix("korvel-engine", "VIPSHOME");
}

// glibc gives each thread that allocates its own heap, up to eight per core.
// The pools' and codecs' threads free memory into heaps other than the one
// it came from, and pages half used in dozens of heaps add up: a day's
// session kept three times the memory with them, and kept growing. A few
// heaps shared by all hold it level. Each reserves 64 MB of address space
// whatever it holds, so under an address-space limit there are two. The
// process is the engine's own, so its policy is the engine's; one the user
// set stays.
void shareHeaps() {
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables && std::strstr(tunables, "arena_max")) return;
    rlimit space{};
    const bool limited = ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
    ::mallopt(M_ARENA_MAX, limited ? 2 : 4);
}

// Every thread reserves its whole stack when it starts: glibc's default is
// the stack limit (8 MB), TBB's 4 MB, and a render runs dozens of threads
// (the pools', the codecs' own, the decoders'). None of them runs deep, so
// 2 MB each leaves a wide margin and the address space to the pictures.
constexpr size_t threadStack = size_t{2} << 20;

void smallerThreadStacks() {
    pthread_attr_t attributes;
    if (::pthread_getattr_default_np(&attributes) != 0) return;
    size_t size = 0;
    if (::pthread_attr_getstacksize(&attributes, &size) == 0 && size > threadStack &&
        ::pthread_attr_setstacksize(&attributes, threadStack) == 0) {
        ::pthread_setattr_default_np(&attributes);
    }
    ::pthread_attr_destroy(&attributes);
}

// Under an address-space limit, the cores whose work the space left can
// feed: a 1080p render reserves about 192 MB for each core it codes on (the
// decoder's and the encoder's threads with their pictures, its frames in
// flight). Nothing when no limit is set or every core fits.
constexpr int64_t spacePerCore = int64_t{192} << 20, heapSpace = int64_t{64} << 20;

std::optional<int> coresTheSpaceFeeds() {
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return std::nullopt;
    // The libraries are mapped by now; the two heaps are reserved as threads allocate.
    int64_t pages = 0;
    if (!(std::ifstream("/proc/self/statm") >> pages)) return std::nullopt;
    const int64_t left = static_cast<int64_t>(space.rlim_cur) - pages * ::sysconf(_SC_PAGESIZE) - 2 * heapSpace;
    const int all = korvel::Cores::count();
    const auto fed = static_cast<int>(std::clamp<int64_t>(left / spacePerCore, 1, all));
    return fed < all ? std::optional<int>(fed) : std::nullopt;
}

// A desktop session hands its programs a soft limit of 1,024 descriptors or
// fewer, with a far higher hard one; every source, output, decoder and
// scratch file of the requests in flight takes some. The engine takes what
// the hard limit allows, as long-running services do. The process is the
// engine's own, so its policy is the engine's (the library linked into a
// host leaves the host's limits alone).
void raiseDescriptorLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

// Logging out, Ctrl-C and a closed terminal end the engine as the end of
// input does: jobs are cancelled and their partial outputs removed. The
// signals are blocked before any thread starts, so every thread inherits the
// mask and they wait for the read loop, which takes them from a signalfd:
// nothing runs in a handler, and no library call sees EINTR.
int endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    return ::signalfd(-1, &set, SFD_CLOEXEC);
}

} // namespace

// The threads this process may still start under a task cap (a pids cgroup,
// systemd's TasksMax, a per-user process limit); nothing when none is near.
std::optional<int64_t> taskBudget() {
    std::optional<int64_t> budget;
    auto tighten = [&](int64_t left) { budget = budget ? std::min(*budget, left) : left; };
    for (const auto& group : korvel::ControlGroups::folders("pids")) {
        int64_t max = 0, current = 0;
        if ((std::ifstream(group.path / "pids.max") >> max) && (std::ifstream(group.path / "pids.current") >> current)) {
            tighten(max - current);
        }
    }
    rlimit tasks{};
    if (::getrlimit(RLIMIT_NPROC, &tasks) == 0 && tasks.rlim_cur != RLIM_INFINITY && ::geteuid() != 0) {
        tighten(static_cast<int64_t>(tasks.rlim_cur));
    }
    return budget;
}

int main(int argc, char** argv) {
    using namespace korvel;
    holdStandardDescriptors();
    const int signals = endingSignals();
    // whisper's OpenMP workers spin while they wait for each other, which
    // starves recognition on a busy machine; libgomp reads its wait policy
    // only when it loads, so the process starts once more with it set.
    if (!std::getenv("OMP_WAIT_POLICY")) {
        ::setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
        ::execv("/proc/self/exe", argv);
    }
    settleLibraryEnvironment();
    // Started again through /proc/self/exe, the process would be named "exe";
    // monitors and pkill know it by the name it was started by. Its threads
    // take the name too.
    if (argc > 0 && argv[0] && argv[0][0]) {
        const std::string program = argv[0];
        ::prctl(PR_SET_NAME, program.substr(program.find_last_of('/') + 1).substr(0, 15).c_str());
    }
    shareHeaps();
    smallerThreadStacks();
    raiseDescriptorLimit();
    std::signal(SIGPIPE, SIG_IGN); // a closed pipe becomes a write error
    Stderr::ownProcess();
    Stderr::routeLibraryLogs();

    try {
        std::vector<std::string> arguments(argv, argv + argc);
        tbb::global_control workerStacks(tbb::global_control::thread_stack_size, threadStack);
        // A TBB worker that the system refuses to start, started by another
        // worker, ends the process where no job can catch it: under a tight task
        // cap the tiles run on the job's own thread, and a refused thread fails
        // only the job that asked for it.
        std::optional<tbb::global_control> oneWorker;
        if (auto budget = taskBudget(); budget && *budget < 64) {
            oneWorker.emplace(tbb::global_control::max_allowed_parallelism, 1);
        }
        // Renders slower rather than refused: a limited address space draws and
        // codes on as many cores as it can hold the work of.
        std::optional<tbb::global_control> fedCores;
        if (auto cores = coresTheSpaceFeeds()) {
            RenderGates::holdToCores(*cores);
            fedCores.emplace(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(*cores));
        }

        auto folders = EngineFolders::from(arguments, EngineFolders::environment());
        if (auto refused = folders.claim()) {
            Stderr::couldNot("start", *refused);
            leave(1);
        }
        Engine engine = EngineAssembly::engine(folders, EngineSpeech::standard());
        // Jobs may still hold the engine's objects: it is never torn down.
        StdioServer server(std::move(engine), STDIN_FILENO, STDOUT_FILENO, BackgroundGate::shared(), signals);
        const StdioServer::Ending ending = server.run();
        switch (ending.cause) {
        case StdioServer::Ending::Cause::endOfInput: leave(0);
        case StdioServer::Ending::Cause::signal: leave(128 + ending.signal);
        case StdioServer::Ending::Cause::failure: leave(1);
        }
    } catch (const std::bad_alloc&) {
        // A heap that refuses the engine its start: said as the machine's.
        Stderr::couldNot("start", "out of memory");
    } catch (const std::exception& ex) {
        Stderr::couldNot("start", ex.what());
    } catch (...) {
        Stderr::couldNot("start", "unknown error");
    }
    leave(1); // running jobs end with the process
}
