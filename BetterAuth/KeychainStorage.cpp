/*
 * Stores text values in the platform keychain under one service and optional access group. Reads
 * and writes build their item key in the same way, so a value written under a name is found again
 * under it. Failed keychain calls become KeychainError with the original status; get() hides them,
 * while load() and set() let them through.
 */
#include "BetterAuth/KeychainStorage.h"

namespace betterauth {

using velto::platform::Keychain;
using velto::platform::KeychainAccessibility;
using velto::platform::KeychainCallError;

std::string KeychainErrorCases::describe(Kind kind) const {
    const char* prefix = kind == Kind::saveError     ? "Failed to save to keychain: "
                         : kind == Kind::deleteError ? "Failed to delete from keychain: "
                                                     : "Unexpected keychain error: ";
    return prefix + std::to_string(status) + " (" +
           velto::platform::keychainStatusMessage(status).value_or("Unknown error") + ")";
}

bool isValidUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = c < 0x80           ? 0
                            : (c >> 5) == 0x6  ? 1
                            : (c >> 4) == 0xE  ? 2
                            : (c >> 3) == 0x1E ? 3
                                               : 4;
        // Rejects stray continuation bytes and leads from 0xF8 up (extra is 4), the overlong leads
        // 0xC0 and 0xC1, and sequences that run past the end of the text.
        if (extra == 4 || (extra == 1 && c < 0xC2) || i + extra >= s.size() + (extra ? 0 : 1))
            return false;
        std::uint32_t cp = extra == 0   ? c
                           : extra == 1 ? (c & 0x1F)
                           : extra == 2 ? (c & 0x0F)
                                        : (c & 0x07);
        for (std::size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses code points written longer than needed, surrogates, and values above 0x10FFFF.
        // For example, ED A0 80 decodes to 0xD800 and fails.
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

KeychainStorage::KeychainStorage(std::string service, std::optional<std::string> accessGroup,
                                 std::shared_ptr<Keychain> keychain)
    : service_(std::move(service)),
      accessGroup_(std::move(accessGroup)),
      keychain_(keychain ? std::move(keychain) : Keychain::shared()),
      logger_("app.velto.BetterAuth", "KeychainStorage") {}

velto::platform::KeychainItemKey KeychainStorage::itemKey(const std::string& key) const {
    return {service_, key, accessGroup_};
}

std::optional<std::string> KeychainStorage::get(const std::string& key) {
    try {
        return load(key);
    } catch (const KeychainError&) {
        // The caller cannot tell a failed read from a missing item here; load() keeps the two
        // apart.
        return std::nullopt;
    }
}

std::optional<std::string> KeychainStorage::load(const std::string& key) {
    std::optional<std::string> data;
    try {
        data = keychain_->read(itemKey(key));
    } catch (const KeychainCallError& e) {
        logger_.error("Keychain read error: " + std::to_string(e.status));
        throw KeychainError(KeychainError::Kind::unexpectedError, e.status);
    }
    // Bytes that are not UTF-8 count as a missing value, not as an error. As set() does not check
    // its input, callers must pass it valid UTF-8 to read it back.
    if (!data || !isValidUTF8(*data)) return std::nullopt;
    return data;
}

bool KeychainStorage::set(const std::string& key, const std::string& value) {
    try {
        keychain_->write(itemKey(key), value, KeychainAccessibility::whenUnlockedThisDeviceOnly);
    } catch (const KeychainCallError& e) {
        throw KeychainError(KeychainError::Kind::saveError, e.status);
    }
    // Failure is reported by the exception above, so the result is never false.
    return true;
}

}  // namespace betterauth
