/*
 * Decides whether a transcript's segments are single words and, if so, prepares them as a timeline
 * that follows playback. timelineWords gives each word its status for a position,
 * layOutTranscriptWords measures the words and places them in lines, and paintTranscriptWord draws
 * one word in its frame. Word i, segment i and frame i belong together throughout. Measuring and
 * painting share the body font and the paddings, so a change to one has to be made in the other.
 */
#include "Velto/Windows/History/HistoryTranscriptWords.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <array>
#include <string_view>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/MotionEffect.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/Theme.h"

namespace velto::history_view {

namespace {

// Tab and the space separators of Unicode (category Zs), in UTF-8; line breaks are not among
// them, so a word that ends a line still counts as one word.
constexpr std::array<std::string_view, 18> horizontalBlanks{
    "\t",           " ",            "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Goes round again as long as something was removed, since taking off one kind of blank can
// uncover another that the list has already passed. Whole UTF-8 sequences are removed, so no
// character is cut in two.
std::string_view trimmedHorizontally(std::string_view s) {
    for (bool trimmed = true; trimmed && !s.empty();) {
        trimmed = false;
        for (auto blank : horizontalBlanks) {
            if (s.starts_with(blank)) {
                s.remove_prefix(blank.size());
                trimmed = true;
            }
            if (s.ends_with(blank)) {
                s.remove_suffix(blank.size());
                trimmed = true;
            }
        }
    }
    return s;
}

// Added around the text when a word is measured and taken off its frame again when it is drawn.
constexpr double wordPaddingX = 3, wordPaddingY = 2;

}  // namespace

bool hasWordLevelSegments(const Segments& segments) {
    if (!segments || segments->empty()) return false;
    const std::size_t sample = std::min<std::size_t>(segments->size(), 5);
    const auto words = std::count_if(segments->begin(), segments->begin() + static_cast<std::ptrdiff_t>(sample),
                                     [](const core::TranscriptionSegment& s) {
                                         // Only a plain space inside the text makes it a phrase; a
                                         // segment that is empty after trimming counts as a word.
                                         return trimmedHorizontally(s.text).find(' ') == std::string_view::npos;
                                     });
    // The halving rounds down: of five sampled segments three must be words, of two both, and a
    // single one must be a word itself.
    return static_cast<std::size_t>(words) > sample / 2;
}

std::optional<std::size_t> currentSegmentIndex(const std::vector<core::TranscriptionSegment>& segments,
                                               double time) {
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (segments[i].startTime <= time && time < segments[i].endTime) return i;
    return std::nullopt;
}

std::vector<TimelineWord> timelineWords(const Segments& segments, double currentTime) {
    std::vector<TimelineWord> words;
    if (!hasWordLevelSegments(segments)) return words;
    // In a pause between two segments nothing is current and all words turn unspoken, even those
    // already heard.
    const auto current = currentSegmentIndex(*segments, currentTime);
    words.reserve(segments->size());
    for (std::size_t i = 0; i < segments->size(); ++i) {
        const auto& s = (*segments)[i];
        const WordStatus status = !current       ? WordStatus::unspoken
                                  : i < *current ? WordStatus::spoken
                                  : i == *current ? WordStatus::current
                                                  : WordStatus::unspoken;
        words.push_back({s.text, status, s.startTime});
    }
    return words;
}

std::vector<QSizeF> transcriptWordSizes(const std::vector<TimelineWord>& words) {
    // Needs only the texts, not the statuses, so sizes stay valid while playback moves on.
    const QFontMetricsF metrics(Theme::Typography::body());
    const double height = metrics.height() + 2 * wordPaddingY;
    std::vector<QSizeF> sizes;
    sizes.reserve(words.size());
    for (const auto& w : words)
        sizes.emplace_back(metrics.horizontalAdvance(QString::fromStdString(w.text)) + 2 * wordPaddingX, height);
    return sizes;
}

bool WordLayout::fits(const std::vector<TimelineWord>& words, double lineWidth) const {
    // The width is compared exactly, which works because the layout stores the very number it was
    // given. Texts are not compared, only their count.
    return frames.size() == words.size() && width == lineWidth && font == Theme::Typography::body().key();
}

WordLayout layOutTranscriptWords(const std::vector<TimelineWord>& words, double width) {
    WordLayout layout{width, Theme::Typography::body().key(), {}, 0};
    const auto sizes = transcriptWordSizes(words);
    // The arrangement returns one position for each size in the same order, which lets frame i be
    // joined from both.
    const auto arranged = FlowLayout{transcriptWordSpacing}.arrange(sizes, width);
    layout.frames.reserve(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) layout.frames.emplace_back(arranged.positions[i], sizes[i]);
    layout.height = arranged.size.height();
    return layout;
}

void paintTranscriptWord(QPainter& p, const QRectF& frame, const QString& text, WordStatus status,
                         bool hovered) {
    const bool current = status == WordStatus::current;
    // The transform, font and pen set below must not leak into the next word drawn with the same
    // painter.
    p.save();
    if (current) {
        // Larger about its own centre, without moving its neighbours.
        applyMotion(p, {1, 1.05, 0}, frame.center());
        p.fillPath(painting::roundedRect(frame, 4), toQColor(Theme::Colors::accent().opacity(0.2)));
    } else if (hovered) {
        p.fillPath(painting::roundedRect(frame, 4), toQColor(Theme::Colors::subtleFill()));
    }
    // The current word takes the full label colour, also while hovered.
    const auto color = status == WordStatus::spoken ? Theme::System::secondaryLabel()
                       : current                   ? Theme::System::label()
                                                   : Theme::System::label().opacity(0.85);
    // Must be the font transcriptWordSizes measured with, or the text would not fit its frame.
    p.setFont(Theme::Typography::body());
    p.setPen(toQColor(color));
    p.drawText(frame.adjusted(wordPaddingX, wordPaddingY, -wordPaddingX, -wordPaddingY),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    p.restore();
}

}  // namespace velto::history_view
