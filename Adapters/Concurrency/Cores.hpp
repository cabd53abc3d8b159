#pragma once

#include <functional>

namespace korvel {

// The cores a request's parallel work runs on (tiles, a render's stages,
// analysis batches), by the priority of the request the calling thread
// works for. User-initiated work runs on the shared workers, which are
// never lowered. Background work runs in an arena of its own, on lowered
// threads that serve nothing else: a worker lowered for one request would
// carry it into the next, and can't be raised again without privilege.
namespace Cores {

// The cores this process may run on: those its affinity allows, which a
// desktop's slice, a container or `taskset` may hold below the machine's.
// libavcodec and oneTBB count them so, and every budget of the engine's
// must agree with theirs. Read once, at the first call.
int count();

// Runs body where the calling thread's request has its cores; parallel
// loops inside it run there too.
void execute(const std::function<void()>& body);

// The threads that help background work, made on its first use.
int backgroundHelpers();

} // namespace Cores

} // namespace korvel
