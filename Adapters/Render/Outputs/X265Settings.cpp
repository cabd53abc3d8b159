#include "Adapters/Render/Outputs/X265Settings.hpp"

namespace korvel::X265Settings {

std::string params(int64_t width) {
    std::string line = "log-level=none";
    if (width < narrowestWithCuTree) line += ":cutree=0";
    return line;
}

} // namespace korvel::X265Settings
