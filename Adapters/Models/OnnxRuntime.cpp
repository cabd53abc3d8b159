#include "Adapters/Models/OnnxRuntime.hpp"

#include "Adapters/Server/Stderr.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::OnnxRuntime {

namespace {

std::optional<std::vector<char>> contents(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::vector<char> bytes;
    bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (whole) bytes.resize(static_cast<size_t>(st.st_size));
    for (size_t at = 0; whole && at < bytes.size();) {
        const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) whole = false;
        else at += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!whole) return std::nullopt;
    return bytes;
}

void logLine(void*, OrtLoggingLevel severity, const char*, const char*, const char*, const char* message) {
    Stderr::Severity level = severity >= ORT_LOGGING_LEVEL_FATAL     ? Stderr::Severity::fatal
                             : severity >= ORT_LOGGING_LEVEL_ERROR   ? Stderr::Severity::error
                             : severity >= ORT_LOGGING_LEVEL_WARNING ? Stderr::Severity::warning
                                                                     : Stderr::Severity::info;
    Stderr::library("onnxruntime", level, message ? message : "");
}

} // namespace

// Never destroyed: sessions may still run while the process ends.
Ort::Env& environment() {
    static Ort::Env* env = [] {
        // The runtime starts its telemetry (a device id under ~/.cache, a log
        // in /tmp, a network client) as the environment is made, unless this
        // variable says no; turning it off afterwards only stops its events.
        // In a host's process the variable is taken back at once.
        const bool given = std::getenv("ORT_DISABLE_TELEMETRY") != nullptr;
        if (!given) ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
        auto* made = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "korvel-engine", logLine, nullptr);
        made->DisableTelemetryEvents();
        if (!given && !Stderr::ownsProcess()) ::unsetenv("ORT_DISABLE_TELEMETRY");
        return made;
    }();
    return *env;
}

Ort::Session session(const std::filesystem::path& file, const Ort::SessionOptions& options) {
    if (auto bytes = contents(file)) return Ort::Session(environment(), bytes->data(), bytes->size(), options);
    return Ort::Session(environment(), file.c_str(), options);
}

} // namespace korvel::OnnxRuntime
