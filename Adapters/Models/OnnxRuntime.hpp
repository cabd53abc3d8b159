#pragma once

#include <onnxruntime_cxx_api.h>

namespace korvel::OnnxRuntime {

// The runtime's one environment in the process, shared by every model: its
// log goes through the engine's library handler, and its telemetry is off
// (the runtime would otherwise report to its maker over the network and keep
// files of its own outside the engine's folders, in a host's process too).
Ort::Env& environment();

} // namespace korvel::OnnxRuntime
