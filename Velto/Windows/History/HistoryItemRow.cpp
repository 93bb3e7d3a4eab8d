/*
 * Lays out, hit-tests and draws one history row without child widgets. rowGeometry turns a model
 * and a width into rectangles, controlAt looks a point up in them, and paintRow draws into them,
 * so a control is hit where it is drawn. Geometry and model must belong together, because their
 * lists are matched by index. Results that are costly to make are kept between calls: word and tag
 * layouts by the caller if it passes a place for them, and pictures of the card in one cache
 * shared by the rows.
 */
#include "Velto/Windows/History/HistoryItemRow.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPaintDevice>
#include <algorithm>
#include <cmath>
#include <list>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/MotionEffect.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/Windows/History/HistoryAnimations.h"
#include "Velto/Windows/History/HistoryExport.h"
#include "Velto/Windows/History/HistoryQt.h"

namespace velto::history_view {

using core::NucleoIcon;
namespace paint = velto::painting;

namespace {

constexpr double padding = 12;
constexpr double actionSize = 28;

// Measured at the first call and kept, since header, chips, badges and status lines all build
// their height on it.
double captionHeight() {
    static const double h = QFontMetricsF(Theme::Typography::caption()).height();
    return h;
}

// A tag chip's scale about its centre as its hover (0 to 1) grows.
double tagHoverScale(double hover) {
    // A full hover gives 1.02. The layout uses the same scale as the drawing, to cap the chip's
    // width and to place its remove button.
    return 1 + 0.02 * hover;
}

double textWidth(const QFont& font, const QString& text) {
    return QFontMetricsF(font).horizontalAdvance(text);
}

// Padding is 4 a side for a compact badge and 6 otherwise, the insets paintRow uses. A text 30
// wide gives 38 when compact, 42 otherwise, and 55 with an icon of 10 and its gap of 3.
double badgeWidth(const Badge& b) {
    const double text = textWidth(Theme::Typography::caption(), qs(b.text));
    if (b.compact) return text + 8;
    return text + 12 + (b.icon ? 10 + 3 : 0);
}

QString expandTitle(bool expanded) {
    return expanded ? QStringLiteral("Show Less") : QStringLiteral("Show More");
}

QString toggleTitle(bool original) {
    return original ? QStringLiteral("Original") : QStringLiteral("Formatted");
}

// The card look of a history row.
const SkeuomorphicCardConfiguration& rowCard() {
    // Built once and the same for each row; selection, hover and appearance are passed beside it.
    // CardLayers relies on that, as its key does not include the configuration.
    static const SkeuomorphicCardConfiguration c = [] {
        SkeuomorphicCardConfiguration c;
        c.cornerRadius = 12;
        c.material = Theme::Materials::ultraThin();
        c.showSpecularHighlight = true;
        c.specularIntensity = 0.6;
        c.showGradientBorder = true;
        c.showBevel = false;
        c.showInnerShadow = false;
        c.shadowStyle = Theme::Shadows::ShadowStyle{
            core::DynamicColor(core::Rgba::black(0.08)), 4, 0, 2};
        c.glowStyle = std::nullopt;
        return c;
    }();
    return c;
}

// The card's layers under and over the row's content, drawn once per look and size and then
// copied: the shadow's rings (the outline grown and united six times) and the glare cost more
// than all the rest of a row. Copies land on whole device pixels; a scaled row is drawn in full.
// The most recently used layers are kept up to a budget (a few pages of rows at their sizes).
class CardLayers {
public:
    // Called twice for a row, under the content and over it with `overlays` set; the two pictures
    // are separate entries.
    void paint(QPainter& p, const QRectF& card, bool overlays, bool selected, bool hovered,
               core::Appearance scheme) {
        // Used both for drawing straight to the target and for filling a copy, so the two ways
        // cannot drift apart.
        const auto draw = [&](QPainter& on, const QRectF& r) {
            if (overlays)
                paintSkeuomorphicCardOverlays(on, r, rowCard(), selected, hovered, scheme);
            else
                paintSkeuomorphicCardBackground(on, r, rowCard(), selected, hovered, scheme);
        };
        const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
        const QTransform t = p.combinedTransform();
        // A row much taller than the list (a long word timeline) would take the whole budget
        // for one copy, made again for every paint: it is drawn.
        const double bytes = (card.width() + 32) * (card.height() + 32) * dpr * dpr * 4;
        // A copy would blur if scaled, and the limit for one copy is an eighth of the budget, 4
        // MB. At a pixel ratio of 2 a row 600 wide is copied up to a height of about 382: 632 *
        // 414 * 16 bytes. The 32 added to each side stands in for the shadow's margin, which is
        // not known yet.
        if (t.type() > QTransform::TxTranslate || bytes > budget / 8) {
            draw(p, card);
            return;
        }
        // Only the position's fraction within a pixel is part of the key, so rows of one size and
        // look share a copy wherever they stand. Whatever else changes the picture must be in the
        // key, or a stale copy is shown.
        const Key key{card.left() - std::floor(card.left()),
                      card.top() - std::floor(card.top()),
                      card.width(),
                      card.height(),
                      dpr,
                      overlays,
                      selected,
                      hovered,
                      scheme};
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.key == key; });
        if (it == entries_.end()) {
            const auto look = skeuomorphicCardLook(rowCard(), selected, hovered, scheme);
            // How far shadow or glow reach past the card: a shadow of radius 4 moved down by 2
            // needs 4 + 2 + 2 = 8. Too small a margin would cut it off at the image's edge.
            double reach = 2;
            for (const auto& s : {look.shadow, look.glow})
                if (s)
                    reach =
                        std::max(reach, s->radius + std::max(std::abs(s->x), std::abs(s->y)) + 2);
            const double margin = std::ceil(reach);
            const QSizeF size(card.width() + 2 * margin, card.height() + 2 * margin);
            // Sized in device pixels, with one more each way for what rounding and the card's
            // fractional offset take.
            QImage image((size * dpr).toSize() + QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(Qt::transparent);
            {
                // The painter lives in its own block so that it has finished with the image before
                // the image is moved into the list.
                QPainter on(&image);
                on.setRenderHint(QPainter::Antialiasing);
                // The card keeps its offset within a pixel, so the copy matches a direct drawing.
                const QPointF at(margin + card.left() - std::floor(card.left()),
                                 margin + card.top() - std::floor(card.top()));
                draw(on, QRectF(at, card.size()));
            }
            // Counted from the image's real size, as is the subtraction on removal, so the sum
            // stays true to what the list holds.
            bytes_ += image.sizeInBytes();
            entries_.push_front(Entry{key, std::move(image), margin});
            it = entries_.begin();
            // Drops the least recently used copies from the back. The last remaining entry is
            // spared because it is the new one, which `it` points to and which is drawn below.
            while (bytes_ > budget && entries_.size() > 1) {
                bytes_ -= entries_.back().image.sizeInBytes();
                entries_.pop_back();
            }
        } else if (it != entries_.begin()) {
            // Moves the entry to the front without copying its image; a list's iterators stay
            // valid through this.
            entries_.splice(entries_.begin(), entries_, it);
            it = entries_.begin();
        }
        // A row moving in lies between pixels: its card is copied to the nearest whole one.
        const auto snap = [&](double v) { return (std::round(v * dpr) - v * dpr) / dpr; };
        // At a pixel ratio of 2 an offset of 10.3 is 20.6 pixels; it is moved on by 0.2 to 10.5,
        // which is pixel 21. Restoring afterwards keeps the shift from the rest of the row.
        p.save();
        p.translate(snap(t.dx()), snap(t.dy()));
        // Undoes the placing inside the image: there the card starts at the margin plus its
        // fraction, so the whole part less the margin brings it back to card.left() and
        // card.top().
        p.drawImage(
            QPointF(std::floor(card.left()) - it->margin, std::floor(card.top()) - it->margin),
            it->image);
        p.restore();
    }

private:
    struct Key {
        double x, y, width, height, dpr;  // x and y within a pixel
        bool overlays, selected, hovered;
        core::Appearance scheme;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Entry {
        Key key;
        QImage image;
        double margin;
    };
    // 32 MB for the copies of all rows together, background and overlay pictures alike.
    static constexpr qsizetype budget = 32 * 1024 * 1024;
    // Ordered by use, the latest at the front.
    std::list<Entry> entries_;
    qsizetype bytes_ = 0;
};

// One cache for all rows, made at first use and kept until the program ends. It has no lock, so
// rows must be painted from one thread.
CardLayers& cardLayers() {
    static CardLayers layers;
    return layers;
}

core::DynamicColor hairline() {
    return core::DynamicColor(core::Rgba::black(0.08), core::Rgba::white(0.1));
}

void capsuleWithHairline(QPainter& p, const QRectF& r) {
    p.fillPath(paint::capsule(r), toQColor(Theme::Materials::ultraThin()));
    paint::strokeInside(p, r, r.height() / 2, QBrush(toQColor(hairline())), 0.5);
}

// Leaves its font and pen set on the painter, so code drawing text after it must set its own.
void drawText(QPainter& p, const QRectF& r, const QFont& font, const QColor& color,
              const QString& text, int flags = Qt::AlignLeft | Qt::AlignVCenter) {
    p.setFont(font);
    p.setPen(color);
    p.drawText(r, flags, text);
}

// A text of the user's (a transcript, an utterance) flows in its own direction, as a label lays
// out plain text: the painter's is the window's, and a right-to-left sentence drawn left to right
// had its runs around a Latin word in the wrong order, aligned to the wrong side.
int ownDirection(const QString& text) {
    return text.isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
}

// An indeterminate spinner, drawn as a three-quarter arc.
void paintSpinner(QPainter& p, const QRectF& r) {
    p.save();
    p.setPen(QPen(toQColor(Theme::System::secondaryLabel()), 1.5, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, with zero at three o'clock and negative spans
    // running clockwise: this starts at the top and ends at nine o'clock. The inset keeps the
    // round line ends inside the rectangle.
    p.drawArc(r.adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
    p.restore();
}

core::DynamicColor activeColor(ActionButton::Kind kind) {
    switch (kind) {
        case ActionButton::Kind::copy: return Theme::System::green();
        case ActionButton::Kind::favorite:
            return core::DynamicColor{core::Rgba{1.0, 0.8, 0.0, 1}, core::Rgba{1.0, 0.84, 0.04, 1}};
        default: return Theme::Colors::accent();
    }
}

void paintActionButton(QPainter& p, const QRectF& r, const ActionButton& b, bool hovered,
                       bool pressed) {
    // A retry under way shows a track with a spinner in place of the button, and neither hover nor
    // press changes it.
    if (b.kind == ActionButton::Kind::retryProgress) {
        p.save();
        p.setPen(QPen(toQColor(Theme::Colors::progressTrack()), 2));
        p.drawEllipse(r.adjusted(4, 4, -4, -4));
        p.restore();
        paintSpinner(p, r.adjusted(3, 3, -3, -3));
        return;
    }
    const auto active = activeColor(b.kind);
    QPainterPath circle;
    circle.addEllipse(r);
    QColor fill = toQColor(Theme::Materials::ultraThin());
    // Later lines win: pressed beats hovered, and hovered beats active. An active button under the
    // pointer therefore has the hover fill but keeps its coloured icon.
    if (b.active) fill = toQColor(active.opacity(0.15));
    if (pressed) fill = toQColor(active.opacity(0.25));
    else if (hovered) fill = toQColor(Theme::Colors::subtleFillStrong());
    p.fillPath(circle, fill);
    paint::strokeInside(p, r, r.height() / 2, QBrush(toQColor(hairline())), 0.5);
    const QColor icon =
        b.active || pressed ? toQColor(active) : toQColor(Theme::System::secondaryLabel());
    paintNucleoIcon(p, b.icon, icon, r, 14);
}

void paintPlayer(QPainter& p, const RowGeometry& g, const RowModel::Player& player, bool dragging) {
    const QRectF panel = g.player;
    p.fillPath(paint::roundedRect(panel, 8), toQColor(Theme::Materials::ultraThin()));
    paint::strokeInside(p, panel, 8, QBrush(toQColor(hairline())), 0.5);
    const QRectF bar = g.scrub;
    const auto bars = compactWaveformBars(player.waveform, bar.width(), bar.height());
    // The playhead's place: a bar that starts at 20 and is 200 wide has it at 70 for a progress of
    // 0.25.
    const double x = bar.left() + bar.width() * player.progress;
    const auto fillBars = [&](const QColor& color) {
        for (const auto& b : bars)
            p.fillPath(paint::roundedRect(b.translated(bar.topLeft()), b.width() / 2), color);
    };
    // The bars are drawn twice, first all of them faintly, then in the accent colour clipped at
    // the playhead. The played part can thus end in the middle of a bar.
    fillBars(toQColor(Theme::System::secondaryLabel().opacity(0.3)));
    p.save();
    // The lower bound gives an empty clip for a progress below zero, where a negative width would
    // not describe a valid area.
    p.setClipRect(QRectF(bar.left(), bar.top(), std::max(0.0, x - bar.left()), bar.height()));
    fillBars(toQColor(Theme::Colors::accent()));
    p.restore();
    // The head grows from 12 to 13.8 while dragged, around the same centre.
    const double size = 12 * (dragging ? 1.15 : 1.0);
    const QRectF head(x - size / 2, bar.center().y() - size / 2, size, size);
    QPainterPath circle;
    circle.addEllipse(head);
    paint::drawShadow(p, circle, QColor(0, 0, 0, 64), 2, 0, 1);
    p.setOpacity(dragging ? 1.0 : 0.9);
    p.fillPath(circle, Qt::white);
    p.setOpacity(1);

    const QColor secondary = toQColor(Theme::System::secondaryLabel());
    const QFont mono = Theme::Typography::system(11, QFont::Normal, true);
    drawText(p, g.playerTime, mono, secondary, qs(player.time));
    paintNucleoIcon(p, NucleoIcon::mediaFastBackwards, secondary, g.skipBack, 14);
    paintNucleoIcon(p, player.isPlaying ? NucleoIcon::mediaPause : NucleoIcon::mediaPlay,
                    toQColor(Theme::Colors::accent()), g.playPause, 18);
    paintNucleoIcon(p, NucleoIcon::mediaFastForward, secondary, g.skipForward, 14);
    drawText(p, g.rate, mono, secondary, qs(player.rate), Qt::AlignCenter);
    paintNucleoIcon(p, NucleoIcon::xmark, secondary, g.closePlayer, 12);
}

}  // namespace

// Spreads the samples over as many bars as fit, in coordinates that start at zero; the caller
// moves them into place. A width of 100 with a pitch of 4 gives 25 bars. Of 101 samples, bar 0
// reads sample 0, bar 12 sample 50 and bar 24 sample 100, so both ends of the recording are shown.
std::vector<QRectF> compactWaveformBars(const std::vector<double>& data, double width,
                                        double height, double barWidth, double barGap,
                                        double minBarHeight) {
    std::vector<QRectF> bars;
    const double pitch = barWidth + barGap;
    // Written as a negation so that a width that is not a number is turned away too. The pitch is
    // checked because it is divided by next.
    if (pitch <= 0 || data.empty() || !(width > 0)) return bars;
    const auto n = static_cast<std::int64_t>(width / pitch);
    if (n <= 0) return bars;
    const auto last = static_cast<std::int64_t>(data.size()) - 1;
    // At least 1, so a single bar reads the first sample instead of dividing zero by zero.
    const double divisor = static_cast<double>(std::max<std::int64_t>(n - 1, 1));
    bars.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        // The product is cut down to a whole index; the upper bound guards the last bar against
        // rounding past the end.
        const auto index = std::min(last, static_cast<std::int64_t>(static_cast<double>(i) / divisor *
                                                                    static_cast<double>(last)));
        // Raises negative samples to zero before the square root, which would not be a number for
        // them.
        const double sample = std::max(0.0, data[static_cast<std::size_t>(index)]);
        // The root lifts quiet passages: a sample of 0.04 gives 2.5 * 0.2 = 0.5, and from 0.16 up
        // the level is full. In a height of 40 the level 0.5 makes a bar of 0.5 * 40 * 0.85 = 17.
        const double level = std::min(1.0, 2.5 * std::sqrt(sample));
        const double h = std::max(minBarHeight, level * height * 0.85);
        // Centred on the middle line, so a bar grows up and down alike.
        bars.emplace_back(static_cast<double>(i) * pitch, (height - h) / 2, barWidth, h);
    }
    return bars;
}

QString rowDateText(rt::Date date) { return QString::fromStdString(abbreviatedDateTime(date)); }

// Compares the number of tags and the font, not the texts. Whoever keeps a layout must drop it
// when a tag is renamed or swapped while the count stays the same.
bool TagLayout::fits(const std::vector<std::string>& tags) const {
    return textWidths.size() == tags.size() && font == Theme::Typography::caption().key();
}

// Works from top to bottom with one running y, to which each part that is present adds its height
// and gap. Parts that are absent keep an empty rectangle, which the painting and hit-testing code
// takes as "not there". `words` and `tags` may be null; the layouts are then made for this call
// only.
RowGeometry rowGeometry(const RowModel& m, const QString& date, double width,
                        std::optional<int> hoveredTag, const TagHovers* tagHover,
                        std::optional<WordLayout>* words, std::optional<TagLayout>* tags) {
    RowGeometry g;
    // Not below zero, so a row narrower than its padding gives empty content and no negative
    // widths.
    const double cw = std::max(0.0, width - 2 * padding);
    const double left = padding;
    const double right = width - padding;
    double y = padding;

    // Header.
    const double header = std::max(16.0, captionHeight() + 4);
    // The checkbox is 16 high and is centred in a header that may be taller with a larger caption
    // font.
    g.checkbox = QRectF(left, y + (header - 16) / 2, 16, 16);
    double x = g.checkbox.right() + 8;
    g.date = QRectF(x, y, textWidth(Theme::Typography::caption(), date), header);
    x = g.date.right() + 8;
    if (m.showsSpinner) g.spinner = QRectF(x, y + (header - 16) / 2, 16, 16);
    double bx = right;
    g.badges.resize(m.badges.size());
    // Placed from the right edge leftwards, last badge first, so they still read in the model's
    // order. The loop's form counts an unsigned index down through zero and does nothing for an
    // empty list.
    for (std::size_t i = m.badges.size(); i-- > 0;) {
        const double w = badgeWidth(m.badges[i]);
        g.badges[i] = QRectF(bx - w, y + (header - captionHeight() - 4) / 2, w, captionHeight() + 4);
        bx -= w + 6;
    }
    y += header + 8;

    // Transcript section.
    if (m.showingOriginal) {
        // Adds up to the text's width plus 20. paintRow starts the text 16 in (4 of padding, 10 of
        // icon, a gap of 2), which leaves 4 after it.
        const double w =
            10 + 2 + textWidth(Theme::Typography::caption(), toggleTitle(*m.showingOriginal)) + 8;
        g.originalToggle = QRectF(left, y, w, captionHeight() + 4);
        y += g.originalToggle.height() + 2 + 4;
    }
    if (m.status) {
        const double h = captionHeight() + 4;
        const double w = textWidth(Theme::Typography::caption(), qs(*m.status));
        // One unit more than the measured text leaves room for rounding, but a long status ends at
        // the content's width.
        g.status = QRectF(left, y, std::min(w + 1, cw), h);
        if (m.statusRetry)
            g.statusRetry = QRectF(g.status.right() + 4, y,
                                   textWidth(Theme::Typography::caption(), QStringLiteral("Retry")) + 4, h);
        y += h + 4;
    }
    const QFontMetricsF body(Theme::Typography::body());
    // Kept so that the transcript's rectangle can span all utterances, which move y on as they are
    // laid out.
    const double top = y;
    if (words && m.words.empty()) words->reset();  // the player closed: nothing to keep
    if (!m.words.empty()) {
        std::optional<WordLayout> own;
        auto& layout = words ? *words : own;
        // Laid out again only if the kept layout does not fit these words at this width. Its
        // frames start at zero and are moved to the row's position here, so a status line
        // appearing above the text does not spoil it.
        if (!layout || !layout->fits(m.words, cw)) layout = layOutTranscriptWords(m.words, cw);
        g.words.reserve(layout->frames.size());
        for (const auto& f : layout->frames) g.words.push_back(f.translated(left, y));
        g.transcript = QRectF(left, y, cw, layout->height);
        y = g.transcript.bottom();
    } else if (!m.utterances.empty()) {
        const QFontMetricsF caption(Theme::Typography::caption());
        for (const auto& [speaker, text] : m.utterances) {
            const QString name =
                caption.elidedText(qs(speaker), Qt::ElideRight, std::max(0.0, cw - 8));
            const double chipW = caption.horizontalAdvance(name) + 8;
            g.speakerShown.push_back(name);
            g.speakerChips.emplace_back(left, y, chipW, captionHeight() + 4);
            y += captionHeight() + 4 + 2;
            // A collapsed utterance shows at most two lines. The shortened text is stored with the
            // geometry, so the painter draws exactly what was measured.
            const QString shown = m.isExpanded ? qs(text)
                                               : paint::textWithinLines(Theme::Typography::body(),
                                                                 qs(text), cw, 2);
            // The huge height means no limit downwards. An empty text is measured as a space, so
            // it still takes one line.
            const double h = body.boundingRect(QRectF(0, 0, cw, 1e7), Qt::TextWordWrap,
                                               shown.isEmpty() ? QStringLiteral(" ") : shown)
                                 .height();
            g.utteranceShown.push_back(shown);
            g.utteranceTexts.emplace_back(left, y, cw, h);
            y += h + 8;
        }
        // Takes back the gap added after the last utterance; there is at least one in this branch.
        y -= 8;
        if (m.hiddenUtterances) {
            // The list is not empty here, so this line stands 2 + 8 = 10 below the last utterance.
            g.hiddenUtterances = QRectF(left, y + 2 + (m.utterances.empty() ? 0 : 8), cw, captionHeight());
            y = g.hiddenUtterances.bottom();
        }
        g.transcript = QRectF(left, top, cw, y - top);
    } else {
        // A collapsed text is cut by whole lines, so no line loses its lower part.
        const QString text = m.isExpanded ? qs(m.transcript)
                                          : paint::textWithinLines(Theme::Typography::body(),
                                                            qs(m.transcript), cw, 3);
        // Measured with the font and word wrap that paintRow uses; if the two differed, the clip
        // there would cut lines off or leave a gap.
        const double textHeight =
            body.boundingRect(QRectF(0, 0, cw, 1e7), Qt::TextWordWrap, text.isEmpty() ? " " : text)
                .height();
        g.transcriptText = text;
        g.transcript = QRectF(left, y, cw, textHeight);
        y += textHeight;
    }
    if (m.expandable) {
        // The title, a gap of 4 and the chevron's 10, which paintRow draws at the right end.
        const double w = textWidth(Theme::Typography::caption(), expandTitle(m.isExpanded)) + 4 + 10;
        g.expand = QRectF(left, y + 4, w, captionHeight() + 4);
        y = g.expand.bottom();
    }

    // Tags.
    if (!m.tags.empty()) {
        y += 8;
        const double h = captionHeight() + 4;
        // Leaves 10 for the tag icon and a gap of 4; paintRow draws the icon 14 to the left of
        // this row.
        x = left + 10 + 4;
        g.tagRow = QRectF(x, y, std::max(0.0, right - x), h);
        std::optional<TagLayout> own;
        auto& layout = tags ? *tags : own;
        if (!layout || !layout->fits(m.tags)) {
            // The row width of -1 matches no real width, so the starting points are worked out
            // just below.
            layout = TagLayout{Theme::Typography::caption().key(), {}, -1, {}, 0};
            layout->textWidths.reserve(m.tags.size());
            for (const auto& tag : m.tags)
                layout->textWidths.push_back(textWidth(Theme::Typography::caption(), qs(tag)));
        }
        // A chip, hovered and grown, is never wider than the row, so a long tag's remove button
        // stays within reach. The remove button and its spacing (16) widen the chip as the
        // hover grows.
        const double cap = g.tagRow.width() / tagHoverScale(1);
        // A text 50 wide makes a chip of 66 at rest and 82 when fully hovered. In a row 204 wide
        // the cap is 200, which the hover's scale brings to 204, the row's full width.
        const auto chipWidth = [&](std::size_t i, double hover) {
            return std::min(layout->textWidths[i] + 16 + 16 * hover, cap);
        };
        // The starts hold the chips at rest, so they depend only on the text widths and, through
        // the cap, on the row's width. Hovering adds its push separately and needs no new layout.
        if (layout->rowWidth != g.tagRow.width()) {
            layout->rowWidth = g.tagRow.width();
            layout->starts.resize(m.tags.size());
            double at = 0;
            for (std::size_t i = 0; i < m.tags.size(); ++i) {
                layout->starts[i] = at;
                at += chipWidth(i, 0) + 4;
            }
            // The last chip has no gap after it.
            layout->width = at - 4;
        }
        TagHovers hovers;
        if (tagHover) {
            // Indexes outside the list are passed over, so a hover still fading for a tag that is
            // gone does no harm. The animated hovers, if given, take the place of `hoveredTag`.
            for (const auto& hover : *tagHover)
                if (hover.first >= 0 && static_cast<std::size_t>(hover.first) < m.tags.size())
                    hovers.push_back(hover);
        } else if (hoveredTag && *hoveredTag >= 0 && static_cast<std::size_t>(*hoveredTag) < m.tags.size()) {
            hovers.emplace_back(*hoveredTag, MotionFrame{});
        }
        // The extra width at this moment: half way, a text 50 wide has grown by 74 - 66 = 8. A
        // chip already at the cap does not grow.
        const auto grownBy = [&](const std::pair<int, MotionFrame>& hover) {
            const auto i = static_cast<std::size_t>(hover.first);
            return chipWidth(i, hover.second.opacity) - chipWidth(i, 0);
        };
        // How far the hovered chips before tag i push it along.
        const auto pushed = [&](std::size_t i) {
            double by = 0;
            for (const auto& hover : hovers)
                if (static_cast<std::size_t>(hover.first) < i) by += grownBy(hover);
            return by;
        };
        const auto hoverOf = [&](std::size_t i) {
            for (const auto& hover : hovers)
                if (static_cast<std::size_t>(hover.first) == i) return hover.second;
            return MotionFrame{0, ScaleFadePresence::hiddenScale, 0};
        };
        // Counts the growth of all hovered chips: 300 of chips and 16 of growth in a row of 200
        // can scroll by 116.
        g.tagScrollMax = std::max(0.0, layout->width + pushed(m.tags.size()) - g.tagRow.width());
        // The model's offset may be too large after a tag was removed or the row got wider, so the
        // value to use is this one.
        g.tagScroll = std::clamp(m.tagScroll, 0.0, g.tagScrollMax);
        // The first chip reaching into sight; the chips' right edges only grow along the list.
        std::size_t first = 0, last = m.tags.size();
        // A binary search: chips before `first` end at or before the scroll offset, those from
        // `last` on reach past it. Rows with many tags are thus not walked from the start.
        while (first < last) {
            const std::size_t mid = (first + last) / 2;
            const double end = layout->starts[mid] + pushed(mid) + chipWidth(mid, hoverOf(mid).opacity);
            if (end <= g.tagScroll) first = mid + 1;
            else last = mid;
        }
        // The chip lists hold only chips in sight. Entry i belongs to tag firstTag + i, which
        // controlAt and paintRow both have to add back.
        g.firstTag = static_cast<int>(first);
        for (std::size_t i = first; i < m.tags.size(); ++i) {
            x = g.tagRow.left() + layout->starts[i] + pushed(i) - g.tagScroll;
            // Stops at the first chip beyond the row's end. The first candidate is kept in any
            // case, even if the row has no width.
            if (i > first && x >= g.tagRow.right()) break;
            const auto hover = hoverOf(i);
            const double w = chipWidth(i, hover.opacity);
            g.tagChips.emplace_back(x, y, w, h);
            // Chips past the row's ends are cut off, as in a scroll view.
            QRectF remove(x + w - 8 - 12, y + (h - 12) / 2, 12, 12);
            // Decided before the button is moved for the scale: it must be showing at all and lie
            // wholly inside the row.
            const bool reachable = hover.opacity > 0 && remove.right() <= g.tagRow.right() &&
                                   remove.left() >= g.tagRow.left();
            // The hovered chip is drawn scaled about its centre: its remove button is hit where
            // it is drawn, which for a long chip is several points further out.
            const QPointF centre(x + w / 2, y + h / 2);
            // For a chip 400 wide the button's centre lies 200 - 14 = 186 from the chip's, so at
            // full hover it moves out by 3.72.
            remove.moveCenter(centre + (remove.center() - centre) * tagHoverScale(hover.opacity));
            // A button out of reach is stored as an empty rectangle instead of being left out, so
            // the lists keep the same length.
            g.tagRemoves.push_back(reachable ? remove : QRectF());
            g.tagHover.push_back(hover);
        }
        y += h;
    }
    if (!m.ratings.empty()) {
        y += 8;
        g.ratings = QRectF(left, y, cw, captionHeight());
        y += captionHeight();
    }

    // Action bar.
    y += 8 + 4;
    x = left;
    for (std::size_t i = 0; i < m.actions.size(); ++i) {
        // The buttons start 28 + 12 = 40 apart, in the model's order, which is also the index
        // controlAt reports.
        g.actions.emplace_back(x, y, actionSize, actionSize);
        x += actionSize + 12;
    }
    // Held to the right edge, whatever the number of actions.
    g.more = QRectF(right - actionSize, y, actionSize, actionSize);
    y += actionSize + 4;
    if (m.player) {
        y += 8;
        const double controls = 22;
        // 8 + 40 + 4 + 22 + 8 = 82 high: padding, waveform, gap, controls, padding.
        g.player = QRectF(left, y, cw, 8 + 40 + 4 + controls + 8);
        g.scrub = QRectF(left + 8, y + 8, cw - 16, 40);
        const double cy = g.scrub.bottom() + 4;
        const QFont mono = Theme::Typography::system(11, QFont::Normal, true);
        g.playerTime = QRectF(left + 8, cy, std::max(70.0, textWidth(mono, qs(m.player->time)) + 2), controls);
        // Play sits in the middle of the panel and the skip buttons are placed from it, so a
        // longer time or rate text does not move them.
        const double mid = g.player.center().x();
        g.playPause = QRectF(mid - 11, cy, 22, controls);
        g.skipBack = QRectF(g.playPause.left() - 12 - 18, cy, 18, controls);
        g.skipForward = QRectF(g.playPause.right() + 12, cy, 18, controls);
        g.closePlayer = QRectF(g.player.right() - 8 - 16, cy, 16, controls);
        const double rw = textWidth(mono, qs(m.player->rate)) + 8;
        // Placed from the close button leftwards, so a wider rate text grows towards the middle.
        g.rate = QRectF(g.closePlayer.left() - 12 - rw, cy, rw, controls);
        y = g.player.bottom();
    }
    g.height = y + padding;
    g.card = QRectF(0, 0, width, g.height);
    return g;
}

// The first match wins, so the order decides where rectangles overlap. No result means the point
// is on the card but on none of its controls.
std::optional<RowControl> controlAt(const RowGeometry& g, QPointF p) {
    using K = RowControl::Kind;
    if (g.checkbox.contains(p)) return RowControl{K::checkbox, 0};
    for (std::size_t i = 0; i < g.actions.size(); ++i)
        if (g.actions[i].contains(p)) return RowControl{K::action, static_cast<int>(i)};
    if (g.more.contains(p)) return RowControl{K::more, 0};
    // The reported index is that of the tag in the model, not of the chip in sight.
    for (std::size_t i = 0; i < g.tagRemoves.size(); ++i)
        if (!g.tagRemoves[i].isEmpty() && g.tagRemoves[i].contains(p))
            return RowControl{K::tagRemove, g.firstTag + static_cast<int>(i)};
    if (!g.expand.isEmpty() && g.expand.contains(p)) return RowControl{K::expand, 0};
    if (!g.originalToggle.isEmpty() && g.originalToggle.contains(p))
        return RowControl{K::toggleOriginal, 0};
    if (!g.statusRetry.isEmpty() && g.statusRetry.contains(p)) return RowControl{K::retrySpeakers, 0};
    // The transcript's box is tested first, so a long word list is walked only for points inside
    // it.
    if (g.transcript.contains(p))
        for (std::size_t i = 0; i < g.words.size(); ++i)
            if (g.words[i].contains(p)) return RowControl{K::word, static_cast<int>(i)};
    if (!g.player.isEmpty()) {
        const std::pair<const QRectF*, K> parts[] = {{&g.scrub, K::scrub},           {&g.skipBack, K::skipBack},
                                                     {&g.playPause, K::playPause},   {&g.skipForward, K::skipForward},
                                                     {&g.rate, K::rate},             {&g.closePlayer, K::closePlayer}};
        for (const auto& [r, kind] : parts)
            if (r->contains(p)) return RowControl{kind, 0};
    }
    return std::nullopt;
}

// Draws from back to front: card, selection tint, content, player, then the card's overlays. `g`
// must come from the same model and date, as badges, words, utterances and actions are looked up
// by index without a check. Painter state is saved and restored around the whole row.
void paintRow(QPainter& p, const RowGeometry& g, const RowModel& m, const QString& date,
              const RowLocalState& local, std::optional<RowControl> hovered,
              std::optional<RowControl> pressed, const MotionFrame& playerMotion) {
    using K = RowControl::Kind;
    const auto scheme = AppearanceResolver::current();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Half a unit in on each side. CardLayers gets this rectangle both times, so background and
    // overlays line up.
    const QRectF card = g.card.adjusted(0.5, 0.5, -0.5, -0.5);
    cardLayers().paint(p, card, false, m.isSelected, local.isHovered, scheme);
    if (m.isSelected) {
        const auto accent = Theme::Colors::accent().resolve(scheme);
        const auto a = accent.opacity(0.08), b = accent.opacity(0.04);
        p.fillPath(paint::roundedRect(card, 12),
                   paint::gradient(card.topLeft(), card.bottomRight(), {{0, a}, {1, b}}));
    }
    const QColor secondary = toQColor(Theme::System::secondaryLabel());
    const QColor primary = toQColor(Theme::System::label());

    // Checkbox.
    const bool boxHovered = hovered && hovered->kind == K::checkbox;
    const bool boxPressed = pressed && pressed->kind == K::checkbox;
    {
        QRectF box = g.checkbox;
        // Pressed, the box shrinks to nine tenths, 14.4 of 16, and moving its corner by half of
        // that keeps it centred.
        if (boxPressed) box = QRectF(box.center() - QPointF(7.2, 7.2), QSizeF(14.4, 14.4));
        const auto accent = Theme::Colors::accent();
        if (m.isSelected) p.fillPath(paint::roundedRect(box, 4), toQColor(accent));
        else if (boxPressed) p.fillPath(paint::roundedRect(box, 4), toQColor(accent.opacity(0.2)));
        // Selected wins over pressed and hovered, which share one stroke.
        const QColor stroke = m.isSelected                 ? toQColor(accent)
                              : boxPressed || boxHovered ? toQColor(accent.opacity(0.6))
                                                         : toQColor(Theme::System::secondaryLabel().opacity(0.4));
        paint::strokeInside(p, box, 4, QBrush(stroke), 1.5);
        if (m.isSelected) paintNucleoIcon(p, NucleoIcon::check, Qt::white, box, 10);
    }
    drawText(p, g.date, Theme::Typography::caption(), secondary, date);
    if (!g.spinner.isEmpty()) paintSpinner(p, g.spinner);

    for (std::size_t i = 0; i < m.badges.size(); ++i) {
        const auto& b = m.badges[i];
        const QRectF r = g.badges[i];
        capsuleWithHairline(p, r);
        double x = r.left() + (b.compact ? 4 : 6);
        if (b.icon) {
            paintNucleoIcon(p, *b.icon, secondary, QRectF(x, r.center().y() - 5, 10, 10), 10);
            x += 13;
        }
        drawText(p, QRectF(x, r.top(), r.right() - x, r.height()), Theme::Typography::caption(),
                 secondary, qs(b.text));
    }

    if (m.showingOriginal) {
        const bool original = *m.showingOriginal;
        const QString title = toggleTitle(original);
        const QRectF r = g.originalToggle;
        const QColor c = original ? toQColor(Theme::Colors::accent()) : secondary;
        p.fillPath(paint::capsule(r), toQColor(Theme::Materials::ultraThin()));
        if (original) p.fillPath(paint::capsule(r), toQColor(Theme::Colors::accent().opacity(0.15)));
        paint::strokeInside(p, r, r.height() / 2,
                            QBrush(original ? toQColor(Theme::Colors::accent().opacity(0.3))
                                            : toQColor(hairline())),
                            0.5);
        paintNucleoIcon(p, NucleoIcon::arrowRotateAnticlockwise, c,
                        QRectF(r.left() + 4, r.center().y() - 5, 10, 10), 10);
        drawText(p, QRectF(r.left() + 16, r.top(), r.width() - 16, r.height()),
                 Theme::Typography::caption(), c, title);
    }

    if (m.status) {
        drawText(p, g.status, Theme::Typography::caption(), secondary, qs(*m.status));
        if (!g.statusRetry.isEmpty())
            drawText(p, g.statusRetry, Theme::Typography::caption(), toQColor(Theme::Colors::accent()),
                     QStringLiteral("Retry"));
    }
    if (!m.words.empty()) {
        // A long timeline is taller than the list: only its words in the painted area are drawn.
        QRectF painted = p.worldTransform().inverted().mapRect(
            QRectF(0, 0, p.device()->width(), p.device()->height()));
        // If only part of the row is repainted, the clip narrows the area further and fewer words
        // are drawn.
        if (p.hasClipping()) painted &= p.clipBoundingRect();
        painted.adjust(-4, -4, 4, 4);  // the current word is drawn a little larger
        // Comparing the optional with a control is false when nothing is hovered, so no separate
        // test is needed.
        for (std::size_t i = 0; i < m.words.size(); ++i)
            if (g.words[i].intersects(painted))
                paintTranscriptWord(p, g.words[i], qs(m.words[i].text), m.words[i].status,
                                    hovered == RowControl{K::word, static_cast<int>(i)});
    } else if (!m.utterances.empty()) {
        for (std::size_t i = 0; i < m.utterances.size(); ++i) {
            capsuleWithHairline(p, g.speakerChips[i]);
            drawText(p, g.speakerChips[i], Theme::Typography::caption(), secondary,
                     g.speakerShown[i], Qt::AlignCenter);
            p.save();
            p.setClipRect(g.utteranceTexts[i]);
            drawText(p, g.utteranceTexts[i], Theme::Typography::body(), primary,
                     g.utteranceShown[i],
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap |
                         ownDirection(g.utteranceShown[i]));
            p.restore();
        }
        if (m.hiddenUtterances)
            drawText(p, g.hiddenUtterances, Theme::Typography::caption(), secondary,
                     qs(*m.hiddenUtterances));
    } else {
        p.save();
        p.setClipRect(g.transcript);
        drawText(p, g.transcript, Theme::Typography::body(), primary, g.transcriptText,
                 Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | ownDirection(g.transcriptText));
        p.restore();
    }
    if (!g.expand.isEmpty()) {
        const QColor accent = toQColor(Theme::Colors::accent());
        drawText(p, g.expand, Theme::Typography::caption(), accent, expandTitle(m.isExpanded));
        paintNucleoIcon(p, m.isExpanded ? NucleoIcon::chevronUp : NucleoIcon::chevronDown, accent,
                        QRectF(g.expand.right() - 10, g.expand.center().y() - 5, 10, 10), 10);
    }

    if (!m.tags.empty()) {
        QColor tagIcon = secondary;
        // Multiplies the alpha the theme colour already has instead of replacing it.
        tagIcon.setAlphaF(tagIcon.alphaF() * 0.6);
        paintNucleoIcon(p, NucleoIcon::tag, tagIcon,
                        QRectF(g.tagRow.left() - 14, g.tagRow.center().y() - 5, 10, 10), 10);
        p.save();
        // Nothing is drawn past the card's content (the hovered chip grows by 2% towards the
        // tag icon too); scrolled, the chips pass under the row's leading edge, not the icon.
        const double clipLeft = g.tagScroll > 0 ? g.tagRow.left() : g.card.left();
        // The 2 above and below leave room for a hovered chip, which its scale makes slightly
        // taller than the row.
        p.setClipRect(QRectF(clipLeft, g.tagRow.top() - 2, g.tagRow.right() + 1 - clipLeft,
                             g.tagRow.height() + 4));
        for (std::size_t i = 0; i < g.tagChips.size(); ++i) {
            const QString tag = qs(m.tags[static_cast<std::size_t>(g.firstTag) + i]);
            const QRectF r = g.tagChips[i];
            const auto hover = g.tagHover[i];
            const double k = hover.opacity;
            const auto accent = Theme::Colors::accent();
            p.save();
            applyMotion(p, {1, tagHoverScale(k), 0}, r.center());
            p.fillPath(paint::capsule(r), toQColor(accent.opacity(0.15 + 0.1 * k)));
            paint::strokeInside(p, r, r.height() / 2, QBrush(toQColor(accent.opacity(0.4 + 0.2 * k))), 0.5);
            // The room on the right shrinks by up to 16 as the remove button comes in. A chip that
            // can grow gains the same amount, so its text stays whole; a chip at the cap has its
            // text cut instead.
            const QRectF textRoom = r.adjusted(8, 0, -8 - 16 * k, 0);
            drawText(p, textRoom, Theme::Typography::caption(), primary,
                     QFontMetricsF(Theme::Typography::caption())
                         .elidedText(tag, Qt::ElideRight, textRoom.width() + 0.5));
            p.restore();
            // Where the geometry puts it: already moved with the chip's scale.
            if (!g.tagRemoves[i].isEmpty()) {
                p.save();
                // The button follows the hover's own frame about its own centre, apart from the
                // chip's scale restored above.
                applyMotion(p, hover, g.tagRemoves[i].center());
                paintNucleoIcon(p, NucleoIcon::circleXmark, secondary, g.tagRemoves[i], 12);
                p.restore();
            }
        }
        p.restore();
    }

    if (!m.ratings.empty()) {
        double x = g.ratings.left();
        for (const auto& r : m.ratings) {
            const QColor c = toQColor(r.isSpeed ? Theme::Colors::speedRating()
                                                : Theme::Colors::accuracyRating());
            paintNucleoIcon(p, r.icon, c, QRectF(x, g.ratings.center().y() - 5, 10, 10), 10);
            // The icon's 10 and a gap of 4; after the text come 8 before the next rating.
            x += 14;
            const double w = textWidth(Theme::Typography::caption(), qs(r.text));
            drawText(p, QRectF(x, g.ratings.top(), w + 1, g.ratings.height()),
                     Theme::Typography::caption(), c, qs(r.text));
            x += w + 8;
        }
    }

    // Applies to the action buttons and the "more" button together, and is set back before the
    // player is drawn.
    p.setOpacity(m.actionBarOpacity);
    for (std::size_t i = 0; i < m.actions.size(); ++i) {
        const RowControl self{K::action, static_cast<int>(i)};
        paintActionButton(p, g.actions[i], m.actions[i], hovered == self, pressed == self);
    }
    {
        QPainterPath circle;
        circle.addEllipse(g.more);
        p.fillPath(circle, toQColor(Theme::Materials::ultraThin()));
        paint::strokeInside(p, g.more, g.more.height() / 2, QBrush(toQColor(hairline())), 0.5);
        paintNucleoIcon(p, NucleoIcon::dots, secondary, g.more, 16);
    }
    p.setOpacity(1);
    // The panel's height is part of the geometry even while its entrance has not begun, so the row
    // does not change size as it fades in.
    if (m.player && playerMotion.opacity > 0) {
        // The panel's entrance: faded and scaled about its top edge.
        p.save();
        applyMotion(p, playerMotion, QPointF(g.player.center().x(), g.player.top()));
        paintPlayer(p, g, *m.player, local.isDragging);
        p.restore();
    }
    // Comes after the content so that highlight and border lie over it, with the same selection
    // and hover state as the background.
    cardLayers().paint(p, card, true, m.isSelected, local.isHovered, scheme);
    p.restore();
}

}  // namespace velto::history_view
