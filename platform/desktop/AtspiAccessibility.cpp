/*
 * Reads roles, titles, texts and focus of other applications over AT-SPI and hands them out as
 * "AX..." attributes. Calls into libatspi run as jobs on one process-wide thread with a GLib main
 * loop. A call on AtspiAccessibility or on an element goes through a TimedWorker, which posts a
 * job there; jobs that read the tree ask ready() first, which starts joining the accessibility bus
 * if needed, and they give a failure or null until it is joined. Elements own a reference to their
 * node and share the worker, while join state and time limits belong to the whole process.
 */
#include "platform/desktop/AtspiAccessibility.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <gio/gio.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/desktop/TimedWorker.h"
#include "runtime/Logger.h"

namespace velto::platform {
namespace {

// Built at the first call, so it does not depend on the order in which static objects of other
// files are initialised.
const rt::Logger& logger() {
    static const rt::Logger log("velto.platform", "Accessibility");
    return log;
}

// The accessibility bus's address as the desktop publishes it on the X display's root window,
// where libatspi looks before it asks the session bus.
std::optional<std::string> busAddressOnDisplay() {
    // A set WAYLAND_DISPLAY rules the X property out even when DISPLAY is set too, and join() goes
    // on to the session bus.
    if (!g_getenv("DISPLAY") || g_getenv("WAYLAND_DISPLAY")) return std::nullopt;
    // When AT_SPI_DISPLAY is unset this passes null, and Xlib then opens the display named by
    // DISPLAY.
    Display* display = XOpenDisplay(g_getenv("AT_SPI_DISPLAY"));
    if (!display) return std::nullopt;
    std::optional<std::string> address;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    // Success alone does not mean the property was found: Xlib also returns it for a missing
    // property or one of another type, so the type, format and count are checked as well. The
    // length 1024 counts 32-bit units, so up to 4096 bytes are read. With format 8, items is the
    // number of bytes, and the text is copied by that count before the buffer is freed.
    if (XGetWindowProperty(display, XDefaultRootWindow(display),
                           XInternAtom(display, "AT_SPI_BUS", False), 0, 1024, False, XA_STRING,
                           &type, &format, &items, &left, &data) == Success &&
        type == XA_STRING && format == 8 && data && items > 0)
        address = std::string(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    XCloseDisplay(display);
    return address;
}

// The one thread of the process that talks AT-SPI: libatspi is not thread-safe, and its
// connection's events (which keep its caches fresh) are dispatched on this thread's loop.
//
// libatspi registers on the accessibility bus with libdbus's dbus_bus_register, which holds a
// lock of libdbus's own for the whole process until the bus answers. Qt's D-Bus thread takes
// that lock for each connection it makes (the session bus, for the tray icon among others),
// and the main thread waits on that thread: a bus that never answered kept the application
// from starting. So libatspi connects only to a bus that answered a registration of our own,
// made with GDBus (which shares nothing with libdbus) within a time limit.
class AtspiThread {
public:
    static AtspiThread& shared() {
        // Lives for the process: its loop may be stuck in a call to a hung peer at exit.
        static auto* thread = new AtspiThread;
        return *thread;
    }

    // Runs a job on the loop, after the jobs posted before it.
    void post(std::function<void()> job) {
        // The job lives on the heap until GLib calls the destroy function below, after the job has
        // run. Posted from the loop's own thread, a job runs at once instead of being queued; this
        // happens when a Held is destroyed on the loop.
        auto* box = new std::function<void()>(std::move(job));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                // Makes the source fire once; G_SOURCE_CONTINUE would repeat the job for ever.
                return G_SOURCE_REMOVE;
            },
            box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // On the loop only. Whether libatspi is on the bus; when it is not, starts joining it.
    bool ready() {
        // The join goes on asynchronously on this same loop, so the call that starts it returns
        // false. Waiting here for the result would block the callbacks that bring it.
        join();
        return state_ == State::joined;
    }
    void setTimeout(rt::Duration limit) {
        // Cut to whole milliseconds and kept at 1 or more: 250.9 ms becomes 250, and 0.4 ms
        // becomes 1 rather than 0.
        auto ms = static_cast<gint>(std::max<std::int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
        atspi_set_timeout(ms, ms);
        timeoutMs_ = ms;
    }
    // For the GDBus calls in accessibilityBusEnabled, which the timeout set in libatspi does not
    // cover. Read on the loop, like the other fields, which have no lock.
    int timeoutMs() const { return timeoutMs_; }

    // How long the bus has to answer a join, on that clock.
    void setJoinLimit(std::shared_ptr<rt::Clock> clock, rt::Duration limit) {
        clock_ = std::move(clock);
        joinLimit_ = limit;
    }

private:
    // An attempt goes from idle to joining, then to joined, back to idle when the bus failed to
    // answer or refused, or to off when libatspi itself could not start. Nothing leaves joined or
    // off; off is also set at the start when there is no session bus.
    enum class State { idle, joining, joined, off };

    // The thread starts in the body, after all the fields have their initial values, because run()
    // may write state_ straight away. It can be detached since the object is never destroyed.
    AtspiThread() : context_(g_main_context_new()) {
        thread_ = std::thread([this] { run(); });
        thread_.detach();
    }

    // Starts joining the accessibility bus unless it is joined or being joined. After a failed
    // attempt the next call tries again.
    void join() {
        // The clock is missing until setJoinLimit() has run on the loop; without it an attempt
        // would have no time limit, so none is started.
        if (state_ != State::idle || !clock_) return;
        state_ = State::joining;
        cancellable_.reset(g_cancellable_new(), g_object_unref);
        // The timer holds its own reference to this attempt's cancellable. If it fires just as the
        // attempt ends, it cancels an object no longer in use and cannot disturb a later attempt,
        // which gets a new one.
        timer_ = clock_->schedule(clock_->now() + joinLimit_, [cancellable = cancellable_] {
            g_cancellable_cancel(cancellable.get());
        });
        // Three sources in order: the environment, where an empty value counts as unset, then the
        // X display, then the session bus. The first two go straight to probe(); the last reaches
        // it through onSessionBus and onAddress.
        if (const char* given = g_getenv("AT_SPI_BUS_ADDRESS"); given && *given)
            return probe(given);
        if (auto published = busAddressOnDisplay()) return probe(*published);
        g_bus_get(G_BUS_TYPE_SESSION, cancellable_.get(), onSessionBus, nullptr);
    }

    void run() {
        // GDBus delivers the result of an asynchronous call to the context that was the thread's
        // default when the call began. With this pushed first, each callback of the join runs on
        // this loop and may touch the fields without a lock.
        g_main_context_push_thread_default(context_);
        // Without a session bus there is no accessibility bus to find (and nothing may start
        // one on our behalf).
        bool sessionBus = g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
        // The session bus may be reachable with no address in the environment, through the socket
        // named "bus" in the runtime directory, so the file's presence counts as having one.
        if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); !sessionBus && runtime) {
            gchar* bus = g_build_filename(runtime, "bus", nullptr);
            sessionBus = g_file_test(bus, G_FILE_TEST_EXISTS);
            g_free(bus);
        }
        // Decided before the loop runs, so no job sees the state change. Since off is final,
        // join() then looks at neither AT_SPI_BUS_ADDRESS nor the X display.
        if (!sessionBus) {
            state_ = State::off;
            logger().notice("No session bus: other applications' text is not read");
        }
        GMainLoop* loop = g_main_loop_new(context_, FALSE);
        g_main_loop_run(loop);
    }

    static void onSessionBus(GObject*, GAsyncResult* result, gpointer) {
        auto& self = shared();
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) return self.failed("no session bus", error);
        // G_MAXINT means no timeout of GDBus's own, which leaves the join timer, through the
        // cancellable, as the one limit on the whole chain of calls.
        g_dbus_connection_call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                               nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
                               self.cancellable_.get(), onAddress, nullptr);
        // The pending call keeps its own reference to the connection, so this one can go before
        // the answer arrives.
        g_object_unref(bus);
    }

