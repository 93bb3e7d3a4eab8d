/*
 * Keeps session, run, transcript and diagnostic values as separate keys of the shared suite, so
 * that one process can read what another wrote. Simple values are read and written one key at a
 * time, and their setters do not update each other. The lease, the status and the transcript span
 * several keys; these are changed in one transaction and read with readTogether, so that the parts
 * a reader gets belong together. No value is cached here: a getter goes back to the suite on each
 * call.
 */
#include "VeltoKeyboardShared/Store/VeltoSharedStore.h"

#include <array>

#include "VeltoKeyboardShared/AppGroup/VeltoSharedDefaultsKey.h"
#include "VeltoKeyboardShared/Store/SharedStoreAccess.h"
#include "VeltoKeyboardShared/Support/SharedText.h"

namespace velto::keyboard {

using K = VeltoSharedDefaultsKey;
using namespace detail;

namespace {

// Bounds the list, which each append reads and rewrites whole.
constexpr std::size_t kMaxDebugEvents = 200;

// An absent value and a text outside the enum's table both give the fallback, so an unknown state
// name reads as the resting state the caller passes in.
template <class E>
E readState(const rt::PreferenceStore& s, std::string_view key, E fallback) {
    if (auto text = readString(s, key))
        if (auto value = rt::fromRawValue<E>(*text)) return *value;
    return fallback;
}

// Reads from the store handed to a transaction body, so an append extends the same list it then
// rewrites. A value that is absent or not a string list counts as empty, and the next append
// replaces it.
std::vector<std::string> debugEventsIn(const rt::PreferenceStore& s) {
    auto v = s.object(K::keyboardDebugEvents);
    if (v)
        if (auto* list = std::get_if<rt::StringArray>(&*v)) return *list;
    return {};
}

}  // namespace

// ---- Session and run ----

VeltoSessionState VeltoSharedStore::sessionState() const {
    return readState(*defaults, K::sessionState, VeltoSessionState::inactive);
}
// Changes the state alone; the start, expiry and error values stay until their own setters are
// called.
void VeltoSharedStore::setSessionState(VeltoSessionState state) const {
    write(*defaults, K::sessionState, std::string(rt::rawValue(state)));
}

std::optional<std::int64_t> VeltoSharedStore::sessionStartedAtMs() const {
    return readIntegerOrZero(read(*defaults, K::sessionStartedAt));
}
// Passing nullopt erases the key instead of storing a marker value; the other optional single-key
// setters do the same.
void VeltoSharedStore::setSessionStartedAtMs(std::optional<std::int64_t> v) const {
    writeOptionalInt(*defaults, K::sessionStartedAt, v);
}

// Whether a missing expiry arrives as zero or as nullopt makes no difference to
// VeltoSessionCountdownFormatter::format, which returns nothing for both.
std::optional<std::int64_t> VeltoSharedStore::sessionExpiresAtMs() const {
    return readIntegerOrZero(read(*defaults, K::sessionExpiresAt));
}
void VeltoSharedStore::setSessionExpiresAtMs(std::optional<std::int64_t> v) const {
    writeOptionalInt(*defaults, K::sessionExpiresAt, v);
}

std::optional<std::string> VeltoSharedStore::sessionLastError() const {
    return readString(*defaults, K::sessionLastError);
}
// Written apart from the session state, so a reader in between can see a new state with the old
// error text, or the reverse.
void VeltoSharedStore::setSessionLastError(const std::optional<std::string>& v) const {
    writeOptionalString(*defaults, K::sessionLastError, v);
}

VeltoRunState VeltoSharedStore::runState() const {
    return readState(*defaults, K::runState, VeltoRunState::idle);
}
void VeltoSharedStore::setRunState(VeltoRunState state) const {
    write(*defaults, K::runState, std::string(rt::rawValue(state)));
}

std::optional<std::string> VeltoSharedStore::runID() const {
    return readString(*defaults, K::runId);
}
void VeltoSharedStore::setRunID(const std::optional<std::string>& v) const {
    writeOptionalString(*defaults, K::runId, v);
}

std::optional<std::int64_t> VeltoSharedStore::runStartedAtMs() const {
    return readIntegerOrZero(read(*defaults, K::runStartedAt));
}
void VeltoSharedStore::setRunStartedAtMs(std::optional<std::int64_t> v) const {
    writeOptionalInt(*defaults, K::runStartedAt, v);
}

std::optional<std::string> VeltoSharedStore::runLastError() const {
    return readString(*defaults, K::runLastError);
}
void VeltoSharedStore::setRunLastError(const std::optional<std::string>& v) const {
    writeOptionalString(*defaults, K::runLastError, v);
}

bool VeltoSharedStore::micPrimedForSession() const {
    return rt::coerceBool(read(*defaults, K::runMicPrimedForSession));
}
// Separate from the micPrimed flags of the lease and the status: setting this one changes neither
// of them, and their setters do not write it.
void VeltoSharedStore::setMicPrimedForSession(bool v) const {
    write(*defaults, K::runMicPrimedForSession, v);
}

// ---- Heartbeats and records ----

std::optional<std::int64_t> VeltoSharedStore::keyboardHeartbeatAtMs() const {
    // Gives the bare time without judging its age; that is left to the caller.
    return read64(read(*defaults, K::keyboardHeartbeatAt));
}
void VeltoSharedStore::setKeyboardHeartbeatAtMs(std::optional<std::int64_t> v) const {
    writeOptionalInt(*defaults, K::keyboardHeartbeatAt, v);
}

std::optional<std::int64_t> VeltoSharedStore::appHeartbeatAtMs() const {
    return read64(read(*defaults, K::appHeartbeatAt));
}
void VeltoSharedStore::setAppHeartbeatAtMs(std::optional<std::int64_t> v) const {
    writeOptionalInt(*defaults, K::appHeartbeatAt, v);
}

std::optional<std::int64_t> VeltoSharedStore::leaseLastRunAckAtMs() const {
    return read64(read(*defaults, K::runtimeLeaseLastRunAckAt));
}
// Writes the same key as the lease's lastRunAckAtMs but leaves its update time alone, so a new
// acknowledgement does not make an old lease fresh. A later setRuntimeLease overwrites this value,
// or removes it if that lease has none.
void VeltoSharedStore::setLeaseLastRunAckAtMs(std::optional<std::int64_t> v) const {
    writeOptionalInt(*defaults, K::runtimeLeaseLastRunAckAt, v);
}

// A lease exists only if both its version and its update time can be read. The version is not
// compared with currentVersion here, so a lease of another version is returned and it is isFresh
// that turns it down.
std::optional<VeltoRuntimeLease> VeltoSharedStore::runtimeLease() const {
    std::optional<VeltoRuntimeLease> out;
    readTogether(*defaults, [&](const rt::PreferenceStore& s) {
        // Starts from nothing on each run of the body, so the early returns below leave an empty
        // result.
        out.reset();
        auto version = exactInteger(read(s, K::runtimeLeaseVersion));
        if (!version) return;
        auto updatedAt = read64(read(s, K::runtimeLeaseUpdatedAt));
        if (!updatedAt) return;
        VeltoRuntimeLease lease;
        lease.version = *version;
        lease.updatedAtMs = *updatedAt;
        // From here on a missing value no longer rejects the lease; it only affects its own field.
        lease.sessionActive = rt::coerceBool(read(s, K::runtimeLeaseSessionActive));
        lease.micPrimed = rt::coerceBool(read(s, K::runtimeLeaseMicPrimed));
        lease.streamConnected = rt::coerceBool(read(s, K::runtimeLeaseStreamConnected));
        lease.lastRunAckAtMs = read64(read(s, K::runtimeLeaseLastRunAckAt));
        out = lease;
    });
    return out;
}

// Replaces the whole lease or, for nullopt, removes it. The body uses plain set and remove so that
// a failure undoes all the keys together.
void VeltoSharedStore::setRuntimeLease(const std::optional<VeltoRuntimeLease>& lease) const {
    transaction(*defaults, [&](rt::PreferenceStore& s) {
        if (!lease) {
            // Must name the same keys as the writes below; a key added only there would outlive
            // the clearing.
            for (auto key : {K::runtimeLeaseVersion, K::runtimeLeaseUpdatedAt,
                             K::runtimeLeaseSessionActive, K::runtimeLeaseMicPrimed,
                             K::runtimeLeaseStreamConnected, K::runtimeLeaseLastRunAckAt})
                s.remove(key);
            return;
        }
        s.set(K::runtimeLeaseVersion, lease->version);
        s.set(K::runtimeLeaseUpdatedAt, lease->updatedAtMs);
        s.set(K::runtimeLeaseSessionActive, lease->sessionActive);
        s.set(K::runtimeLeaseMicPrimed, lease->micPrimed);
        s.set(K::runtimeLeaseStreamConnected, lease->streamConnected);
        // Removes the key when the new lease has no acknowledgement, since one left from an
        // earlier lease would otherwise count towards isReadyForRun.
        putOptionalInt(s, K::runtimeLeaseLastRunAckAt, lease->lastRunAckAtMs);
    });
}

// Follows runtimeLease: without a readable version and update time there is no status, and an
// unexpected version is left for isFresh to turn down.
std::optional<VeltoRuntimeStatus> VeltoSharedStore::runtimeStatus() const {
    std::optional<VeltoRuntimeStatus> out;
    readTogether(*defaults, [&](const rt::PreferenceStore& s) {
        out.reset();
        auto version = exactInteger(read(s, K::runtimeStatusVersion));
        auto updatedAt = read64(read(s, K::runtimeStatusUpdatedAt));
        if (!version || !updatedAt) return;
        VeltoRuntimeStatus status;
        status.version = *version;
        status.updatedAtMs = *updatedAt;
        // State names are passed on as stored, without a check against the VeltoSessionState and
        // VeltoRunState tables. The fallbacks equal the struct's own defaults.
        status.sessionState = readString(s, K::runtimeStatusSessionState).value_or("inactive");
        status.runState = readString(s, K::runtimeStatusRunState).value_or("idle");
        status.sessionActive = rt::coerceBool(read(s, K::runtimeStatusSessionActive));
        status.micPrimed = rt::coerceBool(read(s, K::runtimeStatusMicPrimed));
        status.streamConnected = rt::coerceBool(read(s, K::runtimeStatusStreamConnected));
        status.canStartSegment = rt::coerceBool(read(s, K::runtimeStatusCanStartSegment));
        status.lastRunAckAtMs = read64(read(s, K::runtimeStatusLastRunAckAt));
        out = status;
    });
    return out;
}

void VeltoSharedStore::setRuntimeStatus(const std::optional<VeltoRuntimeStatus>& status) const {
    transaction(*defaults, [&](rt::PreferenceStore& s) {
        if (!status) {
            // Keep in step with the nine keys written below, or part of a cleared status stays in
            // the suite.
            for (auto key :
                 {K::runtimeStatusVersion, K::runtimeStatusUpdatedAt, K::runtimeStatusSessionState,
                  K::runtimeStatusRunState, K::runtimeStatusSessionActive,
                  K::runtimeStatusMicPrimed, K::runtimeStatusStreamConnected,
                  K::runtimeStatusCanStartSegment, K::runtimeStatusLastRunAckAt})
                s.remove(key);
            return;
        }
        s.set(K::runtimeStatusVersion, status->version);
        s.set(K::runtimeStatusUpdatedAt, status->updatedAtMs);
        s.set(K::runtimeStatusSessionState, status->sessionState);
        s.set(K::runtimeStatusRunState, status->runState);
        s.set(K::runtimeStatusSessionActive, status->sessionActive);
        s.set(K::runtimeStatusMicPrimed, status->micPrimed);
        s.set(K::runtimeStatusStreamConnected, status->streamConnected);
        s.set(K::runtimeStatusCanStartSegment, status->canStartSegment);
        // An absent acknowledgement must remove the earlier one, or the new status would be read
        // back with it.
        putOptionalInt(s, K::runtimeStatusLastRunAckAt, status->lastRunAckAtMs);
    });
}

// ---- Transcript ----

void VeltoSharedStore::setTranscriptPartial(const std::string& text) const {
    // Taken before the transaction, so the stamp is the time of the call and does not include any
    // wait for the suite.
    auto now = nowMs();
    transaction(*defaults, [&](rt::PreferenceStore& s) {
        // The final text is left as it is, and displayText prefers it: after a final "Hi", a new
        // partial "next" does not show until clearTranscript runs or the final text is set empty.
        s.set(K::transcriptPartial, text);
        s.set(K::transcriptUpdatedAt, now);
    });
}

void VeltoSharedStore::setTranscriptFinal(const std::string& text) const {
    auto now = nowMs();
    transaction(*defaults, [&](rt::PreferenceStore& s) {
        // The partial text stays stored beside the final one; a non-empty final text merely hides
        // it in displayText.
        s.set(K::transcriptFinal, text);
        s.set(K::transcriptUpdatedAt, now);
    });
}

void VeltoSharedStore::clearTranscript() const {
    auto now = nowMs();
    transaction(*defaults, [&](rt::PreferenceStore& s) {
        s.remove(K::transcriptPartial);
        s.remove(K::transcriptFinal);
        // The time is set and not removed, so a reader can tell that the transcript changed even
        // though both texts are gone.
        s.set(K::transcriptUpdatedAt, now);
    });
}

VeltoTranscriptState VeltoSharedStore::transcript() const {
    VeltoTranscriptState t;
    // Read together so that the time belongs to the texts. Each field is assigned on every run,
    // with empty text or 0 for a missing key, so no reset is needed here.
    readTogether(*defaults, [&](const rt::PreferenceStore& s) {
        t.partial = readString(s, K::transcriptPartial).value_or("");
        t.final = readString(s, K::transcriptFinal).value_or("");
        t.updatedAtMs = read64(read(s, K::transcriptUpdatedAt)).value_or(0);
    });
    return t;
}

// ---- Diagnostics ----

void VeltoSharedStore::appendDebugEvent(std::string_view text) const {
    auto line = trimmed(text);
    // Text that is blank after trimming is dropped before a transaction is opened.
    if (line.empty()) return;
    // One read-modify-write, so lines appended by the two processes at once are all kept.
    transaction(*defaults, [&](rt::PreferenceStore& s) {
        auto events = debugEventsIn(s);
        events.push_back(line);
        // Drops the oldest lines from the front: with 200 stored, the append makes 201 and one is
        // erased. A longer list found in the suite is cut back to 200 in the same step.
        if (events.size() > kMaxDebugEvents)
            events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(
                                                              events.size() - kMaxDebugEvents));
        s.set(K::keyboardDebugEvents, events);
    });
}

// Returns a copy, oldest line first. It goes through read, as the other getters do, because it
// runs outside a transaction.
std::vector<std::string> VeltoSharedStore::debugEvents() const {
    auto v = read(*defaults, K::keyboardDebugEvents);
    if (v)
        if (auto* list = std::get_if<rt::StringArray>(&*v)) return *list;
    return {};
}

// Removes the key itself; debugEvents then gives an empty list, and the next append starts a new
// one.
void VeltoSharedStore::clearDebugEvents() const {
    erase(*defaults, K::keyboardDebugEvents);
}

}  // namespace velto::keyboard
