#include "platform/desktop/X11ClipboardReader.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <cerrno>

#include <memory>

#include "platform/desktop/X11Workspace.h"

namespace velto::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// The next event for the window, or false once the deadline has passed.
bool nextEvent(Display* display, Window window, XEvent& event, Clock::time_point deadline) {
    for (;;) {
        while (XPending(display)) {
            XNextEvent(display, &event);
            if (event.xany.window == window) return true;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
}

// Appends the property's bytes and deletes it (which asks an incremental owner for more).
bool takeProperty(Display* display, Window window, Atom property, Atom& type, std::string& out) {
    long offset = 0;
    for (;;) {
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, property, offset, 1 << 20, True, AnyPropertyType,
                               &type, &format, &count, &after, &data) != Success)
            return false;
        std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
        if (format == 8) out.append(reinterpret_cast<const char*>(data), count);
        if (after == 0) return true;
        offset += static_cast<long>(count * format / 32);
    }
}

std::string utf8FromLatin1(const std::string& text) {
    std::string utf8;
    for (unsigned char c : text) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

// The selection converted to the target, or nothing when the owner refuses or runs out of time.
std::optional<std::string> convert(Display* display, Window window, Atom target,
                                   Clock::time_point deadline) {
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom property = XInternAtom(display, "VELTO_CLIPBOARD", False);
    const Atom incremental = XInternAtom(display, "INCR", False);
    XConvertSelection(display, clipboard, target, property, window, CurrentTime);
    XEvent event;
    do {
        if (!nextEvent(display, window, event, deadline)) return std::nullopt;
    } while (event.type != SelectionNotify);
    if (event.xselection.property == None) return std::nullopt;
    Atom type = None;
    std::string text;
    if (!takeProperty(display, window, property, type, text)) return std::nullopt;
    if (type == incremental) {
        // The header is deleted; each new value is a piece, and an empty one ends the text.
        text.clear();
        for (;;) {
            if (!nextEvent(display, window, event, deadline)) return std::nullopt;
            if (event.type != PropertyNotify || event.xproperty.atom != property ||
                event.xproperty.state != PropertyNewValue)
                continue;
            const auto size = text.size();
            if (!takeProperty(display, window, property, type, text)) return std::nullopt;
            if (text.size() == size) break;
        }
    }
    return target == XA_STRING ? utf8FromLatin1(text) : text;
}

}  // namespace

std::optional<std::string> readClipboardText(std::chrono::milliseconds timeout,
                                             const char* displayName) {
    const auto deadline = Clock::now() + timeout;
    installX11ErrorHandler();
    std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(displayName));
    if (!display) return std::nullopt;
    Display* d = display.get();
    if (XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)) == None) return std::nullopt;
    // Events of a request given up on end with the connection.
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, window, PropertyChangeMask);
    // Owners that predate UTF-8 offer Latin-1 only.
    for (Atom target : {XInternAtom(d, "UTF8_STRING", False), XA_STRING})
        if (auto text = convert(d, window, target, deadline)) return text;
    return std::nullopt;
}

}  // namespace velto::platform