    static void onAddress(GObject* bus, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (!reply) return shared().failed("no address from the session bus", error);
        // "&s" lends a pointer into the reply instead of copying, so the text is copied into a
        // std::string before the reply is released.
        const gchar* address = nullptr;
        g_variant_get(reply, "(&s)", &address);
        std::string text(address ? address : "");
        g_variant_unref(reply);
        shared().probe(text);
    }

    // Connects as libatspi will, but cancellably: authentication, then the registration.
    void probe(const std::string& address) {
        // The flags ask for authentication only. Without the message bus flag GDBus does not
        // register by itself, which is why onConnected sends Hello.
        g_dbus_connection_new_for_address(address.c_str(),
                                          G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                          cancellable_.get(), onConnected, nullptr);
    }

    static void onConnected(GObject*, GAsyncResult* result, gpointer) {
        auto& self = shared();
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
        if (!connection) return self.failed("no connection", error);
        // Hello is the registration each client of a message bus must make first. The reference to
        // the connection is not released here on success: it passes to onRegistered, which gets
        // the same connection as its source object.
        g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "Hello", nullptr, G_VARIANT_TYPE("(s)"),
                               G_DBUS_CALL_FLAGS_NONE, G_MAXINT, self.cancellable_.get(),
                               onRegistered, nullptr);
    }

    static void onRegistered(GObject* object, GAsyncResult* result, gpointer) {
        auto& self = shared();
        auto* connection = G_DBUS_CONNECTION(object);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(connection, result, &error);
        // The probe's connection has served its purpose whether or not the bus accepted it, so it
        // is closed and released before the reply is looked at. libatspi makes its own.
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        g_object_unref(connection);
        if (!reply) return self.failed("the registration was refused", error);
        g_variant_unref(reply);
        // Stops the timer before atspi_init(), which runs synchronously on this thread and does
        // not take the cancellable.
        self.finish();
        if (atspi_init() > 1) {  // 1: already initialised by someone else
            // libatspi initialises once a process.
            self.state_ = State::off;
            logger().warning(
                "libatspi could not join the accessibility bus: other applications' text is "
                "not read until the application restarts");
            return;
        }
        // After the initialisation, which hooks the bus to the default context (the main
        // thread's): moving it is skipped when the context asked for is already the one set,
        // so setting it before left the bus dispatched on the main thread.
        atspi_set_main_context(self.context_);
        self.state_ = State::joined;
        self.reported_ = false;
        logger().info("Joined the accessibility bus");
    }

    // Ends an attempt from whichever step broke and takes ownership of the error, which may be
    // null. Setting the state back to idle lets the next ready() try again.
    void failed(const char* what, GError* error) {
        // Read before finish(), which drops the cancellable. Only the join timer cancels it, so a
        // cancelled one means that the time ran out, and the error's own text is then left out of
        // the message.
        const bool late = g_cancellable_is_cancelled(cancellable_.get());
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", rt::toSeconds(joinLimit_));
        // The library's text may name the bus's path.
        std::string reason =
            late ? "it did not answer within " + std::string(seconds) + " s"
                 : what + std::string(": ") + rt::privateValue(error ? error->message : "");
        if (error) g_error_free(error);
        finish();
        state_ = State::idle;
        // Once for a run of failures: a later use tries again.
        if (reported_) return;
        reported_ = true;
        logger().warning("The accessibility bus is unavailable (" + reason +
                         "): other applications' text is not read until it answers");
    }

    // Drops what belongs to one attempt, on success as on failure. It leaves state_ alone, so the
    // caller has to set the next state.
    void finish() {
        if (timer_) timer_->cancel();
        timer_.reset();
        cancellable_.reset();
    }

    GMainContext* context_;
    std::thread thread_;
    State state_ = State::idle;
    bool reported_ = false;
    // Holds until the first setTimeout().
    int timeoutMs_ = 250;
    std::shared_ptr<rt::Clock> clock_;
    rt::Duration joinLimit_{};
    std::shared_ptr<GCancellable> cancellable_;
    std::shared_ptr<rt::TimerHandle> timer_;
};

