#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/keychain/Keychain.h"
#include "runtime/KindError.h"

namespace velto {

// Texts as keychain items of one service, readable once the user has unlocked the keychain.
class KeychainManager {
public:
    enum class Key { sessionCookie, deviceId };
    static std::string accountName(Key key);

    struct KeychainErrorCases;
    using KeychainError = rt::KindError<KeychainErrorCases>;
    struct KeychainErrorCases {
        enum class Kind { unexpectedStatus, itemNotFound, invalidData };
        std::string describe(Kind kind) const;
        std::int32_t status;
    };

    explicit KeychainManager(std::string service,
                             std::shared_ptr<platform::Keychain> keychain = nullptr);

    // Adds or replaces the item in one step. Throws KeychainError(unexpectedStatus).
    void save(const std::string& text, Key key);
    // Throws itemNotFound, unexpectedStatus (an unreadable keychain) or invalidData (not UTF-8).
    std::string load(Key key);

    const std::string& service() const { return service_; }

private:
    std::string service_;
    std::shared_ptr<platform::Keychain> keychain_;
};

}  // namespace velto
