#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "Velto/App/DesktopIntegration.h"
#include "Velto/Services/Realtime/RealtimeInsertion.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "platform/desktop/X11Workspace.h"
#include "runtime/Task.h"
#include "tests/support/QtTestSupport.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

namespace velto {
namespace {

using SyntheticPaste = testing::FocusedFieldOnX11;

TEST_F(SyntheticPaste, ClipboardTextArrivesInTheFocusedTextField) {
    auto workspace = platform::X11Workspace::open();
    std::shared_ptr<platform::X11KeySynthesizer> keys = platform::X11KeySynthesizer::open();
    ASSERT_TRUE(workspace && keys);
    QtPasteboard pasteboard(workspace, keys);
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    pasteboard.setString("Dictated text, pasted.");
    ASSERT_TRUE(pasteboard.postPasteShortcut());
    EXPECT_TRUE(testing::processUntil([&] {
        return field().text() == QStringLiteral("Dictated text, pasted.");
    })) << field().text().toStdString();
}

// Runs fn on the Qt thread and waits for it (from a task).
template <class F>
auto onQt(F fn) {
    decltype(fn()) result{};
    QMetaObject::invokeMethod(
        qApp, [&] { result = fn(); }, Qt::BlockingQueuedConnection);
    return result;
}

TEST_F(SyntheticPaste, RealtimeHandoffIsInsertedAndTheUsersClipboardComesBack) {
    auto workspace = platform::X11Workspace::open();
    std::shared_ptr<platform::X11KeySynthesizer> keys = platform::X11KeySynthesizer::open();
    ASSERT_TRUE(workspace && keys);
    auto pasteboard = std::make_shared<QtPasteboard>(workspace, keys);
    QGuiApplication::clipboard()->setText(QStringLiteral("the user's own text"));
    auto clock = std::make_shared<rt::TestClock>();
    clock->setSettle([] {});
    auto client = makeRealtimeInsertionClient({
        .isTextFieldFocused = [&] { return onQt([&] { return field().hasFocus(); }); },
        .copyToClipboard =
            [&](const std::string& text) {
                onQt([&] {
                    pasteboard->setString(text);
                    return true;
                });
            },
        .simulatePaste = [&] { return onQt([&] { return pasteboard->postPasteShortcut(); }); },
        // On the insertion's task, as the application reads it.
        .clipboardText = [&] { return pasteboard->string(); },
        .clock = clock,
    });
    auto task = rt::Task::detached(
        [&] { return client.insert({"Title", "Book a table for two.", "editor", "Summary"}); });
    // The paste keys go out 0.18 s after the copy, the user's text comes back 0.5 s later.
    ASSERT_TRUE(testing::processUntil([&] { return clock->pendingCount() == 1; }));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Book a table for two.");
    clock->advance(kRealtimePasteDelay);
    ASSERT_TRUE(testing::processUntil([&] {
        return field().text() == QStringLiteral("Book a table for two.") &&
               clock->pendingCount() == 1;
    })) << field().text().toStdString();
    clock->advance(kRealtimeClipboardRestoreDelay);
    ASSERT_TRUE(testing::processUntil([&] { return task.isFinished(); }));
    EXPECT_EQ(task.value().outcome, RealtimeInsertionResult::Outcome::inserted);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "the user's own text");
    EXPECT_EQ(field().text(), QStringLiteral("Book a table for two."));
}

// What another program on the desktop does when asked for the clipboard it owns.
enum class Owner {
    answers,    // the text, at once
    late,       // the text, once the test lets it (the owner was busy)
    silent,     // never answers
    pieces,     // the text in increments (INCR), as large texts come
    imageOnly,  // an image and nothing else
    htmlOnly,   // rich text without a plain form
    vanishes    // quits after the first increment
};

// Another program owning CLIPBOARD: a connection of its own, served on a thread of its own.
class ForeignClipboard {
public:
    ForeignClipboard(Owner kind, std::string text) : kind_(kind), text_(std::move(text)) {
        display_ = XOpenDisplay(nullptr);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, atom("CLIPBOARD"), window_, CurrentTime);
        XSync(display_, False);
        if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~ForeignClipboard() {
        letGo();
        if (write(stop_[1], "x", 1) != 1) {
        }
        thread_.join();
        if (display_) XCloseDisplay(display_);
        close(stop_[0]);
        close(stop_[1]);
    }
    int requests() const { return requests_; }
    void letGo() {
        std::lock_guard lock(mutex_);
        free_ = true;
        freed_.notify_all();
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    void serve() {
        for (;;) {
            while (display_ && XPending(display_)) {
                XEvent e;
                XNextEvent(display_, &e);
                if (e.type == SelectionRequest) answer(e.xselectionrequest);
                if (e.type == PropertyNotify) nextPiece(e.xproperty);
            }
            if (!display_) return;
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || fds[1].revents) return;
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        ++requests_;
        if (kind_ == Owner::silent) return;
        if (kind_ == Owner::late) {
            std::unique_lock lock(mutex_);
            freed_.wait(lock, [&] { return free_; });
        }
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = request.property;
        const Atom offered = kind_ == Owner::imageOnly  ? atom("image/png")
                             : kind_ == Owner::htmlOnly ? atom("text/html")
                                                        : atom("UTF8_STRING");
        if (request.target == atom("TARGETS")) {
            const Atom targets[] = {atom("TARGETS"), offered};
            XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(targets), 2);
        } else if (request.target != offered) {
            reply.property = 0;
        } else if (kind_ == Owner::pieces || kind_ == Owner::vanishes) {
            // The requestor deletes the header, then each piece; an empty piece ends the text.
            const long size = static_cast<long>(text_.size());
            XSelectInput(display_, request.requestor, PropertyChangeMask);
            piecesTo_ = request.requestor;
            piecesProperty_ = request.property;
            sent_ = 0;
            XChangeProperty(display_, request.requestor, request.property, atom("INCR"), 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
        } else {
            XChangeProperty(display_, request.requestor, request.property, offered, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(text_.data()),
                            static_cast<int>(text_.size()));
        }
        XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    void nextPiece(const XPropertyEvent& event) {
        if (!piecesTo_ || event.window != piecesTo_ || event.atom != piecesProperty_ ||
            event.state != PropertyDelete)
            return;
        if (kind_ == Owner::vanishes && sent_ > 0) {
            XCloseDisplay(display_);
            display_ = nullptr;
            return;
        }
        const auto size = std::min<std::size_t>(text_.size() - sent_, 65536);
        XChangeProperty(
            display_, piecesTo_, piecesProperty_, atom("UTF8_STRING"), 8, PropModeReplace,
            reinterpret_cast<const unsigned char*>(text_.data() + sent_), static_cast<int>(size));
        sent_ += size;
        if (size == 0) piecesTo_ = 0;
        XFlush(display_);
    }

    Owner kind_;
    std::string text_;
    Display* display_ = nullptr;
    Window window_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<int> requests_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
    bool free_ = false;
    Window piecesTo_ = 0;
    Atom piecesProperty_ = 0;
    std::size_t sent_ = 0;
};

// The insertion reads the user's clipboard on its task before the paste, to put it back after:
// whatever the owner does, the main thread goes on, and the text comes back when it is text.
TEST_F(SyntheticPaste, TheClipboardOfAnotherProgramIsReadOffTheMainThread) {
    auto pasteboard = std::make_shared<QtPasteboard>(nullptr, nullptr);
    std::string large;
    for (int i = 0; large.size() < 300000; ++i) large += "line " + std::to_string(i) + " 😀\n";
    const struct {
        const char* name;
        Owner owner;
        std::string text;
        std::optional<std::string> read;
    } cases[] = {
        {"answers", Owner::answers, "the user's own text", "the user's own text"},
        {"late", Owner::late, "Grüße, שלום, e\u0301", "Grüße, שלום, e\u0301"},
        {"in pieces", Owner::pieces, large, large},
        {"image only", Owner::imageOnly, "\x89PNG", std::nullopt},
        {"html only", Owner::htmlOnly, "<b>bold</b>", std::nullopt},
        {"silent", Owner::silent, "never sent", std::nullopt},
        {"vanishes midway", Owner::vanishes, large, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForeignClipboard owner(c.owner, c.text);
        auto task = rt::Task::detached([&] { return pasteboard->string(); });
        // The owner has the request and has not answered: the main thread still runs events.
        bool ran = false;
        QMetaObject::invokeMethod(
            qApp, [&] { ran = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(testing::processUntil([&] { return ran && owner.requests() > 0; }));
        owner.letGo();
        ASSERT_TRUE(testing::processUntil([&] { return task.isFinished(); }));
        EXPECT_EQ(task.value(), c.read);
    }
}

// On the main thread another owner is never asked: Qt would wait there for its answer.
TEST_F(SyntheticPaste, OnTheMainThreadOnlyTheApplicationsOwnClipboardIsRead) {
    QtPasteboard pasteboard(nullptr, nullptr);
    QObject context;
    bool changed = false;
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, &context,
                     [&](QClipboard::Mode mode) { changed |= mode == QClipboard::Clipboard; });
    {
        ForeignClipboard owner(Owner::silent, "never sent");
        // Qt has seen the new owner (and its time, which its own claim must not precede).
        ASSERT_TRUE(testing::processUntil([&] { return changed; }));
        EXPECT_EQ(pasteboard.string(), std::nullopt);
        EXPECT_EQ(owner.requests(), 0);
    }
    pasteboard.setString("this application's text");
    EXPECT_EQ(pasteboard.string(), "this application's text");
}

}  // namespace
}  // namespace velto
