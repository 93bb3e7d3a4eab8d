// The Modes page's delete question as a person meets it: the settings window on a private display
// under a window manager, the keys pressed and the button clicked through XTest.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWindow>
#include <cstdlib>

#include "Velto/Windows/Settings/ModesPage.h"
#include "tests/Velto/Windows/Settings/SettingsTestSupport.h"
#include "tests/support/QtTestSupport.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/keysym.h>

#include "tests/support/XKeyboard.h"
#include "tests/support/XPointer.h"

namespace velto {
namespace {

using F = SettingsFeature;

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
    // The mode's Delete clicked: its question, once the window manager has given it the keyboard.
    QMessageBox* ask(ModesPage& page, const QString& mode) {
        auto* card = child<QWidget>(page, mode);
        if (!card) return nullptr;
        child<QPushButton>(*card, "Delete")->click();
        QMessageBox* question = page.deleteConfirmation();
        if (!question || !testing::processUntil([&] { return activeAndExposed(*question); }))
            return nullptr;
        return question;
    }
};

// Return (either key) and Escape answer the question with Cancel: the mode stays. Return pressed
// "Delete", the dialog's first button, and a mode was gone for good with no way back.
TEST_F(ModesDeleteOnTheDesktop, ReturnAndEscapeKeepTheModeAndAClickOnDeleteDeletesIt) {
    const auto id = rt::Uuid::random();
    window().show();
    window().activateWindow();
    ASSERT_TRUE(testing::processUntil([&] { return activeAndExposed(window()); }));
    pages.settle();  // the opening's loads, over the spies, are in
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

}  // namespace
}  // namespace velto
