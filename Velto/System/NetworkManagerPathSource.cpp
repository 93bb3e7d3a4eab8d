/*
 * Follows NetworkManager over D-Bus and also decides at startup whether to follow it or the
 * routing table. DefaultPathSource asks the bus on a chooser thread, then starts a
 * NetworkManagerPathSource or a RoutingTablePathSource and hands it the callback.
 * NetworkManagerPathSource runs a GLib loop on another thread, where signals trigger a read of two
 * properties that pathFrom() turns into a Path. Both classes stop by joining their threads, so
 * cancel() must be called from outside those threads.
 */
#include "Velto/System/NetworkManagerPathSource.h"

#include <gio/gio.h>

#include <mutex>
#include <thread>

#include "Velto/System/RoutingTablePathSource.h"

namespace velto {
namespace {

constexpr const char* nmName = "org.freedesktop.NetworkManager";
constexpr const char* nmPath = "/org/freedesktop/NetworkManager";
constexpr const char* nmInterface = "org.freedesktop.NetworkManager";
// Bounds each method call on the bus, in milliseconds; it does not cover the time spent
// connecting.
constexpr int callTimeoutMs = 5000;

// NMState values.
constexpr std::uint32_t connectedSite = 60;

// Returns a reference the caller must release, or null with the error set. An empty address yields
// the process-wide shared system connection, any other a private one, a difference that matters
// when closing it.
GDBusConnection* connect(const std::string& address, GError** error,
                         GCancellable* cancellable = nullptr) {
    if (address.empty()) return g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancellable, error);
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, error);
}

