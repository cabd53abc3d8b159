/*
 * Drives TranscriptionPipeline with fake recognisers and a fake model store. It checks which
 * transcriber hears each language, when models get installed and how progress is shared out.
 * FakeTranscriber records every language it hears in and every detection or listening call, and
 * can be scripted to fail or to guess a language. FakeModels hands out a quality transcriber and
 * an emission model, counts install requests, and can swap in a transcriber when an install
 * finishes. Bench wires a system transcriber for en and fr, plus a whisper-kind fake for four
 * languages that takes part only once a test places it in the store.
 */
#include "Core/Speech/TranscriptionPipeline.hpp"

#include "Core/Wire/ModelsResultRecord.hpp"
#include "tests/core/speech/SpeechFakes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace korvel {
namespace {

// A recogniser with a kind, a set of languages and a script of words.
class FakeTranscriber : public Transcriber {
public:
    FakeTranscriber(TranscriberKind kind, std::vector<std::string> languages) : kind_(kind), languages_(std::move(languages)) {}

    TranscriberKind kind() const override { return kind_; }
    // A language counts as supported when it is listed as given, or when its plain form from
    // VoiceLanguage::plain is listed.
    bool supports(const std::string& language) override {
        ++supportQuestions;
        for (const auto& l : languages_)
            if (l == language || l == VoiceLanguage::plain(language)) return true;
        return false;
    }
    std::vector<RawWord> transcribe(std::span<const float>, const std::string& language, const JobContext& job) override {
        heardIn.push_back(language);
        // Makes one report of 1 of 1 before any failure, so a test sees where the recognition's
        // share of progress ends.
        job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds, 1, 1});
        if (fails) throw std::runtime_error("recogniser failed");
        return words;
    }
    // Runs body exactly once on this transcriber and counts the call.
    void listening(const std::function<void(Transcriber&)>& body) override {
        ++listeningBodies;
        body(*this);
    }
    std::optional<LanguageGuess> languageHeard(std::span<const float>) override {
        ++detections;
        return guess;
    }

    // The full stop on the second word closes one sentence over words 0 and 1.
    std::vector<RawWord> words{{"Hello", 500'000, 900'000, 0.9}, {"world.", 1'000'000, 1'400'000, 0.8}};
    std::optional<LanguageGuess> guess;
    bool fails = false;
    int detections = 0;
    int listeningBodies = 0;
    int supportQuestions = 0;
    std::vector<std::string> heardIn;

private:
    TranscriberKind kind_;
    std::vector<std::string> languages_;
};

struct FakeModels : SpeechModelProviding {
    std::shared_ptr<Transcriber> quality;
    std::shared_ptr<EmissionModel> emission;
    // What an installation makes appear.
    std::shared_ptr<Transcriber> installedQuality;
    int started = 0;
    std::vector<EngineProgress> installProgress;
    int installs = 0;
    // When set, both store queries throw instead of answering.
    bool throwsOnAsk = false;
    std::set<std::string> catalogueLanguages{"en", "fr", "de", "ja"};

    std::shared_ptr<Transcriber> qualityTranscriber() override {
        if (throwsOnAsk) throw std::runtime_error("store unreadable");
        return quality;
    }
    std::shared_ptr<EmissionModel> emissionModel() override {
        if (throwsOnAsk) throw std::runtime_error("store unreadable");
        return emission;
    }
    void startInstallingIfNeeded() override { ++started; }
    // Reports its download as complete, then makes installedQuality the store's quality
    // transcriber if one is set.
    void installAndWait(const JobContext& job) override {
        ++installs;
        job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::bytes, 10, 10});
        if (installedQuality) quality = installedQuality;
    }
    // The catalogue is asked about a tag's plain form only.
    bool catalogueHears(const std::string& language) override {
        return catalogueLanguages.contains(VoiceLanguage::plain(language));
    }
};

