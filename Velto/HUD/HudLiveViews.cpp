/*
 * Paints and drives the live parts of the dictation HUD: a bar meter, round hover buttons, and the
 * cards for recording, streamed text and progress. Owners push new data in through setters or a
 * card's own update(), which stores it, starts an animation where something changed and asks for a
 * repaint. Motion is never stored per frame: paint code asks each animation for its value at the
 * current clock time. A RepaintTicker takes a check that tells whether anything still moves, so
 * code that starts a motion must also kick the ticker. The cards' update() overloads hide
 * QWidget::update(), which has to be called by its full name inside them.
 */
#include "Velto/HUD/HudLiveViews.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/ProcessingAnimation.h"

namespace velto {

namespace {

// Builds a bare declaration with no selector, for the labels here that Qt paints itself. The
// colour channels go out as 0 to 255 and alpha as a fraction, so opaque red gives "color:
// rgba(255, 0, 0, 1);".
QString styleSheetColor(const QColor& c) {
    return QStringLiteral("color: rgba(%1, %2, %3, %4);")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alphaF());
}

// Runs `paint` with a painter on `widget` and shows what it drew at `opacity` as one layer, as
// a graphics effect would: while it fades, it is drawn into an image first, so that its parts
// (a shadow under its shape, a mark on its fill) do not show through each other.
void paintFaded(QWidget* widget, double opacity, const std::function<void(QPainter&)>& paint) {
    // The opacity often comes from a spring, which can run slightly past its ends.
    opacity = std::clamp(opacity, 0.0, 1.0);
    if (opacity <= 0 || widget->size().isEmpty()) return;
    // At full opacity the parts cannot show through each other, so the extra image is skipped.
    if (opacity >= 1) {
        QPainter p(widget);
        paint(p);
        return;
    }
    const qreal dpr = widget->devicePixelRatioF();
    // The image is sized in device pixels but painted in widget coordinates: a 22 by 22 widget at
    // a ratio of 2 gets 44 by 44 pixels, and `paint` still sees 22 by 22.
    QImage layer(widget->size() * dpr, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    {
        // This painter lives in its own scope so that it has finished with the image before the
        // image is drawn onto the widget.
        QPainter p(&layer);
        paint(p);
    }
    QPainter p(widget);
    p.setOpacity(opacity);
    p.drawImage(0, 0, layer);
}

}  // namespace

// ---- BarWaveformView ----

BarWaveformView::BarWaveformView(core::DynamicColor barColor, HudContentModel::WaveformStyle style,
                                 bool fadeEdges, QWidget* parent)
    : QWidget(parent), barColor_(barColor), style_(style), fadeEdges_(fadeEdges) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void BarWaveformView::setLevels(const std::vector<double>& levels) {
    // Equal levels leave the version alone, so updateVersion() counts real changes and not calls.
    if (levels == levels_) return;
    levels_ = levels;
    ++updateVersion_;  // wraps at 2^64
    update();
}

void BarWaveformView::setRecording(bool recording) {
    if (recording == recording_) return;
    recording_ = recording;
    update();
}

void BarWaveformView::paintEvent(QPaintEvent*) {
    const double w = width(), h = height();
    auto bars = HudContentModel::waveformBars(levels_, style_, w, h);
    if (bars.empty()) return;
    // The bars go into an image of their own because the edge mask below cuts the alpha of
    // whatever is already on its target. Drawn straight on the widget, it would also cut what lies
    // behind the bars.
    QImage layer(size() * devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(devicePixelRatioF());
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        QColor color = toQColor(barColor_);
        // While not recording, the bars keep their shape and drop to 40 % of their opacity.
        if (!recording_) color.setAlphaF(color.alphaF() * 0.4);
        for (const auto& b : bars) {
            QPainterPath path;
            // A radius of half the bar width gives the bars fully round ends.
            path.addRoundedRect(QRectF(b.x, b.y, b.width, b.height), style_.barWidth / 2,
                                style_.barWidth / 2);
            p.fillPath(path, color);
        }
        if (fadeEdges_) {
            // The outer 8 % at each end fade out.
            p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            QLinearGradient mask(0, 0, w, 0);
            mask.setColorAt(0, Qt::transparent);
            mask.setColorAt(0.08, Qt::white);
            mask.setColorAt(0.92, Qt::white);
            mask.setColorAt(1, Qt::transparent);
            p.fillRect(rect(), mask);
        }
    }
    QPainter p(this);
    p.drawImage(0, 0, layer);
}

// ---- HudRoundButton ----

HudRoundButton::HudRoundButton(double side, HoverMotion hover, std::shared_ptr<rt::Clock> clock,
                               Painter painter, std::function<void()> onPress, QWidget* parent)
    : QAbstractButton(parent),
      side_(side),
      hover_(hover),
      clock_(std::move(clock)),
      painter_(std::move(painter)) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    // Room for the hovered size (a spring may overshoot a little) and the mark's shadow.
    const int room = static_cast<int>(std::ceil(side * std::max(1.1, hover.hoveredScale()))) + 4;
    setFixedSize(room, room);
    ticker_ = new RepaintTicker(this, [this] { return hover_.isAnimating(clock_->now()); });
    // Going through clicked() means keyboard-free activation, such as a click() call from code,
    // also reaches the callback. An empty callback is allowed and does nothing.
    connect(this, &QAbstractButton::clicked, this, [onPress = std::move(onPress)] {
        if (onPress) onPress();
    });
}

