#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>

namespace korvel::OnnxRuntime {

// The runtime's one environment in the process, shared by every model: its
// log goes through the engine's library handler, and its telemetry is off
// (the runtime would otherwise report to its maker over the network and keep
// files of its own outside the engine's folders, in a host's process too).
Ort::Env& environment();

// A session of the model in the file, read by the engine itself: the
// runtime's own reading holds a descriptor that a host's child processes
// would inherit. A file that can't be read is left to the runtime to name.
// The session takes its memory from the environment's allocator, which
// gives it back to the system as the session frees it.
Ort::Session session(const std::filesystem::path& file, Ort::SessionOptions& options);
// The same, but a file the engine can't open or map throws the call's error
// (std::system_error) instead of reaching the runtime: whatever the runtime
// then refuses, it refuses in the bytes, never for the machine's reasons.
Ort::Session sessionOfBytes(const std::filesystem::path& file, Ort::SessionOptions& options);

// How many allocations the environment's allocator has been refused in the
// process so far.
uint64_t refusals();
// Whether a failure of the runtime came of the system refusing it memory:
// the environment's allocator was refused since `refusalsBefore` (read
// before the call), or the runtime caught a refusal of its own heap.
bool refusedMemory(const Ort::Exception& e, uint64_t refusalsBefore);

} // namespace korvel::OnnxRuntime
