#pragma once

#include <variant>
#include <vector>

#include "VeltoCore/AppDomain/VeltoRuntimeSnapshot.h"
#include "VeltoCore/Features/Account/AccountFeature.h"
#include "VeltoCore/Features/History/HistoryFeature.h"
#include "VeltoCore/Features/Modes/ModesFeature.h"
#include "VeltoCore/Features/Settings/SettingsFeature.h"
#include "VeltoCore/Features/Vocabulary/VocabularyFeature.h"
#include "runtime/Effect.h"

namespace velto::core {

// The portable shared domain: the five shared feature reducers side by side, a navigation path,
// and the application of runtime snapshots to the children. It calls no gateway itself; what
// follows particular child actions is the shared app feature's business.
struct AppDomainFeature {
    enum class Destination { history, settings, account, modes, vocabulary };

    HistoryFeature historyReducer;
    ModesFeature modesReducer;
    VocabularyFeature vocabularyReducer;
    SettingsFeature settingsReducer;
    AccountFeature accountReducer;

    struct State {
        HistoryFeature::State history;
        ModesFeature::State modes;
        VocabularyFeature::State vocabulary;
        SettingsFeature::State settings;
        AccountFeature::State account;
        std::vector<Destination> navigationPath;

        // Copies the signed-in state into history, account and settings, and the keyboard mode
        // into the modes selection ("notes" when it names no mode). Starts nothing.
        void applySnapshot(const VeltoRuntimeSnapshot& snapshot);

        friend bool operator==(const State&, const State&) = default;
    };

    struct history {
        HistoryFeature::Action action;
        friend bool operator==(const history&, const history&) = default;
    };
    struct modes {
        ModesFeature::Action action;
        friend bool operator==(const modes&, const modes&) = default;
    };
    struct vocabulary {
        VocabularyFeature::Action action;
        friend bool operator==(const vocabulary&, const vocabulary&) = default;
    };
    struct settings {
        SettingsFeature::Action action;
        friend bool operator==(const settings&, const settings&) = default;
    };
    struct account {
        AccountFeature::Action action;
        friend bool operator==(const account&, const account&) = default;
    };
    struct navigationPathChanged {
        std::vector<Destination> path;
        friend bool operator==(const navigationPathChanged&,
                               const navigationPathChanged&) = default;
    };
    struct snapshotApplied {
        VeltoRuntimeSnapshot snapshot;
        friend bool operator==(const snapshotApplied&, const snapshotApplied&) = default;
    };
    using Action = std::variant<history, modes, vocabulary, settings, account,
                                navigationPathChanged, snapshotApplied>;

    rt::Effect<Action> reduce(State& state, const Action& action) const;
};

}  // namespace velto::core