QSize HudRoundButton::sizeHint() const {
    // The constructor fixed the size, so the minimum size is the exact size; layouts get it from
    // here.
    return minimumSize();
}

void HudRoundButton::setHovered(bool hovered) {
    // HoverMotion ignores a repeated state, so a second enter event does not restart the
    // animation.
    hover_.setHovered(hovered, clock_->now());
    ticker_->kick();
    update();
}

void HudRoundButton::enterEvent(QEnterEvent*) {
    setHovered(true);
}

void HudRoundButton::leaveEvent(QEvent*) {
    setHovered(false);
}

void HudRoundButton::paintEvent(QPaintEvent*) {
    // One clock reading serves both scale and progress, so the size and the colours belong to the
    // same moment.
    const auto now = clock_->now();
    // Hovering enlarges the button about its centre.
    const double side = side_ * hover_.scale(now);
    // The rectangle grows evenly on all sides: a side of 20 at scale 1.1 is drawn 22 wide around
    // the unchanged centre.
    const QRectF r(width() / 2.0 - side / 2, height() / 2.0 - side / 2, side, side);
    const double hover = hover_.progress(now);
    // The opacity is asked for on each paint. Without a source it counts as 1, which paints
    // directly without the layer.
    paintFaded(this, opacity_ ? opacity_() : 1, [&](QPainter& p) {
        p.setRenderHint(QPainter::Antialiasing);
        painter_(p, r, hover);
    });
}

// ---- TimeChip ----

TimeChip::TimeChip(const QString& text, std::function<double()> opacity, QWidget* parent)
    : QLabel(text, parent), opacity_(std::move(opacity)) {
    setAlignment(Qt::AlignCenter);
    setContentsMargins(6, 2, 6, 2);
}

void TimeChip::paintEvent(QPaintEvent*) {
    // Replaces QLabel's painting completely, so fill, text, font and alignment are all drawn here
    // from the label's properties. Unlike the round button, the chip needs a callable opacity
    // source: an empty one would throw here.
    paintFaded(this, opacity_(), [this](QPainter& p) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(Theme::Materials::ultraThin()));
        p.drawRoundedRect(QRectF(rect()), 6, 6);
        QColor text = toQColor(Theme::System::label());
        text.setAlphaF(text.alphaF() * 0.8);
        p.setPen(text);
        // Set by hand because during a fade the painter works on an image, which does not carry
        // the label's font.
        p.setFont(font());
        p.drawText(contentsRect(), static_cast<int>(alignment()), this->text());
    });
}

// ---- RecordingView ----

