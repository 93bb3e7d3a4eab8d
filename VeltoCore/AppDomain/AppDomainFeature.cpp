/*
 * Routes each domain action to the child reducer it belongs to and copies runtime snapshots into
 * the children's states. Child state is changed in place, while the effect a child returns is
 * mapped so that its later actions come back wrapped for the same child. Navigation and snapshot
 * actions are handled here directly and return no effect.
 */
#include "VeltoCore/AppDomain/AppDomainFeature.h"

#include "VeltoCore/Models/TranscriptionModeID.h"
#include "runtime/Store.h"
#include "runtime/Text.h"

namespace velto::core {

// Overwrites the copied fields each time, so values missing from the new snapshot do not linger
// from the old one. Vocabulary and the navigation path are left as they are.
void AppDomainFeature::State::applySnapshot(const VeltoRuntimeSnapshot& snapshot) {
    const auto& auth = snapshot.auth;
    history.isSignedIn = auth.isSignedIn;
    account.signedInEmail = auth.signedInEmail;
    account.signedInName = auth.signedInName;
    account.signedInImage = auth.signedInImage;
    account.isSignedIn = auth.isSignedIn;
    account.authStatusText = auth.statusText;
    settings.isSignedIn = auth.isSignedIn;
    settings.userEmail = auth.signedInEmail;
    settings.userName = auth.signedInName;
    settings.userImage = auth.signedInImage;
    // Surrounding whitespace is dropped before parsing, and the parsed mode's raw value is stored,
    // not the snapshot's text.
    auto mode = TranscriptionModeID::parse(rt::text::trimmed(snapshot.keyboardMode));
    modes.selectedModeId = mode ? mode->rawValue() : "notes";
}

rt::Effect<AppDomainFeature::Action> AppDomainFeature::reduce(State& state,
                                                              const Action& action) const {
    using E = rt::Effect<Action>;
    // There is no catch-all handler, so a new Action alternative does not compile until it is
    // handled here.
    return std::visit(
        rt::overloaded{
            [&](const history& a) -> E {
                return historyReducer.reduce(state.history, a.action)
                    .map([](HistoryFeature::Action c) { return Action{history{std::move(c)}}; });
            },
            [&](const modes& a) -> E {
                return modesReducer.reduce(state.modes, a.action).map([](ModesFeature::Action c) {
                    return Action{modes{std::move(c)}};
                });
            },
            [&](const vocabulary& a) -> E {
                return vocabularyReducer.reduce(state.vocabulary, a.action)
                    .map([](VocabularyFeature::Action c) {
                        return Action{vocabulary{std::move(c)}};
                    });
            },
            [&](const settings& a) -> E {
                return settingsReducer.reduce(state.settings, a.action)
                    .map([](SettingsFeature::Action c) { return Action{settings{std::move(c)}}; });
            },
            [&](const account& a) -> E {
                return accountReducer.reduce(state.account, a.action)
                    .map([](AccountFeature::Action c) { return Action{account{std::move(c)}}; });
            },
            [&](const navigationPathChanged& a) -> E {
                // The path is replaced as a whole; there are no separate push or pop steps.
                state.navigationPath = a.path;
                return E::none();
            },
            [&](const snapshotApplied& a) -> E {
                state.applySnapshot(a.snapshot);
                return E::none();
            },
        },
        action);
}

}  // namespace velto::core
