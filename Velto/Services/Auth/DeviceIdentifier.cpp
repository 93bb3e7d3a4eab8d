/*
 * Gives out one UUID text per installation, read from the keychain at each call and created when
 * none is usable. Calls are serialised by one mutex, and a keychain that cannot be read leads to a
 * temporary identifier kept in memory instead of a new stored one.
 */
#include "Velto/Services/Auth/DeviceIdentifier.h"

#include <cstdio>

#include "runtime/Uuid.h"

namespace velto {

DeviceIdentifier& DeviceIdentifier::shared() {
    // Never deleted, so it stays usable while other static objects are destroyed at exit.
    static DeviceIdentifier* identifier = new DeviceIdentifier(KeychainManager(serviceName));
    return *identifier;
}

DeviceIdentifier::DeviceIdentifier(KeychainManager keychain,
                                   std::function<void(const std::string&)> printLine)
    : keychain_(std::move(keychain)), printLine_(std::move(printLine)) {
    if (!printLine_)
        printLine_ = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
}

std::string DeviceIdentifier::deviceId() {
    // Held across load and save, so two first callers cannot each store a different identifier.
    std::lock_guard lock(mutex_);
    try {
        auto id = keychain_.load(KeychainManager::Key::deviceId);
        // A successful read ends the temporary identifier's use; a later failure makes a new one
        // and logs again.
        unreadableFallback_.reset();
        return id;
    } catch (const KeychainManager::KeychainError& e) {
        if (e.kind == KeychainManager::KeychainError::Kind::unexpectedStatus) {
            // A locked or unreachable keychain is no reason to replace the stored identifier.
            if (!unreadableFallback_) {
                unreadableFallback_ = rt::Uuid::random().uuidString();
                printLine_("[DeviceIdentifier] Failed to read device ID from Keychain: " +
                           e.description());
            }
            return *unreadableFallback_;
        }
    }
    std::string id = rt::Uuid::random().uuidString();
    try {
        keychain_.save(id, KeychainManager::Key::deviceId);
    } catch (const KeychainManager::KeychainError& e) {
        printLine_("[DeviceIdentifier] Failed to save device ID to Keychain: " + e.description());
    }
    return id;
}

}  // namespace velto
