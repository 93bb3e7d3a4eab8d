#pragma once

#include <string>

namespace velto {

// The state of the current or last custom-mode or vocabulary sync run.
struct ModesSyncState {
    enum class Kind { processing, success, error, idle, refreshing };
    Kind kind = Kind::idle;
    int current = 0;      // processing: the operation being sent, from 1
    int total = 0;        // processing: the operations due in this run
    int processed = 0;    // success: the operations that succeeded
    std::string message;  // error

    static ModesSyncState processing(int current, int total) {
        return {Kind::processing, current, total, 0, {}};
    }
    static ModesSyncState success(int processed) { return {Kind::success, 0, 0, processed, {}}; }
    static ModesSyncState error(std::string message) {
        return {Kind::error, 0, 0, 0, std::move(message)};
    }
    static ModesSyncState idle() { return {}; }
    static ModesSyncState refreshing() { return {Kind::refreshing, 0, 0, 0, {}}; }

    // Sending or refreshing: a new run is refused meanwhile.
    bool isRunning() const { return kind == Kind::processing || kind == Kind::refreshing; }
    friend bool operator==(const ModesSyncState&, const ModesSyncState&) = default;
};

}  // namespace velto
