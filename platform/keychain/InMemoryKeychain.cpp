/*
 * Keeps keychain items in a map behind one mutex, which every method holds for its whole body.
 * Injected failures are tested before the map is touched, so a failing call changes nothing and
 * throws even for an item that does not exist. They last until cleared with an empty optional.
 */
#include "platform/keychain/InMemoryKeychain.h"

namespace velto::platform {

std::optional<std::string> InMemoryKeychain::read(const KeychainItemKey& key) {
    std::lock_guard lock(mutex_);
    if (readFailure_) throw KeychainCallError(static_cast<std::int32_t>(*readFailure_));
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second.data;
}

void InMemoryKeychain::write(const KeychainItemKey& key, const std::string& data,
                             KeychainAccessibility accessibility) {
    std::lock_guard lock(mutex_);
    if (writeFailure_) throw KeychainCallError(static_cast<std::int32_t>(*writeFailure_));
    // Replaces the bytes and the accessibility class together; the counter below therefore counts
    // successful writes, replacements included.
    items_[key] = Item{data, accessibility};
    ++writes_;
}

bool InMemoryKeychain::remove(const KeychainItemKey& key) {
    std::lock_guard lock(mutex_);
    // Removal counts as a write for injected failures, but not in writes_.
    if (writeFailure_) throw KeychainCallError(static_cast<std::int32_t>(*writeFailure_));
    return items_.erase(key) > 0;
}

void InMemoryKeychain::failReads(std::optional<KeychainStatus> status) {
    std::lock_guard lock(mutex_);
    readFailure_ = status;
}

void InMemoryKeychain::failWrites(std::optional<KeychainStatus> status) {
    std::lock_guard lock(mutex_);
    writeFailure_ = status;
}

std::size_t InMemoryKeychain::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t InMemoryKeychain::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::optional<KeychainAccessibility> InMemoryKeychain::accessibility(
    const KeychainItemKey& key) const {
    // Ignores readFailure_, so the recorded class can be inspected while reads are set to fail.
    std::lock_guard lock(mutex_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second.accessibility;
}

}  // namespace velto::platform
