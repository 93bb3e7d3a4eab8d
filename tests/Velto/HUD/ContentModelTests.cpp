/*
 * Checks the functions that turn a recording state into what the HUD shows: the card, its width
 * and colours, its texts, the waveform bars and the tail of a long transcript. They are called
 * directly with plain values, so no window, clock or event loop takes part. Tests of a state start
 * from one helper, set the fields they are about and compare the results with literal values,
 * often row by row from a table. No data passes from one test to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "Velto/HUD/HudContentModel.h"
#include "runtime/PreferenceStore.h"

namespace velto {
namespace {

using core::RecordingPhase;
namespace M = HudContentModel;

// Only the phase is set and the other fields keep their defaults, so a test must itself set the
// flags, messages or outcome it depends on.
RecordingFeature::State state(RecordingPhase phase) {
    RecordingFeature::State s;
    s.phase = std::move(phase);
    return s;
}

TEST(HudContentModel, CardWidthTintAndShadowPerState) {
    auto restartInError = state(RecordingPhase::error());
    restartInError.restartConfirmationPending = true;
    auto streaming = state(RecordingPhase::recording());
    // The preview needs both flags: with isStreamingMode alone it stays away, as the next test
    // shows.
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    auto restartWhileStreaming = streaming;
    // The copy keeps the recording phase and both streaming flags, so the confirmation card is
    // expected together with the preview.
    restartWhileStreaming.restartConfirmationPending = true;
    auto warned = state(RecordingPhase::languageWarning());
    warned.languageWarning = core::LanguageWarning{"Welsh", "Parakeet", "id", "Whisper"};
    struct Case {
        const char* name;
        RecordingFeature::State s;
        HudCard card;
        double width;
        core::DynamicColor tint;
        Theme::Shadows::ShadowStyle shadow;
        bool preview;
    };
    // A pending restart takes the card over from the phase and narrows it to 220, whether the
    // phase is error or recording. A warning phase without its value has no card to show, yet its
    // width stays 320: the width follows the phase there, not the card.
    const Case cases[] = {
        {"idle", state(RecordingPhase::idle()), HudCard::empty, 280, Theme::Colors::clear(),
         Theme::Shadows::floating(), false},
        {"restart while in error", restartInError, HudCard::restartConfirmation, 220,
         Theme::Colors::errorTint(), Theme::Shadows::errorGlow(), false},
        {"restart while streaming", restartWhileStreaming, HudCard::restartConfirmation, 220,
         Theme::Colors::recordingTint(), Theme::Shadows::recordingGlow(), true},
        {"recording, streaming", streaming, HudCard::recording, 280, Theme::Colors::recordingTint(),
         Theme::Shadows::recordingGlow(), true},
        {"processing", state(RecordingPhase::processing("M")), HudCard::processing, 280,
         Theme::Colors::accentTint(), Theme::Shadows::floating(), false},
        {"downloading", state(RecordingPhase::downloadingModel("M")), HudCard::downloadingModel,
         280, Theme::Colors::accentTint(), Theme::Shadows::floating(), false},
        {"completed", state(RecordingPhase::completed()), HudCard::completed, 180,
         Theme::Colors::successTint(), Theme::Shadows::successGlow(), false},
        {"error", state(RecordingPhase::error()), HudCard::error, 280, Theme::Colors::errorTint(),
         Theme::Shadows::errorGlow(), false},
        {"warning", warned, HudCard::languageWarning, 320, Theme::System::orange().opacity(0.08),
         Theme::Shadows::errorGlow(), false},
        {"warning without its value", state(RecordingPhase::languageWarning()), HudCard::empty, 320,
         Theme::System::orange().opacity(0.08), Theme::Shadows::errorGlow(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(M::card(c.s), c.card);
        EXPECT_EQ(M::contentWidth(c.s), c.width);
        // Tint and shadow are asked for with the phase alone, so a pending restart cannot change
        // them: over an error the confirmation keeps the error tint and glow.
        EXPECT_EQ(M::phaseTint(c.s.phase), c.tint);
        EXPECT_EQ(M::phaseShadow(c.s.phase), c.shadow);
        EXPECT_EQ(M::showsStreamingPreview(c.s), c.preview);
    }
}

TEST(HudContentModel, StreamingWithoutOutputShowsNoPreview) {
    auto s = state(RecordingPhase::recording());
    s.isStreamingMode = true;
    EXPECT_FALSE(M::showsStreamingPreview(s));
}

TEST(HudContentModel, ErrorAndWarningTexts) {
    auto s = state(RecordingPhase::error());
    // The general text stands in only while no message has been set; once one is set, it is
    // returned as it is.
    EXPECT_EQ(M::errorMessage(s), "An error occurred");
    s.errorMessage = "";
    EXPECT_EQ(M::errorMessage(s), "");
    core::LanguageWarning w{"Welsh", "Parakeet", "whisper-large", "Whisper Large"};
    EXPECT_EQ(M::languageWarningMessage(w), "Welsh is not supported by Parakeet");
    // The button's title takes the warning's fourth value, "Whisper Large", and not the third,
    // "whisper-large".
    EXPECT_EQ(M::switchModelTitle(w), "Use Whisper Large");
}

// The completed card tells what became of the text, not what was meant to happen.
TEST(HudContentModel, CompletedCardSaysWhereTheTextWent) {
    // A known outcome wins over both settings: text left on the clipboard reads "Copied to
    // clipboard" even with copying off. Without an outcome the settings decide, auto-paste before
    // copying, and "Done" remains when both are off.
    const struct {
        bool autoPaste, copy;
        std::optional<PasteOutcome> outcome;
        const char* text;
    } cases[] = {
        {true, true, std::nullopt, "Pasted"},  // the paste is due
        {true, true, PasteOutcome::pasted, "Pasted"},
        {true, true, PasteOutcome::leftOnClipboard, "Copied to clipboard"},
        {true, false, PasteOutcome::leftOnClipboard, "Copied to clipboard"},
        {false, true, std::nullopt, "Copied to clipboard"},
        {false, false, std::nullopt, "Done"},
    };
    for (const auto& c : cases) {
        // Each case gets a store of its own, so no setting carries over from the row before.
        RecordingSettings settings{std::make_shared<rt::InMemoryPreferenceStore>()};
        settings.autoPaste.set(c.autoPaste);
        settings.copyToClipboard.set(c.copy);
        auto s = state(RecordingPhase::completed());
        s.pasteOutcome = c.outcome;
        EXPECT_EQ(M::completedText(s, settings), c.text)
            << c.autoPaste << c.copy << c.outcome.has_value();
    }
}

TEST(HudContentModel, TimerAndDurationTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double duration;
        const char* timer;
        const char* label;
    };
    // Fractions are cut off, not rounded: 59.9 gives "00:59" and "59s". Minutes run on past the
    // hour, so 6000 seconds are "100:00", and the label stays in seconds. Negative and non-finite
    // values show zero, and so do those too large for a 64-bit integer; 9223372036854775808 is
    // 2^63, the first value past its signed range.
    const Case cases[] = {
        {0, "00:00", "0s"},        {0.4, "00:00", "0s"},
        {12.7, "00:12", "12s"},    {59.9, "00:59", "59s"},
        {60, "01:00", "60s"},      {3600, "60:00", "3600s"},
        {6000, "100:00", "6000s"}, {std::nan(""), "00:00", "0s"},
        {inf, "00:00", "0s"},      {-inf, "00:00", "0s"},
        {1e300, "00:00", "0s"},    {9223372036854775808.0, "00:00", "0s"},
        {-3, "00:00", "0s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        EXPECT_EQ(M::timerText(c.duration), c.timer);
        EXPECT_EQ(M::durationLabel(c.duration), c.label);
    }
}

std::vector<double> heights(const std::vector<M::WaveformBar>& bars) {
    std::vector<double> h;
    for (const auto& b : bars) h.push_back(b.height);
    return h;
}

TEST(HudContentModel, WaveformBarsSpreadTheLevelsAndClampTheirHeights) {
    // Bars 3 wide with a gap of 2 start every 5 points, and the lowest bar is 3 high.
    const M::WaveformStyle hud{3, 2, 3};
    struct Case {
        const char* name;
        std::vector<double> levels;
        double width;
        std::vector<double> expected;
    };
    // The bar count is the width divided by the step of 5, rounded down: 20 gives four bars, 14
    // gives two and 4.9 none. Each bar takes the level at its share of the list, so eight levels
    // over four bars use numbers 0, 2, 4 and 6. A level is tripled and capped at 1 before it spans
    // the 27 points between 3 and 30: 0.1 gives 3 + 0.3 * 27 = 11.1, and 0.5 already reaches 30.
    const Case cases[] = {
        {"empty levels: minimum bars", {}, 20, {3, 3, 3, 3}},
        {"fewer levels than bars repeat", {0, 0.5}, 20, {3, 3, 30, 30}},
        {"more levels than bars skip",
         {0.1, 1, 0.2, 1, 0.05, 1, 0, 1},
         20,
         {3 + 0.3 * 27, 3 + 0.6 * 27, 3 + 0.15 * 27, 3}},
        {"negative and not-a-number are silence", {-1, std::nan("")}, 10, {3, 3}},
        {"narrower than one step", {1}, 4.9, {}},
        {"remainder stays empty", {1}, 14, {30, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bars = M::waveformBars(c.levels, hud, c.width, 32);
        auto got = heights(bars);
        // The loop below indexes both lists by the same number, so a wrong count has to end the
        // test here.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], c.expected[i], 1e-9) << i;
            EXPECT_DOUBLE_EQ(bars[i].x, 5.0 * static_cast<double>(i));
            // Bars are centred on the middle of the 32-point height: one of 30 starts at y = 1,
            // one of 3 at 14.5.
            EXPECT_DOUBLE_EQ(bars[i].y, 16 - got[i] / 2);
            EXPECT_DOUBLE_EQ(bars[i].width, 3);
        }
    }
}

TEST(HudContentModel, StatusMarkPriority) {
    struct Case {
        bool connecting, unstable, speech;
        const char* label;
        bool pulsing;
    };
    // The first flag that is set decides, in the order connecting, unstable, speech; the first row
    // sets all three and still reads as connecting.
    const Case cases[] = {
        {true, true, true, "Listening", true},
        {false, true, true, "Connection unstable", false},
        {false, false, true, "Transcribing", true},
        {false, false, false, "Listening", true},
    };
    for (const auto& c : cases) {
        auto mark = M::statusMark(c.connecting, c.unstable, c.speech);
        EXPECT_EQ(mark.label, c.label);
        EXPECT_EQ(mark.pulsing, c.pulsing);
    }
    // Connecting and waiting for speech share the label "Listening" and both pulse, so the dot's
    // opacity, 0.4 against 0.6, is what tells them apart.
    EXPECT_EQ(M::statusMark(true, false, false).dotColor, Theme::Colors::accent().opacity(0.4));
    EXPECT_EQ(M::statusMark(false, true, false).labelColor, Theme::System::orange());
    EXPECT_EQ(M::statusMark(false, false, false).dotColor, Theme::Colors::accent().opacity(0.6));
}

TEST(HudContentModel, EmptyTranscriptShowsTheDimmedPlaceholder) {
    // The second value of the pair says whether the text is the placeholder; real text comes back
    // unchanged with false.
    EXPECT_EQ(M::transcriptText(""), (std::pair<std::string, bool>{"Listening...", true}));
    EXPECT_EQ(M::transcriptText("Hello"), (std::pair<std::string, bool>{"Hello", false}));
}

// A transcript of a megabyte (as a server may send) gives the area its newest words only, cut
// at a word or, in a text without spaces, at a whole character.
TEST(HudContentModel, ALongTranscriptGivesTheAreaItsNewestWords) {
    std::string words;
    for (int i = 0; words.size() < 1000000; ++i) words += "word" + std::to_string(i) + " ";
    words += "newest";
    std::string accents;
    while (accents.size() < 1000001) accents += "\xC3\xA9";  // é, two bytes each
    accents += "x";  // an odd length puts the plain cut inside a character
    const std::string atLimit(M::transcriptTailBytes, 'a');
    struct Case {
        const char* name;
        // A reference spares a copy of the megabyte, so the strings above must outlive the table.
        const std::string& transcript;
        const char* begins;
    };
    const Case cases[] = {{"words", words, "word"},
                          {"no spaces", accents, "\xC3\xA9"},
                          {"at the limit", atLimit, "a"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [text, placeholder] = M::transcriptText(c.transcript);
        EXPECT_FALSE(placeholder);
        EXPECT_LE(text.size(), M::transcriptTailBytes);
        // Moving the cut forward to a word or a whole character may cost some bytes, but fewer
        // than 200 are expected to go, so a much shorter tail fails too.
        EXPECT_GE(text.size(), M::transcriptTailBytes - 200);
        ASSERT_LE(text.size(), c.transcript.size());
        // The result must equal the last text.size() bytes of the transcript, so nothing may be
        // added, such as an ellipsis, and nothing dropped from the end.
        EXPECT_EQ(c.transcript.compare(c.transcript.size() - text.size(), text.size(), text), 0)
            << "not the transcript's end";
        // rfind with position 0 can match only at the start, which makes it a test for a prefix. A
        // cut inside a numbered word would begin with a digit or a part of "word", and one inside
        // é with its second byte.
        EXPECT_EQ(text.rfind(c.begins, 0), 0u) << text.substr(0, 20);
    }
}

}  // namespace
}  // namespace velto
