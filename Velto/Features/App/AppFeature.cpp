/*
 * Folds each action into the root state and returns the work that follows as an effect. A copied
 * action runs through the child scopes merged with the core, where child actions do nothing, while
 * a moved history action goes straight to the history child. The core handles launch, windows,
 * onboarding, deep links, shortcuts and the updater. Effects hold the shared clients and reach the
 * state only by sending actions back, so the order of the sends in the launch sequence is the
 * order in which the reducers see its results.
 */
#include "Velto/Features/App/AppFeature.h"

#include <algorithm>
#include <utility>

#include "Velto/Features/App/ApplicationClient.h"
#include "Velto/Features/App/LaunchMigrationClient.h"
#include "Velto/History/HistorySyncClient.h"
#include "Velto/Services/Auth/AuthClient.h"
#include "Velto/Services/Modes/VocabularySyncClient.h"
#include "Velto/Services/Transcription/ModelClient.h"
#include "Velto/System/KeyboardShortcuts.h"
#include "Velto/System/SentryClient.h"
#include "Velto/System/UpdateClient.h"
#include "VeltoCore/AppDomain/VeltoDeepLink.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Dependencies.h"
#include "runtime/Task.h"

namespace velto {

using Effect = rt::Effect<AppFeature::Action>;
using Case = core::RecordingPhase::Case;

// A URL without a scheme is refused. A listed one such as "velto-debug" passes, while "velto-beta"
// does not, because the whole scheme must match and not just its beginning.
bool isSupportedURLScheme(const platform::URL& url) {
    auto scheme = url.scheme();
    if (!scheme) return false;
    return std::ranges::find(supportedURLSchemes, std::string_view(*scheme)) !=
           std::end(supportedURLSchemes);
}

std::string_view caseName(AppFeature::ActiveWindow window) {
    switch (window) {
        case AppFeature::ActiveWindow::history:
            return "history";
        case AppFeature::ActiveWindow::settings:
            return "settings";
        case AppFeature::ActiveWindow::fileTranscription:
            return "fileTranscription";
        case AppFeature::ActiveWindow::onboarding:
            return "onboarding";
    }
    // Reached only by a value outside the enumeration. The switch has no default case, so a
    // compiler that checks switches can point out an enumerator added without a name.
    return "history";
}

// Defines the members that the macro of the same name in the header only declares. The two lists
// of children must match: a child declared there and left out here has no definitions to link
// against. Two wrapped actions are equal when the child actions they carry are equal.
#define VELTO_APP_CHILD_CASE(Name)                                                      \
    AppFeature::Name::Name() = default;                                                 \
    AppFeature::Name::Name(const Name&) = default;                                      \
    AppFeature::Name::Name(Name&&) noexcept = default;                                  \
    AppFeature::Name& AppFeature::Name::operator=(const Name&) = default;               \
    AppFeature::Name& AppFeature::Name::operator=(Name&&) noexcept = default;           \
    AppFeature::Name::~Name() = default;                                                \
    bool operator==(const AppFeature::Name& a, const AppFeature::Name& b) {             \
        return a.action == b.action;                                                    \
    }
VELTO_APP_CHILD_CASE(recording)
VELTO_APP_CHILD_CASE(realtimeConversation)
VELTO_APP_CHILD_CASE(settings)
VELTO_APP_CHILD_CASE(history)
VELTO_APP_CHILD_CASE(shared)
VELTO_APP_CHILD_CASE(fileTranscription)
VELTO_APP_CHILD_CASE(onboarding)
#undef VELTO_APP_CHILD_CASE

namespace {
// Turns the absent result of a route into an effect that does nothing, so the route functions stay
// plain functions of the state and know nothing of effects.
Effect sendIfAny(std::optional<AppFeature::Action> action) {
    if (!action) return Effect::none();
    return Effect::send(std::move(*action));
}
}  // namespace

// The clients are looked up once, when the feature is constructed, and not at each action. Effects
// copy the shared pointer, which keeps the clients alive for as long as an effect still runs.
struct AppFeature::Clients {
    AuthClient auth = rt::dependency<AuthClient>();
    ModelClient model = rt::dependency<ModelClient>();
    HistorySyncClient historySync = rt::dependency<HistorySyncClient>();
    SentryClient sentry = rt::dependency<SentryClient>();
    VocabularySyncClient vocabularySync = rt::dependency<VocabularySyncClient>();
    LaunchMigrationClient migration = rt::dependency<LaunchMigrationClient>();
    UpdateClient update = rt::dependency<UpdateClient>();
    ApplicationClient application = rt::dependency<ApplicationClient>();
    SettingsClient settings = rt::dependency<SettingsClient>();
};

AppFeature::AppFeature() : clients_(std::make_shared<const Clients>()) {}

AppFeature::AppSettings AppFeature::AppSettings::load(const SettingsClient& c) {
    namespace K = core::SettingsKey;
    // A default-constructed value supplies the fallbacks, so the defaults stand only in the
    // struct. For example, the fallback handed over for shortcutModeRaw is "toggle".
    const AppSettings d;
    return AppSettings{
        .hasCompletedOnboarding = c.get(K::hasCompletedOnboarding, d.hasCompletedOnboarding),
        .shortcutModeRaw = c.get(K::shortcutModeRaw, d.shortcutModeRaw),
        .selectedModelID = c.get(K::selectedModelID, d.selectedModelID),
    };
}

// C++ leaves the order in which merge's arguments are evaluated open, so no scope may rely on
// another having already changed the state for the same action. The core pass runs as the parent
// of the onboarding scope, which is why it is handed to ifLet and not listed by itself.
Effect AppFeature::reduce(State& state, const Action& action) const {
    return Effect::merge(
        rt::scope<recording>(recordingReducer_, state, &State::recording, action),
        rt::scope<realtimeConversation>(realtimeReducer_, state, &State::realtimeConversation,
                                        action),
        rt::scope<settings>(settingsReducer_, state, &State::settings, action),
        rt::scope<history>(historyReducer_, state, &State::history, action),
        rt::scope<shared>(sharedReducer_, state, &State::shared, action),
        rt::scope<fileTranscription>(fileTranscriptionReducer_, state, &State::fileTranscription,
                                     action),
        rt::ifLet<onboarding>(onboardingReducer_, state, &State::onboarding, action,
                              [this](State& s, const Action& a) { return reduceCore(s, a); }));
}

// The child's effect is mapped so that whatever it sends comes back wrapped as a history action of
// the root.
Effect AppFeature::reduce(State& state, Action&& action) const {
    // Only the history scope acts on a history action (the onboarding scope and the core pass
    // it), so its page can move into the child instead of being copied.
    if (auto* h = std::get_if<history>(&action))
        return historyReducer_.reduce(state.history, std::move(h->action))
            .map([](HistoryFeature::Action a) { return rt::embedCase<history, Action>(std::move(a)); });
    // Selects the const overload, so this call does not come back to the moving one.
    return reduce(state, std::as_const(action));
}

// The visitor names each alternative and has no catch-all, so an action added to the variant needs
// a handler here before the code compiles. The empty handlers for the child cases are there for
// that reason.
Effect AppFeature::reduceCore(State& state, const Action& action) const {
    return std::visit(
        rt::overloaded{
            // Child actions belong to their scopes.
            [](const recording&) { return Effect::none(); },
            [](const realtimeConversation&) { return Effect::none(); },
            [](const settings&) { return Effect::none(); },
            [](const history&) { return Effect::none(); },
            [](const shared&) { return Effect::none(); },
            [](const fileTranscription&) { return Effect::none(); },
            [](const onboarding&) { return Effect::none(); },
            [](const appWillTerminate&) { return Effect::none(); },

            [&](const appLaunched&) {
                // A second launch would start every sync and download again.
                if (*launched_) return Effect::none();
                *launched_ = true;
                // Cleared by initializationCompleted, the last action launch() sends. The launch
                // mark above sits behind a pointer because reduce is const, and copies of the
                // feature share it.
                state.isInitializing = true;
                // The root and its children follow the stored settings from now on.
                return Effect::merge(
                    observeStoredSettings<appSettingsLoaded, Action>(
                        clients_->settings, state.appSettings, settingsObserverID),
                    Effect::send(settings{SettingsFeature::observeSettings{}}),
                    Effect::send(fileTranscription{FileTranscriptionFeature::observeSettings{}}),
                    Effect::send(
                        realtimeConversation{RealtimeConversationFeature::observeSettings{}}),
                    launch());
            },
            [&](const appSettingsLoaded& a) {
                // The shortcut routes read the mode from this copy, so a changed mode counts from
                // the next key event on.
                state.appSettings = a.settings;
                return Effect::none();
            },
            [&](const migrationCompleted& a) {
                // The settings child holds the id as well, and its first appearance stores it
                // again when it is not canonical: it starts from the migrated one, not from what
                // was stored before the migration.
                state.settings.settings.selectedModelId = a.modelID;
                // With "local/a" held and "local/b" migrated, both this copy and the store receive
                // "local/b". When the ids are equal, nothing is written.
                if (state.appSettings.selectedModelID == a.modelID) return Effect::none();
                state.appSettings.selectedModelID = a.modelID;
                return writeSettings<Action>(
                    clients_->settings,
                    {SettingsWrite::of(core::SettingsKey::selectedModelID, a.modelID)});
            },
            [&](const initializationCompleted&) {
                state.isInitializing = false;
                // Checked at the end of the launch and not at its start, so settings loaded in the
                // meantime are taken into account.
                if (state.appSettings.hasCompletedOnboarding) return Effect::none();
                return Effect::send(showOnboarding{});
            },
            [](const appBecameActive&) {
                return Effect::send(shared{core::SharedAppFeature::sceneBecameActive{}});
            },

            [&](const openWindow& a) {
                state.activeWindow = a.window;
                return Effect::none();
            },
            [&](const closeWindow& a) {
                // Only the window that is still the active one clears the mark. If settings was
                // opened after history, closing history leaves settings active.
                if (state.activeWindow == a.window) state.activeWindow.reset();
                return Effect::none();
            },
            [&](const windowClosed& a) {
                // The same check as for closeWindow, so when both actions arrive for one window
                // the second changes nothing, even if another window has become active in between.
                if (state.activeWindow == a.window) state.activeWindow.reset();
                return Effect::none();
            },
            [&](const showOnboarding&) {
                // Each showing starts from a fresh state. It is set before openWindow is sent, so
                // the onboarding state is present by the time its window becomes the active one.
                state.onboarding = OnboardingFeature::State{};
                return Effect::send(openWindow{ActiveWindow::onboarding});
            },
            [&](const dismissOnboarding&) {
                state.onboarding = std::nullopt;
                state.activeWindow.reset();
                return Effect::none();
            },
            [this](const handleDeepLink& a) {
                // An unknown scheme is dropped before the URL is read as a command.
                if (!isSupportedURLScheme(a.url)) return Effect::none();
                // The browser sign-in's callback belongs to the account layer alone.
                if (core::VeltoDeepLink::command(a.url) ==
                    core::VeltoDeepLink::Command::authCallback) {
                    // The effect captures the clients and the URL's text by value, so it depends
                    // on neither the feature nor the action once reduce has returned.
                    auto clients = clients_;
                    return Effect::run([clients, url = a.url.absoluteString()](auto) {
                        clients->auth.handleOpenURL(url);
                    });
                }
                return Effect::send(
                    shared{core::SharedAppFeature::deepLinkReceived{a.url, std::nullopt}});
            },

            [&](const shortcutKeyDown&) { return sendIfAny(keyDownRoute(state)); },
            [&](const shortcutKeyUp&) { return sendIfAny(keyUpRoute(state)); },
            [&](const escapePressed&) { return sendIfAny(escapeRoute(state)); },

            [this](const loadUpdateState&) {
                // The observer runs for as long as its stream yields values, so it carries an id
                // by which it can be cancelled.
                return updateObserver().cancellable(updateObserverID, true);
            },
            [&](const updateStateLoaded& a) {
                state.updateIsEnabled = a.isEnabled;
                state.updateCanCheck = a.canCheck;
                return Effect::none();
            },
            [this](const checkForUpdates&) {
                auto clients = clients_;
                return Effect::run([clients](auto) { clients->update.checkForUpdates(); });
            },
            [this](const showAbout&) {
                auto clients = clients_;
                return Effect::run([clients](auto) { clients->application.showAboutPanel(); });
            },
            [this](const quitApp&) {
                auto clients = clients_;
                return Effect::run([clients](auto) { clients->application.terminate(); });
            },
        },
        action);
}

// Runs the launch steps one after another in a single effect, with cancellation checks between
// them so that a cancelled launch does not begin the next stage. The effect cannot read the state,
// so the migrated model id is kept in a local variable and used again for the download.
Effect AppFeature::launch() const {
    auto c = clients_;
    return Effect::run([c](rt::Send<Action> send) {
        c->auth.initialize();
        rt::Task::checkCancellation();
        c->model.fetchModels(false);
        rt::Task::checkCancellation();

        std::string id;
        try {
            id = c->migration.run();
        } catch (const rt::CancellationError&) {
            // Cancellation is not a failed migration: it is passed on before the general handler
            // can record and report it.
            throw;
        } catch (const std::exception& error) {
            // A failed migration does not end the launch. The failure is recorded first, because
            // the report needs the count and reason that come back, and the launch goes on with
            // the canonical id in place of the migrated one.
            const auto failure = c->migration.recordFailure("app_launch", error);
            id = c->migration.canonicalSelectedModelID();
            c->sentry.captureMessage("app.migration.failed", SentryLogLevel::error,
                                     {{"phase", failure.phase},
                                      {"failureCount", std::to_string(failure.count)},
                                      {"reason", failure.reason},
                                      {"selectedModelID", id}});
        }
        // Must precede the settings child's onAppear, which would otherwise start from the id held
        // before the migration and could store that one again.
        send(migrationCompleted{id});
        send(settings{SettingsFeature::onAppear{}});
        send(shared{core::SharedAppFeature::task{}});

        rt::Task::checkCancellation();
        c->historySync.startPeriodicSync();
        c->historySync.performFullSync();
        rt::Task::checkCancellation();
        // Started outside the try block and before the first sync, so a failure of that sync does
        // not keep the periodic one from starting.
        c->vocabularySync.startPeriodicSync();
        try {
            c->vocabularySync.performSync();
        } catch (const rt::CancellationError&) {
            // Without this rethrow the handler below could swallow a cancellation and let the
            // launch go on.
            throw;
        } catch (const std::exception&) {
            // The vocabulary sync reports its own failures; the launch goes on without it.
        }

        rt::Task::checkCancellation();
        // Only a model whose canonical id begins with "local/" has something to download; for
        // other ids the launch goes straight on.
        if (core::TranscriptionModelID::canonical(id).starts_with("local/"))
            c->model.startDownload();

        send(shared{core::SharedAppFeature::refreshSnapshot{}});
        // Sent last: it clears isInitializing and may open the onboarding, so neither happens
        // before the steps above are through.
        send(initializationCompleted{});
    });
}

// A realtime conversation that is not idle blocks the shortcut in both modes. Outside push-to-talk
// each press becomes a toggle, and the recording feature decides what that means in its current
// phase.
std::optional<AppFeature::Action> AppFeature::keyDownRoute(const State& state) {
    if (state.realtimeConversation.phase != RealtimeConversationPhase::idle) return std::nullopt;
    if (!isPushToTalk(state.appSettings.shortcutModeRaw))
        return recording{RecordingFeature::toggleRecording{}};
    const auto phase = state.recording.phase.kind();
    // In push-to-talk a press starts a recording only when none is under way. A repeated key-down
    // while the key is held finds the recording phase and is dropped.
    if (phase == Case::idle || phase == Case::completed || phase == Case::error)
        return recording{RecordingFeature::startRecording{}};
    return std::nullopt;
}

// The release matters only in push-to-talk. In toggle mode it has to be ignored, or letting go of
// the key would end the recording that the press had just started.
std::optional<AppFeature::Action> AppFeature::keyUpRoute(const State& state) {
    if (!isPushToTalk(state.appSettings.shortcutModeRaw)) return std::nullopt;
    if (!state.recording.phase.is(Case::recording)) return std::nullopt;
    return recording{RecordingFeature::stopRecording{}};
}

// One press ends one thing: the dictation comes first, and a conversation is stopped only when the
// dictation has nothing to cancel. With neither active, the event is dropped.
std::optional<AppFeature::Action> AppFeature::escapeRoute(const State& state) {
    // Whatever the dictation lets Escape end: a start, a recording, processing, a download.
    if (RecordingFeature::isCancellable(state.recording))
        return recording{RecordingFeature::cancelRecording{}};
    if (state.realtimeConversation.phase != RealtimeConversationPhase::idle)
        return realtimeConversation{RealtimeConversationFeature::stopRequested{}};
    return std::nullopt;
}

// Whether updates are enabled is read once, and each action repeats that value. The first action
// goes out before the stream has yielded, with canCheck false. If updates are enabled and the
// stream then yields true, the state goes from {true, false} to {true, true}.
Effect AppFeature::updateObserver() const {
    auto c = clients_;
    return Effect::run([c](rt::Send<Action> send) {
        const bool enabled = c->update.isEnabled();
        send(updateStateLoaded{enabled, false});
        auto stream = c->update.canCheckForUpdates();
        // The condition tests whether a value arrived, not the value itself, so a false from the
        // stream is still sent and the loop ends only when the stream does.
        while (auto canCheck = stream.next()) {
            rt::Task::checkCancellation();
            send(updateStateLoaded{enabled, *canCheck});
        }
    });
}

}  // namespace velto
