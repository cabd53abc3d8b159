#include "Adapters/Models/OnnxRuntime.hpp"

#include "Adapters/Server/Stderr.hpp"

#include <cstdlib>

namespace korvel::OnnxRuntime {

namespace {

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

} // namespace korvel::OnnxRuntime
