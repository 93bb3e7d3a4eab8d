/*
 * Maps the dictation state to the values the HUD draws: card, width, colours, words, level bars
 * and transcript tail. The functions keep no state of their own between calls, so each can be
 * called alone and in any order. A pending restart confirmation overrides the phase for both the
 * card and its width, and these two must agree on that.
 */
#include "Velto/HUD/HudContentModel.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace velto::HudContentModel {

using Phase = core::RecordingPhase::Case;

bool showsStreamingPreview(const RecordingFeature::State& s) {
    return s.phase.is(Phase::recording) && s.isStreamingMode && s.supportsStreamingOutput;
}

double contentWidth(const RecordingFeature::State& s) {
    if (s.restartConfirmationPending) return 220;
    if (s.phase.is(Phase::completed)) return 180;
    if (s.phase.is(Phase::languageWarning)) return 320;
    return 280;
}

const core::DynamicColor& phaseTint(const core::RecordingPhase& phase) {
    // Built once and kept, because the function returns a reference that must stay valid after the
    // call.
    static const core::DynamicColor orangeTint = Theme::System::orange().opacity(0.08);
    switch (phase.kind()) {
        case Phase::idle:
            return Theme::Colors::clear();
        case Phase::languageWarning:
            return orangeTint;
        case Phase::recording:
            return Theme::Colors::recordingTint();
        case Phase::downloadingModel:
        case Phase::processing:
            return Theme::Colors::accentTint();
        case Phase::completed:
            return Theme::Colors::successTint();
        case Phase::error:
            return Theme::Colors::errorTint();
    }
    return Theme::Colors::clear();
}

const Theme::Shadows::ShadowStyle& phaseShadow(const core::RecordingPhase& phase) {
    switch (phase.kind()) {
        case Phase::idle:
        case Phase::downloadingModel:
        case Phase::processing:
            return Theme::Shadows::floating();
        case Phase::languageWarning:
        case Phase::error:
            return Theme::Shadows::errorGlow();
        case Phase::recording:
            return Theme::Shadows::recordingGlow();
        case Phase::completed:
            return Theme::Shadows::successGlow();
    }
    return Theme::Shadows::floating();
}

HudCard card(const RecordingFeature::State& s) {
    if (s.restartConfirmationPending) return HudCard::restartConfirmation;
    switch (s.phase.kind()) {
        case Phase::idle:
            return HudCard::empty;
        case Phase::languageWarning:
            // The phase alone is not enough: without the warning's value the card would have
            // nothing to name.
            return s.languageWarning ? HudCard::languageWarning : HudCard::empty;
        case Phase::recording:
            return HudCard::recording;
        case Phase::downloadingModel:
            return HudCard::downloadingModel;
        case Phase::processing:
            return HudCard::processing;
        case Phase::completed:
            return HudCard::completed;
        case Phase::error:
            return HudCard::error;
    }
    return HudCard::empty;
}

std::string errorMessage(const RecordingFeature::State& s) {
    return s.errorMessage.value_or("An error occurred");
}

std::string completedText(const RecordingFeature::State& s, const RecordingSettings& settings) {
    const bool autoPaste = settings.autoPaste.get();
    // With auto-paste on, only the paste's outcome counts and the copy setting is ignored; with it
    // off, the copy setting alone decides.
    const bool leftOnClipboard = autoPaste ? s.pasteOutcome == PasteOutcome::leftOnClipboard
                                           : settings.copyToClipboard.get();
    if (leftOnClipboard) return "Copied to clipboard";
    return autoPaste ? "Pasted" : "Done";
}

std::string languageWarningMessage(const core::LanguageWarning& w) {
    return w.languageName + " is not supported by " + w.currentModelName;
}

std::string switchModelTitle(const core::LanguageWarning& w) {
    return "Use " + w.suggestedModelName;
}

namespace {

// The whole seconds of a duration, or nothing when the conversion would be undefined.
std::optional<long long> wholeSeconds(double duration) {
    // 2^63 is the first double beyond the range of a 64-bit count.
    if (!std::isfinite(duration) || duration < 0 || duration >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<long long>(duration);
}

}  // namespace

// Fractions are cut off, not rounded: 75.9 gives "01:15", and 6000 gives "100:00".
std::string timerText(double duration) {
    const long long n = wholeSeconds(duration).value_or(0);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", n / 60, n % 60);
    return buf;
}

std::string durationLabel(double duration) {
    return std::to_string(wholeSeconds(duration).value_or(0)) + "s";
}

std::vector<WaveformBar> waveformBars(const std::vector<double>& levels, const WaveformStyle& style,
                                      double width, double height) {
    std::vector<WaveformBar> bars;
    const double step = style.barWidth + style.barGap;
    // Written as negated tests so that NaN is turned away as well, before the division and the
    // conversion to a count.
    if (!(step > 0) || !(width > 0)) return bars;
    // Only whole steps count: a width of 52 with a step of 5 gives 10 bars and leaves the last 2
    // units empty.
    const auto count = static_cast<std::size_t>(width / step);
    const auto c = static_cast<double>(levels.size());
    bars.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Scales the bar's index to the levels. With 20 levels and 10 bars, bar 3 reads level 6;
        // with 5 levels it reads level 1, which bar 2 shows too. With no levels, every bar falls
        // back to silence.
        const auto k =
            static_cast<std::size_t>(c * static_cast<double>(i) / static_cast<double>(count));
        const double v = k < levels.size() ? levels[k] * style.amplification : 0;
        // NaN fails the first test and is clamped away by the second.
        const double clamped = !(v > 0) ? 0 : std::min(v, 1.0);
        // At height 40 and amplification 3, a level of 0.2 becomes 0.6, so the bar is 0.6 * 35 + 3
        // = 24 high and starts at y 8.
        const double h = clamped * (height - 2 - 3) + 3;
        bars.push_back({static_cast<double>(i) * step, height / 2 - h / 2, style.barWidth, h});
    }
    return bars;
}

// The order of the tests is the priority: connecting hides an unstable connection, and both hide
// detected speech.
StatusMark statusMark(bool isConnecting, bool connectionUnstable, bool speechDetected) {
    const auto& accent = Theme::Colors::accent();
    if (isConnecting)
        return {"Listening", accent.opacity(0.4), Theme::System::secondaryLabel(), true};
    if (connectionUnstable)
        return {"Connection unstable", Theme::System::orange(), Theme::System::orange(), false};
    if (speechDetected) return {"Transcribing", accent, Theme::System::tertiaryLabel(), true};
    return {"Listening", accent.opacity(0.6), Theme::System::tertiaryLabel(), true};
}

std::pair<std::string, bool> transcriptText(const std::string& transcript) {
    if (transcript.empty()) return {"Listening...", true};
    // Wrapping a whole long transcript (a server may send a megabyte) on every change would
    // hold the main thread, for lines that are scrolled out of sight anyway.
    if (transcript.size() <= transcriptTailBytes) return {transcript, false};
    constexpr std::size_t wordSearch = 200;
    auto start = transcript.size() - transcriptTailBytes;
    auto space = transcript.find(' ', start);
    // For 2500 bytes the cut is at 500; a space at 530 moves it to 531. The search is limited
    // because text with few or no spaces would otherwise lose much of its tail. Without a near
    // space, the cut moves past UTF-8 continuation bytes (10xxxxxx), so that no character is
    // split.
    if (space != std::string::npos && space < start + wordSearch) {
        start = space + 1;
    } else {
        while ((static_cast<unsigned char>(transcript[start]) & 0xC0) == 0x80) ++start;
    }
    return {transcript.substr(start), false};
}

}  // namespace velto::HudContentModel
