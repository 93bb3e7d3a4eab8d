#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Velto/Services/Auth/KeychainManager.h"

namespace velto {

// The installation's device identifier: a UUID text kept in the keychain, made and stored on
// first use.
class DeviceIdentifier {
public:
    static constexpr const char* serviceName = "app.velto.auth";
    static DeviceIdentifier& shared();

    explicit DeviceIdentifier(KeychainManager keychain,
                              std::function<void(const std::string&)> printLine = {});

    // The stored identifier; a new one when none is stored or the stored one is not text. When
    // the keychain cannot be read the stored identifier is left alone and this process uses an
    // identifier of its own until the keychain answers again.
    std::string deviceId();

    KeychainManager& keychain() { return keychain_; }

private:
    KeychainManager keychain_;
    std::function<void(const std::string&)> printLine_;
    std::mutex mutex_;
    std::optional<std::string> unreadableFallback_;
};

// A per-application salt; nothing in the application makes one yet.
class MachineIdentifier {
public:
    explicit MachineIdentifier(std::string appSalt) : appSalt(std::move(appSalt)) {}
    std::string appSalt;
};

}  // namespace velto
