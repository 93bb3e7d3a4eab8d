/*
 * Lists, queries and commands media players through blocking sd-bus calls on a single connection.
 * Each public call holds the mutex from fetching the connection until its reply is handled, so a
 * slow player delays callers on other threads. The two connection helpers take no lock themselves
 * and rely on the caller holding it. Failures are returned as an empty list, no value or false.
 */
#include "Velto/Audio/MprisPlayerControl.h"

#include <cstdlib>

#include <systemd/sd-bus.h>

namespace velto {

namespace {

constexpr const char* objectPath = "/org/mpris/MediaPlayer2";
constexpr const char* playerInterface = "org.mpris.MediaPlayer2.Player";
// Players that do not answer within this time count as not having accepted a command.
constexpr std::uint64_t commandTimeoutUsec = 1'000'000;

std::uint64_t toUsec(rt::Duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // sd-bus reads a timeout of 0 as its long default, so zero, negative and sub-microsecond
    // limits become 1: 500 ns truncates to 0 and is passed as 1.
    return us > 0 ? static_cast<std::uint64_t>(us) : 1;
}

// Releases the message on every return path; sd-bus accepts null here, so one that was never
// created needs no check.
struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};
struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
};

}  // namespace

MprisPlayerControl::MprisPlayerControl(std::string busAddress) : address_(std::move(busAddress)) {}

MprisPlayerControl::~MprisPlayerControl() {
    if (bus_) sd_bus_flush_close_unref(bus_);
}

// Returns an open connection or null. A failed attempt leaves the member null, so the next call
// tries again.
sd_bus* MprisPlayerControl::connection() {
    if (bus_ && sd_bus_is_open(bus_) > 0) return bus_;
    if (bus_) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
    sd_bus* bus = nullptr;
    int r;
    if (address_.empty()) {
        r = sd_bus_open_user(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
        // Must come before the start: it makes sd-bus register with the bus daemon, which is
        // needed to reach named peers. Opening the user bus does this itself.
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
        // A later setup step can fail after the object was created, so it is released here.
        if (bus) sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    bus_ = bus;
    return bus_;
}

void MprisPlayerControl::dropConnectionOnFailure(int result) {
    if (result >= 0 || !bus_) return;
    // A timeout or an error reply from one player keeps the connection; only one that is no longer
    // open is dropped.
    if (sd_bus_is_open(bus_) <= 0) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
}

std::vector<std::string> MprisPlayerControl::players(rt::Duration timeLimit) {
    std::lock_guard lock(mutex_);
    auto* bus = connection();
    if (!bus) return {};
    Message call, reply;
    BusError error;
    int r = sd_bus_message_new_method_call(bus, &call.m, "org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "ListNames");
    if (r >= 0) r = sd_bus_call(bus, call.m, toUsec(timeLimit), &error.e, &reply.m);
    if (r < 0) {
        dropConnectionOnFailure(r);
        return {};
    }
    char** names = nullptr;
    if (sd_bus_message_read_strv(reply.m, &names) < 0 || !names) return {};
    std::vector<std::string> out;
    for (char** n = names; *n; ++n) {
        std::string name(*n);
        if (name.starts_with(namePrefix)) out.push_back(std::move(name));
        // The caller owns the strings as well as the array, so names that do not match are freed
        // too.
        std::free(*n);
    }
    std::free(names);
    return out;
}

std::optional<std::string> MprisPlayerControl::playbackStatus(const std::string& player,
                                                              rt::Duration timeLimit) {
    std::lock_guard lock(mutex_);
    auto* bus = connection();
    if (!bus) return std::nullopt;
    Message call, reply;
    BusError error;
    int r = sd_bus_message_new_method_call(bus, &call.m, player.c_str(), objectPath,
                                           "org.freedesktop.DBus.Properties", "Get");
    if (r >= 0) r = sd_bus_message_append(call.m, "ss", playerInterface, "PlaybackStatus");
    if (r >= 0) r = sd_bus_call(bus, call.m, toUsec(timeLimit), &error.e, &reply.m);
    if (r < 0) {
        dropConnectionOnFailure(r);
        return std::nullopt;
    }
    const char* status = nullptr;
    // The property arrives wrapped in a variant, which has to be entered before the string can be
    // read; a value of another type gives no status.
    if (sd_bus_message_enter_container(reply.m, 'v', "s") < 0) return std::nullopt;
    if (sd_bus_message_read(reply.m, "s", &status) < 0 || !status) return std::nullopt;
    // The text belongs to the reply, so it is copied before the reply is released.
    return std::string(status);
}

bool MprisPlayerControl::send(const std::string& player, Command command) {
    const char* member = command == Command::play    ? "Play"
                         : command == Command::pause ? "Pause"
                                                     : "PlayPause";
    std::lock_guard lock(mutex_);
    auto* bus = connection();
    if (!bus) return false;
    Message call, reply;
    BusError error;
    int r = sd_bus_message_new_method_call(bus, &call.m, player.c_str(), objectPath,
                                           playerInterface, member);
    if (r >= 0) r = sd_bus_call(bus, call.m, commandTimeoutUsec, &error.e, &reply.m);
    dropConnectionOnFailure(r);
    // True means that a reply without an error arrived, not that playback changed.
    return r >= 0;
}

}  // namespace velto
