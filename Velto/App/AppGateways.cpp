/*
 * Builds the shared domain's gateways as sets of lambdas over the application's clients. Each
 * factory copies what it needs into its lambdas, so a gateway does not depend on the
 * GatewayClients it was made from staying alive. A client call that throws a std::exception
 * becomes a neutral result (an empty list, no value, false or nothing), while cancellation passes
 * through to the calling task. Some gateways also meet in the preference store: the catalogue
 * gateway writes the selected model's id, and the history and runtime gateways read it back at
 * each call. installAppGateways puts the finished set into the dependency values.
 */
#include "Velto/App/AppGateways.h"

#include "VeltoCore/Models/TranscriptionModelID.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/AppStorage.h"
#include "runtime/AsyncStream.h"
#include "runtime/Task.h"
#include "runtime/Text.h"

namespace velto {

namespace {

using Info = client::Components::Schemas::ModelInfo;

// A null store is resolved when a gateway is made, not at each call: the lambdas keep the store
// found here, even if the default store is replaced later.
std::shared_ptr<rt::PreferenceStore> defaultsOf(const GatewayClients& c) {
    return c.defaults ? c.defaults : rt::defaultAppStorage();
}

std::string storedString(const std::shared_ptr<rt::PreferenceStore>& defaults,
                         core::AppStorageKey<std::string> key) {
    // The storage is made anew for each read and nothing is cached here, so a model chosen after
    // the gateways were made is seen by the next call.
    return key.storage("", defaults).get();
}

// Runs a client call that may fail; the gateways answer with their neutral result instead. The
// call runs on the calling task: the clients that need the main thread go there themselves, and
// the others talk to a server, which must never block the main thread.
template <class F, class R>
R orElse(F&& fn, R fallback) {
    // R is deduced from the fallback alone, so the call's result is converted to the fallback's
    // type. Callers therefore spell the fallback out in full, as with
    // std::vector<core::HistoryItemData>{}.
    try {
        return std::forward<F>(fn)();
    } catch (const rt::CancellationError&) {
        // Caught ahead of std::exception so that a cancelled task unwinds instead of carrying on
        // with the fallback as if the client had answered.
        throw;
    } catch (const std::exception&) {
        return fallback;
    }
}
// The gateways never throw: a value the settings file cannot take (a full disk) is logged by the
// storage and lost at the next start, and the domain's state keeps it for the run.
template <class T>
void storeSetting(const std::shared_ptr<rt::PreferenceStore>& defaults, std::string_view key,
                  T value) {
    // The value serves as the storage's default and as what is written. Its type T picks the
    // storage's type, so callers must pass the exact one: std::int64_t for the recording timeout,
    // bool for the switches.
    rt::AppStorage<T>(std::string(key), value, defaults).set(value);
}

// The counterpart of orElse for calls without a result: a failure leaves no trace for the caller,
// and only cancellation gets out.
template <class F>
void dropping(F&& fn) {
    try {
        std::forward<F>(fn)();
    } catch (const rt::CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
}

}  // namespace

GatewayClients GatewayClients::live() {
    return GatewayClients{
        .auth = AuthClient::liveValue(),
        .history = HistoryClient::liveValue(),
        .model = ModelClient::liveValue(),
        .customModes = CustomModeClient::liveValue(),
        .vocabulary = VocabularyClient::liveValue(),
        .clipboard = ClipboardClient::liveValue(),
        .defaults = nullptr,
    };
}

// No sign-in or sign-out reports its failure. Whether one took effect has to be read elsewhere,
// for instance from isSignedIn in the runtime gateway's snapshot.
core::AuthGateway makeAuthGateway(const GatewayClients& clients) {
    auto auth = clients.auth;
    return core::AuthGateway{
        // There is no e-mail and password sign-in.
        .signIn = [](std::string, std::string) {},
        .signUp = [](std::string, std::string) {},
        .signInWithGoogle = [auth] { dropping([&] { auth.signInWithGoogle(); }); },
        .signInWithGitHub = [auth] { dropping([&] { auth.signInWithGitHub(); }); },
        .signOut = [auth] { dropping([&] { auth.signOut(); }); },
    };
}

core::HistoryGateway makeHistoryGateway(const GatewayClients& clients) {
    auto history = clients.history;
    auto model = clients.model;
    auto defaults = defaultsOf(clients);
    return core::HistoryGateway{
        .load =
            [history] {
                // Newest first. A failed fetch gives the same empty list as an empty history, so
                // the caller cannot tell the two apart.
                return orElse(
                    [&] {
                        return history.fetchAllHistoryItems(core::HistorySortOrder::dateNewest);
                    },
                    std::vector<core::HistoryItemData>{});
            },
        .appendTranscription =
            [history, model, defaults](std::string text, std::optional<double> duration) {
                const auto trimmed = rt::text::trimmed(text);
                // Text of nothing but white space is not saved; other text is saved without its
                // surrounding white space.
                if (trimmed.empty()) return;
                const auto modelId = core::TranscriptionModelID::canonical(
                    storedString(defaults, core::SettingsKey::selectedModelID));
                // The name shown with the item is resolved now and stored beside the id. When the
                // model is unknown or the lookup throws, the id stands in, so both fields then
                // hold the same text.
                const auto name = orElse(
                    [&]() -> std::string {
                        auto resolved = model.resolveModel(modelId);
                        return resolved ? resolved->displayName() : modelId;
                    },
                    modelId);
                SaveTranscriptionRequest request;
                request.text = trimmed;
                request.wasEdited = false;
                // An unknown duration is stored as 0 and cannot be told from a real zero later.
                request.duration = duration.value_or(0);
                request.model = name;
                request.modelId = modelId;
                request.language = "en";
                // The prefix of the canonical id decides: "local/abc" gives parakeet, and an id
                // without "local/" in front gives cloud, even if the model could not be resolved
                // above.
                request.provider = modelId.starts_with("local/") ? core::ModelProvider::parakeet
                                                                 : core::ModelProvider::cloud;
                // A failed save is dropped like the other history calls: the transcription is not
                // retried here and the caller is not told.
                try {
                    history.saveTranscription(request);
                } catch (const rt::CancellationError&) {
                    throw;
                } catch (const std::exception&) {
                }
            },
        .toggleFavorite = [history](rt::Uuid id) { dropping([&] { history.toggleFavorite(id); }); },
        .delete_ = [history](rt::Uuid id) { dropping([&] { history.deleteItem(id); }); },
        .deleteMany =
            [history](std::vector<rt::Uuid> ids) { dropping([&] { history.deleteItems(ids); }); },
        .clearAll = [history] { dropping([&] { history.deleteAllItems(); }); },
        .syncToCloudIfPossible = [history] { dropping([&] { history.triggerSync(); }); },
    };
}

core::ModesGateway makeModesGateway(const GatewayClients& clients) {
    auto modes = clients.customModes;
    return core::ModesGateway{
        .syncCustomModesFromCloudIfPossible =
            [modes] {
                // An empty list may mean that there are no modes or that the fetch failed, so it
                // is no proof that the modes were deleted.
                return orElse([&] { return modes.fetchModes(); },
                              std::vector<core::CustomModeData>{});
            },
        .createCustomMode = [modes](std::string name, std::string prompt,
                                    std::string icon) -> std::optional<core::CustomModeData> {
            core::CreateModeParams params{.name = name, .prompt = prompt, .icon = icon};
            // No value means that the creation threw; otherwise the caller gets the mode as the
            // client returned it.
            return orElse(
                [&]() -> std::optional<core::CustomModeData> { return modes.createMode(params); },
                std::optional<core::CustomModeData>{});
        },
        .deleteCustomMode =
            [modes](rt::Uuid id) {
                return orElse(
                    [&] {
                        modes.deleteMode(id);
                        // Reached only when deleteMode returned without throwing, so false means
                        // the deletion failed.
                        return true;
                    },
                    false);
            },
        .setCustomModeEnabled =
            [modes](rt::Uuid id, bool enabled) {
                // Only isEnabled is assigned; the other fields go to the client with their default
                // values.
                core::UpdateModeParams params;
                params.isEnabled = enabled;
                return orElse(
                    [&] {
                        modes.updateMode(id, params);
                        return true;
                    },
                    false);
            },
    };
}

core::VocabularyGateway makeVocabularyGateway(const GatewayClients& clients) {
    using Entries = core::VocabularyGateway::Entries;
    auto vocabulary = clients.vocabulary;
    // Shared by all the entries below: each change is followed by a fresh read, and the caller
    // replaces its list with the answer. A change that failed shows only as a list without it, and
    // a failed read as an empty list.
    auto fetch = [vocabulary] {
        return orElse([&] { return vocabulary.fetchEntries(); }, Entries{});
    };
    return core::VocabularyGateway{
        .load = fetch,
        .syncFromCloudIfPossible =
            [vocabulary, fetch] {
                // A sync that fails does not stop the read after it, which still returns what the
                // client can fetch.
                dropping([&] { vocabulary.triggerSync(); });
                return fetch();
            },
        .addEntry =
            [vocabulary, fetch](std::string input, std::optional<std::string> replacement) {
                dropping([&] { vocabulary.addEntry(input, replacement); });
                return fetch();
            },
        .updateEntry =
            [vocabulary, fetch](rt::Uuid id, std::string input,
                                std::optional<std::string> replacement, bool enabled) {
                dropping([&] { vocabulary.updateEntry(id, input, replacement, enabled); });
                return fetch();
            },
        .deleteEntry =
            [vocabulary, fetch](rt::Uuid id) {
                dropping([&] { vocabulary.deleteEntry(id); });
                return fetch();
            },
        .clearAll =
            [vocabulary, fetch] {
                // Clearing means deleting the ids listed at this moment. If the read fails the
                // list is empty and no id is passed on; an entry added after the read is not among
                // those deleted.
                std::vector<rt::Uuid> ids;
                for (const auto& entry : fetch()) ids.push_back(entry.id);
                try {
                    vocabulary.deleteEntries(ids);
                } catch (const rt::CancellationError&) {
                    throw;
                } catch (const std::exception&) {
                }
                // Read again instead of returning an empty list, so entries that survived a failed
                // deletion stay visible to the caller.
                return fetch();
            },
    };
}

core::VeltoCloudModelSummary cloudModelSummary(const Info& info) {
    core::VeltoCloudModelSummary s;
    s.id = info.id;
    s.displayName = info.displayName;
    s.provider = info.provider;
    // Two-way choice: a runtime other than local is reported as "cloud".
    s.modelType = info.runtime == Info::RuntimePayload::local ? "local" : "cloud";
    s.supportsStreamingInput = info.supportsStreamingInput;
    s.supportsStreamingOutput = info.supportsStreamingOutput;
    s.description = info.description;
    s.speed = info.speed;
    s.accuracy = info.accuracy;
    s.attribution = info.attribution;
    for (const auto& p :
         info.parameters.value_or(std::vector<client::Components::Schemas::ModelParameter>{})) {
        // The fields are filled by position, so this depends on their order in
        // VeltoModelParameter. Swapping two of the same type there would compile and mix up their
        // texts. The options start empty and are converted one by one below.
        core::VeltoModelParameter parameter{p.key, p.label, p.description, p.defaultValue, {}};
        for (const auto& o : p.options)
            parameter.options.push_back({o.value, o.label, o.description, o.example});
        s.parameters.push_back(std::move(parameter));
    }
    return s;
}

core::ModelCatalogGateway makeModelCatalogGateway(const GatewayClients& clients) {
    auto model = clients.model;
    auto defaults = defaultsOf(clients);
    return core::ModelCatalogGateway{
        .loadCloudModels =
            [model] {
                return orElse(
                    [&] {
                        // The fetch comes first, since the list is then read from the client. Both
                        // share one orElse: if the fetch throws, the list is not read and the
                        // answer is empty.
                        model.fetchModels(false);
                        std::vector<core::VeltoCloudModelSummary> out;
                        for (const auto& info : model.getAllCloudModels())
                            out.push_back(cloudModelSummary(info));
                        return out;
                    },
                    std::vector<core::VeltoCloudModelSummary>{});
            },
        .setSelectedCloudModelID =
            [defaults](std::string name) {
                // The bare name is turned into a full model id before it is stored; the snapshot
                // below takes it apart again with cloudModelName.
                storeSetting(defaults, core::SettingsKey::selectedModelID.name,
                             core::TranscriptionModelID::cloud(name));
            },
    };
}

core::RuntimeSessionGateway makeRuntimeSessionGateway(const GatewayClients& clients) {
    auto auth = clients.auth;
    auto model = clients.model;
    auto defaults = defaultsOf(clients);
    // Takes a key and returns a setter for it that accepts any value type. The setter holds the
    // key as a view, so the key's text must outlive it; here each setter is called at once.
    auto store = [defaults](std::string_view key) {
        return [defaults, key](auto value) { storeSetting(defaults, key, std::move(value)); };
    };
    // Starts from the inert gateway, so a member not assigned below keeps its inert behaviour.
    auto g = core::RuntimeSessionGateway::inert();
    g.snapshot = [auth, defaults] {
        auto snapshot = core::VeltoRuntimeSnapshot::empty();
        // If the state cannot be read, the initial one stands in and the rest of the snapshot is
        // still filled.
        const auto state = orElse([&] { return auth.getCurrentState(); }, AuthState::initial());
        snapshot.auth.isSignedIn = state.isAuthenticated;
        snapshot.auth.statusText = state.isAuthenticated ? "Signed in" : "Signed out";
        snapshot.auth.signedInEmail = state.userEmail.value_or("");
        snapshot.auth.signedInName = state.userName.value_or("");
        snapshot.auth.signedInImage = state.userImage;
        snapshot.selectedCloudModelID =
            core::TranscriptionModelID::cloudModelName(
                storedString(defaults, core::SettingsKey::selectedModelID))
                .value_or("");
        return snapshot;
    };
    // The stream has already ended: an observer gets no updates from it and has to call snapshot
    // for the current state.
    g.observeState = [] { return rt::AsyncStream<core::VeltoRuntimeSnapshot>::finished(); };
    // Only refreshes the client's models; the list itself is handed out by the catalogue gateway's
    // loadCloudModels.
    g.loadCloudModels = [model] { dropping([&] { model.fetchModels(false); }); };
    g.setKeyboardMode = [store](std::string v) {
        store(core::SettingsKey::selectedMode.name)(std::move(v));
    };
    g.setAppearanceMode = [store](std::string v) {
        store(core::SettingsKey::appearance.name)(std::move(v));
    };
    // The literals from here on are the storage keys themselves: changing one leaves the value a
    // user has already stored under the old key unread.
    g.setRecordingTimeoutSeconds = [store](std::int64_t v) { store("recordingTimeoutSeconds")(v); };
    g.setRecordingSoundEffects = [store](bool v) { store("recordingSoundEffects")(v); };
    g.setHapticsEnabled = [store](bool v) { store("hapticsEnabled")(v); };
    g.setKeyboardSoundEffects = [store](bool v) { store("keyboardSoundEffects")(v); };
    g.setKeyboardHaptics = [store](bool v) { store("keyboardHaptics")(v); };
    g.setKeyboardSuggestionToolbar = [store](bool v) { store("keyboardSuggestionToolbar")(v); };
    g.setKeyboardAutocorrect = [store](bool v) { store("keyboardAutocorrect")(v); };
    g.setHistoryRetention = [store](std::string v) { store("historyRetention")(std::move(v)); };
    g.didBecomeActive = [auth] { dropping([&] { auth.refreshSessionOnFocus(); }); };
    g.authCookieHeader = [] { return std::optional<std::string>(); };
    return g;
}

core::ClipboardGateway makeClipboardGateway(const GatewayClients& clients) {
    auto clipboard = clients.clipboard;
    return core::ClipboardGateway{
        .copyText =
            [clipboard](std::string text) { dropping([&] { clipboard.copyToClipboard(text); }); },
    };
}

void installAppGateways(rt::DependencyValues& values, const GatewayClients& clients) {
    // The values are keyed by gateway type. AppShell runs its prepare hook after this call, so an
    // override set there replaces the gateway installed here.
    values.set<core::AuthGateway>(makeAuthGateway(clients));
    values.set<core::HistoryGateway>(makeHistoryGateway(clients));
    values.set<core::ModesGateway>(makeModesGateway(clients));
    values.set<core::VocabularyGateway>(makeVocabularyGateway(clients));
    values.set<core::ModelCatalogGateway>(makeModelCatalogGateway(clients));
    values.set<core::RuntimeSessionGateway>(makeRuntimeSessionGateway(clients));
    values.set<core::ClipboardGateway>(makeClipboardGateway(clients));
}

}  // namespace velto
