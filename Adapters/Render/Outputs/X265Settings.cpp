/*
 * Builds the libx265 parameter line for a stream's width and estimates the address space a stream
 * takes: 32 MiB plus 224 bytes per pixel, or 336 at ten bits.
 */
#include "Adapters/Render/Outputs/X265Settings.hpp"

namespace korvel::X265Settings {

std::string params(int64_t width) {
    std::string line = "log-level=none";
    if (width < narrowestWithCuTree) line += ":cutree=0";
    return line;
}

int64_t addressSpace(int64_t width, int64_t height, bool tenBit) {
    return (int64_t{32} << 20) + width * height * (tenBit ? 336 : 224);
}

} // namespace korvel::X265Settings
