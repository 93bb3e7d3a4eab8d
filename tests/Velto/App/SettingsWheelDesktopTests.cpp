// The wheel over the settings as a person turns it: the application's settings window on a
// private display under a window manager, its Behavior page scrolled with a mouse wheel (XTest)
// while the pointer rests on a slider or a combo box.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QWindow>
#include <cstdlib>
#include <functional>
#include <string>

#include "Velto/App/AppShell.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/Windows/Settings/SettingsPage.h"
#include "Velto/Windows/Settings/SettingsWindow.h"
#include "Velto/Windows/WindowRegistry.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/PreferenceStore.h"
#include "tests/Velto/App/ShellFixture.h"
#include "tests/support/QtTestSupport.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include "tests/support/XPointer.h"

namespace velto {
namespace {

namespace K = core::SettingsKey;

class SettingsWheelOnTheDesktop : public ShellFixture {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/test-env)";
    }

    // The settings window on the Behavior page, opened from the tray menu, shorter than the page
    // so that the page scrolls.
    QWidget* openBehavior(VeltoApplication& app, AppShell& shell) {
        auto* window = openSettings(app, shell, SettingsViewTab::behavior);
        if (!window) return nullptr;
        window->resize(window->width(), window->minimumHeight());
        window->activateWindow();
        if (!testing::processUntil([&] {
                return window->windowHandle() && window->windowHandle()->isExposed() &&
                       window->isActiveWindow();
            }))
            return nullptr;
        return window->page(SettingsViewTab::behavior);
    }

    static QScrollArea* scrollAreaOf(QWidget* w) {
        for (; w; w = w->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(w)) return area;
        return nullptr;
    }

    // One notch down with the pointer on the control's centre, once it is in view with room
    // left below.
    static void wheelOver(QWidget* control, QScrollArea& area) {
        area.verticalScrollBar()->setValue(0);
        area.ensureWidgetVisible(control, 0, 40);
        QApplication::processEvents();
        ASSERT_LT(area.verticalScrollBar()->value(), area.verticalScrollBar()->maximum());
        const QPoint at = control->mapToGlobal(control->rect().center());
        ASSERT_TRUE(testing::wheelAt(at.x(), at.y(), 1));
    }
};

// A wheel over a control without the focus scrolls the page and leaves the control's value and
// its stored setting as they were; once the control has the focus, the wheel is its own.
TEST_F(SettingsWheelOnTheDesktop, AWheelScrollsThePageUnlessTheControlUnderItHasTheFocus) {
    VeltoApplication app(argc_, argv_);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    auto defaults = rt::defaultAppStorage();
    defaults->set(K::autoDismissDelay.name, rt::PreferenceValue(3.0));
    defaults->set(K::keepWindowOpen.name, rt::PreferenceValue(false));
    defaults->set(K::historyDays.name, rt::PreferenceValue(std::int64_t{30}));
    AppShell shell(app, options());
    QWidget* page = openBehavior(app, shell);
    ASSERT_NE(page, nullptr) << "the settings window never came up";

    struct Row {
        QString control;
        std::function<double()> stored;
    };
    const Row rows[] = {
        {QStringLiteral("Auto-dismiss after"),
         [&] { return defaults->doubleValue(K::autoDismissDelay.name); }},
        {QStringLiteral("Keep history for"),
         [&] { return static_cast<double>(defaults->integer(K::historyDays.name)); }},
    };
    auto valueOf = [](QWidget* w) {
        if (auto* slider = qobject_cast<QSlider*>(w)) return slider->value();
        return qobject_cast<QComboBox*>(w)->currentIndex();
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.control.toStdString());
        auto* control = page->findChild<QWidget*>(row.control);
        ASSERT_NE(control, nullptr);
        auto* area = scrollAreaOf(control);
        ASSERT_NE(area, nullptr);
        const int value = valueOf(control);
        const double stored = row.stored();
        wheelOver(control, *area);
        const int scrolledFrom = area->verticalScrollBar()->value();
        EXPECT_TRUE(testing::processUntil(
            [&] { return area->verticalScrollBar()->value() > scrolledFrom; }))
            << "the page did not scroll";
        EXPECT_EQ(valueOf(control), value);
        EXPECT_EQ(row.stored(), stored);
        EXPECT_FALSE(control->hasFocus());
    }

    auto* slider = page->findChild<QSlider*>(QStringLiteral("Auto-dismiss after"));
    ASSERT_EQ(slider->value(), 3);
    slider->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(testing::processUntil([&] { return slider->hasFocus(); }));
    auto* area = scrollAreaOf(slider);
    wheelOver(slider, *area);
    EXPECT_TRUE(testing::processUntil([&] { return slider->value() < 3; }))
        << "the focused slider did not take the wheel";
    EXPECT_TRUE(testing::processUntil(
        [&] { return defaults->doubleValue(K::autoDismissDelay.name) == slider->value(); }));
}

}  // namespace
}  // namespace velto
