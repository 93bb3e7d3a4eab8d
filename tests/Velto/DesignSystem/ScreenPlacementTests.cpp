#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include "QtTestApp.h"
#include "Velto/DesignSystem/ScreenPlacement.h"

namespace velto {
namespace {

// A menu of 240 x 150 beside a 220 x 40 row, 4 points away, on an area under a 25-point panel.
TEST(MenuBesideAnchor, OpensAboveOrBelowWhereItFitsAndStaysInTheArea) {
    struct Case {
        const char* name;
        QRect area;
        QRect anchor;
        QRect menu;
    };
    const QRect laptop(0, 25, 1440, 875);
    const QRect strip(0, 25, 1440, 250);
    const Case cases[] = {
        {"room above", laptop, QRect(20, 840, 220, 40), QRect(20, 840 - 4 - 150, 240, 150)},
        {"only the room below", laptop, QRect(20, 100, 220, 40), QRect(20, 140 + 4, 240, 150)},
        {"just fits above", laptop, QRect(20, 25 + 154, 220, 40), QRect(20, 25, 240, 150)},
        // Neither side holds it: on the side with more room, moved inside the area.
        {"more room below", strip, QRect(20, 120, 220, 40), QRect(20, 275 - 150, 240, 150)},
        {"more room above", strip, QRect(20, 150, 220, 40), QRect(20, 25, 240, 150)},
        {"past the right edge", laptop, QRect(1300, 840, 220, 40),
         QRect(1440 - 240, 686, 240, 150)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(screen_placement::besideAnchor(QSize(240, 150), c.anchor, c.area, 4), c.menu)
            << c.name;
}

// A window of a fixed width whose body is just as wide (the onboarding's), cut lower than the body
// as on a small or scaled display: it scrolls downward only, nothing of its width hidden under the
// vertical bar, and is as wide as before once it is tall enough again.
TEST(ScrollingBody, AWindowCutLowerThanItsBodyScrollsOnlyDownward) {
    test::qtApp();
    QWidget window;
    window.setFixedSize(300, 400);
    auto* layout = new QVBoxLayout(screen_placement::scrollingBody(window));
    layout->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget;
    content->setMinimumSize(300, 400);
    layout->addWidget(content);
    auto* scroll = window.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    const auto settle = [] {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    };

    window.setMinimumHeight(200);
    window.resize(300, 200);
    window.show();
    settle();
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible())
        << "the body, " << content->width() << " wide, scrolls sideways in a viewport "
        << scroll->viewport()->width() << " wide";
    EXPECT_GE(scroll->viewport()->width(), 300);

    window.resize(window.width(), 400);
    settle();
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    EXPECT_EQ(window.width(), 300);
    EXPECT_EQ(window.maximumWidth(), 300);
}

}  // namespace
}  // namespace velto
