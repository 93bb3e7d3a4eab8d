// The Modes page's custom mode cards as a person meets them: the settings window on a private
// display under a window manager, the keys pressed and the buttons clicked through XTest.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QWindow>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "Velto/DesignSystem/ScreenPlacement.h"
#include "Velto/Windows/Settings/ModesPage.h"
#include "Velto/Windows/Settings/SelectableCard.h"
#include "tests/Velto/Windows/Settings/SettingsTestSupport.h"
#include "tests/support/QtTestSupport.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/keysym.h>

#include "tests/support/X11DisplayLayout.h"
#include "tests/support/XKeyboard.h"
#include "tests/support/XPointer.h"

namespace velto {
namespace {

using F = SettingsFeature;

// The display's pointer moved to a point of the root window, as a mouse moves it.
bool movePointerTo(QPoint at) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XTestFakeMotionEvent(display, -1, at.x(), at.y(), CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

class ModesDeleteOnTheDesktop : public test::SettingsWindowFixture {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/test-env)";
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }
    void TearDown() override {
        // What the page left for deletion (a deleted mode's card) goes before the window.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static bool activeAndExposed(QWidget& w) {
        return w.windowHandle() && w.windowHandle()->isExposed() && w.isActiveWindow();
    }
    // The card's menu, open and shown, once the pointer's secondary button or `keys` asked for
    // it; none when it did not open.
    QMenu* openMenu(ModesPage& page, const QString& mode, const std::vector<KeySym>& keys = {}) {
        auto* card = child<QWidget>(page, mode);
        if (!card) return nullptr;
        if (keys.empty()) {
            const QPoint at = card->mapToGlobal(card->rect().center());
            if (!testing::pressButtonAt(at.x(), at.y(), 3, 1)) return nullptr;
        } else {
            card->setFocus(Qt::TabFocusReason);
            if (!testing::processUntil([&] { return card->hasFocus(); }) ||
                !testing::pressKeys(keys))
                return nullptr;
        }
        if (!testing::processUntil([&] {
                return page.cardMenu() && page.cardMenu()->windowHandle() &&
                       page.cardMenu()->windowHandle()->isExposed();
            }))
            return nullptr;
        return page.cardMenu();
    }
    // The menu's action of that name clicked.
    static bool choose(QMenu& menu, const char* action) {
        auto* chosen = menu.findChild<QAction*>(action);
        if (!chosen) return false;
        const QPoint at = menu.mapToGlobal(menu.actionGeometry(chosen).center());
        return testing::clickAt(at.x(), at.y());
    }
    // The mode's Delete chosen in its menu: its question, once the window manager has given it
    // the keyboard.
    QMessageBox* ask(ModesPage& page, const QString& mode, const std::vector<KeySym>& keys = {}) {
        QMenu* menu = openMenu(page, mode, keys);
        if (!menu || !choose(*menu, "Delete")) return nullptr;
        if (!testing::processUntil([&] { return page.deleteConfirmation() != nullptr; }))
            return nullptr;
        QMessageBox* question = page.deleteConfirmation();
        if (!testing::processUntil([&] { return activeAndExposed(*question); })) return nullptr;
        return question;
    }
    // The editor of a new mode, opened from the page, once the window manager has given it the
    // keyboard; none when it did not open.
    CustomModeEditor* newModeEditor(ModesPage& page) {
        child<QPushButton>(page, "New Mode")->click();
        CustomModeEditor* editor = page.editor();
        if (!editor || !testing::processUntil([&] { return activeAndExposed(*editor); }))
            return nullptr;
        return editor;
    }
    // The scale a card is drawn at once its animation, moved on the test's clock, has settled.
    double settledScale(const SelectableCard& card) {
        clock->advance(rt::seconds(1));
        return card.scale();
    }
    // A point of a widget in the display's own pixels, where XTest puts the pointer.
    static QPoint native(const QWidget& widget, QPoint at) {
        return (QPointF(widget.mapToGlobal(at)) * widget.devicePixelRatioF()).toPoint();
    }
    // The selected card, grown to `scale` under the pointer, drawn whole: its accent ring, grown
    // past its frame, covers the line of pixels just outside each edge (along the middle half).
    // The pointer then rests on `away`'s corner.
    void expectDrawnWholeWhenGrown(SelectableCard& card, double scale, const QWidget& away) {
        clock->advance(rt::seconds(1));  // the ring drawn in full
        const int w = card.width(), h = card.height();
        const QRect outside[] = {{-1, h / 4, 1, h / 2},
                                 {w, h / 4, 1, h / 2},
                                 {w / 4, -1, w / 2, 1},
                                 {w / 4, h, w / 2, 1}};
        const auto lines = [&] {
            QApplication::processEvents();  // the last repaint in
            std::vector<QImage> images;
            for (const QRect& r : outside) {
                const QPoint at = card.mapToGlobal(r.topLeft());
                images.push_back(
                    card.screen()->grabWindow(0, at.x(), at.y(), r.width(), r.height()).toImage());
            }
            return images;
        };
        const auto before = lines();
        ASSERT_TRUE(movePointerTo(native(card, card.rect().center())));
        ASSERT_TRUE(testing::processUntil([&] { return card.isHovered(); }));
        EXPECT_DOUBLE_EQ(settledScale(card), scale);
        const char* edges[] = {"left", "right", "top", "bottom"};
        for (std::size_t edge = 0; edge < std::size(outside); ++edge)
            EXPECT_TRUE(testing::processUntil([&] { return lines()[edge] != before[edge]; }))
                << edges[edge];
        ASSERT_TRUE(movePointerTo(native(away, QPoint(2, 2))));
        ASSERT_TRUE(testing::processUntil([&] { return !card.isHovered(); }));
        clock->advance(rt::seconds(1));
    }
    void showWindow() {
        window().show();
        window().activateWindow();
        ASSERT_TRUE(testing::processUntil([&] { return activeAndExposed(window()); }));
        pages.settle();  // the opening's loads, over the spies, are in
    }
};

// Return (either key) and Escape answer the question with Cancel: the mode stays. Return pressed
// "Delete", the dialog's first button, and a mode was gone for good with no way back.
TEST_F(ModesDeleteOnTheDesktop, ReturnAndEscapeKeepTheModeAndAClickOnDeleteDeletesIt) {
    const auto id = rt::Uuid::random();
    ASSERT_NO_FATAL_FAILURE(showWindow());
    pages.set([&](auto& s) { s.customModes = {{.id = id, .name = "Mine", .prompt = "Tidy."}}; });
    auto& page = open<ModesPage>(SettingsViewTab::modes);

    for (const KeySym key : {XK_Return, XK_KP_Enter, XK_Escape}) {
        SCOPED_TRACE(XKeysymToString(key));
        QPointer<QMessageBox> question = ask(page, "Mine");
        ASSERT_TRUE(question);
        // The buttons as they were: "Delete", destructive, and "Cancel".
        auto* del = child<QPushButton>(*question, "confirmDelete");
        ASSERT_NE(del, nullptr);
        EXPECT_EQ(del->text(), QStringLiteral("Delete"));
        EXPECT_EQ(question->buttonRole(del), QMessageBox::DestructiveRole);
        ASSERT_NE(question->button(QMessageBox::Cancel), nullptr);
        EXPECT_EQ(question->buttons().size(), 2);
        ASSERT_TRUE(testing::pressKeys({key}));
        EXPECT_TRUE(testing::processUntil([&] { return !question || !question->isVisible(); }));
        pages.settle();
        EXPECT_TRUE(pages.sentOf<F::deleteCustomMode>().empty());
        ASSERT_EQ(pages.state().customModes.size(), 1u);
        ASSERT_NE(child<QWidget>(page, "Mine"), nullptr);
    }

    QPointer<QMessageBox> question = ask(page, "Mine");
    ASSERT_TRUE(question);
    auto* del = child<QPushButton>(*question, "confirmDelete");
    ASSERT_NE(del, nullptr);
    const QPoint at = del->mapToGlobal(del->rect().center());
    ASSERT_TRUE(testing::clickAt(at.x(), at.y()));
    ASSERT_TRUE(testing::processUntil([&] { return !pages.sentOf<F::deleteCustomMode>().empty(); }));
    EXPECT_EQ(pages.sentOf<F::deleteCustomMode>()[0].id, id);
    pages.settle();
    EXPECT_TRUE(pages.state().customModes.empty());
    QApplication::processEvents();
    EXPECT_EQ(child<QWidget>(page, "Mine"), nullptr);
}

// A card's context menu opens from the pointer's secondary button, the Menu key and Shift+F10 on
// the card holding the keyboard; it holds "Edit", a separator and "Delete", each acting on that
// card's mode.
TEST_F(ModesDeleteOnTheDesktop, TheCardMenuOpensFromThePointerAndTheKeysAndActsOnItsMode) {
    const auto mine = rt::Uuid::random(), theirs = rt::Uuid::random();
    ASSERT_NO_FATAL_FAILURE(showWindow());
    pages.set([&](auto& s) {
        s.customModes = {{.id = mine, .name = "Mine", .prompt = "Tidy."},
                         {.id = theirs, .name = "Theirs", .prompt = "Shorter."}};
    });
    auto& page = open<ModesPage>(SettingsViewTab::modes);
    QApplication::processEvents();

    QPointer<QMenu> menu = openMenu(page, "Theirs");
    ASSERT_TRUE(menu);
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Edit"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("Delete"));
    ASSERT_TRUE(choose(*menu, "Edit"));
    ASSERT_TRUE(testing::processUntil([&] { return page.editor() != nullptr; }));
    EXPECT_EQ(child<QLineEdit>(*page.editor(), "name")->text(), QStringLiteral("Theirs"));
    ASSERT_TRUE(testing::processUntil([&] { return activeAndExposed(*page.editor()); }));
    ASSERT_TRUE(testing::pressKeys({XK_Escape}));
    ASSERT_TRUE(testing::processUntil([&] { return page.editor() == nullptr; }));
    ASSERT_TRUE(testing::processUntil([&] { return activeAndExposed(window()); }));

    const struct {
        const char* keys;
        std::vector<KeySym> pressed;
        const char* mode;
    } cases[] = {{"Menu", {XK_Menu}, "Mine"}, {"Shift+F10", {XK_Shift_L, XK_F10}, "Theirs"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        QPointer<QMessageBox> question = ask(page, QString::fromUtf8(c.mode), c.pressed);
        ASSERT_TRUE(question);
        EXPECT_EQ(question->text(),
                  QStringLiteral("Delete \"%1\"?").arg(QString::fromUtf8(c.mode)));
        EXPECT_TRUE(pages.sentOf<F::deleteCustomMode>().empty());
        question->button(QMessageBox::Cancel)->click();
        ASSERT_TRUE(testing::processUntil([&] { return !question; }));
        ASSERT_TRUE(testing::processUntil([&] { return activeAndExposed(window()); }));
    }
    QPointer<QMessageBox> question = ask(page, "Theirs", {XK_Shift_L, XK_F10});
    ASSERT_TRUE(question);
    child<QPushButton>(*question, "confirmDelete")->click();
    ASSERT_EQ(pages.sentOf<F::deleteCustomMode>().size(), 1u);
    EXPECT_EQ(pages.sentOf<F::deleteCustomMode>()[0].id, theirs);
}

// The editor's icon is chosen with the keys a person presses: Tab from the name field reaches the
// chosen icon, the arrows go to another without choosing it, Space and Return choose it, and Tab
// leaves the grid for the prompt field.
TEST_F(ModesDeleteOnTheDesktop, TheEditorsIconIsChosenWithTheKeys) {
    ASSERT_NO_FATAL_FAILURE(showWindow());
    auto& page = open<ModesPage>(SettingsViewTab::modes);
    QPointer<CustomModeEditor> editor = newModeEditor(page);
    ASSERT_TRUE(editor);
    auto* name = child<QLineEdit>(*editor, "name");
    name->setText("Email");
    child<QPlainTextEdit>(*editor, "prompt")->setPlainText("Write it as an email.");
    name->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(testing::processUntil([&] { return name->hasFocus(); }));
    auto chosen = [&] {
        std::string out;
        for (const auto& icon : customModeIcons())
            if (auto* card = dynamic_cast<SelectableCard*>(
                    child<QAbstractButton>(*editor, QString::fromUtf8(rt::rawValue(icon)))))
                if (card->isSelected()) out += std::string(rt::rawValue(icon));
        return out;
    };
    const struct {
        std::vector<KeySym> keys;
        const char* focused;
        const char* chosen;
    } steps[] = {
        {{XK_Tab}, "sparkle", "sparkle"}, {{XK_Right}, "bolt", "sparkle"},
        {{XK_space}, "bolt", "bolt"},     {{XK_Down}, "chart", "bolt"},
        {{XK_Return}, "chart", "chart"},  {{XK_Tab}, "prompt", "chart"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.focused);
        ASSERT_TRUE(testing::pressKeys(step.keys));
        EXPECT_TRUE(testing::processUntil([&] {
            return QApplication::focusWidget() &&
                   QApplication::focusWidget()->objectName() == QString::fromUtf8(step.focused);
        }));
        EXPECT_TRUE(testing::processUntil([&] { return chosen() == step.chosen; })) << chosen();
        ASSERT_TRUE(editor && editor->isVisible());  // Return chose the icon, it did not save
    }
    EXPECT_TRUE(pages.sentOf<F::createCustomMode>().empty());
    editor->reject();
}

// A mode card grows to 1.02 about its centre while the pointer is over it, selected or not, and
// back when it leaves, each along the clock; it draws beyond its frame by what it grew.
TEST_F(ModesDeleteOnTheDesktop, AModeCardGrowsUnderThePointer) {
    const auto id = rt::Uuid::random();
    ASSERT_NO_FATAL_FAILURE(showWindow());
    pages.set([&](auto& s) {
        // The selected one in the middle column, with cards either side of it.
        s.customModes = {{.id = rt::Uuid::random(), .name = "Left", .prompt = "Tidy."},
                         {.id = id, .name = "Mine", .prompt = "Tidy."},
                         {.id = rt::Uuid::random(), .name = "Right", .prompt = "Tidy."}};
        s.settings.selectedMode = customModeSelection(id);
    });
    auto& page = open<ModesPage>(SettingsViewTab::modes);
    QApplication::processEvents();
    for (const char* name : {"auto", "Mine"}) {
        SCOPED_TRACE(name);
        auto* card = child<SelectableCard>(page, QString::fromUtf8(name));
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->isSelected(), std::string(name) == "Mine");
        // A column of pixels just left of the card, down its middle, as the display shows it.
        const QPoint corner = card->mapToGlobal(QPoint(-1, card->height() / 4));
        const auto beside = [&] {
            QApplication::processEvents();  // the last repaint in
            return card->screen()->grabWindow(0, corner.x(), corner.y(), 1, card->height() / 2)
                .toImage();
        };
        const QImage before = beside();
        ASSERT_TRUE(movePointerTo(card->mapToGlobal(card->rect().center())));
        ASSERT_TRUE(testing::processUntil([&] { return card->isHovered(); }));
        EXPECT_DOUBLE_EQ(card->scale(), 1.0);  // not at once: along the clock
        clock->advance(rt::seconds(0.05));
        EXPECT_GT(card->scale(), 1.0);
        EXPECT_LT(card->scale(), 1.02);
        EXPECT_DOUBLE_EQ(settledScale(*card), 1.02);
        if (card->isSelected()) {
            // The accent ring, grown by a pixel and more each side, covers the column beside it.
            EXPECT_TRUE(testing::processUntil([&] { return beside() != before; }));
        }
        ASSERT_TRUE(movePointerTo(window().mapToGlobal(QPoint(2, 2))));
        ASSERT_TRUE(testing::processUntil([&] { return !card->isHovered(); }));
        EXPECT_DOUBLE_EQ(settledScale(*card), 1.0);
    }
}

// An icon of the editor's grid grown under the pointer is drawn whole, in the grid's first and
// last rows and columns.
TEST_F(ModesDeleteOnTheDesktop, AnEditorsIconGrownUnderThePointerIsDrawnWhole) {
    ASSERT_NO_FATAL_FAILURE(showWindow());
    auto& page = open<ModesPage>(SettingsViewTab::modes);
    QPointer<CustomModeEditor> editor = newModeEditor(page);
    ASSERT_TRUE(editor);
    for (const char* name : {"sparkle", "crown"}) {
        SCOPED_TRACE(name);
        auto* icon = dynamic_cast<SelectableCard*>(child<QAbstractButton>(*editor, name));
        ASSERT_NE(icon, nullptr);
        icon->click();
        ASSERT_TRUE(icon->isSelected());
        expectDrawnWholeWhenGrown(*icon, 1.05, *child<QWidget>(*editor, "name"));
    }
    editor->reject();
}

// The editor opens on its name field; the pointer grows an icon to 1.05; a click opens the
// Examples, which start collapsed; the header's close button ends the sheet without handing
// anything on.
TEST_F(ModesDeleteOnTheDesktop, TheEditorsIconsExamplesAndCloseButtonAnswerThePointer) {
    ASSERT_NO_FATAL_FAILURE(showWindow());
    auto& page = open<ModesPage>(SettingsViewTab::modes);
    QPointer<CustomModeEditor> editor = newModeEditor(page);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->size(), CustomModeEditor::sheetSize());
    // It opens on the name, not on the close button before it.
    EXPECT_TRUE(testing::processUntil([&] { return child<QLineEdit>(*editor, "name")->hasFocus(); }));
    child<QLineEdit>(*editor, "name")->setText("Email");
    child<QPlainTextEdit>(*editor, "prompt")->setPlainText("Write it as an email.");

