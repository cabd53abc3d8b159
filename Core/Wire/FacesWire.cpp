/*
 * Reads and writes the faces record: per-time samples of face boxes with confidence, and tracks
 * that follow a face over a span with a box at each time and whether it was detected there.
 * Nothing is rounded here; each decode reads the member names its encode writes.
 */
#include "Core/Wire/FacesWire.hpp"

namespace korvel {

FaceRecord FaceRecord::decode(const JSONReader& in) {
    FaceRecord f;
    in.read("box", f.box);
    in.read("confidence", f.confidence);
    return f;
}

void FaceRecord::encode(JSONWriter& out) const {
    out.write("box", box);
    out.write("confidence", confidence);
}

// A sample may hold any number of faces, including none.
FaceSampleRecord FaceSampleRecord::decode(const JSONReader& in) {
    FaceSampleRecord s;
    in.read("atUs", s.atUs);
    in.read("faces", s.faces);
    return s;
}

void FaceSampleRecord::encode(JSONWriter& out) const {
    out.write("atUs", atUs);
    out.write("faces", faces);
}

FaceTrackSampleRecord FaceTrackSampleRecord::decode(const JSONReader& in) {
    FaceTrackSampleRecord s;
    in.read("atUs", s.atUs);
    in.read("box", s.box);
    in.read("detected", s.detected);
    return s;
}

void FaceTrackSampleRecord::encode(JSONWriter& out) const {
    out.write("atUs", atUs);
    out.write("box", box);
    out.write("detected", detected);
}

// A track's samples are read as a list under its span.
FaceTrackRecord FaceTrackRecord::decode(const JSONReader& in) {
    FaceTrackRecord t;
    in.read("span", t.span);
    in.read("samples", t.samples);
    return t;
}

void FaceTrackRecord::encode(JSONWriter& out) const {
    out.write("span", span);
    out.write("samples", samples);
}

// The tracks arrive as a plain vector and are stored in the optional, so built records always
// carry them.
FacesAnalysisRecord::FacesAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                                       std::vector<FaceSampleRecord> samples, std::vector<FaceTrackRecord> tracks)
    : header(analysisHeader(AnalysisKind::faces, std::move(assetId), std::move(contentHash), std::move(fingerprint))),
      samples(std::move(samples)), tracks(std::move(tracks)) {}

FacesAnalysisRecord FacesAnalysisRecord::decode(const JSONReader& in) {
    FacesAnalysisRecord m;
    // The header is read from the same object as the samples, matching how encode writes it.
    m.header = AnalysisHeader::decode(in);
    in.read("samples", m.samples);
    // Read into an optional, so a stored record without tracks still decodes.
    in.read("tracks", m.tracks);
    return m;
}

void FacesAnalysisRecord::encode(JSONWriter& out) const {
    header.encode(out);
    out.write("samples", samples);
    out.write("tracks", tracks);
}

} // namespace korvel
