/*
 * Stores and loads texts under a service name and a per-key account name, turning platform call
 * failures into KeychainError with the status kept. Text is checked as UTF-8 in both directions,
 * so a caller of load gets valid text or an exception.
 */
#include "Velto/Services/Auth/KeychainManager.h"

#include "BetterAuth/KeychainStorage.h"

namespace velto {

// These names locate stored items: changing one makes load report itemNotFound for what was saved
// under the old name.
std::string KeychainManager::accountName(Key key) {
    return key == Key::sessionCookie ? "session_cookie" : "device_id";
}

std::string KeychainManager::KeychainErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::unexpectedStatus:
            return "unexpectedStatus(" + std::to_string(status) + ")";
        case Kind::itemNotFound:
            return "itemNotFound";
        case Kind::invalidData:
            return "invalidData";
    }
    return {};
}

KeychainManager::KeychainManager(std::string service, std::shared_ptr<platform::Keychain> keychain)
    : service_(std::move(service)),
      keychain_(keychain ? std::move(keychain) : platform::Keychain::shared()) {}

void KeychainManager::save(const std::string& text, Key key) {
    // Checked before the write, so rejected text leaves the existing item as it was.
    if (!betterauth::isValidUTF8(text)) throw KeychainError(KeychainError::Kind::invalidData);
    try {
        keychain_->write({service_, accountName(key), std::nullopt}, text,
                         platform::KeychainAccessibility::afterFirstUnlock);
    } catch (const platform::KeychainCallError& e) {
        throw KeychainError(KeychainError::Kind::unexpectedStatus, e.status);
    }
}

std::string KeychainManager::load(Key key) {
    std::optional<std::string> data;
    try {
        data = keychain_->read({service_, accountName(key), std::nullopt});
    } catch (const platform::KeychainCallError& e) {
        throw KeychainError(KeychainError::Kind::unexpectedStatus, e.status);
    }
    // An empty optional means the read worked but found no item, unlike the failed call above.
    if (!data) throw KeychainError(KeychainError::Kind::itemNotFound);
    if (!betterauth::isValidUTF8(*data)) throw KeychainError(KeychainError::Kind::invalidData);
    return *data;
}

}  // namespace velto