// Owns one reference to a node. An element can be destroyed on any thread, so the release is
// posted to the AT-SPI thread; the raw pointer is captured because the Held is gone by the time
// the job runs. It must not be copied, as each copy would release the same reference.
struct Held {
    explicit Held(AtspiAccessible* o) : object(o) {}
    ~Held() {
        if (object) {
            auto* o = object;
            AtspiThread::shared().post([o] { g_object_unref(o); });
        }
    }
    AtspiAccessible* object;
};

// A state set that cannot be fetched counts as the state being absent, so a node that does not
// answer is neither active, focused nor showing.
bool hasState(AtspiAccessible* object, AtspiStateType state) {
    AtspiStateSet* set = atspi_accessible_get_state_set(object);
    if (!set) return false;
    bool has = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return has;
}

// Takes ownership of both arguments. An error wins over a text, null means no value, and an empty
// text stays a string; callers that want an empty one to mean no value add nonEmpty().
AccessibilityValue textValue(gchar* text, GError* error) {
    if (error) {
        g_error_free(error);
        g_free(text);
        return AccessibilityValue::failure();
    }
    if (!text) return AccessibilityValue::none();
    std::string s(text);
    g_free(text);
    return AccessibilityValue::string(std::move(s));
}

}  // namespace

// Shared by AtspiAccessibility and the elements it hands out, so an element can still be read
// after the AtspiAccessibility that made it is gone.
struct AtspiAccessibility::Core {
    TimedWorker worker;
};

