// The start against an accessibility bus that misbehaves, as a person with a stuck desktop meets
// it: velto runs under a window manager with a tray, and the session bus hands out the address
// of a bus that does not answer as a bus does. The tray icon comes up and the shortcut starts a
// dictation within the usual times, and the log says that accessibility is unavailable. The
// bus is switched off for the session, so Qt's own bridge stays away from it: what is tried is
// the application's own reading of other windows.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "tests/e2e/DesktopTest.h"

namespace velto::e2e {
namespace {

// `silent` is served by a bare stream socket, the other two by a GLib D-Bus server that completes
// the authentication; `listen` makes the choice.
enum class Misbehaviour {
    // Accepts the connection and never writes a byte (a stopped bus).
    silent,
    // Authenticates the client and then answers nothing, its registration included.
    silentOnceAuthenticated,
    // A D-Bus peer that is no bus: the registration is answered with an error.
    notABus,
};

struct Row {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    Misbehaviour misbehaviour;
};

// org.a11y.Bus on the private session bus, switched off, whose GetAddress names a socket served
// as `misbehaviour` says; all on a thread with a main loop of its own.
class MisbehavingAccessibilityBus {
public:
    // Starts the thread and waits until it has either set everything up or failed. Setting up
    // happens on that thread because GLib ties callbacks to the context that is the thread's
    // default at the time.
    MisbehavingAccessibilityBus(Misbehaviour misbehaviour, const fs::path& socket)
        : misbehaviour_(misbehaviour),
          socket_(socket),
          context_(g_main_context_new()),
          loop_(g_main_loop_new(context_, FALSE)) {
        std::promise<std::string> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] {
            // Without this, the callbacks registered in `serve` would go to the global default
            // context, which no loop here runs.
            g_main_context_push_thread_default(context_);
            ready.set_value(serve());
            g_main_loop_run(loop_);
            // Runs on the serving thread after its loop has ended, so no callback of that loop is
            // still adding to `held_`.
            stopServing();
            g_main_context_pop_thread_default(context_);
        });
        // Blocks until `serve` has returned, so a test can check `failure()` as soon as the object
        // exists.
        failure_ = started.get();
    }