    auto* bolt = dynamic_cast<SelectableCard*>(child<QAbstractButton>(*editor, "bolt"));
    ASSERT_NE(bolt, nullptr);
    ASSERT_TRUE(movePointerTo(bolt->mapToGlobal(bolt->rect().center())));
    ASSERT_TRUE(testing::processUntil([&] { return bolt->isHovered(); }));
    EXPECT_DOUBLE_EQ(settledScale(*bolt), 1.05);

    auto* toggle = child<QAbstractButton>(*editor, "examples");
    auto* cards = child<QWidget>(*editor, "exampleCards");
    ASSERT_TRUE(toggle && cards);
    EXPECT_FALSE(cards->isVisible());
    child<QScrollArea>(*editor, "sections")->ensureWidgetVisible(toggle);
    QApplication::processEvents();
    const QPoint examples = toggle->mapToGlobal(toggle->rect().center());
    ASSERT_TRUE(testing::clickAt(examples.x(), examples.y()));
    EXPECT_TRUE(testing::processUntil([&] { return cards->isVisible(); }));

    auto* close = child<QAbstractButton>(*editor, "close");
    ASSERT_NE(close, nullptr);
    const QPoint at = close->mapToGlobal(close->rect().center());
    ASSERT_TRUE(testing::clickAt(at.x(), at.y()));
    ASSERT_TRUE(testing::processUntil([&] { return page.editor() == nullptr; }));
    pages.settle();
    EXPECT_TRUE(pages.sentOf<F::createCustomMode>().empty());
}

