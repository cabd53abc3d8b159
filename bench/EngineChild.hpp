#pragma once

// The engine as a child process with its standard input and output on
// pipes, for the benchmarks that time it from outside, as a client runs it.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace korvel::bench {

struct EngineChild {
    pid_t pid = -1;
    int in = -1;  // the engine's standard input
    int out = -1; // its standard output

    // `binary` with `arguments`, `environment` set in the child alone. A
    // benchmark that can't make its pipes stops.
    static EngineChild start(const std::string& binary, const std::vector<std::string>& arguments,
                             const std::vector<std::pair<std::string, std::string>>& environment = {}) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::exit(1);
        EngineChild child;
        child.pid = fork();
        if (child.pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[1]);
            close(fromChild[0]);
            for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(binary.c_str())};
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        child.in = toChild[1];
        child.out = fromChild[0];
        return child;
    }
};

} // namespace korvel::bench
