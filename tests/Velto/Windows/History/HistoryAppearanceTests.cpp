#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <algorithm>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/Windows/History/HistoryItemRow.h"
#include "tests/Velto/Windows/History/HistoryWindowHarness.h"
#include "tests/support/ColourContrast.h"

using namespace velto;
using velto::testing::entry;

namespace {

struct Appearances : velto::testing::HistoryWindowHarness {
    AppearanceResolver::Mode before = AppearanceResolver::mode();
    ~Appearances() override { AppearanceResolver::setMode(before); }

    static constexpr std::pair<AppearanceResolver::Mode, core::Appearance> modes[] = {
        {AppearanceResolver::Mode::dark, core::Appearance::dark},
        {AppearanceResolver::Mode::light, core::Appearance::light}};

    QColor textColor(const char* name) const {
        return qobject_cast<QLabel*>(view->part(name))->palette().color(QPalette::WindowText);
    }
};

// The lightness (0...255) of the lightest or the darkest pixel of the image.
int extremeLightness(const QImage& image, bool lightest) {
    int extreme = lightest ? 0 : 255;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const int l = image.pixelColor(x, y).lightness();
            extreme = lightest ? std::max(extreme, l) : std::min(extreme, l);
        }
    return extreme;
}

}  // namespace

// "Deselect All" is drawn in the primary colour of the appearance it is drawn in: light text
// on the dark backdrop, dark text on the light one.
TEST_F(Appearances, DeselectAllReadsInEitherAppearance) {
    const auto a = entry("a");
    show({a, entry("b")});
    view->toggleSelection(a.id);
    auto* button = view->part("deselectAll");
    ASSERT_TRUE(button && button->isVisibleTo(view.get()));
    for (auto [mode, appearance] : modes) {
        SCOPED_TRACE(appearance == core::Appearance::dark ? "dark" : "light");
        AppearanceResolver::setMode(mode);
        const QImage image =
            view->grab(QRect(button->mapTo(view.get(), QPoint()), button->size())).toImage();
        // The text stands out of the backdrop (lightness 50 dark, 236 light) toward its colour.
        if (appearance == core::Appearance::dark)
            EXPECT_GT(extremeLightness(image, true), 150);
        else
            EXPECT_LT(extremeLightness(image, false), 100);
    }
}

// The empty search field's placeholder stands out of the field in either appearance, also one
// chosen while the window is open.
TEST_F(Appearances, TheSearchPlaceholderReadsInEitherAppearance) {
    AppearanceResolver::setMode(AppearanceResolver::Mode::light);
    show({entry("a")});
    (void)view->grab();
    auto* field = view->part("searchField")->findChild<QLineEdit*>();
    ASSERT_TRUE(field && field->text().isEmpty() && !field->placeholderText().isEmpty());
    for (auto [mode, appearance] : modes) {
        SCOPED_TRACE(appearance == core::Appearance::dark ? "dark" : "light");
        AppearanceResolver::setMode(mode);
        (void)view->grab();  // the paint that notices the change
        const QImage image =
            view->grab(QRect(field->mapTo(view.get(), QPoint()), field->size())).toImage();
        // The field's backdrop, right of the placeholder.
        const int backdrop = image.pixelColor(image.width() - 3, image.height() / 2).lightness();
        if (appearance == core::Appearance::dark)
            EXPECT_GE(extremeLightness(image, true) - backdrop, 30) << "backdrop " << backdrop;
        else
            EXPECT_GE(backdrop - extremeLightness(image, false), 30) << "backdrop " << backdrop;
    }
}

// The texts take the colour of an appearance changed while the window is open: the secondary
// ones their token, the primary ones the window's text colour.
TEST_F(Appearances, TextsFollowAnAppearanceChange) {
    AppearanceResolver::setMode(AppearanceResolver::Mode::light);
    show({});
    (void)view->grab();
    struct Case {
        const char* name;
        const core::DynamicColor& color;
        bool listed;
    };
    const Case cases[] = {{"emptyMessage", Theme::System::secondaryLabel(), false},
                          {"emptyTitle", Theme::System::label(), false},
                          {"selectionCount", Theme::System::secondaryLabel(), true}};
    const auto item = entry("a");
    for (const auto& c : cases) {
        show(c.listed ? std::vector<Item>{item} : std::vector<Item>{});
        for (auto [mode, appearance] : modes) {
            SCOPED_TRACE(std::string(c.name) + (appearance == core::Appearance::dark ? " dark" : " light"));
            AppearanceResolver::setMode(mode);
            (void)view->grab();  // the repaint an appearance change brings
            EXPECT_EQ(textColor(c.name), toQColor(c.color, appearance));
        }
    }
}

// A sheet opened in the dark appearance draws its push buttons and field dark, under their
// light text.
TEST_F(Appearances, SheetControlsTakeTheDarkAppearance) {
    AppearanceResolver::setMode(AppearanceResolver::Mode::dark);
    const auto a = entry("a");
    show({a});
    view->showTagSheet(a.id);
    ASSERT_TRUE(view->tagSheet());
    for (const char* name : {"tagAdd", "tagCancel", "tagName"}) {
        auto* w = view->tagSheet()->findChild<QWidget*>(name);
        ASSERT_TRUE(w) << name;
        const auto face = w->palette().color(name == std::string("tagName") ? QPalette::Base : QPalette::Button);
        EXPECT_LT(face.lightness(), 100) << name;
    }
    view->tagSheet()->close();
}

