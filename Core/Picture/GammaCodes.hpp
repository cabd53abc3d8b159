#pragma once

#include "Core/Picture/Kernels/CodeKernels.hpp"

#include <cstdint>

namespace korvel {

// Linear values to the 8-bit codes of the BT.709 curve, as picture files
// carry them: from a table of the curve's steps, the same codes as the
// exact curve.
namespace GammaCodes {
const CodeKernels::Table& table();
} // namespace GammaCodes

// The 8-bit code the table gives a linear value, and the curve's own.
uint8_t gammaCode(float linear);
uint8_t exactGammaCode(float linear);

} // namespace korvel
