/*
 * Runs whisper.cpp recognition for the transcriber interface. Each public entry loads the model
 * file on a thread of its own, lets a Freeing own the context until the entry returns, and hands
 * it to a Listener that makes the library calls. Every library call goes through onOwnThread: a
 * stop callback on the current task sets Control::cancelled, and the library's abort and
 * encoder-begin callbacks read that flag from the worker thread. transcribeClip hears a clip
 * window by window, shifts each window's words to their place in the clip and carries the
 * decoder's text across the cut. word, progress and thrown need no model and work on plain values.
 */
#include "Whisper/WhisperTranscriber.hpp"

#include "Core/Speech/HearingWindows.hpp"
#include "Core/Speech/VoiceLanguage.hpp"
#include "WhisperBoundary/boundary.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <stop_token>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace korvel {

namespace {

// Every microsecond figure here is derived from this rate: 16,000 samples are 1,000,000 µs.
constexpr int64_t sampleRate = 16'000;

// Drops every library message: stderr carries only the engine's own lines.
void silenceOnce() {
    // call_once keeps the log hook installed once, even when load and hears run at the same time
    // on different threads.
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr); });
}

// One loaded model file; its lock keeps one call at a time on the context.
struct LoadedModel {
    // Held for the whole of each library call in recognise and languageHeard, since the context's
    // results are read after the call returns.
    std::mutex lock;
    whisper_context* context = nullptr;
};

// Where the sound of one library call lies in the clip being heard.
struct Place {
    int64_t startUs = 0;
    int64_t spanUs = 0;
    int64_t totalUs = 0;
};

// What the library's callbacks of one recognition share with its canceller.
struct Control {
    std::mutex lock;
    // Set on the task's thread by the stop callback and read on the worker thread by the library's
    // callbacks, so every access goes through the lock.
    bool cancelled = false;
    // Not owned: it points at the JobContext passed to recognise, which lasts past the call
    // because onOwnThread joins before returning.
    const JobContext* job = nullptr;
    Place place;

    bool isCancelled() {
        std::lock_guard g(lock);
        return cancelled;
    }
};

// Runs the body on a new thread at the calling thread's scheduling priority
// (background jobs run lowered), with the cancel action installed on the
// calling task meanwhile.
template <class R> R onOwnThread(std::function<void()> cancel, std::function<R()> body) {
    errno = 0;
    // gettid asks for the calling thread's own nice value, not the process's, so the worker can
    // copy it.
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    std::optional<std::stop_callback<std::function<void()>>> handler;
    // The stop_callback lives until this function returns, so a stop during the join runs cancel;
    // if the token is already stopped, cancel runs at once inside emplace.
    if (cancel) handler.emplace(Task::currentToken(), std::move(cancel));
    std::packaged_task<R()> task(std::move(body));
    auto result = task.get_future();
    // The lambda holds task by reference; the join below keeps task in scope for the thread's
    // whole run.
    std::thread thread([&task, nice] {
        // Only a positive nice value is applied to the new thread.
        if (nice > 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
        task();
    });
    thread.join();
    // get rethrows, on the calling thread, whatever the body threw (Cancelled, EngineFailure, the
    // library wrapper's errors).
    return result.get();
}

// Keeps each well-formed UTF-8 sequence and puts U+FFFD for every byte that can't start one, so
// error text from the library can go into a message.
std::string withoutInvalidUTF8(std::string_view bytes) {
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is
        // 4, anything else 0. A trailing lone 0xC3 gets n = 2, but i + 2 passes the end, so it is
        // replaced.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = n > 0 && i + n <= bytes.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
        if (ok) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so the bytes after it are checked again: in E2 28 A1, E2
            // is replaced, '(' is kept, and A1 is replaced.
            ++i;
        }
    }
    return out;
}

// Loading runs with no cancel action, so it can't be cut short. Cancellation is checked only after
// it ends.
std::shared_ptr<LoadedModel> load(const std::string& path) {
    auto model = onOwnThread<std::shared_ptr<LoadedModel>>({}, [&path] {
        silenceOnce();
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = true;
        // The zeroed buffer leaves thrown with empty text when the wrapper writes nothing, which
        // selects the shorter message below.
        char error[WhisperTranscriber::errorBufferSize] = {};
        whisper_context* context = korvel_whisper_init_from_file_with_params(path.c_str(), &params, error, sizeof error);
        if (!context) {
            std::string text = WhisperTranscriber::thrown(error);
            throw EngineFailure::internalError("Could not load the speech model" + (text.empty() ? "" : ": it threw " + text) +
                                               ".");
        }
        auto loaded = std::make_shared<LoadedModel>();
        loaded->context = context;
        return loaded;
    });
    if (Task::isCancelled()) {
        // No Freeing owns the context yet, so it is freed here before the throw.
        korvel_whisper_free(model->context);
        throw Cancelled();
    }
    return model;
}

