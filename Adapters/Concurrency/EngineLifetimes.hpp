#pragma once

#include <functional>

namespace korvel {

// What the process keeps for its engines between requests (open decoders,
// kept frame buffers, loaded models and the threads that tend them) is let
// go when its last engine ends: a host that linked the engine and closed it
// gets its process back as it found it, and the next engine makes them anew.
namespace EngineLifetimes {

// Held by each engine for its life.
class Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// `release` runs each time the last engine held ends, on that thread; it may
// run while an engine starts again, so it lets go only of what is idle.
void onLastEnded(std::function<void()> release);

// Engines held now.
int held();

} // namespace EngineLifetimes

} // namespace korvel
