#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "Velto/HUD/HudContentModel.h"
#include "Velto/HUD/HudMotion.h"
#include "runtime/Clock.h"

namespace velto {

// The bar level meter of the dictation HUD and the realtime panel.
class BarWaveformView : public QWidget {
public:
    BarWaveformView(core::DynamicColor barColor, HudContentModel::WaveformStyle style,
                    bool fadeEdges, QWidget* parent = nullptr);
    void setLevels(const std::vector<double>& levels);
    void setRecording(bool recording);
    // Bumped on every change of the levels; each bump redraws the meter.
    std::uint64_t updateVersion() const { return updateVersion_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    core::DynamicColor barColor_;
    HudContentModel::WaveformStyle style_;
    bool fadeEdges_;
    bool recording_ = true;
    std::vector<double> levels_;
    std::uint64_t updateVersion_ = 0;
};

// A small round HUD button whose look follows its hover state along `hover` (its scale,
// colours and fill); it sends `onPress` once per click. The painter gets the hover's progress,
// 0 at rest and 1 hovered.
class HudRoundButton : public QAbstractButton {
public:
    using Painter = std::function<void(QPainter&, const QRectF&, double hover)>;
    HudRoundButton(double side, HoverMotion hover, std::shared_ptr<rt::Clock> clock,
                   Painter painter, std::function<void()> onPress, QWidget* parent = nullptr);
    bool isHovered() const { return hover_.isHovered(); }
    double hoverScale() const { return hover_.scale(clock_->now()); }
    double hoverProgress() const { return hover_.progress(clock_->now()); }
    // The button draws itself at the opacity `opacity` gives at the moment of painting (fully
    // opaque without one), for a button that fades inside a card: the card's MotionEffect must
    // be the only graphics effect there, as Qt cannot nest them (the inner one paints nothing
    // and every frame logs painter errors).
    void setOpacity(std::function<double()> opacity) { opacity_ = std::move(opacity); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    void setHovered(bool hovered);
    double side_;
    HoverMotion hover_;
    std::shared_ptr<rt::Clock> clock_;
    Painter painter_;
    std::function<double()> opacity_;
    RepaintTicker* ticker_;
};

// The recording card's time chip: its text on a rounded fill, drawn at the opacity `opacity`
// gives at the moment of painting, for the reason HudRoundButton::setOpacity gives.
class TimeChip : public QLabel {
public:
    TimeChip(const QString& text, std::function<double()> opacity, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::function<double()> opacity_;
};

// The level meter while the microphone records; hovering reveals the stop and cancel buttons
// and the time chip. They draw their own fade: the card has a MotionEffect.
class RecordingView : public QWidget {
public:
    RecordingView(std::function<void()> onStop, std::function<void()> onCancel,
                  std::shared_ptr<rt::Clock> clock, QWidget* parent = nullptr);
    void update(const std::vector<double>& levels, double duration);
    bool isHovered() const { return reveal_.isHovered(); }
    // The opacity of the buttons and the time chip: they fade in on hover and out on leave,
    // taking no clicks once the pointer left.
    double controlsOpacity() const { return reveal_.progress(clock_->now()); }
    HudRoundButton* stopButton() const { return stop_; }
    HudRoundButton* cancelButton() const { return cancel_; }
    QString timerText() const { return chip_->text(); }
    QSize sizeHint() const override { return {264, 32}; }

protected:
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void setHovered(bool hovered);
    BarWaveformView* meter_;
    HudRoundButton* stop_;
    HudRoundButton* cancel_;
    QLabel* chip_;
    std::shared_ptr<rt::Clock> clock_;
    HoverMotion reveal_;
    RepaintTicker* ticker_;
};

// The live transcript and its status row while streamed text comes in.
class StreamingPreviewView : public QWidget {
public:
    explicit StreamingPreviewView(std::shared_ptr<rt::Clock> clock, QWidget* parent = nullptr);
    void update(const std::string& transcript, bool eouDetected, bool speechDetected,
                bool connectionUnstable, bool isConnecting);
    QString text() const { return text_->text(); }
    QString statusLabel() const { return status_; }
    bool showsEndOfUtterance() const { return eou_; }
    // The status dot's pulse (at rest when its mark does not pulse) and the badge's entrance.
    MotionFrame dotMotion() const;
    MotionFrame endOfUtteranceMotion() const;
    // A new status mark cross-fades with the one it replaces along the gentle spring: the shown
    // mark's opacity, and the replaced mark's label and opacity while it fades out.
    double statusOpacity() const;
    std::optional<std::pair<QString, double>> fadingStatus() const;
    // Where the transcript area is scrolled to now: every change of the text scrolls its end
    // into view along the default 0.35 s ease-in-out.
    double scrollOffset() const { return scrollOffset_.value(clock_->now()); }
    int scrollEnd() const;
    QSize sizeHint() const override { return {204, 68}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    struct Mark {
        QString label;
        core::DynamicColor dot, labelColor;
        bool pulsing = false;
        friend bool operator==(const Mark&, const Mark&) = default;
    };
    void paintMark(QPainter& p, const Mark& mark, double opacity, double rowY) const;

    QScrollArea* scroll_;
    QLabel* text_;
    std::optional<std::string> transcript_;
    QString status_;
    core::DynamicColor dot_, labelColor_;
    bool eou_ = false;
    bool pulsing_ = false;
    std::optional<Mark> replaced_;
    core::AnimatedValue markFade_{1};
    core::AnimatedValue scrollOffset_{0};
    std::shared_ptr<rt::Clock> clock_;
    PulseAnimation pulse_;
    core::AnimatedValue eouShown_{0};
    RepaintTicker* ticker_;
};

// "Transcribing..." or "Downloading..." with the recorded length in whole seconds.
class ProgressCardView : public QWidget {
public:
    enum class Kind { processing, downloadingModel };
    ProgressCardView(Kind kind, std::shared_ptr<rt::Clock> clock, QWidget* parent = nullptr);
    void update(const std::string& model, double duration);
    QString durationText() const { return duration_->text(); }
    // The download arrow pulses from the moment the card is shown.
    MotionFrame iconMotion() const { return pulse_.frame(clock_->now()); }

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QLabel* duration_;
    std::shared_ptr<rt::Clock> clock_;
    PulseAnimation pulse_;
    bool pulses_;
    RepaintTicker* ticker_;
};

}  // namespace velto
