/*
 * Converts loudness analysis output into wire records and moves them to and from JSON under fixed
 * keys. The constructors take a LoudnessReading and its PhraseLoudness rows and pass each level
 * through WireNumber::db. The analysis record encodes its AnalysisHeader straight into the same
 * object before its own keys, and decode reads it back from that same object.
 */
#include "Core/Wire/LoudnessWire.hpp"

namespace korvel {

LoudnessPhraseRecord::LoudnessPhraseRecord(const PhraseLoudness& phrase)
    : span{phrase.startUs, phrase.endUs}, lufs(WireNumber::db(phrase.lufs)), gainDb(WireNumber::db(phrase.gainDb)) {}

LoudnessPhraseRecord LoudnessPhraseRecord::decode(const JSONReader& in) {
    LoudnessPhraseRecord p;
    in.read("span", p.span);
    in.read("lufs", p.lufs);
    in.read("gainDb", p.gainDb);
    return p;
}

void LoudnessPhraseRecord::encode(JSONWriter& out) const {
    out.write("span", span);
    out.write("lufs", lufs);
    out.write("gainDb", gainDb);
}

LoudnessAnalysisRecord::LoudnessAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                                             const LoudnessReading& reading)
    : header(analysisHeader(AnalysisKind::loudness, std::move(assetId), std::move(contentHash),
                            std::move(fingerprint))),
      integratedLufs(WireNumber::db(reading.integratedLufs)), truePeakDb(WireNumber::db(reading.truePeakDb)) {
    // Reserves once, then builds one record per phrase in turn, so phrases keeps the reading's
    // order and count; an empty reading gives an empty list.
    phrases.reserve(reading.phrases.size());
    for (const PhraseLoudness& phrase : reading.phrases) phrases.emplace_back(phrase);
}

LoudnessAnalysisRecord LoudnessAnalysisRecord::decode(const JSONReader& in) {
    LoudnessAnalysisRecord m;
    // Reads the header from the same reader as the other keys, mirroring encode, which writes it
    // flat rather than under a key of its own.
    m.header = AnalysisHeader::decode(in);
    in.read("integratedLufs", m.integratedLufs);
    in.read("truePeakDb", m.truePeakDb);
    in.read("phrases", m.phrases);
    return m;
}

void LoudnessAnalysisRecord::encode(JSONWriter& out) const {
    // Header keys go out first, ahead of the loudness fields.
    header.encode(out);
    out.write("integratedLufs", integratedLufs);
    out.write("truePeakDb", truePeakDb);
    out.write("phrases", phrases);
}

} // namespace korvel