    ~MisbehavingAccessibilityBus() {
        g_main_loop_quit(loop_);
        // The thread uses the loop and the context until it ends, so both are released only after
        // the join.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Empty once the name is owned and the socket listens.
    const std::string& failure() const { return failure_; }
    // How many connections the socket took.
    int connections() const { return connections_; }

private:
    // Returns an empty string on success, else the reason. A failure half way returns at once and
    // leaves what is open already to `stopServing`.
    std::string serve() {
        GError* error = nullptr;
        const char* session = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        // A connection of its own and not GLib's shared one, so closing it in `stopServing` takes
        // it from nobody else in the process.
        session_ = g_dbus_connection_new_for_address_sync(
            session ? session : "",
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!session_) return takeMessage(error, "no session bus");
        // Comes before the name is requested, so that whoever is given the address finds a socket
        // there.
        if (auto failed = listen(); !failed.empty()) return failed;

        static const char* const xml =
            "<node><interface name='org.a11y.Bus'><method name='GetAddress'>"
            "<arg type='s' direction='out'/></method></interface>"
            "<interface name='org.a11y.Status'>"
            "<property name='IsEnabled' type='b' access='readwrite'/>"
            "<property name='ScreenReaderEnabled' type='b' access='readwrite'/>"
            "</interface></node>";
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
        if (!node) return takeMessage(error, "bad introspection");
        // One table serves both interfaces. Each property reads as false, which is what switches
        // accessibility off, and a write is accepted but changes nothing.
        static const GDBusInterfaceVTable vtable{
            .method_call =
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
                    const auto address =
                        "unix:path=" +
                        static_cast<MisbehavingAccessibilityBus*>(self)->socket_.string();
                    g_dbus_method_invocation_return_value(invocation,
                                                          g_variant_new("(s)", address.c_str()));
                },
            .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GError**,
                               gpointer) -> GVariant* { return g_variant_new_boolean(FALSE); },
            .set_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GVariant*, GError**,
                               gpointer) -> gboolean { return TRUE; },
        };
        // The list ends with a null pointer. Both interfaces go on the same object path, each with
        // a registration of its own.
        for (GDBusInterfaceInfo** interface = node->interfaces; *interface; ++interface) {
            // `this` comes back to the handlers as their last argument, which is how GetAddress
            // finds the socket's path. An id of 0 means failure.
            const guint id = g_dbus_connection_register_object(
                session_, "/org/a11y/bus", *interface, &vtable, this, nullptr, &error);
            if (!id) {
                g_dbus_node_info_unref(node);
                return takeMessage(error, "the object was not registered");
            }
            objects_.push_back(id);
        }
        // Each registration keeps its own reference to its interface's description, so the parsed
        // node can go.
        g_dbus_node_info_unref(node);

        // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1: the primary owner.
        GVariant* reply = g_dbus_connection_call_sync(
            session_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.a11y.Bus", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!reply) return takeMessage(error, "RequestName failed");
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        // With queueing refused, a name that is taken gives 3 and not a place in the queue. Going
        // on would leave the application talking to the other owner.
        if (result != 1)
            return "org.a11y.Bus has an owner on this session bus already (a test of this suite "
                   "needs a scripts/test-env of its own)";
        return {};
    }

    // Opens the socket in the manner of the misbehaviour; returns an empty string or the reason
    // for failure, as `serve` does.
    std::string listen() {
        GError* error = nullptr;
        const auto path = socket_.string();
        if (misbehaviour_ == Misbehaviour::silent) {
            service_ = g_socket_service_new();
            GSocketAddress* address = g_unix_socket_address_new(path.c_str());
            const bool added = g_socket_listener_add_address(
                G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
            // Released before the result is looked at, so both outcomes free it.
            g_object_unref(address);
            if (!added) return takeMessage(error, "the socket does not listen");
            g_signal_connect(
                service_, "incoming",
                G_CALLBACK(+[](GSocketService*, GSocketConnection* connection, GObject*,
                               gpointer self) -> gboolean {
                    // The service drops its reference after this handler. Without one kept here
                    // the connection would close, and the client would see an end instead of
                    // silence.
                    static_cast<MisbehavingAccessibilityBus*>(self)->hold(G_OBJECT(connection));
                    return TRUE;
                }),
                this);
            g_socket_service_start(service_);
            return {};
        }
        gchar* guid = g_dbus_generate_guid();
        // Authentication is left to GLib, which reports a connection only once it has succeeded.
        server_ = g_dbus_server_new_sync(("unix:path=" + path).c_str(), G_DBUS_SERVER_FLAGS_NONE,
                                         guid, nullptr, nullptr, &error);
        g_free(guid);
        if (!server_) return takeMessage(error, "the D-Bus server does not listen");
        g_signal_connect(
            server_, "new-connection",
            G_CALLBACK(+[](GDBusServer*, GDBusConnection* connection, gpointer self) -> gboolean {
                auto* bus = static_cast<MisbehavingAccessibilityBus*>(self);
                // For `notABus` no filter is added: GLib itself answers calls to objects that are
                // not registered with an error.
                if (bus->misbehaviour_ == Misbehaviour::silentOnceAuthenticated)
                    g_dbus_connection_add_filter(
                        connection,
                        [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
                           gpointer) -> GDBusMessage* {
                            // Only what the client sends is swallowed; outgoing messages pass
                            // unchanged.
                            if (!incoming) return message;
                            // The filter owns the message it is given, so dropping one means
                            // releasing it and returning null.
                            g_object_unref(message);
                            return nullptr;
                        },
                        nullptr, nullptr);
                bus->hold(G_OBJECT(connection));
                // Claims the connection; with FALSE the server would go on to other handlers and
                // then let it go.
                return TRUE;
            }),
            this);
        // No connection is accepted before this call, so the handler above sees the first one too.
        g_dbus_server_start(server_);
        return {};
    }

    // Keeps a reference so the connection stays open until `stopServing`. Called only on the
    // serving thread, so the list needs no lock; the count is read by the test's thread and is
    // atomic.
    void hold(GObject* connection) {
        held_.push_back(G_OBJECT(g_object_ref(connection)));
        ++connections_;
    }

    // Undoes `serve` however far it came: what was not created is still null or an empty list and
    // is passed over.
    void stopServing() {
        // Needs the connection, so it comes before the close below.
        for (auto id : objects_) g_dbus_connection_unregister_object(session_, id);
        if (session_) {
            g_dbus_connection_close_sync(session_, nullptr, nullptr);
            g_object_unref(session_);
        }
        for (auto* connection : held_) {
            // The list holds D-Bus connections or plain socket streams, depending on the
            // misbehaviour, and each kind has its own way to close.
            if (G_IS_DBUS_CONNECTION(connection))
                g_dbus_connection_close_sync(G_DBUS_CONNECTION(connection), nullptr, nullptr);
            else
                g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
            g_object_unref(connection);
        }
        if (service_) {
            g_socket_service_stop(service_);
            g_socket_listener_close(G_SOCKET_LISTENER(service_));
            g_object_unref(service_);
        }
        if (server_) {
            g_dbus_server_stop(server_);
            g_object_unref(server_);
        }
        std::error_code ec;
        // The error code keeps a socket file that was never made from throwing.
        fs::remove(socket_, ec);
    }

    // Takes over `error` and frees it; `otherwise` stands in where GLib gave no error.
    static std::string takeMessage(GError* error, const char* otherwise) {
        std::string text = error ? error->message : otherwise;
        if (error) g_error_free(error);
        return text;
    }

    Misbehaviour misbehaviour_;
    fs::path socket_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    // Written once by the constructor after the thread has handed over its result.
    std::string failure_;
    GDBusConnection* session_ = nullptr;
    std::vector<guint> objects_;
    GSocketService* service_ = nullptr;
    GDBusServer* server_ = nullptr;
    // One reference for each entry, given back in `stopServing`.
    std::vector<GObject*> held_;
    std::atomic<int> connections_ = 0;
};