namespace {

// One node of the tree. The desktop kind answers only for the focused application; the other kind
// serves applications, windows and widgets alike. It has to be owned by a shared_ptr, since
// copyAttribute() calls shared_from_this().
class AtspiElement final : public AccessibilityElement,
                           public std::enable_shared_from_this<AtspiElement> {
public:
    enum class Kind { desktop, other };
    AtspiElement(std::shared_ptr<AtspiAccessibility::Core> core, AtspiAccessible* object, Kind kind)
        : core_(std::move(core)), held_(object), kind_(kind) {}

    AccessibilityValue copyAttribute(std::string_view name) override {
        // The job may run after the caller has stopped waiting. It therefore holds the element
        // itself and a copy of the name, whose string_view may no longer be valid by then.
        auto self = shared_from_this();
        std::string attribute(name);
        auto value = core_->worker.call<AccessibilityValue>(
            [self, attribute] { return self->read(attribute); });
        // No result from the worker is reported as an error, not as a missing value, so a caller
        // can tell a slow application from an empty attribute.
        return value ? std::move(*value) : AccessibilityValue::failure();
    }

private:
    std::shared_ptr<AtspiElement> element(AtspiAccessible* object) {
        return std::make_shared<AtspiElement>(core_, object, Kind::other);
    }

    // On the AT-SPI thread.
    AccessibilityValue read(const std::string& name) {
        auto* object = held_.object;
        // Checked on each read, so an element reports failure rather than calling libatspi while
        // the bus is not joined.
        if (!AtspiThread::shared().ready() || !object) return AccessibilityValue::failure();
        if (kind_ == Kind::desktop) {
            if (name != "AXFocusedApplication") return AccessibilityValue::none();
            return ofElement(focusedApplication(object));
        }
        GError* error = nullptr;
        if (name == "AXRole") {
            auto role = atspi_accessible_get_role(object, &error);
            if (error) return textValue(nullptr, error);
            // The two states are read only once the role is known. accessibilityRoleName() needs
            // them because one AT-SPI role can stand for several "AX..." names.
            return AccessibilityValue::string(accessibilityRoleName(
                static_cast<int>(role), hasState(object, ATSPI_STATE_MULTI_LINE),
                hasState(object, ATSPI_STATE_EDITABLE)));
        }
        if (name == "AXTitle")
            return nonEmpty(textValue(atspi_accessible_get_name(object, &error), error));
        if (name == "AXDescription")
            return nonEmpty(textValue(atspi_accessible_get_description(object, &error), error));
        if (name == "AXSelectedText") return selectedText(object);
        if (name == "AXValue") return value(object);
        if (name == "AXFocusedWindow" || name == "AXFocusedUIElement") {
            // Fresh states: the focus moves without this thread asking.
            atspi_accessible_clear_cache(object);
            if (name == "AXFocusedWindow") return ofElement(activeWindow(object));
            return ofElement(focusedElement(object));
        }
        return AccessibilityValue::none();
    }

    // Takes over the caller's reference: the new element's Held releases it. Null becomes no
    // value, not an error.
    AccessibilityValue ofElement(AtspiAccessible* object) {
        if (!object) return AccessibilityValue::none();
        return AccessibilityValue::of(element(object));
    }

    // AT-SPI texts are never absent, only empty; an empty one stands for no value.
    static AccessibilityValue nonEmpty(AccessibilityValue value) {
        if (value.kind == AccessibilityValue::Kind::string && value.text.empty())
            return AccessibilityValue::none();
        return value;
    }

    // Returns a new reference that the caller must release, or null. The error is dropped, so the
    // loops below skip a child that cannot be fetched and go on with the next.
    static AtspiAccessible* child(AtspiAccessible* parent, int index) {
        GError* error = nullptr;
        auto* c = atspi_accessible_get_child_at_index(parent, index, &error);
        if (error) g_error_free(error);
        return c;
    }
    // An error counts as no children, which makes the callers' loops end at once.
    static int childCount(AtspiAccessible* parent) {
        GError* error = nullptr;
        int n = atspi_accessible_get_child_count(parent, &error);
        if (error) {
            g_error_free(error);
            return 0;
        }
        return n;
    }

    // A new reference to the application's active window.
    static AtspiAccessible* activeWindow(AtspiAccessible* app) {
        int n = childCount(app);
        for (int i = 0; i < n; ++i) {
            auto* window = child(app, i);
            if (!window) continue;
            // The reference goes to the caller here; the windows passed over are released one by
            // one.
            if (hasState(window, ATSPI_STATE_ACTIVE)) return window;
            g_object_unref(window);
        }
        return nullptr;
    }

    // A new reference to the first application, in the desktop's order, that has an active window,
    // or null if none has. Cached states are cleared for each application first, since an old
    // active state would pick the wrong one.
    static AtspiAccessible* focusedApplication(AtspiAccessible* desktop) {
        int n = childCount(desktop);
        for (int i = 0; i < n; ++i) {
            auto* app = child(desktop, i);
            if (!app) continue;
            atspi_accessible_clear_cache(app);
            if (auto* window = activeWindow(app)) {
                // Only the window's existence matters here; the application's reference is the one
                // handed back.
                g_object_unref(window);
                return app;
            }
            g_object_unref(app);
        }
        return nullptr;
    }

    // Depth first through the shown part of the active window, bounded so a huge tree cannot
    // hold the thread.
    static AtspiAccessible* focusedElement(AtspiAccessible* app) {
        auto* window = activeWindow(app);
        if (!window) return nullptr;
        std::deque<AtspiAccessible*> stack{window};
        AtspiAccessible* found = nullptr;
        int visited = 0;
        // Each turn takes one node, so at most 5000 are looked at. If the limit is reached first,
        // the result is null, as if nothing had the focus.
        while (!stack.empty() && !found && visited++ < 5000) {
            auto* node = stack.back();
            stack.pop_back();
            if (hasState(node, ATSPI_STATE_FOCUSED)) {
                // Leaves the loop before the release below, so the reference passes to the caller.
                // The window itself is tested too and can be the result.
                found = node;
                break;
            }
            // A hidden node is still tested for the focus, but its children are not visited. The
            // window is exempt, so the search goes below it even when it does not report that it
            // is showing.
            if (node == window || hasState(node, ATSPI_STATE_SHOWING)) {
                int n = childCount(node);
                // Pushed last to first because the stack is popped from the back: children 0, 1, 2
                // go in as 2, 1, 0, and child 0 with all below it is visited before child 1.
                for (int i = n - 1; i >= 0; --i)
                    if (auto* c = child(node, i)) stack.push_back(c);
            }
            g_object_unref(node);
        }
        // Releases the nodes still waiting when the search stopped early; each one on the stack
        // holds its own reference.
        for (auto* rest : stack) g_object_unref(rest);
        return found;
    }

    // Reads the first selection only. A node without the text interface, without a selection or
    // with an empty one gives no value. Offsets count characters and the end is exclusive: 2 to 5
    // gives characters 2, 3 and 4.
    static AccessibilityValue selectedText(AtspiAccessible* object) {
        AtspiText* text = atspi_accessible_get_text_iface(object);
        if (!text) return AccessibilityValue::none();
        GError* error = nullptr;
        int selections = atspi_text_get_n_selections(text, &error);
        AccessibilityValue result = AccessibilityValue::none();
        if (error) {
            g_error_free(error);
            result = AccessibilityValue::failure();
        } else if (selections > 0) {
            AtspiRange* range = atspi_text_get_selection(text, 0, &error);
            if (!error && range && range->end_offset > range->start_offset) {
                result = textValue(
                    atspi_text_get_text(text, range->start_offset, range->end_offset, &error),
                    error);
            } else if (error) {
                g_error_free(error);
                result = AccessibilityValue::failure();
            }
            if (range) g_free(range);
        }
        g_object_unref(text);
        return result;
    }

    // Prefers the whole text over a numeric value when a node offers both. An empty text is
    // returned as an empty string, unlike an empty title or description, so an empty field differs
    // from a node with no value at all.
    static AccessibilityValue value(AtspiAccessible* object) {
        if (AtspiText* text = atspi_accessible_get_text_iface(object)) {
            GError* error = nullptr;
            int count = atspi_text_get_character_count(text, &error);
            AccessibilityValue result = AccessibilityValue::failure();
            if (error)
                g_error_free(error);
            else
                result = textValue(atspi_text_get_text(text, 0, count, &error), error);
            g_object_unref(text);
            return result;
        }
        if (AtspiValue* v = atspi_accessible_get_value_iface(object)) {
            // The number is read only to learn whether the node answers, then dropped: the caller
            // hears that there is a value which is not text.
            GError* error = nullptr;
            (void)atspi_value_get_current_value(v, &error);
            g_object_unref(v);
            if (error) {
                g_error_free(error);
                return AccessibilityValue::failure();
            }
            return AccessibilityValue::otherValue();
        }
        return AccessibilityValue::none();
    }

    std::shared_ptr<AtspiAccessibility::Core> core_;
    Held held_;
    Kind kind_;
};

// org.a11y.Status.IsEnabled on the session bus; on the AT-SPI thread.
std::optional<bool> accessibilityBusEnabled(bool enable, int timeoutMs) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    std::optional<bool> enabled;
    if (reply) {
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN))
            enabled = g_variant_get_boolean(inner);
        if (inner) g_variant_unref(inner);
        g_variant_unref(reply);
    } else if (error) {
        g_error_free(error);
        // GLib requires the error to be null when a call starts, and the same variable is used for
        // the Set below.
        error = nullptr;
    }
    // Writes only after a definite false; an unknown state is left alone. If the Set fails, the
    // result stays false.
    if (enable && enabled == false) {
        GVariant* set = g_dbus_connection_call_sync(
            bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
        // Switched on here and now: no setting is left for the person to change elsewhere.
        if (set) {
            g_variant_unref(set);
            enabled = true;
        }
        if (error) g_error_free(error);
    }
    g_object_unref(bus);
    return enabled;
}

}  // namespace

