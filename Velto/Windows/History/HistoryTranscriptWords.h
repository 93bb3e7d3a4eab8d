#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Velto/DesignSystem/FlowLayout.h"
#include "VeltoCore/Models/TranscriptionSegment.h"

class QPainter;

namespace velto::history_view {

// The words of a transcript during playback: each timed word before the one being spoken, the
// one being spoken, or after it (every word, when no word holds the position).
enum class WordStatus { spoken, current, unspoken };

struct TimelineWord {
    std::string text;
    WordStatus status = WordStatus::unspoken;
    double startTime = 0;  // where a click on the word seeks to
    friend bool operator==(const TimelineWord&, const TimelineWord&) = default;
};

using Segments = std::optional<std::vector<core::TranscriptionSegment>>;

// Whether the segments are single timed words rather than phrases: more than half of the first
// five (at most) have no space once horizontal blanks are trimmed from both ends.
bool hasWordLevelSegments(const Segments& segments);

// The first segment, in list order, holding `time` (start inclusive, end exclusive); none when
// no segment holds it. Whether the player is running plays no part: a paused player keeps its
// word.
std::optional<std::size_t> currentSegmentIndex(const std::vector<core::TranscriptionSegment>& segments,
                                               double time);

// The word timeline of a row whose player is open on its recording and whose segments are
// words; empty otherwise.
std::vector<TimelineWord> timelineWords(const Segments& segments, double currentTime);

// The line layout of the word timeline.
using velto::FlowLayout;

// The spacing the row's word timeline uses.
inline constexpr double transcriptWordSpacing = 2;

// Each word's size: its text in the body font with 3 on either side and 2 above and below.
std::vector<QSizeF> transcriptWordSizes(const std::vector<TimelineWord>& words);

// The word timeline laid out in lines of a width: each word's frame from the top left corner
// and the height of the whole. A word's size does not change as playback moves the marked word,
// so a row keeps its layout until the width, the body font or its words change.
struct WordLayout {
    double width = 0;
    QString font;  // the body font's key
    std::vector<QRectF> frames;
    double height = 0;

    // Whether this is the layout of these words in lines of `width`, given the texts are the
    // ones it was made of (the caller's entry has not changed).
    bool fits(const std::vector<TimelineWord>& words, double width) const;
};
WordLayout layOutTranscriptWords(const std::vector<TimelineWord>& words, double width);
// The word in `frame` (at its size): secondary text once spoken, primary while current (on an
// accent tint, a little larger), primary at 0.85 before; a hovered word that is not current
// shows the subtle fill.
void paintTranscriptWord(QPainter& p, const QRectF& frame, const QString& text, WordStatus status,
                         bool hovered);

}  // namespace velto::history_view
