/*
 * Turns silence detector output into wire records and moves them to and from JSON. These are a
 * measurement record of the window and decibel levels, one record per silent run with flat start
 * and end times, and the analysis record, which writes its header flat before the nested
 * measurement and the runs. Every decibel value passes through WireNumber::db on the way in, while
 * times and the flag are copied as given.
 */
#include "Core/Wire/SilencesWire.hpp"

namespace korvel {

// windowUs and lowSeparation are copied unchanged; the floor, voice and threshold levels each pass
// through WireNumber::db.
SilenceMeasurementRecord::SilenceMeasurementRecord(const SilenceMeasurementValues& v)
    : windowUs(v.windowUs), floorDb(WireNumber::db(v.floorDb)), voiceDb(WireNumber::db(v.voiceDb)),
      thresholdDb(WireNumber::db(v.thresholdDb)), lowSeparation(v.lowSeparation) {}

SilenceMeasurementRecord SilenceMeasurementRecord::decode(const JSONReader& in) {
    SilenceMeasurementRecord m;
    in.read("windowUs", m.windowUs);
    in.read("floorDb", m.floorDb);
    in.read("voiceDb", m.voiceDb);
    in.read("thresholdDb", m.thresholdDb);
    in.read("lowSeparation", m.lowSeparation);
    return m;
}

void SilenceMeasurementRecord::encode(JSONWriter& out) const {
    out.write("windowUs", windowUs);
    out.write("floorDb", floorDb);
    out.write("voiceDb", voiceDb);
    out.write("thresholdDb", thresholdDb);
    out.write("lowSeparation", lowSeparation);
}

// The times are taken as given; only meanDb is converted.
SilenceRunRecord::SilenceRunRecord(const SilenceRun& run)
    : startUs(run.startUs), endUs(run.endUs), meanDb(WireNumber::db(run.meanDb)) {}

SilenceRunRecord SilenceRunRecord::decode(const JSONReader& in) {
    SilenceRunRecord r;
    in.read("startUs", r.startUs);
    in.read("endUs", r.endUs);
    in.read("meanDb", r.meanDb);
    return r;
}

void SilenceRunRecord::encode(JSONWriter& out) const {
    out.write("startUs", startUs);
    out.write("endUs", endUs);
    out.write("meanDb", meanDb);
}

// measurement is built with the explicit SilenceMeasurementRecord constructor, so its levels are
// converted here as well.
SilencesAnalysisRecord::SilencesAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                                             const SilenceDetector::Result& result)
    : header(analysisHeader(AnalysisKind::silences, std::move(assetId), std::move(contentHash),
                            std::move(fingerprint))),
      measurement(result.measurement) {
    // Builds one record per run in detector order; an empty result gives an empty runs array.
    runs.reserve(result.runs.size());
    for (const SilenceRun& run : result.runs) runs.emplace_back(run);
}

SilencesAnalysisRecord SilencesAnalysisRecord::decode(const JSONReader& in) {
    SilencesAnalysisRecord m;
    m.header = AnalysisHeader::decode(in);
    // measurement is nested under its own key, while the header fields sit at the top level.
    in.read("measurement", m.measurement);
    in.read("runs", m.runs);
    return m;
}

void SilencesAnalysisRecord::encode(JSONWriter& out) const {
    header.encode(out);
    out.write("measurement", measurement);
    out.write("runs", runs);
}

} // namespace korvel
