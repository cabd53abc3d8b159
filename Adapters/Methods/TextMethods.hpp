#pragma once

#include "Adapters/Text/TextCaches.hpp"
#include "Core/Protocol/Engine.hpp"

namespace korvel {

// render.measureText and render.textLayout, over the engine's text caches.
namespace TextMethods {
MethodTable table(TextCaches text);
} // namespace TextMethods

} // namespace korvel
