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

// Whether `bytes` more of address space can be mapped now: always, without
// an address-space limit. For a library that ends the process when it is
// refused memory half way, asked before it starts.
bool room(size_t bytes);

} // namespace korvel::ShortageProbe
