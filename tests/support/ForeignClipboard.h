#pragma once

// Another program's clipboard on the display, answering as a person's programs do, or do not.
// The caller links X11. Xlib's macros (None, Bool, Status) stay inside the source that includes
// this, after its C++ headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace velto::testing {

// What another program on the desktop does when asked for the clipboard it owns.
enum class ClipboardOwner {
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
    ForeignClipboard(ClipboardOwner kind, std::string text) : kind_(kind), text_(std::move(text)) {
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
        if (kind_ == ClipboardOwner::silent) return;
        if (kind_ == ClipboardOwner::late) {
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
        const Atom offered = kind_ == ClipboardOwner::imageOnly  ? atom("image/png")
                             : kind_ == ClipboardOwner::htmlOnly ? atom("text/html")
                                                                 : atom("UTF8_STRING");
        if (request.target == atom("TARGETS")) {
            const Atom targets[] = {atom("TARGETS"), offered};
            XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(targets), 2);
        } else if (request.target != offered) {
            reply.property = 0;
        } else if (kind_ == ClipboardOwner::pieces || kind_ == ClipboardOwner::vanishes) {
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
        if (kind_ == ClipboardOwner::vanishes && sent_ > 0) {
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

    ClipboardOwner kind_;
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

}  // namespace velto::testing
