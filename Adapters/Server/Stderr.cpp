/*
 * Writes the engine's diagnostic lines to standard error with raw `write` calls, and sends
 * FFmpeg's and GLib's logging through `library`, which keeps only fatal lines. `couldNot` and
 * `library` first build one flattened line; when building it throws, they write the raw pieces
 * instead. `routeLibraryLogs` installs the handlers once per process, and only if `ownProcess` ran
 * before that first call.
 */
#include "Adapters/Server/Stderr.hpp"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}
#include <glib.h>

namespace korvel::Stderr {

// Short writes resume at the unwritten rest; EINTR retries, and any other error drops the
// remainder silently.
void write(std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return; // nothing sensible to do when stderr is gone
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

namespace {
// Each CR or LF becomes a blank, so "a\nb" is appended as "a b".
void onOneLine(std::string& line, std::string_view text) {
    for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

// Trailing blanks are trimmed before the newline, so a message ending in "\n" does not leave "...:
// text \n".
void fatalLine(std::string_view source, std::string_view message) {
    std::string line = "korvel-engine: ";
    line += source;
    line += ": ";
    onOneLine(line, message);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line.push_back('\n');
    write(line);
}
} // namespace

void couldNot(std::string_view doing, std::string_view why) noexcept {
    try {
        std::string line = "korvel-engine: could not ";
        onOneLine(line, doing);
        line += ": ";
        onOneLine(line, why);
        line.push_back('\n');
        write(line);
    } catch (...) {
        write("korvel-engine: could not ");
        write(doing);
        write(": ");
        write(why);
        write("\n");
    }
}

void library(std::string_view source, Severity severity, std::string_view message) noexcept {
    // Every non-fatal severity returns here without formatting anything.
    if (severity != Severity::fatal) return;
    try {
        fatalLine(source, message);
    } catch (...) {
        // Called from the libraries' C code, which no exception may cross:
        // a line the heap has no room for goes out in pieces.
        write("korvel-engine: ");
        write(source);
        write(": ");
        write(message);
        write("\n");
    }
}

namespace {

void ffmpegLine(void*, int level, const char* format, va_list arguments) {
    // FFmpeg levels grow as severity falls, so anything numerically above AV_LOG_FATAL is less
    // severe.
    if (level > AV_LOG_FATAL) return; // cheap exit before formatting anything
    char text[1024];
    // Longer messages are truncated to 1023 characters.
    std::vsnprintf(text, sizeof text, format, arguments);
    library("FFmpeg", Severity::fatal, text);
}

Severity glibSeverity(GLogLevelFlags level) {
    // ERROR and CRITICAL are tested first, so a flag word with several level bits maps to its most
    // severe one.
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Severity::fatal;
    if (level & G_LOG_LEVEL_WARNING) return Severity::warning;
    if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Severity::info;
    return Severity::debug;
}

void glibLine(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    library(domain ? domain : "GLib", glibSeverity(level), message ? message : "");
}

GLogWriterOutput glibStructured(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    std::string_view domain = "GLib", message;
    for (gsize i = 0; i < count; ++i) {
        std::string_view key = fields[i].key;
        // A length of -1 marks a nul-terminated string; other lengths are raw bytes and are
        // skipped.
        if (fields[i].length >= 0 || !fields[i].value) continue; // only text fields
        if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
        if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
    // Without a MESSAGE field the line carries an empty message.
    library(domain, glibSeverity(level), message);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

namespace {
std::atomic<bool> owned{false};
} // namespace

void ownProcess() { owned.store(true); }
bool ownsProcess() { return owned.load(); }

void routeLibraryLogs() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The once flag is spent even when this returns early, so a later `ownProcess` call never
        // installs the handlers.
        if (!ownsProcess()) return;
        av_log_set_level(AV_LOG_FATAL); // only what the handler keeps is formatted
        av_log_set_callback(ffmpegLine);
        g_log_set_default_handler(glibLine, nullptr);
        g_log_set_writer_func(glibStructured, nullptr, nullptr);
    });
}

} // namespace korvel::Stderr