// A display of a size and scale a person may have, and whether this process draws at that scale
// (QT_SCALE_FACTOR is read once, as the application starts: each scale runs in a process of its
// own).
struct PageDisplay {
    const char* name;
    QSize size;  // in the display's own pixels
    double scale;
};

void PrintTo(const PageDisplay& display, std::ostream* out) {
    *out << display.name;
}

class ModesLayoutOnTheDesktop : public ModesDeleteOnTheDesktop,
                                public ::testing::WithParamInterface<PageDisplay> {
protected:
    static constexpr int margin = 20;  // the page's padding on every edge

    void SetUp() override {
        ModesDeleteOnTheDesktop::SetUp();
        if (IsSkipped()) return;
        if (!std::getenv("VELTO_TEST_TRAY"))
            GTEST_SKIP() << "no window manager on the display (a DESKTOP test of scripts/test-env)";
        const auto& display = GetParam();
        if (qApp->devicePixelRatio() != display.scale)
            GTEST_SKIP() << "drawn at " << qApp->devicePixelRatio() << ", not " << display.scale;
        before_ = QGuiApplication::primaryScreen()->size();
        desktop_.emplace(testing::Layout{display.name, {QRect(QPoint(), display.size)}, 0});
        ASSERT_TRUE(desktop_->laidOut())
            << "RandR could not lay the display out (is VELTO_TEST_XVFB_SIZE large enough?)";
        ASSERT_TRUE(testing::processUntil([&] {
            const QScreen* screen = QGuiApplication::primaryScreen();
            // A display's size in points, rounded.
            return QGuiApplication::screens().size() == 1 &&
                   std::abs(screen->size().width() * display.scale - display.size.width()) <= 1.5 &&
                   std::abs(screen->size().height() * display.scale - display.size.height()) <= 1.5;
        })) << testing::describe(QGuiApplication::primaryScreen()->geometry()) << " of "
            << QGuiApplication::screens().size();
    }
    void TearDown() override {
        ModesDeleteOnTheDesktop::TearDown();
        if (!desktop_) return;
        window().hide();
        desktop_.reset();
        // The display back as it was, seen, before the next test lays out its own.
        testing::processUntil([&] { return QGuiApplication::primaryScreen()->size() == before_; });
    }

    // The window shown as the application opens it: fitted into the display's available area
    // with the window manager's frame, then the modes of `modes` on its Modes page.
    ModesPage& showModes(const std::vector<core::CustomModeData>& modes) {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const auto place = [&] {
            screen_placement::fitMinimumInto(window(), area);
            const QSize least = screen_placement::minimumFrameSize(window());
            const QSize size = window().frameGeometry().size();
            screen_placement::applyFrame(window(),
                                         screen_placement::centredIn(size, area, least));
        };
        place();
        showWindow();
        place();  // again with the frame, known once shown
        EXPECT_TRUE(testing::processUntil([&] {
            return window().frameGeometry() != window().geometry() &&
                   area.contains(window().frameGeometry());
        })) << testing::describe(window().frameGeometry()) << " in " << testing::describe(area);
        pages.set([&](auto& s) { s.customModes = modes; });
        auto& page = open<ModesPage>(SettingsViewTab::modes);
        for (int i = 0; i < 5; ++i) QApplication::processEvents();  // the layouts settle
        return page;
    }
    std::optional<testing::DisplayLayoutOnX11> desktop_;
    QSize before_;
};

