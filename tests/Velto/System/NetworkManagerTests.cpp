/*
 * Checks how NetworkManager's state becomes a network path, first as a plain mapping, then over a
 * real message bus. The live test runs a small service on its own thread and GLib loop; the test
 * thread changes its state, the service sends the change signal, and the monitor's update is
 * awaited on a manually run main executor. The last two tests suspend a private bus daemon to show
 * that making, starting and cancelling the default source does not wait for the bus to answer.
 * Waits are bounded in time, so a missing answer fails a test instead of hanging it.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Velto/System/NetworkManagerPathSource.h"
#include "Velto/System/NetworkMonitor.h"
#include "runtime/MainExecutor.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace velto {
namespace {

using namespace std::chrono_literals;
using Type = NetworkMonitor::ConnectionType;

// In these rows a path is usable from state 60 up, and the type matters only then: 50 with a wired
// type gives four false flags, while 70 with "vpn" is usable but sets no interface kind.
TEST(NetworkManagerPath, StateAndPrimaryConnectionTypeMapToThePath) {
    struct Case {
        std::uint32_t state;
        const char* type;
        bool satisfied, wifi, wired, cellular;
    } cases[] = {
        {70, "802-3-ethernet", true, false, true, false},   // connected globally
        {60, "802-11-wireless", true, true, false, false},  // site: a default route, no check
        {70, "gsm", true, false, false, true},
        {70, "cdma", true, false, false, true},
        {70, "vpn", true, false, false, false},
        {50, "802-3-ethernet", false, false, false, false},   // local only: no default route
        {40, "802-11-wireless", false, false, false, false},  // connecting
        {20, "", false, false, false, false},                 // disconnected
        {0, "", false, false, false, false},                  // unknown
    };
    for (const auto& c : cases) {
        auto path = NetworkManagerPathSource::pathFrom(c.state, c.type);
        EXPECT_EQ(path.satisfied, c.satisfied) << c.state << " " << c.type;
        EXPECT_EQ(path.usesWifi, c.wifi) << c.state << " " << c.type;
        EXPECT_EQ(path.usesWiredEthernet, c.wired) << c.state << " " << c.type;
        EXPECT_EQ(path.usesCellular, c.cellular) << c.state << " " << c.type;
    }
}

// NetworkManager's name, object and two properties on the private session bus, with the
// change signal it sends.
class FakeNetworkManager {
public:
    // Returns once the bus thread has got the name or failed to, or after 20 s, so the caller must
    // check owned() before relying on the service. The thread starts in the body, when the members
    // it uses are already built.
    explicit FakeNetworkManager(const std::string& address) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return owned_ || failed_; });
    }
    ~FakeNetworkManager() {
        // The quit is queued on the loop's own context instead of called from here: a direct quit
        // that came before g_main_loop_run would be lost, while a queued one waits until the loop
        // runs. The join must come before the unrefs, as the thread uses both objects to its end.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool owned() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    // Called from the test thread. The values are stored first and the signal is sent later from
    // the bus thread, so a property read arriving in between already sees the new state.
    void set(std::uint32_t state, std::string type) {
        {
            std::lock_guard lock(mutex_);
            state_ = state;
            type_ = std::move(type);
        }
        g_main_context_invoke(
            context_,
            [](gpointer self) -> gboolean {
                static_cast<FakeNetworkManager*>(self)->announce();
                return G_SOURCE_REMOVE;
            },
            this);
    }

private:
    static constexpr const char* xml =
        "<node><interface name='org.freedesktop.NetworkManager'>"
        "<property name='State' type='u' access='read'/>"
        "<property name='PrimaryConnectionType' type='s' access='read'/>"
        "</interface></node>";

    // Runs on the bus thread. It sends whatever the fields hold at that moment, so two quick calls
    // of set may announce the second state twice.
    void announce() {
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        {
            std::lock_guard lock(mutex_);
            g_variant_builder_add(&changed, "{sv}", "State", g_variant_new_uint32(state_));
            g_variant_builder_add(&changed, "{sv}", "PrimaryConnectionType",
                                  g_variant_new_string(type_.c_str()));
        }
        // Building the message consumes the builder, so it needs no clearing. The last null stands
        // for an empty array of invalidated names: both new values travel in the signal itself.
        g_dbus_connection_emit_signal(
            bus_, nullptr, "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties",
            "PropertiesChanged",
            g_variant_new("(sa{sv}as)", "org.freedesktop.NetworkManager", &changed, nullptr),
            nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

    // GDBus calls this on the bus thread while the test thread may be in set, hence the lock. Any
    // name but State is answered with the type, which is enough because the interface declares
    // just these two properties.
    static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer self) {
        auto* fake = static_cast<FakeNetworkManager*>(self);
        std::lock_guard lock(fake->mutex_);
        if (g_strcmp0(name, "State") == 0) return g_variant_new_uint32(fake->state_);
        return g_variant_new_string(fake->type_.c_str());
    }

    void run(const std::string& address) {
        // GDBus delivers callbacks to the context that is the thread's default when a connection,
        // object or name is set up. This must therefore come first; otherwise the callbacks would
        // go to the global context, which no loop runs here.
        g_main_context_push_thread_default(context_);
        // A connection of its own, not the process-wide shared one, so it can be closed at the end
        // without affecting other users of the bus.
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        // Only the getter is filled in, since the interface has no methods and no writable
        // property.
        static const GDBusInterfaceVTable vtable{nullptr, getProperty, nullptr, {}};
        guint object = 0, name = 0;
        if (bus_) {
            object = g_dbus_connection_register_object(bus_, "/org/freedesktop/NetworkManager",
                                                       node->interfaces[0], &vtable, this, nullptr,
                                                       nullptr);
            name = g_bus_own_name_on_connection(
                bus_, "org.freedesktop.NetworkManager", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer self) {
                    auto* fake = static_cast<FakeNetworkManager*>(self);
                    std::lock_guard lock(fake->mutex_);
                    fake->owned_ = true;
                    fake->changed_.notify_all();
                },
                [](GDBusConnection*, const gchar*, gpointer self) {
                    // Reached when the name cannot be had, for example because another owner holds
                    // it. It ends the constructor's wait early, with owned_ still false.
                    auto* fake = static_cast<FakeNetworkManager*>(self);
                    std::lock_guard lock(fake->mutex_);
                    fake->failed_ = true;
                    fake->changed_.notify_all();
                },
                this, nullptr);
        } else {
            // No connection means no name callback will ever come, so the waiting constructor has
            // to be woken from here.
            std::lock_guard lock(mutex_);
            failed_ = true;
            changed_.notify_all();
        }
        // Runs even after a failed connection, because the destructor always ends the thread by
        // quitting this loop.
        g_main_loop_run(loop_);
        // Taken down in reverse: the name and the object go while the connection still exists,
        // then the connection is closed and released.
        if (name) g_bus_unown_name(name);
        if (object) g_dbus_connection_unregister_object(bus_, object);
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_dbus_node_info_unref(node);
        // Runs the callbacks still queued on the context without blocking, while it is still this
        // thread's default.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    // Used on the bus thread alone, which is why it needs no lock.
    GDBusConnection* bus_ = nullptr;
    // Guards the two flags, the state and the type, which both threads touch.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool owned_ = false, failed_ = false;
    // The state served before the first call of set: connected over a wire, which the live test
    // expects as its first reading.
    std::uint32_t state_ = 70;
    std::string type_ = "802-3-ethernet";
    std::thread thread_;
};

TEST(NetworkManagerPath, TheMonitorFollowsNetworkManagerOverTheBus) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) GTEST_SKIP() << "needs the private session bus of scripts/test-env";
    // Asked before the name is claimed, so that the true answer further down can be put down to
    // the fake service.
    EXPECT_FALSE(NetworkManagerPathSource::isRunning(address));

    FakeNetworkManager networkManager(address);
    ASSERT_TRUE(networkManager.owned());
    EXPECT_TRUE(NetworkManagerPathSource::isRunning(address));

    // Installed before the monitor is made, since its updates arrive on the main executor; they
    // run only inside runUntil.
    rt::ManualMainExecutor main;
    rt::ScopedMainExecutor scoped(main);
    auto monitor = NetworkMonitor::make(std::make_shared<NetworkManagerPathSource>(address));
    int reconnections = 0, updates = 0;
    auto token = monitor->addConnectionObserver([&] { ++reconnections; });
    auto changes = monitor->observeChanges([&] { ++updates; });

    // The first reading: wired and usable.
    ASSERT_TRUE(main.runUntil([&] { return updates >= 1; }, 20s));
    EXPECT_TRUE(monitor->isConnected());
    EXPECT_EQ(monitor->connectionType(), Type::wiredEthernet);

    networkManager.set(20, "");
    ASSERT_TRUE(main.runUntil([&] { return !monitor->isConnected(); }, 20s));
    // Losing the network is not a reconnection; the observer is called when a usable path returns.
    EXPECT_EQ(reconnections, 0);

    networkManager.set(70, "802-11-wireless");
    ASSERT_TRUE(main.runUntil([&] { return monitor->isConnected(); }, 20s));
    EXPECT_EQ(monitor->connectionType(), Type::wifi);
    EXPECT_EQ(reconnections, 1);

    monitor.reset();  // cancels the source: its thread ends
}

// A message bus of the test's own whose daemon can be stopped: the kernel still queues the
// connections it is offered and nothing answers them, as with a hung bus. A stopped daemon goes
// on by itself after `resumeAfter`, so a call that waits on it ends, late, instead of for good.
class StoppableBus {
public:
    // Starts the daemon on a socket inside the folder and returns when it has printed its address
    // or has ended. A failure leaves started() false, which the caller must check.
    explicit StoppableBus(const std::filesystem::path& folder)
        : address_("unix:path=" + (folder / "bus").string()) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::string addressOption = "--address=" + address_;
        // Without forking, the daemon keeps the process id that the spawn returned, so the signals
        // sent later reach it. The address goes to descriptor 1, which is the pipe's write end in
        // the child.
        const char* argv[] = {"dbus-daemon", "--session",          "--nofork", "--nopidfile",
                              addressOption.c_str(), "--print-address=1", nullptr};
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) !=
            0)
            pid_ = 0;
        // The parent also closes its write end before reading: if the daemon dies early, the read
        // then returns 0 instead of blocking.
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        // The daemon prints its address once it listens.
        char byte = 0;
        started_ = pid_ && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~StoppableBus() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        // Joined before the signals below, so the helper thread cannot signal a process id that
        // has already been reaped.
        if (resumer_.joinable()) resumer_.join();
        // With no daemon the id is 0, and kill with 0 would signal the test's whole process group.
        // Otherwise the daemon is continued first, because a stopped process does not act on
        // SIGTERM.
        if (!pid_) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return started_; }
    const std::string& address() const { return address_; }

    // Call it once per bus: the helper thread must not be assigned over while joinable, and
    // resumed_ is never set back.
    void stop(std::chrono::seconds resumeAfter) {
        ::kill(pid_, SIGSTOP);
        resumer_ = std::thread([this, resumeAfter] {
            std::unique_lock lock(mutex_);
            // The flags are tested before sleeping, so a resume that comes before this thread gets
            // here is not missed.
            changed_.wait_for(lock, resumeAfter, [&] { return resumed_ || ending_; });
            ::kill(pid_, SIGCONT);
        });
    }
    // The join means the daemon has been sent its continue signal by the time this returns.
    void resume() {
        {
            std::lock_guard lock(mutex_);
            resumed_ = true;
        }
        changed_.notify_all();
        if (resumer_.joinable()) resumer_.join();
    }

private:
    std::string address_;
    pid_t pid_ = 0;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool resumed_ = false, ending_ = false;
    std::thread resumer_;
};

// The application makes its network monitor on the main thread at launch; the bus is asked which
// source to follow on the source's own thread, and the monitor follows the answer once it comes.
TEST(NetworkManagerPath, TheDefaultSourceAsksAStoppedBusWithoutHoldingItsMaker) {
    // Declared before the bus, so the folder outlives the daemon whose socket lies in it.
    testing::TempDir folder;
    StoppableBus bus(folder.path());
    ASSERT_TRUE(bus.started()) << "dbus-daemon did not start";
    rt::ManualMainExecutor main;
    rt::ScopedMainExecutor scoped(main);

    bus.stop(5s);
    const auto before = std::chrono::steady_clock::now();
    auto monitor = NetworkMonitor::make(makeDefaultPathSource(bus.address()));
    // The daemon stays stopped for up to 5 s, so a maker that waited for its answer would overrun
    // this 1 s bound.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    int updates = 0;
    auto changes = monitor->observeChanges([&] { ++updates; });

    // No NetworkManager on this bus: once it answers, the routing table is read.
    bus.resume();
    EXPECT_TRUE(main.runUntil([&] { return updates >= 1; }, 20s));
    monitor.reset();
}

// Nothing resumes the bus here, so both start and cancel have to return while the daemon is still
// stopped. The single bound of 1 s covers making, starting and cancelling together.
TEST(NetworkManagerPath, TheDefaultSourceEndsWhileTheBusStaysStopped) {
    testing::TempDir folder;
    StoppableBus bus(folder.path());
    ASSERT_TRUE(bus.started()) << "dbus-daemon did not start";

    bus.stop(5s);
    const auto before = std::chrono::steady_clock::now();
    auto source = makeDefaultPathSource(bus.address());
    source->start([](const NetworkMonitor::Path&) {});
    source->cancel();  // as quitting does
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

}  // namespace
}  // namespace velto
