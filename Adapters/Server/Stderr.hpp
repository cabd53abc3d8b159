#pragma once

#include <string_view>

namespace korvel::Stderr {
// One unlocked write of the text as it is; callers end their lines.
void write(std::string_view text);

// The engine's own diagnostic line, in the one form every such line takes:
// "korvel-engine: could not <doing>: <why>", whole, on one line (line
// breaks inside become blanks). `doing` says what and on which file or
// folder; `why` is the error chain (as MediaFailure writes it) or the
// cause in a few words. Written in pieces when the heap has no room for it.
void couldNot(std::string_view doing, std::string_view why) noexcept;

// How bad a library says its log line is.
enum class Severity { debug, info, warning, error, fatal };

// The one handler for every library's own logging (FFmpeg, GLib and libvips,
// encoders, speech and model runtimes): standard error carries only lines
// that start "korvel-engine: ". Libraries log freely about damaged inputs
// that the engine already words for the client, so only fatal lines are
// kept, as "korvel-engine: <library>: <message>" on one line.
void library(std::string_view source, Severity severity, std::string_view message) noexcept;

// The process is the engine's own (the korvel-engine program), so the
// libraries' process-wide settings (their log handlers, libvips' threads and
// cache, OpenCV's log level) are the engine's to set. A program that links
// the engine keeps its own: nothing of the kind is touched in it. Call it
// first thing in main().
void ownProcess();
bool ownsProcess();

// In the engine's own process, hands FFmpeg's and GLib's logging to
// `library` and quiets FFmpeg; once per process, from any thread. Call it
// before a library is first used.
void routeLibraryLogs();
} // namespace korvel::Stderr