// Frees the context on every way out of the operation that loaded it.
struct Freeing {
    // Frees the context when this object ends, whatever other shared_ptr copies remain. Each entry
    // declares its Listener after this, so the Listener is destroyed first.
    std::shared_ptr<LoadedModel> model;
    ~Freeing() {
        if (model) korvel_whisper_free(model->context);
    }
};

// Maps the library's percent of one call onto the whole clip through the window's Place.
void progressCallback(whisper_context*, whisper_state*, int percent, void* user) {
    if (!user) return;
    auto* control = static_cast<Control*>(user);
    const Place& place = control->place;
    control->job->report(WhisperTranscriber::progress(place.startUs, place.spanUs, place.totalUs, percent));
}

// Lets the job give way first, then returns false to stop the call before encoding if it was
// cancelled meanwhile.
bool encoderBeginCallback(whisper_context*, whisper_state*, void* user) {
    if (!user) return true;
    auto* control = static_cast<Control*>(user);
    control->job->giveWay();
    return !control->isCancelled();
}

// The library aborts when this returns true.
bool abortCallback(void* user) {
    if (!user) return false;
    return static_cast<Control*>(user)->isCancelled();
}

int64_t durationUs(int64_t samples) {
    // Converts through double and truncates: 24,000 samples become 1,500,000 µs.
    return static_cast<int64_t>(static_cast<double>(samples) / sampleRate * 1'000'000.0);
}

EngineFailure tooLong() { return EngineFailure::internalError("The recording is too long for the speech model."); }

// The params in recognise ask for word-sized segments. Each segment becomes at most one RawWord,
// and segments that word() rejects are dropped.
std::vector<RawWord> wordsIn(whisper_context* context) {
    std::vector<RawWord> words;
    const int segments = whisper_full_n_segments(context);
    for (int i = 0; i < segments; ++i) {
        WhisperTranscriber::Segment segment;
        segment.text = whisper_full_get_segment_text(context, i);
        segment.t0 = whisper_full_get_segment_t0(context, i);
        segment.t1 = whisper_full_get_segment_t1(context, i);
        const int tokens = whisper_full_n_tokens(context, i);
        for (int k = 0; k < tokens; ++k) segment.tokenProbabilities.push_back(whisper_full_get_token_p(context, i, k));
        if (auto w = WhisperTranscriber::word(segment)) words.push_back(std::move(*w));
    }
    return words;
}

class Listener : public Transcriber {
public:
    Listener(std::shared_ptr<LoadedModel> model, std::string vadPath, bool englishOnly, int64_t windowSamples)
        : model_(std::move(model)), vadPath_(std::move(vadPath)), englishOnly_(englishOnly), windowSamples_(windowSamples) {}

    TranscriberKind kind() const override { return TranscriberKind::whisperLargeV3; }
    bool supports(const std::string& language) override { return WhisperTranscriber::hears(language, englishOnly_); }

    std::vector<RawWord> transcribe(std::span<const float> samples, const std::string& language,
                                    const JobContext& job) override {
        // A span is heard as one window that covers the whole clip, with no context carried.
        const int64_t totalUs = durationUs(static_cast<int64_t>(samples.size()));
        return recognise(samples, VoiceLanguage::plain(language), job, {0, totalUs, totalUs}, false);
    }

    std::vector<RawWord> transcribeClip(const SpeechSound& clip, const std::string& language,
                                        const JobContext& job) override {
        const std::string plain = VoiceLanguage::plain(language);
        const int64_t totalUs = durationUs(clip.count());
        std::vector<RawWord> words;
        int64_t first = 0;
        // Each end is a window's end sample, exclusive; first holds the previous end, so the
        // windows meet without a gap.
        for (const int64_t end : HearingWindows::ends(clip, windowSamples_)) {
            Task::checkCancellation();
            // The last window's copies (ours and the library's), sized a little
            // differently each time, would otherwise leave the heap growing
            // window by window.
            ::malloc_trim(0);
            // With 4,800,000 samples at 16 kHz, startUs is 300,000,000.
            const int64_t startUs = first * 1'000'000 / sampleRate;
            // The last window ends at totalUs so that it matches durationUs of the whole clip, not
            // a separately truncated value.
            const int64_t endUs = end == clip.count() ? totalUs : end * 1'000'000 / sampleRate;
            const SpeechSound::Window window = clip.window(first, end);
            // Every window after the first continues the decoder's text from the one before.
            for (RawWord& w : recognise(window.samples(), plain, job, {startUs, endUs - startUs, totalUs}, first > 0)) {
                // The library may time a last word a little past the sound it was given.
                w.endUs = std::min(startUs + w.endUs, endUs);
                w.startUs = std::min(startUs + w.startUs, w.endUs);
                words.push_back(std::move(w));
            }
            job.report({EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds, endUs, totalUs});
            first = end;
        }
        return words;
    }

