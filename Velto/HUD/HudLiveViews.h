#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <vector>

#include "Velto/HUD/HudContentModel.h"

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

// A small round HUD button whose look depends on its hover state; it sends `onPress` once per
// click.
class HudRoundButton : public QAbstractButton {
public:
    using Painter = std::function<void(QPainter&, const QRectF&, bool hovered)>;
    HudRoundButton(double side, Painter painter, std::function<void()> onPress,
                   QWidget* parent = nullptr);
    bool isHovered() const { return hovered_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    double side_;
    Painter painter_;
    bool hovered_ = false;
};

// The level meter while the microphone records; hovering reveals the stop and cancel buttons
// and the time chip.
class RecordingView : public QWidget {
public:
    RecordingView(std::function<void()> onStop, std::function<void()> onCancel,
                  QWidget* parent = nullptr);
    void update(const std::vector<double>& levels, double duration);
    bool isHovered() const { return hovered_; }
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
    bool hovered_ = false;
};

// The live transcript and its status row while streamed text comes in.
class StreamingPreviewView : public QWidget {
public:
    explicit StreamingPreviewView(QWidget* parent = nullptr);
    void update(const std::string& transcript, bool eouDetected, bool speechDetected,
                bool connectionUnstable, bool isConnecting);
    QString text() const { return text_->text(); }
    QString statusLabel() const { return status_; }
    bool showsEndOfUtterance() const { return eou_; }
    QSize sizeHint() const override { return {204, 68}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QScrollArea* scroll_;
    QLabel* text_;
    std::optional<std::string> transcript_;
    QString status_;
    core::DynamicColor dot_, labelColor_;
    bool eou_ = false;
};

// "Transcribing..." or "Downloading..." with the recorded length in whole seconds.
class ProgressCardView : public QWidget {
public:
    enum class Kind { processing, downloadingModel };
    ProgressCardView(Kind kind, std::shared_ptr<rt::Clock> clock, QWidget* parent = nullptr);
    void update(const std::string& model, double duration);
    QString durationText() const { return duration_->text(); }

private:
    QLabel* duration_;
};

}  // namespace velto