// The worker's jobs all go to the one shared thread, so several instances take turns on it.
AtspiAccessibility::AtspiAccessibility(std::shared_ptr<rt::Clock> clock, rt::Duration limit,
                                       rt::Duration joinLimit)
    : core_(std::make_shared<Core>(Core{
          TimedWorker([](std::function<void()> job) { AtspiThread::shared().post(std::move(job)); },
                      clock, limit)})) {
    // Posted from the constructor so that it runs before any job of this object: the clock is then
    // in place for the first ready(). The limits are process-wide, and a later instance replaces
    // those of an earlier one.
    AtspiThread::shared().post([limit, clock, joinLimit] {
        AtspiThread::shared().setTimeout(limit);
        AtspiThread::shared().setJoinLimit(clock, joinLimit);
    });
}

// Returns at once. It lets the join begin ahead of the first read, which would otherwise start it
// and fail meanwhile.
void AtspiAccessibility::join() {
    AtspiThread::shared().post([] { AtspiThread::shared().ready(); });
}

AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::isProcessTrusted(bool prompt) {
    auto enabled = core_->worker.call<std::optional<bool>>(
        [prompt] { return accessibilityBusEnabled(prompt, AtspiThread::shared().timeoutMs()); });
    // The outer optional says whether the worker returned a result, the inner one whether the
    // session bus gave a clear answer. Either being empty counts as not trusted.
    return enabled && *enabled && **enabled;
}

