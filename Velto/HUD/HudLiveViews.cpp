#include "Velto/HUD/HudLiveViews.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/ProcessingAnimation.h"

namespace velto {

namespace {

QFont systemFont(double size, QFont::Weight weight, bool monospaced = false) {
    QFont f = monospaced ? QFont(QStringLiteral("monospace")) : QFont();
    if (monospaced) f.setStyleHint(QFont::Monospace);
    f.setPointSizeF(size);
    f.setWeight(weight);
    return f;
}

QString styleSheetColor(const QColor& c) {
    return QStringLiteral("color: rgba(%1, %2, %3, %4);")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alphaF());
}

}  // namespace

// ---- BarWaveformView ----

BarWaveformView::BarWaveformView(core::DynamicColor barColor, HudContentModel::WaveformStyle style,
                                 bool fadeEdges, QWidget* parent)
    : QWidget(parent), barColor_(barColor), style_(style), fadeEdges_(fadeEdges) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void BarWaveformView::setLevels(const std::vector<double>& levels) {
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
    QImage layer(size() * devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(devicePixelRatioF());
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        QColor color = toQColor(barColor_);
        if (!recording_) color.setAlphaF(color.alphaF() * 0.4);
        for (const auto& b : bars) {
            QPainterPath path;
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

HudRoundButton::HudRoundButton(double side, Painter painter, std::function<void()> onPress,
                               QWidget* parent)
    : QAbstractButton(parent), side_(side), painter_(std::move(painter)) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(static_cast<int>(side * 1.2) + 2, static_cast<int>(side * 1.2) + 2);
    connect(this, &QAbstractButton::clicked, this, [onPress = std::move(onPress)] {
        if (onPress) onPress();
    });
}

QSize HudRoundButton::sizeHint() const {
    return minimumSize();
}

void HudRoundButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void HudRoundButton::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

void HudRoundButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Hovering enlarges the button about its centre.
    const double side = side_ * (hovered_ ? 1.1 : 1.0);
    const QRectF r(width() / 2.0 - side / 2, height() / 2.0 - side / 2, side, side);
    painter_(p, r, hovered_);
}

// ---- RecordingView ----

RecordingView::RecordingView(std::function<void()> onStop, std::function<void()> onCancel,
                             QWidget* parent)
    : QWidget(parent) {
    setAttribute(Qt::WA_Hover);
    setFixedHeight(32);
    meter_ = new BarWaveformView(Theme::Colors::accent(), {3, 2, 3}, true, this);
    stop_ = new HudRoundButton(
        20,
        [](QPainter& p, const QRectF& r, bool hovered) {
            QPainterPath circle;
            circle.addEllipse(r);
            painting::drawShadow(p, circle, QColor(0, 0, 0, 38), 2, 0, 1);
            p.fillPath(circle, toQColor(Theme::Materials::ultraThin()));
            QColor red = toQColor(Theme::System::red());
            if (!hovered) red.setAlphaF(red.alphaF() * 0.8);
            const double s = 8 * r.width() / 20;
            p.fillPath(painting::roundedRect(
                           QRectF(r.center().x() - s / 2, r.center().y() - s / 2, s, s), 2),
                       red);
        },
        std::move(onStop), this);
    stop_->setObjectName(QStringLiteral("stopButton"));
    stop_->setToolTip(QStringLiteral("Stop recording"));
    cancel_ = new HudRoundButton(
        16,
        [](QPainter& p, const QRectF& r, bool hovered) {
            QPainterPath circle;
            circle.addEllipse(r);
            painting::drawShadow(p, circle, QColor(0, 0, 0, 26), 2, 0, 1);
            p.fillPath(circle, toQColor(Theme::Materials::ultraThin()));
            paintNucleoIcon(
                p, core::NucleoIcon::xmark,
                toQColor(hovered ? Theme::System::label() : Theme::System::secondaryLabel()), r,
                8 * r.width() / 16);
        },
        std::move(onCancel), this);
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    cancel_->setToolTip(QStringLiteral("Cancel (ESC)"));
    chip_ = new QLabel(QString::fromStdString(HudContentModel::timerText(0)), this);
    chip_->setObjectName(QStringLiteral("timeChip"));
    chip_->setFont(systemFont(9, QFont::Medium, true));
    QColor text = toQColor(Theme::System::label());
    text.setAlphaF(text.alphaF() * 0.8);
    const QColor chipFill = toQColor(Theme::Materials::ultraThin());
    chip_->setStyleSheet(styleSheetColor(text) +
                         QStringLiteral("background: rgba(%1, %2, %3, %4); border-radius: 6px; "
                                        "padding: 2px 6px;")
                             .arg(chipFill.red())
                             .arg(chipFill.green())
                             .arg(chipFill.blue())
                             .arg(chipFill.alphaF()));
    setHovered(false);
}

void RecordingView::update(const std::vector<double>& levels, double duration) {
    meter_->setLevels(levels);
    chip_->setText(QString::fromStdString(HudContentModel::timerText(duration)));
    chip_->adjustSize();
    resizeEvent(nullptr);
}

void RecordingView::setHovered(bool hovered) {
    hovered_ = hovered;
    stop_->setVisible(hovered);
    cancel_->setVisible(hovered);
    chip_->setVisible(hovered);
}

void RecordingView::enterEvent(QEnterEvent*) {
    setHovered(true);
}

void RecordingView::leaveEvent(QEvent*) {
    setHovered(false);
}

void RecordingView::resizeEvent(QResizeEvent*) {
    meter_->setGeometry(0, 0, width(), 32);
    stop_->move(0, (height() - stop_->height()) / 2);
    cancel_->move(width() - cancel_->width(), (height() - cancel_->height()) / 2);
    chip_->adjustSize();
    chip_->move((width() - chip_->width()) / 2, height() - chip_->height());
}

// ---- StreamingPreviewView ----

StreamingPreviewView::StreamingPreviewView(QWidget* parent)
    : QWidget(parent), dot_(Theme::Colors::accent()), labelColor_(Theme::System::tertiaryLabel()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 16);
    column->setSpacing(4);
    scroll_ = new QScrollArea(this);
    scroll_->setFixedHeight(52);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    scroll_->setStyleSheet(QStringLiteral("background: transparent;"));
    text_ = new QLabel(scroll_);
    text_->setObjectName(QStringLiteral("transcriptEnd"));
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text_->setFont(systemFont(13, QFont::Normal));
    scroll_->setWidget(text_);
    column->addWidget(scroll_);
    column->addStretch();
    update("", false, false, false, false);
}

