#pragma once

namespace korvel::Vips {

// Starts libvips once per process, from any thread; false when it can't. In
// the engine's own process its warnings are dropped and it runs one thread a
// call and caches nothing (jobs already run side by side, and every load
// reads its file anew); a host's libvips keeps the host's settings.
bool start();

} // namespace korvel::Vips
