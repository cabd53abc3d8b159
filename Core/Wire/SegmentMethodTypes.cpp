/*
 * Decodes and encodes the params and results of the segment list and single-segment methods, one
 * JSON key per field in a fixed order. SegmentParams::decode also keeps the plan's audio mix as
 * the request sent it, read from the raw plan member. encode never writes that copy.
 */
#include "Core/Wire/SegmentMethodTypes.hpp"

namespace korvel {

SegmentListParams SegmentListParams::decode(const JSONReader& in) {
    SegmentListParams p;
    // sources is a required map here, but optional in SegmentParams.
    in.read("plan", p.plan);
    in.read("sources", p.sources);
    in.read("mattes", p.mattes);
    in.read("variant", p.variant);
    return p;
}

void SegmentListParams::encode(JSONWriter& out) const {
    out.write("plan", plan);
    out.write("sources", sources);
    out.write("mattes", mattes);
    out.write("variant", variant);
}

SegmentListEntry SegmentListEntry::decode(const JSONReader& in) {
    SegmentListEntry e;
    in.read("key", e.key);
    in.read("outStartUs", e.outStartUs);
    in.read("outEndUs", e.outEndUs);
    in.read("frameCount", e.frameCount);
    // cached is a plain bool in a list entry, while SegmentResult holds it as an optional.
    in.read("cached", e.cached);
    in.read("copied", e.copied);
    return e;
}

void SegmentListEntry::encode(JSONWriter& out) const {
    out.write("key", key);
    out.write("outStartUs", outStartUs);
    out.write("outEndUs", outEndUs);
    out.write("frameCount", frameCount);
    out.write("cached", cached);
    out.write("copied", copied);
}

SegmentListResult SegmentListResult::decode(const JSONReader& in) {
    SegmentListResult r;
    in.read("segments", r.segments);
    return r;
}

// A list result carries only the segments array.
void SegmentListResult::encode(JSONWriter& out) const { out.write("segments", segments); }

SegmentParams SegmentParams::decode(const JSONReader& in) {
    SegmentParams p;
    in.read("plan", p.plan);
    in.read("sources", p.sources);
    in.read("mattes", p.mattes);
    in.read("key", p.key);
    in.read("variant", p.variant);
    in.read("track", p.track);
    in.read("outStartUs", p.outStartUs);
    in.read("outEndUs", p.outEndUs);
    in.read("outPath", p.outPath);
    // Reads the plan member of the raw JSON value rather than the decoded p.plan, so sentMix holds
    // the mix as the request spelled it; sound() later pairs it with plan.audioMix.
    p.sentMix = SentSound::sentMixOf(*in.value().member("plan"));
    return p;
}

// sentMix is not written; decoding this output derives it again from the plan member written
// below.
void SegmentParams::encode(JSONWriter& out) const {
    out.write("plan", plan);
    out.write("sources", sources);
    out.write("mattes", mattes);
    out.write("key", key);
    out.write("variant", variant);
    out.write("track", track);
    out.write("outStartUs", outStartUs);
    out.write("outEndUs", outEndUs);
    out.write("outPath", outPath);
}

// cached and copied are both optional in a result, so either one may be missing from a decoded
// reply.
SegmentResult SegmentResult::decode(const JSONReader& in) {
    SegmentResult r;
    in.read("key", r.key);
    in.read("path", r.path);
    in.read("byteLength", r.byteLength);
    in.read("firstPtsUs", r.firstPtsUs);
    in.read("durationUs", r.durationUs);
    in.read("frameCount", r.frameCount);
    in.read("cached", r.cached);
    in.read("copied", r.copied);
    return r;
}

void SegmentResult::encode(JSONWriter& out) const {
    out.write("key", key);
    out.write("path", path);
    out.write("byteLength", byteLength);
    out.write("firstPtsUs", firstPtsUs);
    out.write("durationUs", durationUs);
    out.write("frameCount", frameCount);
    out.write("cached", cached);
    out.write("copied", copied);
}

} // namespace korvel
