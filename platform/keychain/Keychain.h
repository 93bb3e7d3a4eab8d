#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/Error.h"

namespace velto::platform {

// Status codes of keychain calls, numbered as the keychain services of other platforms number
// them, so callers and logs speak one vocabulary.
enum class KeychainStatus : std::int32_t {
    success = 0,
    param = -50,            // a malformed query
    notAvailable = -25291,  // no keychain service is reachable
    authFailed = -25293,    // the keychain is locked and could not be unlocked
    duplicateItem = -25299,
    itemNotFound = -25300,
    interactionNotAllowed = -25308,  // unlocking would need a prompt
    decode = -26275,                 // the stored data cannot be read
};

// The system's text for a status; nothing for a status it does not know.
std::optional<std::string> keychainStatusMessage(std::int32_t status);

// A failed keychain call other than "no such item". The text names the status only, never the
// item's data.
class KeychainCallError : public rt::Error {
public:
    explicit KeychainCallError(std::int32_t status, std::string detail = {})
        : status(status), detail(std::move(detail)) {}
    std::string description() const override;
    std::int32_t status;
    std::string detail;
};

// When an item may be read. The Secret Service keeps one lock per collection, so both classes
// read the same on Linux; the class is recorded with the item.
enum class KeychainAccessibility { afterFirstUnlock, whenUnlockedThisDeviceOnly };

// A generic-password item: service and account name it, an access group narrows it.
struct KeychainItemKey {
    std::string service;
    std::string account;
    std::optional<std::string> accessGroup;
    friend bool operator==(const KeychainItemKey&, const KeychainItemKey&) = default;
    friend auto operator<=>(const KeychainItemKey&, const KeychainItemKey&) = default;
};

// A store of small secrets (bytes) as generic-password items. Safe to call from any thread;
// calls block while the keychain service answers, so they never belong on the main thread.
class Keychain {
public:
    virtual ~Keychain() = default;

    // The item's bytes; nothing when there is no such item. Throws KeychainCallError when the
    // keychain cannot be read (unreachable, locked), so a read failure is never mistaken for a
    // missing item.
    virtual std::optional<std::string> read(const KeychainItemKey& key) = 0;
    // Adds the item or replaces its bytes in one step: a reader sees the old bytes or the new
    // ones, never no item. Throws KeychainCallError.
    virtual void write(const KeychainItemKey& key, const std::string& data,
                       KeychainAccessibility accessibility) = 0;
    // Whether an item was removed. Throws KeychainCallError.
    virtual bool remove(const KeychainItemKey& key) = 0;

    // The user's keychain: the Secret Service on the session bus (libsecret).
    static std::shared_ptr<Keychain> secretService();
    // A keychain in memory, for tests and tools.
    static std::shared_ptr<Keychain> inMemory();

    // The keychain that code without an injected one uses: the Secret Service unless replaced.
    static std::shared_ptr<Keychain> shared();
    static void setShared(std::shared_ptr<Keychain> keychain);
};

}  // namespace velto::platform