// Two seconds of a tone over quiet: voiced from 0.5 s to 1.5 s.
struct Clip {
    // The same two seconds at 48 kHz (96,000 samples) and at 16 kHz (32,000 samples), with the
    // tone from 0.5 to 1.5 s in each.
    std::vector<float> s48, s16;
    Clip() {
        s48.assign(96'000, 0.0f);
        s16.assign(32'000, 0.0f);
        // 0.06 rad per sample at 48 kHz and 0.18 rad per sample at 16 kHz give the same tone.
        for (size_t i = 24'000; i < 72'000; ++i) s48[i] = 0.3f * std::sin(static_cast<float>(i) * 0.06f);
        for (size_t i = 8'000; i < 24'000; ++i) s16[i] = 0.3f * std::sin(static_cast<float>(i) * 0.18f);
        // Only the 48 kHz clip gets a faint 1e-4 ripple throughout, so its quiet is not exact
        // zero.
        for (size_t i = 0; i < s48.size(); ++i) s48[i] += 1e-4f * std::sin(static_cast<float>(i) * 1.3f);
    }
};

struct Bench {
    std::shared_ptr<FakeTranscriber> systemTranscriber = std::make_shared<FakeTranscriber>(TranscriberKind::speechTranscriber,
                                                                               std::vector<std::string>{"en", "fr"});
    std::shared_ptr<FakeTranscriber> whisper = std::make_shared<FakeTranscriber>(
        TranscriberKind::whisperLargeV3, std::vector<std::string>{"en", "fr", "de", "ja"});
    std::shared_ptr<FakeModels> models = std::make_shared<FakeModels>();
    // The store starts with no quality transcriber and no emission model.
    TranscriptionPipeline pipeline{systemTranscriber, models};
    Clip clip;

    TranscriptionPipeline::Outcome run(const std::string& language, const JobContext& job = JobContext::silent()) {
        return pipeline.run(clip.s48, clip.s16, language, job);
    }
};

TEST(TranscriptionPipeline, AutoWithoutAQualityTranscriberIsEnglishUndetected) {
    Bench s;
    // Without a quality transcriber nothing can detect a language. So auto falls back to en on the
    // system transcriber, marks the outcome provisional and asks once for models.
    const auto outcome = s.run("auto");
    EXPECT_EQ(outcome.language, "en");
    EXPECT_FALSE(outcome.languageFound);
    EXPECT_EQ(outcome.transcriber, TranscriberKind::speechTranscriber);
    EXPECT_TRUE(outcome.provisional);
    EXPECT_EQ(s.whisper->detections, 0);
    EXPECT_EQ(s.models->started, 1);
    EXPECT_EQ(s.systemTranscriber->heardIn, std::vector<std::string>{"en"});
}

TEST(TranscriptionPipeline, AutoFindsTheLanguageAndHearsItWithTheTranscriberThatServesIt) {
    // German only whisper hears, in one listening body; French the system hears.
    struct Case {
        std::string guessed;
        TranscriberKind transcriber;
        bool roughTimes;
        std::vector<std::string> whisperHeardIn;
    };
    // German is only in whisper's list, so whisper hears it and its times are rough. French the
    // system transcriber hears, so whisper only detects the language.
    const Case cases[] = {
        {"de", TranscriberKind::whisperLargeV3, true, {"de"}},
        {"fr", TranscriberKind::speechTranscriber, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guessed);
        Bench s;
        s.models->quality = s.whisper;
        s.whisper->guess = LanguageGuess{c.guessed, 0.9};
        const auto outcome = s.run("auto");
        EXPECT_EQ(outcome.language, c.guessed);
        EXPECT_TRUE(outcome.languageFound);
        EXPECT_EQ(outcome.transcriber, c.transcriber);
        EXPECT_EQ(outcome.roughTimes, c.roughTimes);
        EXPECT_FALSE(outcome.provisional);
        EXPECT_EQ(s.whisper->heardIn, c.whisperHeardIn);
        if (c.transcriber == TranscriberKind::whisperLargeV3) {
            EXPECT_EQ(s.whisper->listeningBodies, 1);
        }
    }
}

TEST(TranscriptionPipeline, EnglishWithoutTheAlignmentModelStartsAnInstall) {
    Bench s;
    s.models->quality = s.whisper;
    // With a quality transcriber present, English goes to whisper. With no emission model, the
    // words stay unaligned and provisional and an install is started. The tag keeps its region.
    const auto outcome = s.run("en-GB");
    EXPECT_EQ(outcome.transcriber, TranscriberKind::whisperLargeV3);
    EXPECT_FALSE(outcome.aligned);
    EXPECT_TRUE(outcome.provisional);
    EXPECT_FALSE(outcome.roughTimes);
    EXPECT_EQ(outcome.reheard, 0);
    EXPECT_EQ(s.models->started, 1);
    EXPECT_EQ(outcome.language, "en-GB");
    ASSERT_EQ(outcome.words.size(), 2u);
    EXPECT_EQ(outcome.sentences, (std::vector<SentenceSpan>{{0, 1}}));
}

TEST(TranscriptionPipeline, FrenchIsFinalFromEitherRecogniserButRoughFromWhisper) {
    Bench s;
    // French without a quality transcriber is final from the system transcriber and starts no
    // install.
    auto outcome = s.run("fr");
    EXPECT_EQ(outcome.transcriber, TranscriberKind::speechTranscriber);
    EXPECT_FALSE(outcome.provisional);
    EXPECT_FALSE(outcome.aligned);
    EXPECT_FALSE(outcome.roughTimes);
    EXPECT_EQ(s.models->started, 0);

    s.models->quality = s.whisper;
    outcome = s.run("de");
    EXPECT_EQ(outcome.transcriber, TranscriberKind::whisperLargeV3);
    EXPECT_TRUE(outcome.roughTimes);
    EXPECT_FALSE(outcome.provisional);
}

TEST(TranscriptionPipeline, ALanguageNobodyHearsWaitsForTheInstallThenFails) {
    Bench s;
    std::vector<EngineProgress> reports;
    JobContext job([&](const EngineProgress& p) { reports.push_back(p); });
    try {
        // ja is in the catalogue but no transcriber hears it. The pipeline installs and waits,
        // then fails when nothing hears ja after the install either.
        s.run("ja", job);
        FAIL();
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f.code, -32005);
        EXPECT_EQ(f.message, "No transcriber on this computer handles ja.");
    }
    EXPECT_EQ(s.models->installs, 1);
    // Only the install's 10 of 10 bytes is forwarded, filling its whole share, because recognition
    // never runs.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].done, 800); // the installation's share ends at 0.8
    EXPECT_EQ(reports[0].total, 1000);
}

// A tag no model of the catalogue hears is refused before any download, at
// any length, with or without a quality transcriber installed.
TEST(TranscriptionPipeline, ALanguageNoCatalogueModelHearsFailsAtOnce) {
    const std::string longTag = std::string(10'000, 'q') + "-YY";
    // The message carries the tag whole, even at 10,003 characters.
    for (const std::string& tag : {std::string("xx-YY"), longTag}) {
        for (bool withWhisper : {false, true}) {
            Bench s;
            if (withWhisper) s.models->quality = s.whisper;
            std::vector<EngineProgress> reports;
            try {
                s.run(tag, JobContext([&](const EngineProgress& p) { reports.push_back(p); }));
                FAIL() << tag.size();
            } catch (const EngineFailure& f) {
                EXPECT_EQ(f.code, -32005);
                EXPECT_EQ(f.message, "No transcriber on this computer handles " + tag + ".");
            }
            // The refusal comes before any install is started or waited for, and before any
            // progress.
            EXPECT_EQ(s.models->installs, 0);
            EXPECT_EQ(s.models->started, 0);
            EXPECT_TRUE(reports.empty());
        }
    }
}

TEST(TranscriptionPipeline, ALanguageTheInstallBringsIsHeardAfterIt) {
    Bench s;
    s.models->installedQuality = s.whisper;
    std::vector<EngineProgress> reports;
    const auto outcome = s.run("ja", JobContext([&](const EngineProgress& p) { reports.push_back(p); }));
    EXPECT_EQ(outcome.transcriber, TranscriberKind::whisperLargeV3);
    ASSERT_EQ(reports.size(), 2u);
    // The install's report comes first, at 800. Whisper's 1 of 1 then fills the rest of the span.
    EXPECT_EQ(reports[1].done, 1000); // the recognition reports inside 0.8 to 1.0
}

TEST(TranscriptionPipeline, AFailingSystemRecognitionInstallsAndRetriesWithWhisper) {
    Bench s;
    s.systemTranscriber->fails = true;
    s.models->installedQuality = s.whisper;
    // The system transcriber throws, so the pipeline installs, finds whisper and hears the French
    // again with it.
    const auto outcome = s.run("fr");
    EXPECT_EQ(outcome.transcriber, TranscriberKind::whisperLargeV3);
    EXPECT_EQ(s.models->installs, 1);
    EXPECT_EQ(s.whisper->heardIn, std::vector<std::string>{"fr"});

    Bench alone;
    alone.systemTranscriber->fails = true;
    EXPECT_THROW(alone.run("fr"), std::runtime_error); // nothing to retry with: the system's error
}

TEST(TranscriptionPipeline, AlignmentRunsWithTheEmissionModel) {
    Bench s;
    s.models->quality = s.whisper;
    auto table = std::make_shared<fakes::TableEmissionModel>();
    // Scripts the table model with both words near the times the fake recogniser gives them.
    table->say("HELLO", 520'000);
    table->say("WORLD", 1'020'000);
    s.models->emission = table;
    const auto outcome = s.run("en");
    EXPECT_TRUE(outcome.aligned);
    EXPECT_FALSE(outcome.provisional);
    EXPECT_EQ(s.models->started, 0);
    EXPECT_FALSE(table->requests.empty());
    // Its plan for English pairs whisper with a true flag, where French pairs the system
    // transcriber with false.
    EXPECT_EQ(s.pipeline.plan("en"), (TranscriptionPipeline::Plan{TranscriberKind::whisperLargeV3, true}));
}

TEST(TranscriptionPipeline, AnEmptyRecognitionStillGivesAnOutcome) {
    Bench s;
    s.systemTranscriber->words.clear();
    const auto outcome = s.run("en");
    EXPECT_TRUE(outcome.words.empty());
    EXPECT_TRUE(outcome.sentences.empty());
    EXPECT_TRUE(outcome.fillers.empty());
}

TEST(TranscriptionPipeline, PlanFinderAndAskingForModels) {
    Bench s;
    EXPECT_EQ(s.pipeline.plan("fr"), (TranscriptionPipeline::Plan{TranscriberKind::speechTranscriber, false}));
    // With no quality transcriber there is no language finder.
    EXPECT_EQ(s.pipeline.languageFinder(), std::nullopt);
    s.pipeline.askForMissingModels("fr");
    EXPECT_EQ(s.models->started, 0);
    // French needs no model, but region-tagged English asks for one.
    s.pipeline.askForMissingModels("en-US");
    EXPECT_EQ(s.models->started, 1);
    s.models->throwsOnAsk = true;
    s.pipeline.askForMissingModels("en"); // errors count as missing, never thrown
    EXPECT_EQ(s.models->started, 2);
    s.models->throwsOnAsk = false;
    s.models->quality = s.whisper;
    // Once whisper is in the store, it becomes the language finder.
    EXPECT_EQ(s.pipeline.languageFinder(), TranscriberKind::whisperLargeV3);
}

TEST(TranscriptionPipeline, AShortGapHearsNothingWithoutAskingTheModel) {
    fakes::TableEmissionModel model;
    // Two seconds at 16 kHz.
    std::vector<float> samples(32'000, 0.1f);
    // 10 ms widened by 50 ms each side: 110 ms = 1760 samples, heard.
    model.say("A", 990'000); // on the 20 ms grid of the widened gap
    EXPECT_EQ(TranscriptionPipeline::heardInGap(model, samples, 1'000'000, 1'010'000), "A");
    // The model is asked once, over the widened gap, which starts 50 ms early.
    ASSERT_EQ(model.requests.size(), 1u);
    EXPECT_EQ(model.requests[0].startUs, 950'000);
    // At the very start only 40 ms remain before the end: 640 samples, nothing heard.
    EXPECT_EQ(TranscriptionPipeline::heardInGap(model, std::span<const float>(samples).first(640), 0, 0), "");
    // The span is too short, so the model is never asked and the request count stays at 1.
    EXPECT_EQ(model.requests.size(), 1u);
}

TEST(ModelsResultRecord, EncodesItsKeysAndReadiness) {
    // An empty list of rows counts as ready, and an absent lastError is left out of the encoding.
    ModelsResultRecord none{{}, ModelsResultRecord::readyOf({}), std::nullopt};
    EXPECT_EQ(encoding(none).canonical(), R"({"models":[],"ready":true})");
    // Row fields run id, installed, downloadable, byteLength, license, as the encoding shows.
    std::vector<ModelStatusRecord> rows{{"a", true, false, 5, "MIT"}, {"b", true, true, 7, "Apache-2.0"}};
    ModelsResultRecord all{rows, ModelsResultRecord::readyOf(rows), "The download of b failed its checksum."};
    EXPECT_EQ(encoding(all).canonical(),
              R"({"lastError":"The download of b failed its checksum.","models":[{"byteLength":5,"downloadable":false,)"
              R"("id":"a","installed":true,"license":"MIT"},{"byteLength":7,"downloadable":true,"id":"b","installed":true,)"
              R"("license":"Apache-2.0"}],"ready":true})");
    rows[1].installed = false;
    // One row that is not installed makes the whole set not ready.
    EXPECT_FALSE(ModelsResultRecord::readyOf(rows));
    // Decoding the encoding gives back an equal record, lastError included.
    EXPECT_EQ(decoded<ModelsResultRecord>(encoding(all)), all);
}

} // namespace
} // namespace korvel