std::shared_ptr<AccessibilityElement> AtspiAccessibility::systemWideElement() {
    auto desktop = core_->worker.call<AtspiAccessible*>(
        [] { return AtspiThread::shared().ready() ? atspi_get_desktop(0) : nullptr; });
    // Null when the worker gave no result, the bus is not joined yet or there is no desktop. A
    // caller can ask again later, since ready() has started the join unless the state is off.
    if (!desktop || !*desktop) return nullptr;
    return std::make_shared<AtspiElement>(core_, *desktop, AtspiElement::Kind::desktop);
}

// Looks through the desktop's applications for the process identifier. An application that cannot
// be fetched or does not tell its identifier is skipped, so one broken peer does not end the
// search.
std::shared_ptr<AccessibilityElement> AtspiAccessibility::applicationElement(
    int processIdentifier) {
    auto app = core_->worker.call<AtspiAccessible*>([processIdentifier]() -> AtspiAccessible* {
        if (!AtspiThread::shared().ready() || processIdentifier <= 0) return nullptr;
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) return nullptr;
        AtspiAccessible* match = nullptr;
        GError* error = nullptr;
        int n = atspi_accessible_get_child_count(desktop, &error);
        if (error) {
            g_error_free(error);
            n = 0;
        }
        for (int i = 0; i < n && !match; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
            if (error) {
                g_error_free(error);
                error = nullptr;
            }
            if (!app) continue;
            guint pid = atspi_accessible_get_process_id(app, &error);
            if (error) {
                g_error_free(error);
                error = nullptr;
            } else if (static_cast<int>(pid) == processIdentifier) {
                match = app;
                // Skips the release below, so the match keeps its reference for the element, and
                // the loop condition then ends the search. With identifiers 100, 4321, 50 and 4321
                // wanted, the first is released, the second kept and the third never fetched.
                continue;
            }
            g_object_unref(app);
        }
        g_object_unref(desktop);
        return match;
    });
    // A reference made after the time limit passed is released by the AT-SPI thread itself.
    if (!app || !*app) return nullptr;
    return std::make_shared<AtspiElement>(core_, *app, AtspiElement::Kind::other);
}

