// The history window on a private display under a window manager: closed as a person closes it
// from its title bar, asked through the desktop's protocol, and its delete question answered
// with keys and a click made through XTest.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWindow>
#include <algorithm>
#include <cstdlib>

#include "tests/Velto/Windows/History/HistoryWindowHarness.h"
#include "tests/support/QtTestSupport.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "tests/support/XKeyboard.h"
#include "tests/support/XPointer.h"

namespace velto {
namespace {

using Feature = HistoryFeature;

struct HistoryWindowOnTheDesktop : velto::testing::HistoryWindowHarness {
    void SetUp() override {
        if (!std::getenv("VELTO_TEST_TRAY"))
            GTEST_SKIP() << "no window manager on the display (a DESKTOP test of scripts/test-env)";
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }

    // Once the window manager has framed the window.
    bool managed() {
        return testing::processUntil([&] {
            return view->windowHandle() && view->windowHandle()->isExposed() &&
                   view->frameGeometry() != view->geometry();
        });
    }
    // Asks the window manager to close the window, as its close button does.
    void closeFromTheDesktop() {
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = static_cast<Window>(view->winId());
        event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = 2;  // from a pager or a task bar: the person's request
        XSendEvent(display, DefaultRootWindow(display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XCloseDisplay(display);
    }
};

// The window manager's close stops the recording the window plays, which no other control
// reaches once the window is gone; with nothing loaded there is nothing to stop.
TEST_F(HistoryWindowOnTheDesktop, TheWindowManagersCloseStopsTheRecording) {
    for (const bool loaded : {true, false}) {
        SCOPED_TRACE(loaded ? "a recording playing" : "nothing loaded");
        auto items = velto::testing::entries(2);
        auto state = velto::testing::withItems(items);
        if (loaded) {
            state.playingItemId = items[1].id;
            state.playbackState.isPlaying = true;
            state.playbackState.duration = 30;
        }
        view->render(state);
        view->show();
        ASSERT_TRUE(managed());
        sent.clear();
        closeFromTheDesktop();
        ASSERT_TRUE(testing::processUntil([&] { return !view->isVisible(); }))
            << "the window manager did not close the window";
        const auto stops = std::count_if(sent.begin(), sent.end(), [](const Feature::Action& a) {
            return std::holds_alternative<Feature::stopAudio>(a);
        });
        EXPECT_EQ(stops, loaded ? 1 : 0);
    }
}

// Return (either key) and Escape answer the question of "Delete Selected" with Cancel: the
// entries stay, still selected; a click on "Delete" deletes them. Return pressed "Delete", which
// the button box puts first, and the entries were gone for good.
TEST_F(HistoryWindowOnTheDesktop, ReturnAndEscapeKeepTheSelectedEntriesAndAClickOnDeleteDeletesThem) {
    auto items = velto::testing::entries(2);
    view->render(velto::testing::withItems(items));
    view->show();
    ASSERT_TRUE(managed());
    view->toggleSelection(items[0].id);
    const auto deletions = [&] {
        return std::count_if(sent.begin(), sent.end(), [](const Feature::Action& a) {
            return std::holds_alternative<Feature::deleteItems>(a);
        });
    };
    // The question, once the window manager has given it the keyboard.
    const auto ask = [&]() -> QMessageBox* {
        view->confirmDeleteSelected();
        QMessageBox* question = view->deleteConfirmation();
        if (!question || !testing::processUntil([&] {
                return question->windowHandle() && question->windowHandle()->isExposed() &&
                       question->isActiveWindow();
            }))
            return nullptr;
        return question;
    };
    sent.clear();
    for (const KeySym key : {XK_Return, XK_KP_Enter, XK_Escape}) {
        SCOPED_TRACE(XKeysymToString(key));
        QPointer<QMessageBox> question = ask();
        ASSERT_TRUE(question);
        ASSERT_TRUE(testing::pressKeys({key}));
        EXPECT_TRUE(testing::processUntil([&] { return !question || !question->isVisible(); }));
        EXPECT_EQ(deletions(), 0);
        EXPECT_EQ(view->selectedItems().size(), 1u);
    }
    QPointer<QMessageBox> question = ask();
    ASSERT_TRUE(question);
    auto* del = question->findChild<QPushButton*>("confirmDelete");
    ASSERT_NE(del, nullptr);
    const QPoint at = del->mapToGlobal(del->rect().center());
    ASSERT_TRUE(testing::clickAt(at.x(), at.y()));
    EXPECT_TRUE(testing::processUntil([&] { return deletions() == 1; }));
}

}  // namespace
}  // namespace velto