void StreamingPreviewView::update(const std::string& transcript, bool eouDetected,
                                  bool speechDetected, bool connectionUnstable, bool isConnecting) {
    auto [text, placeholder] = HudContentModel::transcriptText(transcript);
    const bool changed = transcript_ && *transcript_ != transcript;
    transcript_ = transcript;
    QColor color = toQColor(placeholder ? Theme::System::secondaryLabel() : Theme::System::label());
    color.setAlphaF(color.alphaF() * (placeholder ? 0.5 : 0.85));
    text_->setStyleSheet(styleSheetColor(color));
    text_->setText(QString::fromStdString(text));
    if (changed) {
        // Keep the newest words in view: the end of the text aligns with the bottom.
        text_->adjustSize();
        scroll_->verticalScrollBar()->setValue(scroll_->verticalScrollBar()->maximum());
    }
    auto mark = HudContentModel::statusMark(isConnecting, connectionUnstable, speechDetected);
    status_ = QString::fromStdString(mark.label);
    dot_ = mark.dotColor;
    labelColor_ = mark.labelColor;
    eou_ = eouDetected;
    QWidget::update();
}

void StreamingPreviewView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double rowY = height() - 12;
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(dot_));
    p.drawEllipse(QRectF(0, rowY + 3.5, 5, 5));
    p.setFont(systemFont(9, QFont::Medium));
    p.setPen(toQColor(labelColor_));
    p.drawText(QRectF(9, rowY, width() - 9, 12), Qt::AlignLeft | Qt::AlignVCenter, status_);
    if (eou_) {
        QFont f = systemFont(9, QFont::DemiBold);
        const double textWidth = QFontMetricsF(f).horizontalAdvance(QStringLiteral("EOU"));
        const double x = width() - textWidth - 8;
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(Theme::System::green()));
        p.drawEllipse(QRectF(x, rowY + 3.5, 5, 5));
        p.setFont(f);
        p.setPen(toQColor(Theme::System::green()));
        p.drawText(QRectF(x + 8, rowY, textWidth, 12), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("EOU"));
    }
}

// ---- ProgressCardView ----

ProgressCardView::ProgressCardView(Kind kind, std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    if (kind == Kind::processing) {
        auto* bars = new ProcessingAnimation(ProcessingState::processing, 5, 4, 3, 20,
                                             Theme::Colors::accent(), std::move(clock), this);
        bars->setFixedSize(32, 20);
        row->addWidget(bars);
    } else {
        // A downward arrow: the download icon stands in for the symbol library's circled arrow.
        auto* icon =
            new NucleoIconView(core::NucleoIcon::download, Theme::Colors::accent(), 16, this);
        icon->setFixedSize(24, 20);
        row->addWidget(icon);
    }
    auto* title = new QLabel(kind == Kind::processing ? QStringLiteral("Transcribing...")
                                                      : QStringLiteral("Downloading..."),
                             this);
    title->setFont(systemFont(12, QFont::Medium));
    title->setStyleSheet(styleSheetColor(toQColor(Theme::System::label())));
    row->addWidget(title);
    row->addStretch();
    duration_ = new QLabel(this);
    duration_->setObjectName(QStringLiteral("durationLabel"));
    duration_->setFont(systemFont(11, QFont::Medium, true));
    duration_->setStyleSheet(styleSheetColor(toQColor(Theme::System::secondaryLabel())));
    row->addWidget(duration_);
    update("", 0);
}

void ProgressCardView::update(const std::string&, double duration) {
    duration_->setText(QString::fromStdString(HudContentModel::durationLabel(duration)));
}

}  // namespace velto
