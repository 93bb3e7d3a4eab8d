#pragma once

#include <QPainter>
#include <QRectF>
#include <QString>
#include <optional>
#include <vector>

#include "Velto/DesignSystem/Motion.h"
#include "Velto/Windows/History/HistoryViewModel.h"
#include "VeltoCore/DesignSystem/DesignColor.h"

namespace velto::history_view {

// A control of a painted row that reacts to the pointer.
struct RowControl {
    enum class Kind {
        checkbox, action, more, tagRemove, expand, toggleOriginal, retrySpeakers,
        scrub, skipBack, playPause, skipForward, rate, closePlayer, word
    };
    Kind kind = Kind::checkbox;
    int index = 0;  // the action button's, tag's or timeline word's position
    friend bool operator==(const RowControl&, const RowControl&) = default;
};

// Where each part of a row lies, in the row's own coordinates (the card starts at 0, 0).
struct RowGeometry {
    QRectF card;
    QRectF checkbox;
    QRectF date;
    QRectF spinner;  // empty without one
    QRectF originalToggle;  // empty without one
    std::vector<QRectF> badges;
    QRectF status;
    QRectF statusRetry;  // empty without one
    QRectF transcript;  // the plain text, the whole utterance list or the word timeline
    // The plain text and each utterance's as drawn: a collapsed row's cut to its line limit,
    // the last line ending in an ellipsis.
    QString transcriptText;
    std::vector<QString> utteranceShown;
    std::vector<QRectF> words;  // the word timeline's words
    std::vector<QRectF> speakerChips;
    // Each chip's speaker name as drawn: one wider than the row cut at its tail with an ellipsis.
    std::vector<QString> speakerShown;
    std::vector<QRectF> utteranceTexts;
    QRectF hiddenUtterances;
    QRectF expand;  // the "Show More" / "Show Less" button, empty without one
    QRectF tagRow;  // where the chips show: the card's content width, beside the tag icon
    // Only the chips in sight are laid out: tagChips[i] is the chip of tag firstTag + i, the
    // same for tagRemoves and tagHover.
    int firstTag = 0;
    std::vector<QRectF> tagChips;
    std::vector<QRectF> tagRemoves;  // the hovered chip's remove button, else empty rects
    // Each chip's hover as drawn: the opacity is its progress (0 at rest, 1 hovered) and the
    // scale its remove button's.
    std::vector<MotionFrame> tagHover;
    // The tag row scrolls sideways: how far it is scrolled (the model's, clamped) and how far
    // it can be.
    double tagScroll = 0;
    double tagScrollMax = 0;
    QRectF ratings;
    std::vector<QRectF> actions;
    QRectF more;
    QRectF player;  // empty while the player is closed
    QRectF scrub;
    QRectF playerTime;
    QRectF skipBack, playPause, skipForward, rate, closePlayer;
    double height = 0;  // the card's, without the gap to the next row
};

// The text a row's date is written in: abbreviated date and short time in the user's locale.
QString rowDateText(rt::Date date);


// The tag chips' text widths, measured once per entry, and where the chips start at rest for
// one row width: a scrolled or hovered row then lays out only the chips in sight.
struct TagLayout {
    QString font;  // the caption font's key
    std::vector<double> textWidths;
    double rowWidth = -1;
    std::vector<double> starts;  // each chip's leading edge along the row's content, at rest
    double width = 0;  // of the content at rest

    // Whether this was measured from these tags (given the caller's entry has not changed).
    bool fits(const std::vector<std::string>& tags) const;
};

// Chips along their hover animation, by tag, in the order of the tags.
using TagHovers = std::vector<std::pair<int, MotionFrame>>;

// `hoveredTag` is the chip under the pointer, which shows its remove button. `tagHover`, when
// given, is the hover of each chip not at rest along its animation (`ScaleFadePresence`
// frames): the chips are laid out and drawn as they move between rest and hover, and a leaving
// remove button keeps its room until it has gone. `words`, when given, is the row's kept word
// layout: used while it fits, made again when it does not, let go once the row shows no words.
// `tags`, when given, is the row's kept tag layout, likewise.
RowGeometry rowGeometry(const RowModel& m, const QString& date, double width,
                        std::optional<int> hoveredTag = std::nullopt,
                        const TagHovers* tagHover = nullptr,
                        std::optional<WordLayout>* words = nullptr,
                        std::optional<TagLayout>* tags = nullptr);
std::optional<RowControl> controlAt(const RowGeometry& g, QPointF p);

void paintRow(QPainter& p, const RowGeometry& g, const RowModel& m, const QString& date,
              const RowLocalState& local, std::optional<RowControl> hovered,
              std::optional<RowControl> pressed, const MotionFrame& playerMotion = {});

// The waveform's bars in a width by height drawing: one bar per pitch from the leading edge,
// each showing the sample at its proportional position (rounded down).
std::vector<QRectF> compactWaveformBars(const std::vector<double>& data, double width,
                                        double height, double barWidth = 3, double barGap = 2,
                                        double minBarHeight = 4);

// The gap between two rows of the list.
inline constexpr double rowSpacing = 8;

}  // namespace velto::history_view
