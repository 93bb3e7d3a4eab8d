#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace velto::testing {

// The private keyring of scripts/test-env stopped with SIGSTOP: a daemon that still owns its bus
// name but answers nothing, as a hung one does. A call to it waits until it is resumed, at the
// latest after `hold` (real time, only a safety net so that a thread held by it gets going
// again and the test can report the hold), or when this ends.
class StoppedKeyring {
public:
    // The daemon's process id as the private session bus knows it; 0 without a private keyring.
    static pid_t daemonPid() {
        if (!std::getenv("VELTO_TEST_KEYRING_DIR")) return 0;
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return 0;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_object_unref(bus);
        if (!reply) {
            g_clear_error(&error);
            return 0;
        }
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<pid_t>(pid);
    }

    StoppedKeyring(pid_t pid, std::chrono::milliseconds hold) : pid_(pid) {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGSTOP);
        stopped_ = true;
        resumer_ = std::thread([this, hold] {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, hold, [&] { return !stopped_; });
            lock.unlock();
            resume();
        });
    }
    ~StoppedKeyring() {
        resume();
        if (resumer_.joinable()) resumer_.join();
    }
    StoppedKeyring(const StoppedKeyring&) = delete;
    StoppedKeyring& operator=(const StoppedKeyring&) = delete;

    // Whether the daemon has not been resumed yet.
    bool stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    void resume() {
        std::lock_guard lock(mutex_);
        if (pid_ > 0 && stopped_) ::kill(pid_, SIGCONT);
        stopped_ = false;
        changed_.notify_all();
    }

private:
    pid_t pid_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    std::thread resumer_;
};

// Any daemon stopped the same way (the private sound server, say).
using StoppedDaemon = StoppedKeyring;

}  // namespace velto::testing
