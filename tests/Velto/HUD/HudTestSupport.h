#pragma once

#include <QApplication>
#include <map>
#include <string>
#include <vector>

#include "Velto/HUD/FloatingRecordingWindow.h"
#include "Velto/HUD/FocusedWindowTracker.h"

namespace velto::test {

// One application object for the widget tests.
inline QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "velto-hud-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// The dictation part of the store as the HUD sees it: a state the test sets and the actions
// the HUD sends.
class HudStore {
public:
    using State = RecordingFeature::State;
    using Action = RecordingFeature::Action;

    FloatingRecordingWindow::Store scoped() {
        return FloatingRecordingWindow::Store(
            [this]() -> const State& { return state_; },
            [this](Action a) {
                sent.push_back(a);
                if (reduce) set(reduce(state_, a));
            },
            [this](std::function<void()> fn) {
                const int id = next_++;
                observers_[id] = std::move(fn);
                return rt::Subscription([this, id] { observers_.erase(id); });
            });
    }
    void set(State s) {
        state_ = std::move(s);
        auto copy = observers_;
        for (auto& [id, fn] : copy) fn();
    }
    const State& state() const { return state_; }

    std::vector<Action> sent;
    // When set, each sent action changes the state as a reducer would.
    std::function<State(const State&, const Action&)> reduce;

private:
    State state_;
    std::map<int, std::function<void()>> observers_;
    int next_ = 0;
};

// A focused window the test moves around, in y-down desktop coordinates.
class FakeFocusedWindow final : public FocusedWindowSource {
public:
    std::optional<std::uint64_t> focusedWindow() override { return window; }
    std::optional<HudRect> frame(std::uint64_t) override { return frameValue; }
    rt::Subscription observeChanges(std::function<void()> changed) override {
        onChange = std::move(changed);
        return rt::Subscription([this] { onChange = nullptr; });
    }
    // Announces a change, as the desktop does when another window becomes active.
    void announce(std::uint64_t newWindow) {
        window = newWindow;
        if (onChange) onChange();
    }
    std::function<void()> onChange;
    std::optional<std::uint64_t> window;
    std::optional<HudRect> frameValue;
};

// Qt's messages about painting, collected while a test has installed collectPaintMessages. A
// graphics effect inside a widget that has one too makes Qt open a second painter on the window
// whenever the outer effect draws its source ("QPainter::begin: A paint device can only be
// painted by one painter at a time" and a run of "Painter not active"), and the inner widget is
// not drawn; the offscreen platform logs them too, on a repaint and on a grab.
inline std::vector<std::string>& paintMessages() {
    static std::vector<std::string> messages;
    return messages;
}

inline void collectPaintMessages(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (message.contains(QStringLiteral("paint"), Qt::CaseInsensitive))
        paintMessages().push_back(message.toStdString());
}

}  // namespace velto::test
