/*
 * Moves transcript words, sentences, filler candidates and the transcript analysis record to and
 * from JSON, one key per field. A filler candidate is built from a FillerFinding, with its kind
 * stored as the raw value. The analysis record writes its header flat into the same object, ahead
 * of the transcript fields.
 */
#include "Core/Wire/TranscriptWire.hpp"

namespace korvel {

// Words have no converting constructor here; decode or the caller fills them.
TranscriptWordRecord TranscriptWordRecord::decode(const JSONReader& in) {
    TranscriptWordRecord w;
    in.read("text", w.text);
    in.read("startUs", w.startUs);
    in.read("endUs", w.endUs);
    in.read("confidence", w.confidence);
    in.read("filler", w.filler);
    return w;
}

void TranscriptWordRecord::encode(JSONWriter& out) const {
    out.write("text", text);
    out.write("startUs", startUs);
    out.write("endUs", endUs);
    out.write("confidence", confidence);
    out.write("filler", filler);
}

SentenceRecord SentenceRecord::decode(const JSONReader& in) {
    SentenceRecord s;
    in.read("firstWord", s.firstWord);
    in.read("lastWord", s.lastWord);
    return s;
}

void SentenceRecord::encode(JSONWriter& out) const {
    out.write("firstWord", firstWord);
    out.write("lastWord", lastWord);
}

// kind goes through FillerFinding::rawValue rather than staying an enum, while the word span, the
// cut span, wordIndex and auditionOnly are copied as given.
FillerCandidateRecord::FillerCandidateRecord(const FillerFinding& f)
    : kind(FillerFinding::rawValue(f.kind)), startUs(f.startUs), endUs(f.endUs), cutStartUs(f.cutStartUs),
      cutEndUs(f.cutEndUs), wordIndex(f.wordIndex), auditionOnly(f.auditionOnly) {}

FillerCandidateRecord FillerCandidateRecord::decode(const JSONReader& in) {
    FillerCandidateRecord f;
    in.read("kind", f.kind);
    in.read("startUs", f.startUs);
    in.read("endUs", f.endUs);
    in.read("cutStartUs", f.cutStartUs);
    in.read("cutEndUs", f.cutEndUs);
    in.read("wordIndex", f.wordIndex);
    in.read("auditionOnly", f.auditionOnly);
    return f;
}

void FillerCandidateRecord::encode(JSONWriter& out) const {
    // kind is written in that raw form, and decode reads it back as is, without mapping it to
    // FillerFinding's kind.
    out.write("kind", kind);
    out.write("startUs", startUs);
    out.write("endUs", endUs);
    out.write("cutStartUs", cutStartUs);
    out.write("cutEndUs", cutEndUs);
    out.write("wordIndex", wordIndex);
    out.write("auditionOnly", auditionOnly);
}

// Strings and lists are taken by value and moved in; fillerCandidates stays optional, so a
// transcript may carry no candidate list at all.
TranscriptAnalysisRecord::TranscriptAnalysisRecord(std::string assetId, std::string contentHash, std::string fingerprint,
                                                 std::string language, std::string transcriber, bool provisional,
                                                 std::vector<TranscriptWordRecord> words,
                                                 std::vector<SentenceRecord> sentences,
                                                 std::optional<std::vector<FillerCandidateRecord>> fillerCandidates,
                                                 bool roughTimes)
    : header(analysisHeader(AnalysisKind::transcript, std::move(assetId), std::move(contentHash),
                            std::move(fingerprint))),
      language(std::move(language)), transcriber(std::move(transcriber)), provisional(provisional),
      words(std::move(words)), sentences(std::move(sentences)), fillerCandidates(std::move(fillerCandidates)) {
    // The parameter shares the member's name, so this-> picks out the member; a false argument
    // leaves the member at its default instead of assigning false.
    if (roughTimes) this->roughTimes = true;
}

TranscriptAnalysisRecord TranscriptAnalysisRecord::decode(const JSONReader& in) {
    TranscriptAnalysisRecord m;
    m.header = AnalysisHeader::decode(in);
    in.read("language", m.language);
    in.read("transcriber", m.transcriber);
    in.read("provisional", m.provisional);
    in.read("words", m.words);
    in.read("sentences", m.sentences);
    // fillerCandidates is optional here, mirroring the member.
    in.read("fillerCandidates", m.fillerCandidates);
    in.read("roughTimes", m.roughTimes);
    return m;
}

void TranscriptAnalysisRecord::encode(JSONWriter& out) const {
    header.encode(out);
    out.write("language", language);
    out.write("transcriber", transcriber);
    out.write("provisional", provisional);
    out.write("words", words);
    out.write("sentences", sentences);
    out.write("fillerCandidates", fillerCandidates);
    // roughTimes is written from whatever the member holds, so a record built with false writes
    // its default.
    out.write("roughTimes", roughTimes);
}

} // namespace korvel
