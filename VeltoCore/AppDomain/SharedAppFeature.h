#pragma once

#include <optional>
#include <string>
#include <variant>

#include "VeltoCore/AppDomain/AppDomainFeature.h"
#include "VeltoCore/AppDomain/VeltoRuntimeSnapshot.h"
#include "platform/net/URL.h"
#include "runtime/Effect.h"

namespace velto::core {

// The top of the shared domain and the only part the host addresses: it runs the domain, fetches
// runtime snapshots from the host and applies them, starts the children's first loads, and tells
// the host about scene changes, deep links, the selected mode and every shared setting change.
// Deep links are handed on unread: acting on one is the host's decision.
struct SharedAppFeature {
    AppDomainFeature domainReducer;

    struct State {
        AppDomainFeature::State domain;
        VeltoRuntimeSnapshot lastSnapshot = VeltoRuntimeSnapshot::empty();
        bool hasLoadedInitialSnapshot = false;

        friend bool operator==(const State&, const State&) = default;
    };

    struct snapshotUpdated {
        VeltoRuntimeSnapshot snapshot;
        friend bool operator==(const snapshotUpdated&, const snapshotUpdated&) = default;
    };
    struct deepLinkReceived {
        platform::URL url;
        std::optional<std::string> source;
        friend bool operator==(const deepLinkReceived&, const deepLinkReceived&) = default;
    };
    struct domain {
        AppDomainFeature::Action action;
        friend bool operator==(const domain&, const domain&) = default;
    };
    struct task {
        friend bool operator==(const task&, const task&) = default;
    };
    struct refreshTapped {
        friend bool operator==(const refreshTapped&, const refreshTapped&) = default;
    };
    struct refreshSnapshot {
        friend bool operator==(const refreshSnapshot&, const refreshSnapshot&) = default;
    };
    struct sceneBecameActive {
        friend bool operator==(const sceneBecameActive&, const sceneBecameActive&) = default;
    };
    struct sceneEnteredBackground {
        friend bool operator==(const sceneEnteredBackground&,
                               const sceneEnteredBackground&) = default;
    };
    using Action = std::variant<snapshotUpdated, deepLinkReceived, domain, task, refreshTapped,
                                refreshSnapshot, sceneBecameActive, sceneEnteredBackground>;

    rt::Effect<Action> reduce(State& state, const Action& action) const;

private:
    // What the host hears of a domain action that has just been reduced.
    rt::Effect<Action> hostReaction(State& state, const AppDomainFeature::Action& action) const;
};

}  // namespace velto::core
