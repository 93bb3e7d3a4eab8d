#include "Velto/Windows/Settings/SettingsStore.h"

namespace velto {

std::optional<SettingsErrorOrigin> errorOrigin(const SettingsFeature::Action& action) {
    using F = SettingsFeature;
    using O = SettingsErrorOrigin;
    return std::visit(
        [](const auto& a) -> std::optional<O> {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, F::signInWithGoogle> ||
                          std::is_same_v<A, F::signInWithGitHub> ||
                          std::is_same_v<A, F::signInWithApple>)
                return O::account;
            else if constexpr (std::is_same_v<A, F::addVocabularyEntry> ||
                               std::is_same_v<A, F::updateVocabularyEntry> ||
                               std::is_same_v<A, F::deleteVocabularyEntry> ||
                               std::is_same_v<A, F::importVocabulary> ||
                               std::is_same_v<A, F::exportVocabulary>)
                return O::vocabulary;
            else if constexpr (std::is_same_v<A, F::createCustomMode> ||
                               std::is_same_v<A, F::updateCustomMode> ||
                               std::is_same_v<A, F::deleteCustomMode>)
                return O::modes;
            else if constexpr (std::is_same_v<A, F::loadModels>)
                return O::models;
            else if constexpr (std::is_same_v<A, F::clearHistory> ||
                               std::is_same_v<A, F::exportHistory>)
                return O::behavior;
            else
                return std::nullopt;
        },
        action);
}

void SettingsErrorRouter::send(SettingsFeature::Action action) {
    if (auto origin = errorOrigin(action)) {
        // The error is the last operation's: the next one, a retry or another page's, clears it
        // rather than have it shown as its own.
        if (store_.state().error) store_.send(SettingsFeature::dismissError{});
        origin_ = origin;
    }
    store_.send(std::move(action));
}

std::optional<std::string> SettingsErrorRouter::errorFor(SettingsErrorOrigin page) const {
    const auto& error = store_.state().error;
    if (!error || origin_ != page) return std::nullopt;
    return error;
}

}  // namespace velto
