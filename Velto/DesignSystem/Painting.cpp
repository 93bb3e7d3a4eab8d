#include "Velto/DesignSystem/Painting.h"

#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "Velto/DesignSystem/Appearance.h"

namespace velto::painting {

QPainterPath roundedRect(const QRectF& r, double radius) {
    QPainterPath p;
    const double rr = std::max(0.0, std::min(radius, std::min(r.width(), r.height()) / 2));
    p.addRoundedRect(r, rr, rr);
    return p;
}

QPainterPath capsule(const QRectF& r) {
    return roundedRect(r, std::min(r.width(), r.height()) / 2);
}

QLinearGradient gradient(QPointF from, QPointF to,
                         const std::vector<std::pair<double, core::Rgba>>& stops) {
    QLinearGradient g(from, to);
    for (const auto& [at, c] : stops) g.setColorAt(std::clamp(at, 0.0, 1.0), toQColor(c));
    return g;
}

void strokeInside(QPainter& p, const QRectF& r, double radius, const QBrush& brush, double width) {
    const double h = width / 2;
    QPen pen(brush, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    p.save();
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedRect(r.adjusted(h, h, -h, -h), std::max(0.0, radius - h)));
    p.restore();
}

void drawShadow(QPainter& p, const QPainterPath& shape, const QColor& color, double radius,
                double dx, double dy) {
    if (color.alpha() == 0) return;
    p.save();
    p.setPen(Qt::NoPen);
    const QPainterPath moved = shape.translated(dx, dy);
    if (radius <= 0.5) {
        p.setBrush(color);
        p.drawPath(moved);
        p.restore();
        return;
    }
    // Rings of decreasing strength approximate a gaussian blur of the shape.
    const int steps = 6;
    QPainterPathStroker stroker;
    for (int i = steps; i >= 1; --i) {
        const double spread = radius * i / steps;
        stroker.setWidth(spread * 2);
        stroker.setJoinStyle(Qt::RoundJoin);
        QPainterPath grown = stroker.createStroke(moved).united(moved);
        QColor c = color;
        c.setAlphaF(color.alphaF() / steps * 0.9);
        p.setBrush(c);
        p.drawPath(grown);
    }
    p.restore();
}

void drawShadow(QPainter& p, const QPainterPath& shape, const Theme::Shadows::ShadowStyle& s,
                core::Appearance a) {
    drawShadow(p, shape, toQColor(s.color, a), s.radius, s.x, s.y);
}

QColor brightness(const QColor& c, double amount) {
    auto ch = [&](double v) { return std::clamp(v + amount, 0.0, 1.0); };
    return QColor::fromRgbF(float(ch(c.redF())), float(ch(c.greenF())), float(ch(c.blueF())),
                            c.alphaF());
}

QString textWithinLines(const QFont& font, const QString& text, double width, int maxLines) {
    if (maxLines < 1) return text;
    // Only the text's first part is laid out, and only as far as what is shown: the first lines,
    // then what the last one's elided text may reach. A long text (a server's, a transcript)
    // laid out whole took the main thread a second a megabyte at every change of what the label
    // shows, and a word or a run of marks longer than the part was shown whole, for the label to
    // lay out. No few lines show more than the part.
    constexpr qsizetype kMostLaidOut = 8192;
    constexpr std::size_t kMostLinesPastTheShown = 64;
    QString part = text.left(kMostLaidOut);
    if (part.size() < text.size() && part.back().isHighSurrogate()) part.chop(1);
    const bool cut = part.size() < text.size();
    // Laid out as the painter's word wrap lays it out, line breaks included.
    QString laidOut = part;
    laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laidOut, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    std::vector<std::pair<int, int>> lines;  // start, length
    const auto most = static_cast<std::size_t>(maxLines);
    double restWidth = 0;  // of the lines from the last one shown on
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.emplace_back(line.textStart(), line.textLength());
        if (lines.size() < most) continue;
        restWidth += line.naturalTextWidth();
        if (lines.size() > most &&
            (restWidth > width || lines.size() > most + kMostLinesPastTheShown))
            break;
    }
    layout.endLayout();
    if (!cut && lines.size() <= most) return text;
    QStringList shown;
    const std::size_t shownLines = std::min(lines.size(), most);
    for (std::size_t i = 0; i + 1 < shownLines; ++i) {
        QString line = part.mid(lines[i].first, lines[i].second);
        while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
        shown << line;
    }
    // The rest on one line, cut where it leaves the width, and an ellipsis for what follows.
    const int restStart = shownLines == 0 ? 0 : lines[shownLines - 1].first;
    const int restEnd = lines.empty() ? 0 : lines.back().first + lines.back().second;
    QString rest = part.mid(restStart, restEnd - restStart);
    rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QFontMetricsF metrics(font);
    QString last = metrics.elidedText(rest.trimmed(), Qt::ElideRight, width);
    if (!last.endsWith(QChar(0x2026)))
        last = metrics.elidedText(last + QChar(0x2026), Qt::ElideRight, width);
    shown << last;
    return shown.join(QLatin1Char('\n'));
}

}  // namespace velto::painting