    std::optional<LanguageGuess> languageHeard(std::span<const float> samples) override {
        // There is no cancel action, so language detection runs to its end once started.
        return onOwnThread<std::optional<LanguageGuess>>({}, [&]() -> std::optional<LanguageGuess> {
            std::lock_guard held(model_->lock);
            // An English-only model or empty input returns nothing before the length check.
            if (!whisper_is_multilingual(model_->context) || samples.empty()) return std::nullopt;
            if (static_cast<int64_t>(samples.size()) > WhisperTranscriber::maximumSamples) {
                throw tooLong();
            }
            const int threads = whisper_full_default_params(WHISPER_SAMPLING_GREEDY).n_threads;
            char error[WhisperTranscriber::errorBufferSize] = {};
            float probability = 0;
            const int id = korvel_whisper_detect_language(model_->context, samples.data(), static_cast<int32_t>(samples.size()),
                                                          threads, &probability, error, sizeof error);
            // The wrapper's error text is checked before the id, so a failure throws even when an
            // id came back.
            if (std::string text = WhisperTranscriber::thrown(error); !text.empty()) {
                throw EngineFailure::internalError("The speech model failed with " + text + ".");
            }
            if (id < 0) return std::nullopt;
            const char* name = whisper_lang_str(id);
            if (!name) return std::nullopt;
            return LanguageGuess{name, static_cast<double>(probability)};
        });
    }

private:
    // One library call. `continuing`: the call hears the clip on from the
    // previous one's sound, so the decoder keeps the text it ended with (and
    // the carried initial prompt) as one call over both would.
    std::vector<RawWord> recognise(std::span<const float> samples, const std::string& plain, const JobContext& job,
                                   Place place, bool continuing) {
        // Too long a window is refused before any thread starts, since the library counts samples
        // in 32 bits.
        if (static_cast<int64_t>(samples.size()) > WhisperTranscriber::maximumSamples) {
            throw tooLong();
        }
        Control control;
        control.job = &job;
        control.place = place;
        return onOwnThread<std::vector<RawWord>>(
            [&control] {
                std::lock_guard g(control.lock);
                control.cancelled = true;
            },
            [&]() -> std::vector<RawWord> {
                std::lock_guard held(model_->lock);
                // Checked again after taking the lock, because waiting for it can span a
                // cancellation.
                if (control.isCancelled()) throw Cancelled();
                whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
                params.greedy.best_of = 5;
                params.beam_search.beam_size = 5;
                params.translate = false;
                params.print_special = false;
                params.print_progress = false;
                params.print_realtime = false;
                params.print_timestamps = false;
                params.token_timestamps = true;
                // One-token segments split on word boundaries need token_timestamps, and they give
                // wordsIn one word per segment.
                params.max_len = 1;
                params.split_on_word = true;
                const bool english = plain == "en";
                // initialPrompt views a string literal, so data() ends in a null, as the library
                // needs.
                params.initial_prompt = english ? WhisperTranscriber::initialPrompt.data() : nullptr;
                params.carry_initial_prompt = english;
                // Continuing clears no_context so the library keeps the previous call's text as
                // context; otherwise the library's default stands.
                params.no_context = continuing ? false : params.no_context;
                params.language = plain.c_str();
                params.vad = true;
                params.vad_model_path = vadPath_.c_str();
                params.vad_params = whisper_vad_default_params();
                params.progress_callback = progressCallback;
                params.progress_callback_user_data = &control;
                params.encoder_begin_callback = encoderBeginCallback;
                params.encoder_begin_callback_user_data = &control;
                params.abort_callback = abortCallback;
                params.abort_callback_user_data = &control;
                char error[WhisperTranscriber::errorBufferSize] = {};
                const int status = korvel_whisper_full(model_->context, &params, samples.data(),
                                                       static_cast<int32_t>(samples.size()), error, sizeof error);
                // Cancellation is checked before the status, so an aborted call throws Cancelled
                // rather than a model failure.
                if (control.isCancelled()) throw Cancelled();
                if (status != 0) {
                    std::string text = WhisperTranscriber::thrown(error);
                    throw EngineFailure::internalError("The speech model failed with " +
                                                       (text.empty() ? "status " + std::to_string(status) : text) + ".");
                }
                return wordsIn(model_->context);
            });
    }

    std::shared_ptr<LoadedModel> model_;
    std::string vadPath_;
    bool englishOnly_;
    int64_t windowSamples_;
};

} // namespace

