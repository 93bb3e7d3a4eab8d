/*
 * Gives running transcripts by putting the samples held so far through a whole-buffer recogniser
 * again and again. addAudio appends and counts new samples, and when both the length and the
 * new-audio thresholds are met it trims the buffer, calls transcribeBuffer and stores the text.
 * finish reuses that text if nothing new has come in, then clears the state. The buffer, count,
 * last text and settings share one mutex, held for the whole recogniser call, so the getters wait
 * while a pass runs.
 */
#include "Sonaro/ASR/Qwen3/Qwen3StreamingManager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "Sonaro/Shared/ConfigChecks.h"
#include "Sonaro/Shared/NumberText.h"
#include "runtime/Date.h"
#include "runtime/Text.h"

namespace sonaro {

namespace {

constexpr double rate = Qwen3AsrConstants::sampleRate;

std::string fixed1(double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// The first 50 characters (Unicode scalars) of a UTF-8 text.
std::string prefix50(const std::string& s) {
    // i moves past a lead byte and then its continuation bytes (10xxxxxx), so the cut falls
    // between characters: "é" is two bytes but counts once.
    std::size_t i = 0;
    for (int n = 0; n < 50 && i < s.size(); ++n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

}  // namespace

// Stops at the first problem. The limit on maxAudioSeconds is written as a negated range so that
// NaN, which fails both comparisons, is refused too.
std::optional<std::string> Qwen3StreamingConfig::validate() const {
    if (auto problem =
            configcheck::firstProblem({configcheck::finiteNonNegative("minAudioSeconds", minAudioSeconds),
                                       configcheck::finiteNonNegative("chunkSeconds", chunkSeconds)}))
        return problem;
    // The buffer is cut to this length before each pass; the model reads no more than 30 s.
    if (!(maxAudioSeconds > 0 && maxAudioSeconds <= Qwen3AsrConstants::maxAudioSeconds))
        return "maxAudioSeconds must lie above 0 and at most " +
               numberText(Qwen3AsrConstants::maxAudioSeconds) + ", got " +
               numberText(maxAudioSeconds);
    if (language) {
        const auto& languages = Qwen3AsrConstants::allLanguages();
        if (std::find(languages.begin(), languages.end(), *language) == languages.end())
            return "language must be one of the recogniser's languages";
    }
    return std::nullopt;
}

// asrManager must not be null: transcribeBuffer calls through it without a test.
Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager,
                                             Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(std::move(config)) {}

// Buffered audio and the new-audio count stay, so the new thresholds apply to them at the next
// addAudio or finish. The settings are stored as given; running validate() is up to the caller.
void Qwen3StreamingManager::updateConfig(Qwen3StreamingConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
}

void Qwen3StreamingManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

// The caller holds mutex_. std::mutex is not recursive, so finish uses this rather than reset,
// which would lock again.
void Qwen3StreamingManager::resetLocked() {
    audioBuffer_.clear();
    lastTranscript_.clear();
    lastTranscribeTime_ = 0;
    samplesSinceLastTranscribe_ = 0;
}

// The caller holds mutex_, since this reads both the settings and the buffer. With no language
// set, none is passed on.
std::string Qwen3StreamingManager::transcribeBuffer() {
    std::optional<std::string> language;
    if (config_.language) language = std::string(Qwen3AsrConstants::englishName(*config_.language));
    return asrManager_->transcribe(audioBuffer_, language, Qwen3AsrConstants::maxCacheLength);
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(
    const std::vector<float>& samples) {
    // Whole calls are serialised, so an overlapping finish or reset never meets a half update.
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    samplesSinceLastTranscribe_ += static_cast<std::int64_t>(samples.size());
    // Both thresholds must be met. With the default settings and 16 kHz audio in 0.8 s pieces, the
    // first two calls return nothing (0.8 s, 1.6 s) and the third, at 2.4 s, gives an update; the
    // next comes after three more.
    if (static_cast<double>(audioBuffer_.size()) / rate < config_.minAudioSeconds ||
        static_cast<double>(samplesSinceLastTranscribe_) / rate < config_.chunkSeconds)
        return std::nullopt;
    // With a 30 s limit at 16 kHz the cap is 480000 samples, so a buffer of 496000 loses its
    // oldest 16000.
    const auto cap = static_cast<std::int64_t>(config_.maxAudioSeconds * rate);
    if (cap >= 0 && static_cast<std::int64_t>(audioBuffer_.size()) > cap) {
        const auto removed = static_cast<std::int64_t>(audioBuffer_.size()) - cap;
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + removed);
        logger_.debug("Trimmed " + std::to_string(removed) + " samples to stay under the " +
                      velto::rt::text::durationText(config_.maxAudioSeconds) + " limit");
    }
    // The text, time and count below change only once this returns, so after a throw the next
    // addAudio can try again at once.
    auto text = transcribeBuffer();
    lastTranscript_ = text;
    lastTranscribeTime_ = velto::rt::Date::systemNow().timeIntervalSinceReferenceDate();
    samplesSinceLastTranscribe_ = 0;
    const double duration = static_cast<double>(audioBuffer_.size()) / rate;
    logger_.debug("Streaming update: " + fixed1(duration) + "s audio -> \"" + prefix50(text) +
                  "...\"");
    return Qwen3StreamingResult{std::move(text), duration, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
    std::lock_guard lock(mutex_);
    const auto n = audioBuffer_.size();
    std::string text;
    // chunkSeconds is not asked here, so a short tail still gets its pass. With nothing new, or
    // too little audio in all, the last text stands, which is empty if no pass has run since the
    // last reset.
    if (samplesSinceLastTranscribe_ > 0 &&
        static_cast<std::int64_t>(n) >= static_cast<std::int64_t>(config_.minAudioSeconds * rate)) {
        text = transcribeBuffer();
        lastTranscript_ = text;
    } else {
        text = lastTranscript_;
    }
    const double duration = static_cast<double>(n) / rate;
    logger_.info("Streaming finished: " + fixed1(duration) + "s audio");
    // Reached only if the pass did not throw, so after a failure the audio is still there for
    // another finish.
    resetLocked();
    return {std::move(text), duration, true};
}

std::string Qwen3StreamingManager::currentTranscript() const {
    std::lock_guard lock(mutex_);
    return lastTranscript_;
}

double Qwen3StreamingManager::bufferedDuration() const {
    std::lock_guard lock(mutex_);
    return static_cast<double>(audioBuffer_.size()) / rate;
}

// Seconds since the reference date of the Date type; 0 before the first addAudio pass and again
// after finish or reset.
double Qwen3StreamingManager::lastTranscribeTime() const {
    std::lock_guard lock(mutex_);
    return lastTranscribeTime_;
}

std::int64_t Qwen3StreamingManager::samplesSinceLastTranscribe() const {
    std::lock_guard lock(mutex_);
    return samplesSinceLastTranscribe_;
}

}  // namespace sonaro
