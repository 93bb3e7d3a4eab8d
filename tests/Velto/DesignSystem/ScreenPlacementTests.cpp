#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velto
