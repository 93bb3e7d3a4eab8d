#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/keychain/Keychain.h"
#include "runtime/KindError.h"
#include "runtime/Logger.h"

namespace betterauth {

// A store of texts by key.
class StorageProtocol {
public:
    virtual ~StorageProtocol() = default;
    virtual std::optional<std::string> get(const std::string& key) = 0;
    // As `get`, but throws when the store cannot be read, so that a failed read is never taken
    // for a missing value.
    virtual std::optional<std::string> load(const std::string& key) { return get(key); }
    // Throws on failure; always true otherwise.
    virtual bool set(const std::string& key, const std::string& value) = 0;
};

struct KeychainErrorCases;
using KeychainError = velto::rt::KindError<KeychainErrorCases>;
struct KeychainErrorCases {
    enum class Kind { saveError, deleteError, unexpectedError };
    std::string describe(Kind kind) const;
    std::int32_t status;
};

// Texts as generic-password items of the keychain, one per key, under one service.
class KeychainStorage final : public StorageProtocol {
public:
    explicit KeychainStorage(std::string service = "BetterAuth",
                             std::optional<std::string> accessGroup = std::nullopt,
                             std::shared_ptr<velto::platform::Keychain> keychain = nullptr);

    // Nothing for a missing item, an unreadable keychain (logged) or bytes that are not UTF-8.
    std::optional<std::string> get(const std::string& key) override;
    // Throws KeychainError(unexpectedError) when the keychain cannot be read (logged).
    std::optional<std::string> load(const std::string& key) override;
    // Replaces the item in one step; throws KeychainError(saveError).
    bool set(const std::string& key, const std::string& value) override;

    const std::string& service() const { return service_; }
    const std::optional<std::string>& accessGroup() const { return accessGroup_; }

private:
    velto::platform::KeychainItemKey itemKey(const std::string& key) const;
    std::string service_;
    std::optional<std::string> accessGroup_;
    std::shared_ptr<velto::platform::Keychain> keychain_;
    velto::rt::Logger logger_;
};

bool isValidUTF8(std::string_view text);

}  // namespace betterauth
