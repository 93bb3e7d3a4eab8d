#pragma once

#include "platform/keychain/Keychain.h"

namespace velto::platform {

// Generic-password items in the Secret Service (GNOME Keyring, KWallet) through libsecret,
// stored in the default collection under the schema "app.velto.GenericPassword" with the
// attributes "service", "account" and "accessGroup" (empty when none, so an item without a group
// is never matched by a query for one). The service keeps one lock per collection, so the
// accessibility class is not recorded: every item reads while the collection is unlocked.
class SecretServiceKeychain final : public Keychain {
public:
    std::optional<std::string> read(const KeychainItemKey& key) override;
    void write(const KeychainItemKey& key, const std::string& data,
               KeychainAccessibility accessibility) override;
    bool remove(const KeychainItemKey& key) override;
};

}  // namespace velto::platform
