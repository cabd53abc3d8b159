#pragma once

namespace korvel::Vips {

// Starts libvips once per process, from any thread; false when it can't. In
// the engine's own process its warnings are dropped and it runs one thread a
// call and caches nothing (jobs already run side by side, and every load
// reads its file anew); a host's libvips keeps the host's settings.
//
// Called before each piece of libvips' work: GLib ends the process when it is
// refused even a few bytes, and libvips allocates through it, so under an
// address-space limit the work is refused with "The system is out of
// memory." unless room for it can be mapped now.
bool start();

// After libvips failed: when it failed because the system refused it a
// thread (its error says so; a refused thread sets no errno), throws
// "The system refused to start another thread.": the picture is not to blame.
void throwIfThreadRefused();

} // namespace korvel::Vips