// Maps by role alone except in two places. multiLine matters only for ATSPI_ROLE_TEXT, so an entry
// is "AXTextField" even when it has several lines; editable matters only for the container roles
// and the default.
std::string accessibilityRoleName(int atspiRole, bool multiLine, bool editable) {
    switch (static_cast<AtspiRole>(atspiRole)) {
        case ATSPI_ROLE_TEXT:
            return multiLine ? "AXTextArea" : "AXTextField";
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_EDITBAR:
            return "AXTextField";
        case ATSPI_ROLE_PASSWORD_TEXT:
            return "AXSecureTextField";
        case ATSPI_ROLE_COMBO_BOX:
            return "AXComboBox";
        case ATSPI_ROLE_TERMINAL:
        case ATSPI_ROLE_DOCUMENT_TEXT:
        case ATSPI_ROLE_DOCUMENT_EMAIL:
            return "AXTextArea";
        case ATSPI_ROLE_DOCUMENT_WEB:
        case ATSPI_ROLE_DOCUMENT_FRAME:
            return "AXWebArea";
        // Containers that often wrap rich text editors: an editable section is reported as
        // "AXTextArea", a plain one as "AXGroup".
        case ATSPI_ROLE_PARAGRAPH:
        case ATSPI_ROLE_SECTION:
        case ATSPI_ROLE_PANEL:
        case ATSPI_ROLE_FILLER:
        case ATSPI_ROLE_GROUPING:
        case ATSPI_ROLE_FORM:
            return editable ? "AXTextArea" : "AXGroup";
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
            return "AXButton";
        case ATSPI_ROLE_PUSH_BUTTON_MENU:
            return "AXMenuButton";
        case ATSPI_ROLE_IMAGE:
        case ATSPI_ROLE_ICON:
        case ATSPI_ROLE_DESKTOP_ICON:
            return "AXImage";
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_STATIC:
        case ATSPI_ROLE_CAPTION:
            return "AXStaticText";
        case ATSPI_ROLE_MENU_ITEM:
        case ATSPI_ROLE_CHECK_MENU_ITEM:
        case ATSPI_ROLE_RADIO_MENU_ITEM:
        case ATSPI_ROLE_TEAROFF_MENU_ITEM:
            return "AXMenuItem";
        case ATSPI_ROLE_MENU:
            return "AXMenu";
        case ATSPI_ROLE_MENU_BAR:
            return "AXMenuBar";
        case ATSPI_ROLE_CHECK_BOX:
            return "AXCheckBox";
        case ATSPI_ROLE_RADIO_BUTTON:
            return "AXRadioButton";
        case ATSPI_ROLE_SLIDER:
            return "AXSlider";
        case ATSPI_ROLE_PROGRESS_BAR:
        case ATSPI_ROLE_LEVEL_BAR:
            return "AXProgressIndicator";
        case ATSPI_ROLE_SPIN_BUTTON:
            return "AXIncrementor";
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_DIALOG:
        case ATSPI_ROLE_ALERT:
        case ATSPI_ROLE_FILE_CHOOSER:
            return "AXWindow";
        case ATSPI_ROLE_APPLICATION:
            return "AXApplication";
        case ATSPI_ROLE_LIST:
        case ATSPI_ROLE_LIST_BOX:
            return "AXList";
        case ATSPI_ROLE_TABLE:
        case ATSPI_ROLE_TREE_TABLE:
            return "AXTable";
        case ATSPI_ROLE_TREE:
            return "AXOutline";
        case ATSPI_ROLE_TABLE_ROW:
            return "AXRow";
        case ATSPI_ROLE_TABLE_CELL:
            return "AXCell";
        case ATSPI_ROLE_SCROLL_PANE:
            return "AXScrollArea";
        case ATSPI_ROLE_SCROLL_BAR:
            return "AXScrollBar";
        case ATSPI_ROLE_TOOL_BAR:
            return "AXToolbar";
        case ATSPI_ROLE_PAGE_TAB_LIST:
            return "AXTabGroup";
        case ATSPI_ROLE_SPLIT_PANE:
            return "AXSplitGroup";
        case ATSPI_ROLE_LINK:
            return "AXLink";
        case ATSPI_ROLE_HEADING:
            return "AXHeading";
        default:
            // A role not listed above still counts as a text area if it can be edited, so unusual
            // editors are not lost as "AXUnknown".
            return editable ? "AXTextArea" : "AXUnknown";
    }
}

}  // namespace velto::platform