// Returns a new reference the caller must unref, or null when the call fails. The flag on the call
// keeps the question from starting NetworkManager.
GVariant* property(GDBusConnection* bus, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, nmName, nmPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", nmInterface, name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs, nullptr, &error);
    if (!reply) {
        if (error) g_error_free(error);
        return nullptr;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// Asks the bus daemon itself who owns the name, so NetworkManager need not answer. A failed
// connection, an error, a timeout or a cancellation all count as not running.
bool running(const std::string& busAddress, GCancellable* cancellable) {
    GError* error = nullptr;
    GDBusConnection* bus = connect(busAddress, &error, cancellable);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", nmName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        callTimeoutMs, cancellable, &error);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    // A private connection is closed here. The system connection is shared by the whole process,
    // so just the reference is dropped.
    if (!busAddress.empty()) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

}  // namespace

// The source's own GLib loop on a thread of its own: the signal subscription and the reads.
struct NetworkManagerPathSource::Loop {
    // A context of its own keeps these callbacks off the main thread's loop; run() makes it the
    // thread's default.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    guint watch = 0;
    std::function<void(const NetworkMonitor::Path&)> onUpdate;
    std::thread thread;

    ~Loop() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Runs on the loop's thread, from either bus callback. The state is required, while a missing
    // connection type merely leaves the kind unknown.
    void read() {
        GVariant* state = property(bus, "State");
        if (!state) return;  // away, or not answering: keep the last report
        GVariant* type = property(bus, "PrimaryConnectionType");
        // g_variant_get_uint32 needs a value of exactly that type; anything else becomes 0, which
        // pathFrom() reports as not connected.
        std::uint32_t s =
            g_variant_is_of_type(state, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(state) : 0;
        std::string t;
        if (type && g_variant_is_of_type(type, G_VARIANT_TYPE_STRING))
            t = g_variant_get_string(type, nullptr);
        g_variant_unref(state);
        if (type) g_variant_unref(type);
        onUpdate(pathFrom(s, t));
    }

    void run(const std::string& address) {
        // Must precede the subscription and the watch: GLib delivers their callbacks to the
        // context that is the thread's default when they are registered.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        bus = connect(address, &error);
        if (error) g_error_free(error);
        if (bus) {
            // The callbacks get a plain pointer to this Loop. It stays valid because the thread's
            // lambda holds a shared_ptr to the Loop until run() returns.
            subscription = g_dbus_connection_signal_subscribe(
                bus, nmName, "org.freedesktop.DBus.Properties", "PropertiesChanged", nmPath,
                nmInterface, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant*, gpointer self) { static_cast<Loop*>(self)->read(); },
                this, nullptr);
            // A NetworkManager that (re)appears is read afresh.
            watch = g_bus_watch_name_on_connection(
                bus, nmName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                    static_cast<Loop*>(self)->read();
                },
                nullptr, this, nullptr);
        }
        // Blocks until cancel() quits the loop. Without a bus it still waits here, reporting
        // nothing. With one, the name watch delivers the first reading if NetworkManager is
        // already present, so no separate initial read is needed.
        g_main_loop_run(loop);
        if (bus) {
            if (watch) g_bus_unwatch_name(watch);
            if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
            g_object_unref(bus);
        }
        // Callbacks queued for the unwatch and unsubscribe finish here.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }
};

NetworkManagerPathSource::NetworkManagerPathSource(std::string busAddress)
    : busAddress_(std::move(busAddress)) {}

NetworkManagerPathSource::~NetworkManagerPathSource() {
    cancel();
}

// A second call is ignored until cancel() clears loop_, after which the source can be started
// again.
void NetworkManagerPathSource::start(std::function<void(const NetworkMonitor::Path&)> onUpdate) {
    if (loop_) return;
    loop_ = std::make_shared<Loop>();
    loop_->onUpdate = std::move(onUpdate);
    // The thread captures its own shared_ptr, so the Loop outlives run() whatever happens to
    // loop_.
    auto loop = loop_;
    loop_->thread = std::thread([loop, address = busAddress_] { loop->run(address); });
}

void NetworkManagerPathSource::cancel() {
    if (!loop_) return;
    // The quit is queued on the loop's context instead of being called directly. g_main_loop_run
    // marks the loop as running when it enters, so a direct quit arriving earlier, while the
    // thread still connects, would be lost.
    g_main_context_invoke(
        loop_->context,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop_->loop);
    // Joining before the reset ensures that onUpdate is not called after cancel() returns, and
    // that the Loop is not destroyed with a joinable thread.
    if (loop_->thread.joinable()) loop_->thread.join();
    loop_.reset();
}

// Blocks the calling thread, with no way to cancel the question.
bool NetworkManagerPathSource::isRunning(const std::string& busAddress) {
    return running(busAddress, nullptr);
}

// State 70 with "802-11-wireless" gives a satisfied wifi path; state 50 gives a path with every
// flag false, whatever the type. An unlisted type such as "vpn" is satisfied with no kind set.
NetworkMonitor::Path NetworkManagerPathSource::pathFrom(std::uint32_t state,
                                                        std::string_view primaryType) {
    NetworkMonitor::Path path;
    path.satisfied = state >= connectedSite;
    if (!path.satisfied) return path;
    path.usesWifi = primaryType == "802-11-wireless" || primaryType == "wifi-p2p";
    path.usesWiredEthernet = primaryType == "802-3-ethernet";
    path.usesCellular = primaryType == "gsm" || primaryType == "cdma";
    return path;
}

namespace {

// Asks the bus on a thread of its own which source to follow, then starts it there: the
// monitor is made on the main thread at launch, and a system bus that is stopped or slow
// answers the connection and the question late or never. Until the chosen source's first
// reading the monitor keeps its initial guess, as it did while a source made its first read.
class DefaultPathSource final : public NetworkMonitor::PathSource {
public:
    explicit DefaultPathSource(std::string busAddress) : busAddress_(std::move(busAddress)) {}
    ~DefaultPathSource() override {
        // The chooser thread uses this object and the cancellable, so it must be joined before
        // either goes away.
        cancel();
        g_object_unref(cancellable_);
    }

    void start(std::function<void(const NetworkMonitor::Path&)> onUpdate) override {
        std::lock_guard lock(mutex_);
        // Unlike NetworkManagerPathSource, this source cannot be restarted: cancelled_ is never
        // cleared.
        if (chooser_.joinable() || cancelled_) return;
        chooser_ = std::thread([this, onUpdate = std::move(onUpdate)]() mutable {
            std::shared_ptr<NetworkMonitor::PathSource> chosen;
            // The bus is asked without holding the mutex, so cancel() can get in and interrupt the
            // wait.
            if (running(busAddress_, cancellable_))
                chosen = std::make_shared<NetworkManagerPathSource>(busAddress_);
            else
                chosen = std::make_shared<RoutingTablePathSource>();
            std::lock_guard lock(mutex_);
            // A cancel() that came during the question wins, and the chosen source is dropped
            // unstarted. Otherwise it is stored and started under the same lock, so cancel()
            // cannot take it between the two steps.
            if (cancelled_) return;
            chosen_ = std::move(chosen);
            chosen_->start(std::move(onUpdate));
        });
    }

    // Never waits on the bus: the pending connection or question is cancelled.
    void cancel() override {
        std::thread chooser;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            g_cancellable_cancel(cancellable_);
            // Moved out so that the join happens without the mutex, which the chooser needs to
            // finish; joining under the lock would deadlock.
            chooser = std::move(chooser_);
        }
        if (chooser.joinable()) chooser.join();
        std::shared_ptr<NetworkMonitor::PathSource> chosen;
        {
            // Read after the join, when the chooser can no longer set chosen_. The source is then
            // cancelled outside the lock, since that may wait for its thread.
            std::lock_guard lock(mutex_);
            chosen = std::move(chosen_);
        }
        if (chosen) chosen->cancel();
    }

private:
    const std::string busAddress_;
    GCancellable* const cancellable_ = g_cancellable_new();
    std::mutex mutex_;
    bool cancelled_ = false;
    std::thread chooser_;
    std::shared_ptr<NetworkMonitor::PathSource> chosen_;
};

}  // namespace

std::shared_ptr<NetworkMonitor::PathSource> makeDefaultPathSource(std::string busAddress) {
    return std::make_shared<DefaultPathSource>(std::move(busAddress));
}

}  // namespace velto
