// Enqueues commands into a shared suite file from a separate process, the way the companion
// keyboard does, for the cross-process queue test.
//   velto_keyboard_queue_producer <suite file> <first id> <count>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "VeltoKeyboardShared/CommandQueue/VeltoCommandQueueStore.h"
#include "platform/defaults/UserDefaults.h"

int main(int argc, char** argv) {
    using namespace velto::keyboard;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <suite file> <first id> <count>\n", argv[0]);
        return 2;
    }
    VeltoCommandQueueStore store(velto::platform::UserDefaults::open(argv[1]));
    const int first = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    for (int n = first; n < first + count; ++n) {
        // Stay below the queue limit so that only a lost update could drop a command.
        while (store.load().size() >= 10) std::this_thread::yield();
        std::array<std::uint8_t, 16> bytes{};
        bytes[14] = static_cast<std::uint8_t>(n >> 8);
        bytes[15] = static_cast<std::uint8_t>(n);
        store.enqueue(VeltoKeyboardCommand{velto::rt::Uuid(bytes), n, VeltoKeyboardCommandType::commitInsert,
                                           VeltoKeyboardCommandOrigin::keyboard, std::nullopt, std::nullopt});
    }
    return 0;
}