RecordingView::RecordingView(std::function<void()> onStop, std::function<void()> onCancel,
                             std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QWidget(parent), clock_(std::move(clock)), reveal_(Theme::Animation::gentle, 1) {
    setAttribute(Qt::WA_Hover);
    setFixedHeight(32);
    ticker_ = new RepaintTicker(this, [this] {
        const bool running = reveal_.isAnimating(clock_->now());
        // Hiding waits until the fade has settled and the pointer is still away; if it came back
        // in the meantime, the controls stay.
        if (!running && !reveal_.isHovered()) {
            stop_->hide();
            cancel_->hide();
            chip_->hide();
        }
        return running;
    });
    const HoverMotion press(Theme::Animation::Interactive::press, 1.1);
    // Created before the buttons and the chip, so it lies beneath them in the stacking order, as
    // its geometry covers the full width.
    meter_ = new BarWaveformView(Theme::Colors::accent(), {3, 2, 3}, true, this);
    stop_ = new HudRoundButton(
        20, press, clock_,
        [](QPainter& p, const QRectF& r, double hover) {
            QPainterPath circle;
            circle.addEllipse(r);
            painting::drawShadow(p, circle, QColor(0, 0, 0, 38), 2, 0, 1);
            p.fillPath(circle, toQColor(Theme::Materials::ultraThin()));
            QColor red = toQColor(Theme::System::red());
            QColor dimmed = red;
            dimmed.setAlphaF(red.alphaF() * 0.8);
            // The square is sized relative to the drawn circle, so it grows with the hover: 8 in a
            // circle of 20, and 8.8 in one of 22.
            const double s = 8 * r.width() / 20;
            p.fillPath(painting::roundedRect(
                           QRectF(r.center().x() - s / 2, r.center().y() - s / 2, s, s), 2),
                       blend(dimmed, red, hover));
        },
        std::move(onStop), this);
    stop_->setObjectName(QStringLiteral("stopButton"));
    stop_->setToolTip(QStringLiteral("Stop recording"));
    cancel_ = new HudRoundButton(
        16, press, clock_,
        [](QPainter& p, const QRectF& r, double hover) {
            QPainterPath circle;
            circle.addEllipse(r);
            painting::drawShadow(p, circle, QColor(0, 0, 0, 26), 2, 0, 1);
            p.fillPath(circle, toQColor(Theme::Materials::ultraThin()));
            // The cross follows the circle in the same way, at half its width.
            paintNucleoIcon(p, core::NucleoIcon::xmark,
                            blend(toQColor(Theme::System::secondaryLabel()),
                                  toQColor(Theme::System::label()), hover),
                            r, 8 * r.width() / 16);
        },
        std::move(onCancel), this);
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    cancel_->setToolTip(QStringLiteral("Cancel (ESC)"));
    // The buttons and the chip fade in and out with the pointer over the card.
    const auto reveal = [this] { return controlsOpacity(); };
    stop_->setOpacity(reveal);
    cancel_->setOpacity(reveal);
    chip_ = new TimeChip(QString::fromStdString(HudContentModel::timerText(0)), reveal, this);
    chip_->setObjectName(QStringLiteral("timeChip"));
    chip_->setFont(Theme::Typography::system(9, QFont::Medium, true));
    // They start hidden to match a reveal at rest; setHovered(true) is what first shows them.
    for (QWidget* control : {static_cast<QWidget*>(stop_), static_cast<QWidget*>(cancel_),
                             static_cast<QWidget*>(chip_)})
        control->hide();
}

void RecordingView::update(const std::vector<double>& levels, double duration) {
    meter_->setLevels(levels);
    chip_->setText(QString::fromStdString(HudContentModel::timerText(duration)));
    chip_->adjustSize();
    // A new text can change the chip's width, so it has to be centred again even though the card
    // kept its size. The handler never reads its event, which is why null is fine here.
    resizeEvent(nullptr);
}

void RecordingView::setHovered(bool hovered) {
    reveal_.setHovered(hovered, clock_->now());
    // Fading out, the controls take no clicks; they go once the fade ends.
    for (QWidget* control : {static_cast<QWidget*>(stop_), static_cast<QWidget*>(cancel_),
                             static_cast<QWidget*>(chip_)}) {
        // The attribute is set back on each entry, so a pointer that returns in mid-fade finds the
        // buttons clickable at once.
        control->setAttribute(Qt::WA_TransparentForMouseEvents, !hovered);
        if (hovered) control->show();
    }
    // Needed in both directions: the ticker's check also does the hiding after a leave.
    ticker_->kick();
}

void RecordingView::enterEvent(QEnterEvent*) {
    setHovered(true);
}

void RecordingView::leaveEvent(QEvent*) {
    setHovered(false);
}

// Stop sits at the left edge, cancel at the right, both centred vertically, and the chip at the
// bottom centre. In a card of 264 by 32, a cancel button of 22 lands at x 242, y 5.
void RecordingView::resizeEvent(QResizeEvent*) {
    meter_->setGeometry(0, 0, width(), 32);
    stop_->move(0, (height() - stop_->height()) / 2);
    cancel_->move(width() - cancel_->width(), (height() - cancel_->height()) / 2);
    chip_->adjustSize();
    chip_->move((width() - chip_->width()) / 2, height() - chip_->height());
}

// ---- StreamingPreviewView ----

StreamingPreviewView::StreamingPreviewView(std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QWidget(parent),
      dot_(Theme::Colors::accent()),
      labelColor_(Theme::System::tertiaryLabel()),
      clock_(std::move(clock)) {
    // The pulse never ends while the mark is shown; the badge settles.
    ticker_ = new RepaintTicker(this, [this] {
        const auto now = clock_->now();
        const bool scrolling = scrollOffset_.isAnimating(now);
        // The second test writes the final step: once the animation has ended, the bar can still
        // stand short of the target. Positions are rounded because the scroll bar takes whole
        // numbers.
        if (scrolling || scrollOffset_.target() != scroll_->verticalScrollBar()->value())
            scroll_->verticalScrollBar()->setValue(static_cast<int>(std::lround(scrollOffset())));
        return pulse_.isPulsing() || eouShown_.isAnimating(now) || markFade_.isAnimating(now) ||
               scrolling;
    });
    auto* column = new QVBoxLayout(this);
    // The bottom margin of 16 keeps room for the status row, which is no child widget but is drawn
    // by paintEvent(). With the text area's 52 it makes the 68 of sizeHint().
    column->setContentsMargins(0, 0, 0, 16);
    column->setSpacing(4);
    scroll_ = new QScrollArea(this);
    scroll_->setFixedHeight(52);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bars are only hidden from view; the vertical one still holds the scroll position and
    // range that the animation uses.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    scroll_->setStyleSheet(QStringLiteral("background: transparent;"));
    text_ = new QLabel(scroll_);
    text_->setObjectName(QStringLiteral("transcriptEnd"));
    text_->setTextFormat(Qt::PlainText);  // what was heard, never markup
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text_->setFont(Theme::Typography::system(13, QFont::Normal));
    scroll_->setWidget(text_);
    column->addWidget(scroll_);
    column->addStretch();
    // Has to come after the ticker, the scroll area and the label exist, since update() uses them.
    // transcript_ is still unset, so no scroll starts, and any cross-fade from the initial empty
    // mark is undone right below.
    update("", false, false, false, false);
    // The first mark is there from the start.
    replaced_.reset();
    markFade_.set(1);
}

void StreamingPreviewView::update(const std::string& transcript, bool eouDetected,
                                  bool speechDetected, bool connectionUnstable, bool isConnecting) {
    auto [text, placeholder] = HudContentModel::transcriptText(transcript);
    // The first transcript never counts as a change; later ones do only when the text differs.
    const bool changed = transcript_ && *transcript_ != transcript;
    transcript_ = transcript;
    QColor color = toQColor(placeholder ? Theme::System::secondaryLabel() : Theme::System::label());
    color.setAlphaF(color.alphaF() * (placeholder ? 0.5 : 0.85));
    text_->setStyleSheet(styleSheetColor(color));
    text_->setText(QString::fromStdString(text));
    if (changed) {
        // Keep the newest words in view: the end of the text moves to the bottom, from wherever
        // the area stands now.
        text_->adjustSize();
        scrollOffset_.set(scroll_->verticalScrollBar()->value());
        // scrollEnd() is read after the label got its new text and size, because the bar's range
        // depends on the label's height.
        scrollOffset_.animate(scrollEnd(), core::Animation::easeInOut(0.35), clock_->now());
        ticker_->kick();
    }
    auto mark = HudContentModel::statusMark(isConnecting, connectionUnstable, speechDetected);
    // Both marks are built before the fields are overwritten below; the old one is needed for the
    // comparison and for the fade-out.
    const Mark shown{status_, dot_, labelColor_, pulsing_};
    const Mark next{QString::fromStdString(mark.label), mark.dotColor, mark.labelColor,
                    mark.pulsing};
    // Any difference in label, colours or pulsing starts a cross-fade. If one is already running,
    // the mark shown so far becomes the replaced one and the older mark is dropped.
    if (!(next == shown)) {
        replaced_ = shown;
        markFade_.set(0);
        markFade_.animate(1, Theme::Animation::gentle, clock_->now());
        ticker_->kick();
    }
    status_ = next.label;
    dot_ = next.dot;
    labelColor_ = next.labelColor;
    pulsing_ = next.pulsing;
    // Only a flip starts the badge's animation, so repeated updates with the same flag leave it
    // running undisturbed.
    if (eouDetected != eou_) {
        eouShown_.animate(eouDetected ? 1 : 0, Theme::Animation::gentle, clock_->now());
        ticker_->kick();
    }
    eou_ = eouDetected;
    // The mark and the badge are painted by this widget itself, so it needs its own repaint
    // besides those of the label.
    QWidget::update();
}

MotionFrame StreamingPreviewView::dotMotion() const {
    return pulsing_ ? pulse_.frame(clock_->now()) : MotionFrame{};
}

int StreamingPreviewView::scrollEnd() const {
    return scroll_->verticalScrollBar()->maximum();
}

double StreamingPreviewView::statusOpacity() const {
    // Clamped because the spring can overshoot, and because fadingStatus() subtracts this value
    // from 1.
    return std::clamp(markFade_.value(clock_->now()), 0.0, 1.0);
}

std::optional<std::pair<QString, double>> StreamingPreviewView::fadingStatus() const {
    // replaced_ stays set after the fade, so it is the animation check that ends the old mark.
    // While it runs, the two opacities add up to 1: 0.3 for the new mark means 0.7 for the old.
    if (!replaced_ || !markFade_.isAnimating(clock_->now())) return std::nullopt;
    return std::pair(replaced_->label, 1 - statusOpacity());
}

MotionFrame StreamingPreviewView::endOfUtteranceMotion() const {
    // Scales from 0.8 about its centre with a fade.
    const double k = std::clamp(eouShown_.value(clock_->now()), 0.0, 1.0);
    // Halfway in, k is 0.5 and the badge is drawn at half opacity and a scale of 0.9.
    return {k, 0.8 + 0.2 * k, 0};
}

void StreamingPreviewView::showEvent(QShowEvent*) {
    // The pulse counts from this moment. Starting it draws nothing by itself, so the ticker is
    // kicked as well.
    pulse_.start(clock_->now());
    ticker_->kick();
}

void StreamingPreviewView::hideEvent(QHideEvent*) {
    // Shown again, the mark starts from rest.
    pulse_.stop();
}

void StreamingPreviewView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The status row takes the lowest 12 pixels, so it starts at y 56 in a view 68 high.
    const double rowY = height() - 12;
    // A value from fadingStatus() guarantees that replaced_ is set. The old mark goes first and
    // the new one on top of it.
    if (auto fading = fadingStatus()) paintMark(p, *replaced_, fading->second, rowY);
    paintMark(p, Mark{status_, dot_, labelColor_, pulsing_}, statusOpacity(), rowY);
    const MotionFrame badge = endOfUtteranceMotion();
    if (badge.opacity > 0) {
        QFont f = Theme::Typography::system(9, QFont::DemiBold);
        const double textWidth = QFontMetricsF(f).horizontalAdvance(QStringLiteral("EOU"));
        // The 8 pixels before the text hold the 5 pixel dot and a gap of 3, and the whole badge
        // ends at the right edge.
        const double x = width() - textWidth - 8;
        const QPointF centre(x + (textWidth + 8) / 2, rowY + 6);
        p.setOpacity(badge.opacity);
        // Moving the origin to the badge's centre, scaling and moving back keeps that centre
        // fixed. The badge is drawn last, so the painter's state needs no restoring.
        p.translate(centre);
        p.scale(badge.scale, badge.scale);
        p.translate(-centre);
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(Theme::System::green()));
        p.drawEllipse(QRectF(x, rowY + 3.5, 5, 5));
        p.setFont(f);
        p.setPen(toQColor(Theme::System::green()));
        p.drawText(QRectF(x + 8, rowY, textWidth, 12), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("EOU"));
    }
}

