#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Velto/DesignSystem/Theme.h"
#include "Velto/Features/Recording/RecordingFeature.h"

namespace velto {

// The single card the dictation HUD shows for a state.
enum class HudCard {
    empty,  // idle, or a language warning without its value
    restartConfirmation,
    languageWarning,
    recording,
    downloadingModel,
    processing,
    completed,
    error,
};

// What the HUD content shows, as pure functions of the dictation state; the widgets only draw
// these values.
namespace HudContentModel {

inline constexpr double cornerRadius = 20;
inline constexpr double previewCornerRadius = 12;
inline constexpr double previewWidth = 220;
inline constexpr double cardInset = 8;

// The live transcript panel sits above the card while streamed text comes in.
bool showsStreamingPreview(const RecordingFeature::State& state);
double contentWidth(const RecordingFeature::State& state);
const core::DynamicColor& phaseTint(const core::RecordingPhase& phase);
const Theme::Shadows::ShadowStyle& phaseShadow(const core::RecordingPhase& phase);
HudCard card(const RecordingFeature::State& state);
// The error card's message: the state's message as it is (even empty), else the fallback.
std::string errorMessage(const RecordingFeature::State& state);
// The completed card's words: what became of the text. "Pasted" while the paste is due or done,
// "Copied to clipboard" when the text was left there (the paste could not be made, or only a
// copy was asked for), "Done" when neither was asked for, by the user's settings.
std::string completedText(const RecordingFeature::State& state,
                          const RecordingSettings& settings = RecordingSettings());
std::string languageWarningMessage(const core::LanguageWarning& warning);
std::string switchModelTitle(const core::LanguageWarning& warning);

// "mm:ss" of the whole seconds recorded; minutes grow past two digits. A duration that is not
// a finite, non-negative number of seconds within the range of a 64-bit count reads "00:00".
std::string timerText(double duration);
// Whole seconds followed by "s" ("12s"); the same guard reads "0s".
std::string durationLabel(double duration);

// One bar of the level meter, in the canvas's y-down coordinates.
struct WaveformBar {
    double x, y, width, height;
    friend bool operator==(const WaveformBar&, const WaveformBar&) = default;
};
struct WaveformStyle {
    double barWidth = 3;
    double barGap = 2;
    double amplification = 3;
};
// The bars of a canvas W x H: one per step, levels spread evenly over the bars, heights from 3
// (silence) to H - 2 (full level), vertically centred.
std::vector<WaveformBar> waveformBars(const std::vector<double>& levels, const WaveformStyle& style,
                                      double width, double height);

// The status mark of the live transcript panel.
struct StatusMark {
    std::string label;
    core::DynamicColor dotColor;
    core::DynamicColor labelColor;
    bool pulsing;
};
StatusMark statusMark(bool isConnecting, bool connectionUnstable, bool speechDetected);
// The transcript area's text and whether it is the dimmed placeholder. The area shows its last
// lines only, so a long transcript gives its newest words: at most transcriptTailBytes, from a
// word's start where one begins near the cut (else from a whole character).
constexpr std::size_t transcriptTailBytes = 2000;
std::pair<std::string, bool> transcriptText(const std::string& transcript);

}  // namespace HudContentModel

}  // namespace velto