// Looked for as a part of the log, so the line may go on with details.
const char* const unavailable = "The accessibility bus is unavailable";

class AccessibilityBusEndToEnd : public DesktopTest, public ::testing::WithParamInterface<Row> {};

TEST_P(AccessibilityBusEndToEnd, TheTrayAndTheShortcutComeUpAndTheLogSaysAccessibilityIsOff) {
    // Made before velto starts, so the false address is in place when the application asks, and
    // destroyed after velto has been stopped at the end of the test.
    MisbehavingAccessibilityBus bus(GetParam().misbehaviour, profile / "accessibility-bus");
    ASSERT_EQ(bus.failure(), "");
    {
        // Past the walk-through, whose window would take the shortcut's place.
        auto defaults = platform::UserDefaults::open(settingsFile());
        // The block closes the settings again before velto starts and reads them.
        defaults->set("hasCompletedOnboarding", rt::PreferenceValue(true));
    }
    const auto runtime = privateRuntimeFolder();
    // `runtime` is a named variable because the environment entry points into its characters.
    startVelto({{"XDG_RUNTIME_DIR", runtime.c_str()}});
    // A fatal assertion inside `startVelto` returns only from there, so the test has to stop by
    // itself.
    if (HasFatalFailure()) return;

    // Not fatal: the shortcut is still tried if the icon is missing, so one run reports on both.
    EXPECT_TRUE(waitUntil([&] { return embeddedWindowOf(pid()).has_value(); }, stepDeadline))
        << "the icon never reached the tray\n"
        << logAndStacks();

    auto keys = platform::X11KeySynthesizer::open();
    ASSERT_TRUE(keys);
    ASSERT_TRUE(keys->tap({"Control_L", "Alt_L", "space"}));
    // The log is polled because the key press returns before the application has acted on it.
    EXPECT_TRUE(waitUntil([&] { return log().find("HUD phase recording") != std::string::npos; },
                          stepDeadline))
        << "the shortcut started no dictation\n"
        << logAndStacks();
    ASSERT_TRUE(keys->tap({"Escape"}));

    // The application did reach the bus, and said what became of it.
    EXPECT_GT(bus.connections(), 0);
    // The message may come later than the recording, as giving up on a silent bus takes time, so
    // this too is polled.
    EXPECT_TRUE(
        waitUntil([&] { return log().find(unavailable) != std::string::npos; }, stepDeadline))
        << log();
    // Comes before the check for reports, because a sanitizer may write some only when the process
    // exits.
    stop(velto);
    expectNoSanitizerReport();
}

// One test for each misbehaviour, named by its row, such as Buses/AccessibilityBusEndToEnd with
// the ending /NotABus.
INSTANTIATE_TEST_SUITE_P(
    Buses, AccessibilityBusEndToEnd,
    ::testing::Values(Row{"Silent", Misbehaviour::silent},
                      Row{"SilentOnceAuthenticated", Misbehaviour::silentOnceAuthenticated},
                      Row{"NotABus", Misbehaviour::notABus}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::e2e
