#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace korvel {

// The length a WAV file's header gives its sound, read from the file's
// first bytes: libavformat guesses a cut file's length from its bit rate and
// so never sees how much is missing.
namespace WaveHeader {
// The byte count of the data chunk of a RIFF or RF64 WAVE file. Nothing when
// the bytes are no such file, hold no data chunk, or leave its length open:
// a stand-in that writers put before they know it (0, all ones, or at or
// near 0x7FFFFFFF), which means the sound runs to the end of the file.
std::optional<uint64_t> dataBytes(std::span<const uint8_t> head);
} // namespace WaveHeader

} // namespace korvel
