// korvel-engine: the media engine process. The editor starts it with pipes
// and speaks JSON-RPC 2.0 lines on its standard input and output.

#include "Adapters/Concurrency/BackgroundGate.hpp"
#include "korvel-engine/EngineFolders.hpp"
#include "Adapters/Server/Stderr.hpp"
#include "Adapters/Server/StdioServer.hpp"
#include "Core/Protocol/Engine.hpp"
#include "Embedded/EngineTables.hpp"

#include <tbb/global_control.h>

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

// glibc gives each thread that allocates its own heap, up to eight per core.
// The pools' and codecs' threads free memory into heaps other than the one
// it came from, and pages half used in dozens of heaps add up: a day's
// session kept three times the memory with them, and kept growing. A few
// heaps shared by all hold it level. The process is the engine's own, so
// its policy is the engine's; one the user set stays.
void shareHeaps() {
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables && std::strstr(tunables, "arena_max")) return;
    ::mallopt(M_ARENA_MAX, 4);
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
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        // "0::/path" on the unified hierarchy, "N:pids:/path" on the pids one.
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::filesystem::path root;
        if (controllers.empty()) root = "/sys/fs/cgroup";
        else if (controllers == "pids") root = "/sys/fs/cgroup/pids";
        else continue;
        for (std::filesystem::path group = line.substr(second + 1);; group = group.parent_path()) {
            int64_t max = 0, current = 0;
            if ((std::ifstream(root / group.relative_path() / "pids.max") >> max) &&
                (std::ifstream(root / group.relative_path() / "pids.current") >> current)) {
                tighten(max - current);
            }
            if (group == group.parent_path()) break;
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
    // Started again through /proc/self/exe, the process would be named "exe";
    // monitors and pkill know it by the name it was started by. Its threads
    // take the name too.
    if (argc > 0 && argv[0] && argv[0][0]) {
        const std::string program = argv[0];
        ::prctl(PR_SET_NAME, program.substr(program.find_last_of('/') + 1).substr(0, 15).c_str());
    }
    shareHeaps();
    raiseDescriptorLimit();
    std::signal(SIGPIPE, SIG_IGN); // a closed pipe becomes a write error
    Stderr::ownProcess();
    Stderr::routeLibraryLogs();

    std::vector<std::string> arguments(argv, argv + argc);
    // A TBB worker that the system refuses to start, started by another
    // worker, ends the process where no job can catch it: under a tight task
    // cap the tiles run on the job's own thread, and a refused thread fails
    // only the job that asked for it.
    std::optional<tbb::global_control> oneWorker;
    if (auto budget = taskBudget(); budget && *budget < 64) {
        oneWorker.emplace(tbb::global_control::max_allowed_parallelism, 1);
    }

    try {
        auto folders = EngineFolders::from(arguments, EngineFolders::environment());
        if (auto refused = folders.claim()) {
            Stderr::write("korvel-engine: " + *refused + "\n");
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
    } catch (const std::exception& ex) {
        Stderr::write(std::string("korvel-engine: ") + ex.what() + "\n");
    } catch (...) {
        Stderr::write("korvel-engine: unknown error\n");
    }
    leave(1); // running jobs end with the process
}
