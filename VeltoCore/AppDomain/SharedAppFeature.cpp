/*
 * Ties the shared domain to the host app through RuntimeSessionGateway. The reducer changes state
 * at once and leaves gateway calls to effects, which report back by sending further actions.
 * Snapshots read from the host return as snapshotUpdated, which stores them and applies them to
 * the domain. Domain actions go to the domain reducer first and then to hostReaction, which passes
 * mode and settings choices on to the host.
 */
#include "VeltoCore/AppDomain/SharedAppFeature.h"

#include "VeltoCore/AppDomain/SharedGateways.h"
#include "VeltoCore/Models/TranscriptionModeID.h"
#include "runtime/Dependencies.h"
#include "runtime/RawValue.h"
#include "runtime/Store.h"

namespace velto::core {
namespace {

using Action = SharedAppFeature::Action;
using E = rt::Effect<Action>;

// One host call that sends nothing back.
E tellHost(std::function<void(const RuntimeSessionGateway&)> call) {
    // The gateway is looked up when the effect runs, not when the reducer builds it. The call must
    // own what it uses, since the action it came from may be gone by then.
    return E::run([call = std::move(call)](rt::Send<Action>) {
        call(rt::dependency<RuntimeSessionGateway>());
    });
}

// Lifts a domain action into this feature's action, so that actions from child effects come back
// through the domain case and hostReaction sees them as well.
Action domainAction(AppDomainFeature::Action a) {
    return SharedAppFeature::domain{std::move(a)};
}

}  // namespace

rt::Effect<Action> SharedAppFeature::reduce(State& state, const Action& action) const {
    return std::visit(
        rt::overloaded{
            [&](const snapshotUpdated& a) -> E {
                state.lastSnapshot = a.snapshot;
                // Set by every snapshot and not reset in this reducer, so it stays true after the
                // first one.
                state.hasLoadedInitialSnapshot = true;
                state.domain.applySnapshot(a.snapshot);
                return E::none();
            },
            [&](const deepLinkReceived& a) -> E {
                // Copied out of the action because the effect outlives this reference.
                auto url = a.url;
                auto source = a.source;
                return tellHost([url, source](const RuntimeSessionGateway& g) {
                    g.handleDeepLink(url, source);
                });
            },
            [&](const domain& a) -> E {
                // A statement of its own, so the child state is updated before hostReaction runs.
                // Inside the merge call the order of the two arguments would be unspecified.
                auto domainEffect = domainReducer.reduce(state.domain, a.action).map(domainAction);
                return E::merge(std::move(domainEffect), hostReaction(state, a.action));
            },
            [&](const task&) -> E {
                // Startup: three children get their onAppear, and a separate effect asks the host
                // to load cloud models before it requests a snapshot. Settings and account get no
                // onAppear here; the snapshot fills in their signed-in fields.
                return E::merge(
                    E::send(domainAction(AppDomainFeature::history{HistoryFeature::onAppear{}})),
                    E::send(domainAction(AppDomainFeature::modes{ModesFeature::onAppear{}})),
                    E::send(
                        domainAction(AppDomainFeature::vocabulary{VocabularyFeature::onAppear{}})),
                    E::run([](rt::Send<Action> send) {
                        rt::dependency<RuntimeSessionGateway>().loadCloudModels();
                        send(refreshSnapshot{});
                    }));
            },
            [&](const refreshTapped&) -> E {
                // Goes through refreshSnapshot, so a tap and startup share the same reading step.
                return E::run([](rt::Send<Action> send) { send(refreshSnapshot{}); });
            },
            [&](const refreshSnapshot&) -> E {
                return E::run([](rt::Send<Action> send) {
                    send(snapshotUpdated{rt::dependency<RuntimeSessionGateway>().snapshot()});
                });
            },
            [&](const sceneBecameActive&) -> E {
                return E::run([](rt::Send<Action> send) {
                    auto gateway = rt::dependency<RuntimeSessionGateway>();
                    // The host is told first, so that the snapshot on the next line is taken after
                    // it has handled becoming active.
                    gateway.didBecomeActive();
                    send(snapshotUpdated{gateway.snapshot()});
                });
            },
            [&](const sceneEnteredBackground&) -> E {
                return tellHost([](const RuntimeSessionGateway& g) { g.didEnterBackground(); });
            },
        },
        action);
}

// Picks the domain actions that the host has to hear about. Only modeSelected among the mode
// actions counts, and among the settings actions those with a handler below; everything else gives
// no effect. It receives the state as the child reducers left it.
rt::Effect<Action> SharedAppFeature::hostReaction(State& state,
                                                  const AppDomainFeature::Action& action) const {
    if (auto* modes = std::get_if<AppDomainFeature::modes>(&action)) {
        auto* selected = std::get_if<ModesFeature::modeSelected>(&modes->action);
        if (!selected) return E::none();
        auto parsed = TranscriptionModeID::parse(selected->id);
        // An id that does not parse as a mode reaches the host as "off"; a known one is sent as
        // its raw value.
        auto mode = parsed ? parsed->rawValue() : std::string("off");
        return tellHost([mode](const RuntimeSessionGateway& g) { g.setKeyboardMode(mode); });
    }
    auto* settings = std::get_if<AppDomainFeature::settings>(&action);
    if (!settings) return E::none();
    using S = SettingsFeature;
    // The last handler takes any settings action not listed before it. A new setting that the host
    // must know about therefore needs its own handler, and the compiler will not point out that it
    // is missing.
    return std::visit(
        rt::overloaded{
            [&](const S::appearanceModeChanged& a) -> E {
                // The gateway takes the raw text of the enumeration, and the lambda needs its own
                // string to keep until the effect runs.
                auto raw = std::string(rt::rawValue(a.mode));
                return tellHost(
                    [raw](const RuntimeSessionGateway& g) { g.setAppearanceMode(raw); });
            },
            [&](const S::recordingTimeoutChanged& a) -> E {
                auto seconds = a.seconds;  // as sent; the settings child stores it clamped
                return tellHost([seconds](const RuntimeSessionGateway& g) {
                    g.setRecordingTimeoutSeconds(seconds);
                });
            },
            [&](const S::recordingSoundEffectsChanged& a) -> E {
                // The flag is copied into the lambda, as in the on/off handlers that follow, so
                // nothing refers back to the action.
                return tellHost([on = a.on](const RuntimeSessionGateway& g) {
                    g.setRecordingSoundEffects(on);
                });
            },
            [&](const S::hapticsChanged& a) -> E {
                return tellHost(
                    [on = a.on](const RuntimeSessionGateway& g) { g.setHapticsEnabled(on); });
            },
            [&](const S::keyboardSoundEffectsChanged& a) -> E {
                return tellHost(
                    [on = a.on](const RuntimeSessionGateway& g) { g.setKeyboardSoundEffects(on); });
            },
            [&](const S::keyboardHapticsChanged& a) -> E {
                return tellHost(
                    [on = a.on](const RuntimeSessionGateway& g) { g.setKeyboardHaptics(on); });
            },
            [&](const S::keyboardSuggestionToolbarChanged& a) -> E {
                return tellHost([on = a.on](const RuntimeSessionGateway& g) {
                    g.setKeyboardSuggestionToolbar(on);
                });
            },
            [&](const S::keyboardAutocorrectChanged& a) -> E {
                return tellHost(
                    [on = a.on](const RuntimeSessionGateway& g) { g.setKeyboardAutocorrect(on); });
            },
            [&](const S::historyRetentionChanged& a) -> E {
                auto raw = std::string(rt::rawValue(a.retention));
                return tellHost(
                    [raw](const RuntimeSessionGateway& g) { g.setHistoryRetention(raw); });
            },
            [&](const S::clearHistoryTapped&) -> E {
                // The list is emptied here in the same reducer pass; the history child gets its
                // own action afterwards through the effect and does the rest of its work there.
                // This is the one handler that changes state and makes no gateway call itself.
                state.domain.history.items.clear();
                return E::send(domainAction(
                    AppDomainFeature::history{HistoryFeature::clearAllRequestedFromSettings{}}));
            },
            [&](const auto&) -> E { return E::none(); },
        },
        settings->action);
}

}  // namespace velto::core
