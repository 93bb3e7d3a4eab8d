#pragma once

#include <functional>
#include <optional>

#include "Velto/Features/Settings/SettingsFeature.h"
#include "runtime/Subscription.h"

namespace velto {

// The settings pages' view of the application store: its settings child. `observe` fires after
// each action that changed the store's state; the persisted settings are plain fields of it, so
// a page's own binding is such a change, and so is a setting stored elsewhere once the feature's
// observation has loaded it.
struct SettingsStore {
    using State = SettingsFeature::State;
    using Action = SettingsFeature::Action;
    std::function<const State&()> state;
    std::function<void(Action)> send;
    std::function<rt::Subscription(std::function<void()>)> observe;
};

// Which page started an operation whose failure lands in the settings state's one error text:
// the error is shown on that page only.
enum class SettingsErrorOrigin { account, vocabulary, modes, models, behavior };

// The origin of an action a page sends, absent for actions that report no failure there.
std::optional<SettingsErrorOrigin> errorOrigin(const SettingsFeature::Action& action);

// Remembers the page of the last operation sent, so the state's error is shown where it was
// started and nowhere else. A new operation from any page first clears the error: a retry, or
// another page's, which would otherwise show the failure as its own.
class SettingsErrorRouter {
public:
    explicit SettingsErrorRouter(SettingsStore store) : store_(std::move(store)) {}
    // Sends through the store, noting the origin; the store pages send through.
    void send(SettingsFeature::Action action);
    // The error text to show on `page`, if any.
    std::optional<std::string> errorFor(SettingsErrorOrigin page) const;
    const SettingsStore& store() const { return store_; }

private:
    SettingsStore store_;
    std::optional<SettingsErrorOrigin> origin_;
};

}  // namespace velto