// The delete confirmation opened in the dark appearance is drawn dark, its buttons too, with
// light text, like the window's sheets (the platform's message box is light).
TEST_F(Appearances, DeleteConfirmationTakesTheDarkAppearance) {
    AppearanceResolver::setMode(AppearanceResolver::Mode::dark);
    const auto a = entry("a");
    show({a});
    view->toggleSelection(a.id);
    view->confirmDeleteSelected();
    auto* confirm = view->deleteConfirmation();
    ASSERT_TRUE(confirm);
    QApplication::processEvents();
    const QImage image = confirm->grab().toImage();
    // The ground (a corner) is dark; the text is light.
    EXPECT_LT(image.pixelColor(2, 2).lightness(), 100);
    EXPECT_GT(extremeLightness(image, true), 180);
    EXPECT_GT(confirm->palette().color(QPalette::WindowText).lightness(), 180);
    for (auto* button : confirm->findChildren<QAbstractButton*>()) {
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_LT(button->palette().color(QPalette::Button).lightness(), 100);
        EXPECT_GT(button->palette().color(QPalette::ButtonText).lightness(), 180);
    }
    confirm->close();
}

// The row menu and the sort menu are drawn in the appearance they open in, their texts and icons
// standing out of their ground; the sort order's check mark and the row menu's icons were drawn
// in the dark appearance's light colour on the platform's light menu, out of sight.
TEST_F(Appearances, MenusAndTheirIconsTakeTheAppearance) {
    const auto a = entry("a");
    show({a});
    for (auto [mode, appearance] : modes) {
        SCOPED_TRACE(appearance == core::Appearance::dark ? "dark" : "light");
        AppearanceResolver::setMode(mode);
        view->openContextMenu(a.id, QPoint(10, 10));
        ASSERT_NE(view->rowMenu(), nullptr);
        std::vector<QMenu*> menus{view->rowMenu()};
        for (auto* menu : view->findChildren<QMenu*>())  // the sort menu; row menus close
            if (menu->objectName() != QStringLiteral("rowMenu")) menus.push_back(menu);
        ASSERT_EQ(menus.size(), 2u);
        std::size_t icons = 0;
        for (auto* menu : menus) {
            SCOPED_TRACE(menu->objectName().toStdString());
            if (!menu->isVisible()) menu->popup(QPoint(0, 0));  // as its button opens it
            const QColor ground = menu->palette().color(QPalette::Window);
            EXPECT_EQ(ground.lightness() < 128, appearance == core::Appearance::dark);
            EXPECT_GE(
                velto::testing::contrastRatio(menu->palette().color(QPalette::WindowText), ground),
                4.5);
            for (auto* action : menu->actions()) {
                if (action->icon().isNull() || action->text() == QStringLiteral("Delete")) continue;
                SCOPED_TRACE(action->text().toStdString());
                ++icons;
                // Drawn on the menu's ground, as the menu draws it.
                QImage icon(16, 16, QImage::Format_RGB32);
                icon.fill(ground);
                QPainter(&icon).drawPixmap(0, 0, action->icon().pixmap(QSize(16, 16)));
                EXPECT_GE(velto::testing::contrastRatio(
                              velto::testing::inkAgainst(icon, icon.rect(), ground), ground),
                          3);
            }
            menu->close();
        }
        EXPECT_GE(icons, 2u) << "the check mark and a row menu icon";
    }
}

// A row's card is copied from a drawing kept per look and size. Around and along its edges
// (inside lies the content) the copy matches the card drawn directly, which a scale a hair
// from 1 forces, in either appearance, plain, selected and hovered, one after another. The
// corners are left out: a scaled drawing flattens their curves a little differently.
TEST_F(Appearances, RowCardCopiesMatchTheDirectDrawing) {
    using namespace velto::history_view;
    const auto item = entry("A short entry");
    const QString date = rowDateText(item.timestamp);
    constexpr int margin = 20;
    for (auto [mode, appearance] : modes) {
        AppearanceResolver::setMode(mode);
        for (const auto& [selected, hovered] :
             {std::pair{false, false}, {true, false}, {false, true}}) {
            SCOPED_TRACE(std::string(appearance == core::Appearance::dark ? "dark" : "light") +
                         (selected ? " selected" : "") + (hovered ? " hovered" : ""));
            RowInputs in;
            in.isSelected = selected;
            RowLocalState local;
            local.isHovered = hovered;
            const auto model = rowModel(item, in, local);
            const auto g = rowGeometry(model, date, 400);
            const auto draw = [&](double scale) {
                QImage image(400 + 2 * margin, static_cast<int>(g.height) + 2 * margin,
                             QImage::Format_ARGB32_Premultiplied);
                image.fill(Qt::transparent);
                QPainter p(&image);
                p.translate(margin, margin);
                p.scale(scale, scale);
                paintRow(p, g, model, date, local, std::nullopt, std::nullopt);
                return image;
            };
            const QImage copied = draw(1), direct = draw(1 + 1e-9);
            const QRect card = QRectF(g.card).translated(margin, margin).toRect();
            const QRect content = card.adjusted(6, 6, -6, -6);
            const auto corner = [&](int x, int y) {
                const bool nearX =
                    std::abs(x - card.left()) < 16 || std::abs(x - card.right()) < 16;
                const bool nearY =
                    std::abs(y - card.top()) < 16 || std::abs(y - card.bottom()) < 16;
                return nearX && nearY;
            };
            int worst = 0, inked = 0;
            for (int y = 0; y < copied.height(); ++y)
                for (int x = 0; x < copied.width(); ++x) {
                    if (content.contains(x, y) || corner(x, y)) continue;
                    const QRgb a = copied.pixel(x, y), b = direct.pixel(x, y);
                    inked += qAlpha(b) > 0;
                    worst = std::max(
                        {worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                         std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
                }
            EXPECT_GT(inked, 1000);  // the shadow and the edge were drawn
            EXPECT_LE(worst, 2);
        }
    }
}