// Holds the window between one second and maximumSamples: 0 becomes 16,000 and 10 becomes 16,000.
WhisperTranscriber::WhisperTranscriber(std::string modelPath, std::string vadPath, bool englishOnly, int64_t windowSamples)
    : modelPath(std::move(modelPath)), vadPath(std::move(vadPath)), englishOnly(englishOnly),
      windowSamples(std::clamp<int64_t>(windowSamples, sampleRate, maximumSamples)) {}

bool WhisperTranscriber::hears(std::string_view language, bool englishOnly) {
    // Can run before any model load, so it installs the silent log hook too.
    silenceOnce();
    const std::string plain = VoiceLanguage::plain(language);
    if (englishOnly) return plain == "en";
    // A non-negative id means the library knows the language.
    return whisper_lang_id(plain.c_str()) >= 0;
}

bool WhisperTranscriber::supports(const std::string& language) { return hears(language, englishOnly); }

std::vector<RawWord> WhisperTranscriber::transcribe(std::span<const float> samples16k, const std::string& language,
                                                    const JobContext& job) {
    // Refused before the model file is read: the library takes 32-bit counts.
    if (static_cast<int64_t>(samples16k.size()) > maximumSamples) {
        throw tooLong();
    }
    // The model is loaded for this call alone. The Freeing frees it after the Listener, declared
    // later, is destroyed.
    Freeing model{load(modelPath)};
    Listener listener(model.model, vadPath, englishOnly, windowSamples);
    return listener.transcribe(samples16k, language, job);
}

std::vector<RawWord> WhisperTranscriber::transcribeClip(const SpeechSound& clip, const std::string& language,
                                                        const JobContext& job) {
    Freeing model{load(modelPath)};
    Listener listener(model.model, vadPath, englishOnly, windowSamples);
    return listener.transcribeClip(clip, language, job);
}

void WhisperTranscriber::listening(const std::function<void(Transcriber&)>& body) {
    // One load serves every call that body makes on the listener, where the other entries load per
    // call.
    Freeing model{load(modelPath)};
    Listener listener(model.model, vadPath, englishOnly, windowSamples);
    body(listener);
}

std::optional<LanguageGuess> WhisperTranscriber::languageHeard(std::span<const float> samples16k) {
    // An English-only recogniser guesses nothing and loads no model.
    if (englishOnly) return std::nullopt;
    if (static_cast<int64_t>(samples16k.size()) > maximumSamples) {
        throw tooLong();
    }
    Freeing model{load(modelPath)};
    Listener listener(model.model, vadPath, englishOnly, windowSamples);
    return listener.languageHeard(samples16k);
}

std::optional<RawWord> WhisperTranscriber::word(const Segment& segment) {
    if (!segment.text) return std::nullopt;
    std::string_view text(segment.text);
    const char* space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return std::nullopt;
    // Trims ASCII whitespace at both ends; text that is all whitespace returned above.
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    // Text wholly in brackets or parentheses, or starting "<|", is not taken as a word.
    if ((text.front() == '[' && text.back() == ']') || (text.front() == '(' && text.back() == ')') || text.starts_with("<|")) {
        return std::nullopt;
    }
    std::optional<double> confidence;
    if (!segment.tokenProbabilities.empty()) {
        double sum = 0;
        for (float p : segment.tokenProbabilities) sum += static_cast<double>(p);
        // Confidence is the mean token probability, capped at 1: 0.9 and 0.7 give 0.8. With no
        // tokens it stays empty.
        confidence = std::min(1.0, sum / static_cast<double>(segment.tokenProbabilities.size()));
    }
    // t0 and t1 count 10 ms units, so t0 = 150 becomes 1,500,000 µs.
    return RawWord{std::string(text), segment.t0 * 10'000, segment.t1 * 10'000, confidence};
}

EngineProgress WhisperTranscriber::progress(int64_t totalUs, int percent) { return progress(0, totalUs, totalUs, percent); }

EngineProgress WhisperTranscriber::progress(int64_t startUs, int64_t spanUs, int64_t totalUs, int percent) {
    const int64_t p = std::clamp(percent, 0, 100);
    // With start 0, span 60,000,000 µs and 25 percent, the reported position is 15,000,000 µs.
    // Percent is clamped to 0–100 first.
    return {EngineProgress::Phase::analyze, EngineProgress::Unit::microseconds, startUs + spanUs * p / 100, totalUs};
}

std::string WhisperTranscriber::thrown(const char (&buffer)[errorBufferSize]) {
    // strnlen stops at the buffer's size even when the buffer holds no null.
    const size_t n = strnlen(buffer, errorBufferSize);
    return withoutInvalidUTF8(std::string_view(buffer, n));
}

} // namespace korvel
