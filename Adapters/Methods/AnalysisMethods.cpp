/*
 * Builds the table of analysis.run, analysis.known and matte.build from the composition root's
 * inputs. One analysis cache and one set of version stamps are made up front and handed to the
 * sound analyses, the optional transcript analysis, the analysis service and the matte service.
 * Decoding is assembled once as a set of callbacks over AudioDecoder, so the services stream sound
 * through it without calling the decoder directly. Each method's lambda holds its own copy of the
 * service it calls.
 */
#include "Adapters/Methods/AnalysisMethods.hpp"

#include "Adapters/Audio/AudioDecoder.hpp"
#include "Adapters/Audio/AudioPlanMixer.hpp"
#include "Adapters/Files/EngineCaches.hpp"
#include "Adapters/Analysis/AnalysisService.hpp"
#include "Adapters/Analysis/MatteService.hpp"
#include "Adapters/Analysis/SoundRecordSweep.hpp"

namespace korvel::AnalysisMethods {

MethodTable table(const Inputs& inputs) {
    MethodTable methods;
    const EngineCaches caches{inputs.cacheRoot};
    const AnalysisCache cache{caches.analysis(), caches.journal()};
    // Before any request can read them.
    SoundRecordSweep::once(cache.folder);
    // The same pointer goes to the transcript analysis and to the service, so both measure JSON
    // results through one SharedMeasurement under the process-wide background gate.
    auto measuring = std::make_shared<SharedMeasurement<JSONValue>>(BackgroundGate::shared(), inputs.runs);
    const AnalysisVersions versions{inputs.engineVersion};
    SoundDecoding decoding;
    decoding.stream = &AudioDecoder::stream;
    decoding.streamMono = [](const OpenedMedia& media, int sampleRate, const JobContext& job,
                             const SoundDecoding::Piece& piece) {
        // One mono stream at the asked rate from one pass over the file.
        AudioDecoder::streamEach(media, {{sampleRate, 1, piece}}, job);
    };
    decoding.streamBoth = [](const OpenedMedia& media, int sampleRate, const JobContext& job,
                             const SoundDecoding::Piece& at48k, const SoundDecoding::Piece& atRate) {
        // Two mono streams, one at PCMAudio's rate and one at the asked rate, come from a single
        // decode pass instead of two.
        AudioDecoder::streamEach(media, {{static_cast<int>(PCMAudio::sampleRate), 1, at48k}, {sampleRate, 1, atRate}}, job);
    };
    // Without a mixer, isolatedVoice stays empty; with one, the lambda captures the mixer's
    // isolated voices, so the analysis uses the same voice isolation as the mix.
    if (inputs.mixer) {
        decoding.isolatedVoice = [voices = inputs.mixer->isolatedVoices()](const EngineSource& source,
                                                                         const JobContext& job) {
            return voices->voice(source, job);
        };
    }
    const SoundAnalyses sound{std::make_shared<SharedMeasurement<SoundResults>>(BackgroundGate::shared(), inputs.runs),
                             inputs.library, cache, versions, decoding};
    // Falls back to the process-wide memo when the root hands none.
    SceneScanMemo* scenes = inputs.scenes ? inputs.scenes : &SceneScanMemo::shared();
    std::optional<TranscriptAnalysis> transcripts;
    // Transcription exists only when models are handed over; otherwise transcripts stays empty and
    // the service gets no transcript analysis.
    if (inputs.models) {
        transcripts = TranscriptAnalysis{std::make_shared<const TranscriptionPipeline>(inputs.systemTranscriber, inputs.models),
                                         cache, measuring, inputs.library, versions, decoding};
    }
    const AnalysisService service{cache, measuring, sound, inputs.library, versions, decoding, {}, scenes, transcripts};
    methods["analysis.run"] = [service](const JSONValue& params, const JobContext& job) {
        return service.run(decoded<AnalysisParams>(params), job);
    };
    methods["analysis.known"] = [service](const JSONValue& params, const JobContext&) {
        return service.known(decoded<AnalysisParams>(params));
    };
    // The root's builder when given, else a default one.
    auto builder = inputs.matte ? inputs.matte : std::make_shared<const MatteBuilder>();
    const MatteService matte{builder, inputs.library, versions, caches.journal(), &BackgroundGate::shared()};
    methods["matte.build"] = [matte](const JSONValue& params, const JobContext& job) {
        // Besides the decoded request, matte.build reads from the raw params whether the caller
        // asked for background work.
        return matte.build(decoded<MatteRequest>(params), RPC::asksBackground(params), job);
    };
    return methods;
}

} // namespace korvel::AnalysisMethods
