/*
 * Turns status codes into text and hands out the keychain implementations. The process-wide
 * instance lives in one slot guarded by sharedMutex; it is created on first use unless setShared()
 * filled the slot earlier.
 */
#include "platform/keychain/Keychain.h"

#include <mutex>

#include "platform/keychain/InMemoryKeychain.h"
#include "platform/keychain/SecretServiceKeychain.h"

namespace velto::platform {

// The enum has a fixed underlying type, so casting any 32-bit value is well defined. A code
// without a case falls out of the switch and yields nothing.
std::optional<std::string> keychainStatusMessage(std::int32_t status) {
    switch (static_cast<KeychainStatus>(status)) {
        case KeychainStatus::success:
            return "No error.";
        case KeychainStatus::param:
            return "One or more parameters passed to a function were not valid.";
        case KeychainStatus::notAvailable:
            return "No keychain is available.";
        case KeychainStatus::authFailed:
            return "The keychain is locked and could not be unlocked.";
        case KeychainStatus::duplicateItem:
            return "The specified item already exists in the keychain.";
        case KeychainStatus::itemNotFound:
            return "The specified item could not be found in the keychain.";
        case KeychainStatus::interactionNotAllowed:
            return "User interaction is not allowed.";
        case KeychainStatus::decode:
            return "Unable to decode the provided data.";
    }
    return std::nullopt;
}

// Status -25293 with detail "x" reads "Keychain error -25293: The keychain is locked and could not
// be unlocked. (x)"; an unknown code leaves out the middle part.
std::string KeychainCallError::description() const {
    std::string text = "Keychain error " + std::to_string(status);
    if (auto message = keychainStatusMessage(status)) text += ": " + *message;
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}

std::shared_ptr<Keychain> Keychain::secretService() {
    return std::make_shared<SecretServiceKeychain>();
}

std::shared_ptr<Keychain> Keychain::inMemory() {
    return std::make_shared<InMemoryKeychain>();
}

namespace {
std::mutex sharedMutex;
std::shared_ptr<Keychain>& sharedSlot() {
    static std::shared_ptr<Keychain> slot;
    return slot;
}
}  // namespace

std::shared_ptr<Keychain> Keychain::shared() {
    std::lock_guard lock(sharedMutex);
    auto& slot = sharedSlot();
    // Created under the lock, so concurrent first callers get the same instance.
    if (!slot) slot = secretService();
    return slot;
}

// Passing null empties the slot, and the next shared() call creates the Secret Service keychain
// again. Callers that already hold the earlier pointer keep using that instance.
void Keychain::setShared(std::shared_ptr<Keychain> keychain) {
    std::lock_guard lock(sharedMutex);
    sharedSlot() = std::move(keychain);
}

}  // namespace velto::platform