// A mode card stands inside the page's view less its margins, and grown under the pointer it is
// drawn whole, at the ends of its row as in its middle.
TEST_P(ModesLayoutOnTheDesktop, ACardGrownUnderThePointerIsDrawnWhole) {
    std::vector<core::CustomModeData> modes;
    for (const char* name : {"Letters", "Minutes", "Standup"})
        modes.push_back({.id = rt::Uuid::random(), .name = name, .prompt = "Tidy."});
    auto& page = showModes(modes);
    ASSERT_FALSE(HasFatalFailure());
    auto* scroll = page.findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(scroll, nullptr);
    QWidget* view = scroll->viewport();
    EXPECT_LE(scroll->widget()->width(), view->width()) << "the page scrolls sideways";
    const QRect inside = view->rect().adjusted(margin, 0, -margin, 0);
    const struct {
        QString name, selection;
    } cards[] = {{"off", "off"},
                 {"code", "code"},
                 {"Letters", QString::fromStdString(customModeSelection(modes[0].id))},
                 {"Standup", QString::fromStdString(customModeSelection(modes[2].id))}};
    for (const auto& c : cards) {
        SCOPED_TRACE(c.name.toStdString());
        pages.set([&](auto& s) { s.settings.selectedMode = c.selection.toStdString(); });
        QApplication::processEvents();
        auto* card = child<SelectableCard>(page, c.name);
        ASSERT_NE(card, nullptr);
        ASSERT_TRUE(card->isSelected());
        const QRect frame(card->mapTo(view, QPoint()), card->size());
        EXPECT_GE(frame.left(), inside.left()) << testing::describe(frame);
        EXPECT_LE(frame.right(), inside.right()) << testing::describe(frame);
        expectDrawnWholeWhenGrown(*card, 1.02, window());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Displays, ModesLayoutOnTheDesktop,
    ::testing::Values(PageDisplay{"large_at_1_5", {2560, 1600}, 1.5},
                      PageDisplay{"1024x600", {1024, 600}, 1},
                      PageDisplay{"800x600", {800, 600}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto
