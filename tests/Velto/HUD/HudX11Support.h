#pragma once

#include <QWindow>
#include <memory>

#include "Velto/HUD/FloatingRecordingWindow.h"
#include "tests/Velto/HUD/HudTestSupport.h"
#include "tests/support/QtTestSupport.h"

namespace velto::test {

// The panel on the private X display beside the focused field, on the test's clock.
class HudPanelOnX11Test : public testing::FocusedFieldOnX11 {
protected:
    // Makes the panel for `state` and shows it; returns once the window is exposed.
    void showPanel(const RecordingFeature::State& state) {
        store.set(state);
        panel = std::make_unique<FloatingRecordingWindow>(
            store.scoped(), std::make_shared<QtScreenEnvironment>(), main,
            std::make_shared<rt::InMemoryPreferenceStore>());
        clock->advance(rt::seconds(0.3));
        panel->show(std::nullopt);
        ASSERT_TRUE(testing::processUntil(
            [&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }));
    }
    void TearDown() override {
        panel.reset();  // before the application goes
        FocusedFieldOnX11::TearDown();
    }

    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    HudStore store;
    std::unique_ptr<FloatingRecordingWindow> panel;
};

}  // namespace velto::test
