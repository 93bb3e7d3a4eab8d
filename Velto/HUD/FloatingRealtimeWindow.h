#pragma once

#include <QPainterPath>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Features/RealtimeConversation/RealtimeConversationFeature.h"
#include "Velto/HUD/HudMotion.h"
#include "Velto/HUD/RealtimePanelModel.h"
#include "Velto/HUD/ScreenEnvironment.h"
#include "Velto/HUD/WindowFade.h"
#include "runtime/MainExecutor.h"
#include "VeltoCore/DesignSystem/DesignColor.h"
#include "runtime/Store.h"

class QAbstractButton;
class QBoxLayout;
class QLabel;

namespace velto {

class BarWaveformView;

// The realtime conversation's view: product name, context, phase, the assistant's or the
// user's words, a level meter, a proposed hand-off and the session buttons. Reads the state
// through the store and sends four actions back.
class FloatingRealtimeContentView : public QWidget {
public:
    using Store =
        rt::ScopedStore<RealtimeConversationFeature::State, RealtimeConversationFeature::Action>;
    // Whether a spoken "go ahead" can approve a hand-off (an on-device model is installed);
    // asked at each hand-off. Without it only the button approves.
    using VoiceApproval = std::function<bool()>;
    FloatingRealtimeContentView(Store store, VoiceApproval voiceApproval = {},
                                QWidget* parent = nullptr);
    void render();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    // The outside texts (a reply, what was heard, a failure, a hand-off) cut to the lines the
    // fixed panel has room for; a screen reader still reads them whole.
    void fitTexts();
    // What the texts were last fitted to: the levels change 30 times a second, the texts rarely.
    struct Fitted {
        std::string status, partial, failure, title, prompt, hint;
        bool pending, failed;
        int width, section;
        bool operator==(const Fitted&) const = default;
    };
    std::optional<Fitted> fitted_;
    // A text's colour token, set again whenever the appearance changes.
    struct Tint {
        QLabel* label;
        const core::DynamicColor* color;
        double opacity;
    };
    // The texts' colours in the appearance drawn now.
    void restyle();

    Store store_;
    VoiceApproval voiceApproval_;
    rt::Subscription subscription_;
    QLabel *context_, *phase_, *status_, *partial_, *failure_, *handoffTitle_, *handoffPrompt_,
        *handoffHint_, *live_, *beta_;
    std::vector<Tint> tints_;
    std::optional<core::Appearance> drawnIn_;
    QWidget *conversation_, *handoff_;
    QBoxLayout *root_, *header_, *buttons_;
    BarWaveformView* meter_;
    QAbstractButton *keepTalking_, *insert_, *interrupt_, *endSession_;
};

// The realtime conversation's own floating panel: 340 x 220, frameless, on top, never
// activated, draggable anywhere; fades in and out in 0.18 s on the executor's clock. A show
// during a fade-out keeps it on screen. Main thread only.
class FloatingRealtimeWindow : public QWidget {
public:
    FloatingRealtimeWindow(FloatingRealtimeContentView::Store store,
                           std::shared_ptr<ScreenEnvironment> screens, rt::MainExecutor& executor,
                           FloatingRealtimeContentView::VoiceApproval voiceApproval = {});
    ~FloatingRealtimeWindow() override;

    // Centred 88 points above the bottom of the screen's visible frame (the main screen when
    // none is given; without either it keeps its place), then faded in.
    void show(const std::optional<ScreenDescriptor>& screen);
    void hide(bool animated);
    bool isOnScreen() const { return QWidget::isVisible(); }
    // The panel's alpha at this moment of the executor's clock.
    double alphaValue() const { return fade_.value(); }
    HudRect frame() const;
    FloatingRealtimeContentView* contentView() const { return content_; }
    int shadowMargin() const { return margin_; }

protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    QPainterPath cardShape() const;
    void position(const std::optional<ScreenDescriptor>& screen);
    // A shown panel whose display went away or changed goes back inside a display.
    void screensChanged();

    std::shared_ptr<ScreenEnvironment> screens_;
    rt::MainExecutor* executor_;
    FloatingRealtimeContentView* content_;
    WindowFade fade_;
    bool compositing_ = false;
    int margin_ = 0;
    bool hideAnimationCancelled_ = false;
    std::shared_ptr<rt::TimerHandle> fadeCompletion_;
    rt::Subscription screensObserver_;
    std::optional<QPoint> dragOffset_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velto
