#pragma once

// Libraries that fail without saying why (an encoder whose open answers
// only that it failed) may have been refused memory, a thread or a descriptor.
// Asked right after such a failure, the system says whether it is short of one now.

#include "Core/Shortage.hpp"

#include <optional>

namespace korvel::ShortageProbe {

// Memory when 64 MB can't be mapped, threads when a thread can't be started,
// files when no descriptor is left; nothing when the system has all three to give.
std::optional<Shortage::Kind> now();

} // namespace korvel::ShortageProbe