void StreamingPreviewView::paintMark(QPainter& p, const Mark& mark, double opacity,
                                     double rowY) const {
    if (opacity <= 0) return;
    p.save();
    p.setOpacity(opacity);
    p.setPen(Qt::NoPen);
    const MotionFrame dot = mark.pulsing ? pulse_.frame(clock_->now()) : MotionFrame{};
    // The dot grows about a fixed centre: a pulse scale of 1.2 turns its diameter from 5 into 6.
    const double d = 5 * dot.scale;
    p.save();
    // setOpacity() replaces the earlier value instead of adding to it, so the fade is multiplied
    // in again: 0.5 for the mark and 0.7 for the dot give 0.35. The inner save and restore keep
    // this off the label.
    p.setOpacity(opacity * dot.opacity);
    p.setBrush(toQColor(mark.dot));
    p.drawEllipse(QRectF(2.5 - d / 2, rowY + 6 - d / 2, d, d));
    p.restore();
    p.setFont(Theme::Typography::system(9, QFont::Medium));
    p.setPen(toQColor(mark.labelColor));
    p.drawText(QRectF(9, rowY, width() - 9, 12), Qt::AlignLeft | Qt::AlignVCenter, mark.label);
    p.restore();
}

// ---- ProgressCardView ----

ProgressCardView::ProgressCardView(Kind kind, std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QWidget(parent), clock_(clock), pulses_(kind == Kind::downloadingModel) {
    ticker_ = new RepaintTicker(this, [this] { return pulse_.isPulsing(); });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    if (kind == Kind::processing) {
        // The moved pointer is the parameter; clock_ holds its own copy, which the pulse goes on
        // using.
        auto* bars = new ProcessingAnimation(ProcessingState::processing, 5, 4, 3, 20,
                                             Theme::Colors::accent(), std::move(clock), this);
        bars->setFixedSize(32, 20);
        row->addWidget(bars);
    } else {
        // A downward arrow: the download icon stands in for the symbol library's circled arrow.
        auto* icon = new MotionIconView(core::NucleoIcon::download, Theme::Colors::accent(), 16,
                                        [this] { return iconMotion(); }, this);
        icon->setFixedSize(24, 20);
        row->addWidget(icon);
    }
    auto* title = new QLabel(kind == Kind::processing ? QStringLiteral("Transcribing...")
                                                      : QStringLiteral("Downloading..."),
                             this);
    title->setObjectName(QStringLiteral("progressTitle"));
    title->setFont(Theme::Typography::system(12, QFont::Medium));
    title->setStyleSheet(styleSheetColor(toQColor(Theme::System::label())));
    row->addWidget(title);
    row->addStretch();
    duration_ = new QLabel(this);
    duration_->setObjectName(QStringLiteral("durationLabel"));
    duration_->setFont(Theme::Typography::system(11, QFont::Medium, true));
    duration_->setStyleSheet(styleSheetColor(toQColor(Theme::System::secondaryLabel())));
    row->addWidget(duration_);
    update("", 0);
}

void ProgressCardView::showEvent(QShowEvent*) {
    // The processing card never starts the pulse; its bars were given the clock to animate on
    // their own.
    if (!pulses_) return;
    pulse_.start(clock_->now());
    ticker_->kick();
}

void ProgressCardView::hideEvent(QHideEvent*) {
    pulse_.stop();
}

// Only the duration can change after construction; the title and the icon are fixed by the kind.
void ProgressCardView::update(const std::string&, double duration) {
    duration_->setText(QString::fromStdString(HudContentModel::durationLabel(duration)));
}

}  // namespace velto
