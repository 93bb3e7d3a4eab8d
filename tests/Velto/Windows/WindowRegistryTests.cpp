#include <gtest/gtest.h>

#include <QWidget>

#include "Velto/Windows/WindowRegistry.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"
#include "tests/Velto/DesignSystem/QtTestApp.h"

namespace velto {
namespace {

using namespace std::chrono_literals;

const WindowScreen left{QRect(0, 0, 1920, 1080), QRect(0, 30, 1920, 1050)};
const WindowScreen right{QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 984)};

TEST(FrontWindowFrame, CentresOnThePointersDisplayOrKeepsTheWindowInsideIt) {
    struct Case {
        const char* name;
        QRect window;
        QSize minimum;
        std::optional<QPoint> pointer;
        std::vector<WindowScreen> screens;
        std::optional<QRect> frame;
    };
    const WindowScreen laptop{QRect(0, 0, 1440, 900), QRect(0, 25, 1440, 875)};
    const std::vector<Case> cases{
        // Centred on the available frame, chosen by the full frame (the pointer is in the
        // right display's panel strip).
        {"other display", QRect(100, 100, 900, 600), {}, QPoint(2000, 1000), {left, right},
         QRect(1920 + (1280 - 900) / 2, (984 - 600) / 2, 900, 600)},
        {"already there", QRect(100, 100, 900, 600), {}, QPoint(5, 5), {left, right},
         std::nullopt},
        {"pointer nowhere: the main display", QRect(2000, 100, 900, 600), {}, QPoint(-50, -50),
         {left, right}, QRect((1920 - 900) / 2, 30 + (1050 - 600) / 2, 900, 600)},
        {"no pointer: the main display", QRect(2000, 100, 900, 600), {}, std::nullopt,
         {left, right}, QRect(510, 255, 900, 600)},
        {"no display", QRect(0, 0, 900, 600), {}, QPoint(5, 5), {}, std::nullopt},
        // On the display, but past its bottom edge: moved up only as far as it must.
        {"past the bottom edge", QRect(270, 315, 902, 625), {}, QPoint(5, 5), {laptop},
         QRect(270, 900 - 625, 902, 625)},
        {"past the right edge, under the top panel", QRect(1100, 10, 400, 300), {}, QPoint(5, 5),
         {laptop}, QRect(1440 - 400, 25, 400, 300)},
        {"taller than the area: cut to it", QRect(100, 0, 902, 1000), QSize(752, 525),
         QPoint(5, 5), {laptop}, QRect(100, 25, 902, 875)},
        {"from another display, taller than the area", QRect(2000, 0, 902, 1000), QSize(752, 525),
         QPoint(5, 5), {laptop, right}, QRect((1440 - 902) / 2, 25, 902, 875)},
        {"taller than the area at its minimum: its top edge at the area's",
         QRect(200, 100, 900, 1000), QSize(900, 960), QPoint(5, 5), {laptop},
         QRect(200, 25, 900, 960)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frontWindowFrame(c.window, c.minimum, c.pointer, c.screens), c.frame) << c.name;
}

class WindowRegistryTest : public ::testing::Test {
protected:
    WindowRegistryTest()
        : clock_(std::make_shared<rt::TestClock>()),
          executor_(clock_),
          registry_(executor_, WindowRegistry::Desktop{
                                   .screens = [] { return std::vector{left, right}; },
                                   .pointer = [this] { return pointer_; },
                               }) {
        test::qtApp();
        clock_->setSettle([this] { executor_.drain(); });
        registry_.registerWindow("settings", [this] {
            ++made_;
            auto window = std::make_unique<QWidget>();
            window->resize(900, 600);
            return window;
        });
    }

    std::shared_ptr<rt::TestClock> clock_;
    rt::ManualMainExecutor executor_;
    std::optional<QPoint> pointer_ = QPoint(2500, 500);
    WindowRegistry registry_;
    int made_ = 0;
};

TEST_F(WindowRegistryTest, OneWindowPerIdKeptAcrossClosing) {
    EXPECT_EQ(registry_.window("settings"), nullptr);
    QWidget* first = registry_.openWindow("settings");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->objectName(), QStringLiteral("settings"));
    first->close();
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(registry_.openWindow("settings"), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(registry_.openWindow("history"), nullptr);
    EXPECT_FALSE(registry_.isRegistered("history"));
}

TEST_F(WindowRegistryTest, BringsTheWindowToThePointersDisplayAfterTheDelay) {
    QWidget* window = registry_.openWindow("settings");
    window->move(100, 100);
    // What follows the raise (a notice put back in front of it) runs after it, not before.
    std::optional<int> movedWhenThen;
    registry_.bringWindowToFront("settings", [&] {
        movedWhenThen = window->frameGeometry().center().x();
    });
    clock_->advance(149ms);
    EXPECT_LT(window->frameGeometry().center().x(), 1920);
    EXPECT_EQ(movedWhenThen, std::nullopt);
    clock_->advance(1ms);
    EXPECT_GE(window->frameGeometry().center().x(), 1920);
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(movedWhenThen.has_value());
    EXPECT_GE(*movedWhenThen, 1920);

    // On the pointer's display already: it stays where it is.
    window->move(2000, 50);
    const QPoint kept = window->pos();
    registry_.bringWindowToFront("settings");
    clock_->advance(150ms);
    EXPECT_EQ(window->pos(), kept);
}

// A window opens centred on the available frame of the pointer's display, before any raise
// (its frame's corner: the window manager's decoration is not known before it is shown).
TEST_F(WindowRegistryTest, AWindowOpensCentredOnThePointersDisplay) {
    const struct {
        const char* name;
        std::optional<QPoint> pointer;
        QPoint corner;
    } cases[] = {
        {"the pointer's display", QPoint(2500, 500),
         QPoint(1920 + (1280 - 900) / 2, (984 - 600) / 2)},
        {"no pointer: the main display", std::nullopt,
         QPoint((1920 - 900) / 2, 30 + (1050 - 600) / 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pointer_ = c.pointer;
        const std::string id = c.name;
        registry_.registerWindow(id, [] {
            auto window = std::make_unique<QWidget>();
            window->resize(900, 600);
            return window;
        });
        QWidget* window = registry_.openWindow(id);
        EXPECT_EQ(window->pos(), c.corner);
        EXPECT_EQ(window->size(), QSize(900, 600));
    }
}

TEST_F(WindowRegistryTest, UnknownIdAndRegistryGoneDoNothing) {
    registry_.bringWindowToFront("history");
    clock_->advance(150ms);
    EXPECT_EQ(registry_.window("history"), nullptr);
    {
        rt::ManualMainExecutor executor(clock_);
        WindowRegistry shortLived(executor);
        shortLived.registerWindow("settings", [] { return std::make_unique<QWidget>(); });
        shortLived.openWindow("settings");
        shortLived.bringWindowToFront("settings");
    }
    clock_->advance(150ms);  // the pending raise went with its registry
}

TEST_F(WindowRegistryTest, OpenAndBringToFrontGoesThroughTheSharedRegistry) {
    EXPECT_FALSE(openAndBringToFront("settings"));
    WindowRegistry::setShared(&registry_);
    EXPECT_TRUE(openAndBringToFront("settings"));
    EXPECT_FALSE(openAndBringToFront("history"));
    WindowRegistry::setShared(nullptr);
    EXPECT_TRUE(registry_.window("settings")->isVisible());
}

}  // namespace
}  // namespace velto
