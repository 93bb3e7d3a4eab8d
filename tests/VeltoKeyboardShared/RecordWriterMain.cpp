// Writes runtime records into a shared suite file from a separate process, the way the
// application does while the keyboard reads them, for the cross-process record test.
//   velto_keyboard_record_writer <suite file> <count>
// Record k (1...count) has every field derived from k, so a reader can tell a whole record from
// one stitched together from two writes. Writing starts once the reader has set "go".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "VeltoKeyboardShared/Store/VeltoSharedStore.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Dependencies.h"

int main(int argc, char** argv) {
    using namespace velto::keyboard;
    using velto::rt::Date;
    using velto::rt::DateKey;
    using velto::rt::DependencyValues;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <suite file> <count>\n", argv[0]);
        return 2;
    }
    auto suite = velto::platform::UserDefaults::open(argv[1]);
    VeltoSharedStore store(suite);
    const std::int64_t count = std::atoll(argv[2]);
    while (!suite->boolean("go")) std::this_thread::yield();
    for (std::int64_t k = 1; k <= count; ++k) {
        const bool odd = k % 2 == 1;
        VeltoRuntimeStatus status;
        status.updatedAtMs = k;
        status.sessionState = "session-" + std::to_string(k);
        status.runState = "run-" + std::to_string(k);
        status.sessionActive = status.micPrimed = status.streamConnected = status.canStartSegment =
            odd;
        status.lastRunAckAtMs = k;
        store.setRuntimeStatus(status);

        VeltoRuntimeLease lease;
        lease.updatedAtMs = k;
        lease.sessionActive = lease.micPrimed = lease.streamConnected = odd;
        lease.lastRunAckAtMs = k;
        store.setRuntimeLease(lease);

        DependencyValues values;
        values.set<DateKey>(
            [k] { return Date::fromTimeIntervalSince1970(static_cast<double>(k) / 1000.0); });
        DependencyValues::withValues(
            values, [&] { store.setTranscriptPartial("partial-" + std::to_string(k)); });
    }
    return 0;
}
