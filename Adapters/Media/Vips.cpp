#include "Adapters/Media/Vips.hpp"

#include "Adapters/Concurrency/ShortageProbe.hpp"
#include "Adapters/Server/Stderr.hpp"
#include "Core/Shortage.hpp"

#include <vips/vips.h>

#include <cstring>

namespace korvel::Vips {

namespace {
// Starting takes about 40 MB of address space (its loaders' libraries); the
// engine's loads and thumbnails of stills take less. Measured under limits
// from 360 to 520 MB, where without it GLib ended the engine.
constexpr size_t room = size_t{48} << 20;
} // namespace

bool start() {
    if (!ShortageProbe::room(room)) throw Shortage::failure(Shortage::Kind::memory);
    static const bool started = [] {
        Stderr::routeLibraryLogs(); // GLib's and libvips' own lines
        // libvips adds VIPSHOME to the environment as it starts, unless it
        // is there: the process sets it at its entry, a host before its
        // threads, since a variable added here could move the environment
        // under another thread reading it.
        if (VIPS_INIT("korvel-engine") != 0) return false;
        if (!Stderr::ownsProcess()) return true;
        // libvips' warnings would reach standard error, which carries only
        // the engine's own diagnostic lines.
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                          [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        vips_concurrency_set(1);
        vips_cache_set_max(0);
        return true;
    }();
    return started;
}

void throwIfThreadRefused() {
    // libvips's own words, and GLib's for its pool's threads.
    const char* said = vips_error_buffer();
    if (!said || (!std::strstr(said, "unable to create thread") && !std::strstr(said, "Error creating thread"))) return;
    vips_error_clear();
    throw Shortage::failure(Shortage::Kind::threads);
}

} // namespace korvel::Vips
