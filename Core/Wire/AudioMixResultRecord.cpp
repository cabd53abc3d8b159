/*
 * Builds, reads and writes the answer of audio.mix. Only the value constructor rounds, so decode
 * keeps the numbers exactly as read.
 */
#include "Core/Wire/AudioMixResultRecord.hpp"

#include <cmath>

namespace korvel {

AudioMixResultRecord::AudioMixResultRecord(std::string path, int64_t byteLength, int64_t durationUs,
                                         double integratedLufs, double truePeakDb, bool reachedTarget)
    : path(std::move(path)), byteLength(byteLength), durationUs(durationUs),
      integratedLufs(WireNumber::db(integratedLufs)), truePeakDb(WireNumber::db(truePeakDb)),
      reachedTarget(reachedTarget) {}

// Reads the same member names encode writes, so a written record decodes to an equal one.
AudioMixResultRecord AudioMixResultRecord::decode(const JSONReader& in) {
    AudioMixResultRecord m;
    in.read("path", m.path);
    in.read("byteLength", m.byteLength);
    in.read("durationUs", m.durationUs);
    in.read("integratedLufs", m.integratedLufs);
    in.read("truePeakDb", m.truePeakDb);
    in.read("reachedTarget", m.reachedTarget);
    return m;
}

// Writes the fields as held; rounding happened when the record was built.
void AudioMixResultRecord::encode(JSONWriter& out) const {
    out.write("path", path);
    out.write("byteLength", byteLength);
    out.write("durationUs", durationUs);
    out.write("integratedLufs", integratedLufs);
    out.write("truePeakDb", truePeakDb);
    out.write("reachedTarget", reachedTarget);
}

} // namespace korvel
