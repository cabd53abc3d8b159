/*
 * Turns waveform results into wire records. Peaks are widened from float and rounded to four
 * decimals, the bucket length is copied, and the header is stamped with the waveform or isolation
 * kind. Both record types decode through one template that reads the header, bucketUs and peaks,
 * and each encodes the same three keys in the same order.
 */
#include "Core/Wire/WaveformWire.hpp"

#include <cmath>

namespace korvel {

// Widening happens before scaling. For example, 0.123456f widens to about 0.1234560013, scales to
// 1234.56…, rounds to 1235 and comes back as 0.1235; std::round sends halves away from zero.
double wirePeak(float peak) { return std::round(static_cast<double>(peak) * 10'000) / 10'000; }

namespace {
std::vector<double> wirePeaks(const std::vector<float>& peaks) {
    std::vector<double> out;
    out.reserve(peaks.size());
    for (float p : peaks) out.push_back(wirePeak(p));
    return out;
}

// Fits any record with header, bucketUs and peaks members; peaks read back are kept as written,
// not rounded again.
template <class M> M decodePeaks(const JSONReader& in) {
    M m;
    m.header = AnalysisHeader::decode(in);
    in.read("bucketUs", m.bucketUs);
    in.read("peaks", m.peaks);
    return m;
}
} // namespace

WaveformAnalysisRecord::WaveformAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                                             const Waveform::Result& result)
    : header(analysisHeader(AnalysisKind::waveform, std::move(assetId), std::move(contentHash),
                            std::move(fingerprint))),
      bucketUs(result.bucketUs), peaks(wirePeaks(result.peaks)) {}

WaveformAnalysisRecord WaveformAnalysisRecord::decode(const JSONReader& in) {
    return decodePeaks<WaveformAnalysisRecord>(in);
}

void WaveformAnalysisRecord::encode(JSONWriter& out) const {
    header.encode(out);
    out.write("bucketUs", bucketUs);
    out.write("peaks", peaks);
}

// Built exactly like the waveform record, so only the kind in the header tells the two encodings
// apart.
IsolationAnalysisRecord::IsolationAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                                               const Waveform::Result& result)
    : header(analysisHeader(AnalysisKind::isolation, std::move(assetId), std::move(contentHash),
                            std::move(fingerprint))),
      bucketUs(result.bucketUs), peaks(wirePeaks(result.peaks)) {}

IsolationAnalysisRecord IsolationAnalysisRecord::decode(const JSONReader& in) {
    return decodePeaks<IsolationAnalysisRecord>(in);
}

void IsolationAnalysisRecord::encode(JSONWriter& out) const {
    header.encode(out);
    out.write("bucketUs", bucketUs);
    out.write("peaks", peaks);
}

} // namespace korvel
