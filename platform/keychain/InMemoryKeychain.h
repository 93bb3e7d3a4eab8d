#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "platform/keychain/Keychain.h"

namespace velto::platform {

// Items in memory. Failures can be switched on to stand in for a keychain that is locked or
// refuses writes.
class InMemoryKeychain final : public Keychain {
public:
    std::optional<std::string> read(const KeychainItemKey& key) override;
    void write(const KeychainItemKey& key, const std::string& data,
               KeychainAccessibility accessibility) override;
    bool remove(const KeychainItemKey& key) override;

    // Reads (writes) fail with this status while set.
    void failReads(std::optional<KeychainStatus> status);
    void failWrites(std::optional<KeychainStatus> status);

    std::size_t itemCount() const;
    std::size_t writeCount() const;
    std::optional<KeychainAccessibility> accessibility(const KeychainItemKey& key) const;

private:
    struct Item {
        std::string data;
        KeychainAccessibility accessibility;
    };
    mutable std::mutex mutex_;
    std::map<KeychainItemKey, Item> items_;
    std::optional<KeychainStatus> readFailure_;
    std::optional<KeychainStatus> writeFailure_;
    std::size_t writes_ = 0;
};

}  // namespace velto::platform
