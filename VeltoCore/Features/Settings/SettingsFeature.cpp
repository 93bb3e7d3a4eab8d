/*
 * Applies settings actions to the screen's state. Navigation and the account summary are plain
 * fields edited directly, whereas preferences are written through the locked storage wrappers in
 * State, either by its typed setters or by the `store` helper for on/off values. Text read back
 * from storage is converted to an enumeration with a fallback, so unknown text still gives a
 * usable mode. Signing out is the one action that returns an effect with work to do.
 */
#include "VeltoCore/Features/Settings/SettingsFeature.h"

#include "runtime/Dependencies.h"
#include "runtime/Store.h"

namespace velto::core {

std::int64_t SettingsFeature::clampedRecordingTimeout(std::int64_t seconds) {
    // For example, 5000 becomes 3600, while -5 and 15 both give 15 and 16 stays 16.
    if (seconds > maximumRecordingTimeout) seconds = maximumRecordingTimeout;
    if (seconds < minimumRecordingTimeout + 1) seconds = minimumRecordingTimeout;
    return seconds;
}

std::string_view displayName(SettingsFeature::AppearanceMode mode) {
    switch (mode) {
        case SettingsFeature::AppearanceMode::light:
            return "Light";
        case SettingsFeature::AppearanceMode::dark:
            return "Dark";
        case SettingsFeature::AppearanceMode::system:
            return "System";
    }
    // Reached only by a value outside the enumerators, for instance one made by a cast; the result
    // is then an empty view.
    return {};
}

NucleoIcon icon(SettingsFeature::AppearanceMode mode) {
    switch (mode) {
        case SettingsFeature::AppearanceMode::light:
            return NucleoIcon::sparkle;
        case SettingsFeature::AppearanceMode::dark:
            return NucleoIcon::circleWaveformLines;
        case SettingsFeature::AppearanceMode::system:
            return NucleoIcon::sliders;
    }
    return NucleoIcon::sparkle;
}

SettingsFeature::AppearanceMode SettingsFeature::State::appearanceMode() const {
    // The fallback equals the default of appearanceModeRaw, so unset and unreadable text give the
    // same mode.
    return rt::fromRawValue<AppearanceMode>(appearanceModeRaw.get()).value_or(AppearanceMode::dark);
}

void SettingsFeature::State::setAppearanceMode(AppearanceMode mode) const {
    // Stores the raw value from the table in the header ("dark"), not the display name ("Dark"),
    // because appearanceMode() looks it up there.
    appearanceModeRaw.withLock([&](std::string& v) { v = std::string(rt::rawValue(mode)); });
}

void SettingsFeature::State::setRecordingTimeout(std::int64_t seconds) const {
    // Clamping on the way in means a value written through this setter is within the limits; 7200
    // is stored as 3600.
    recordingTimeoutSeconds.withLock(
        [&](std::int64_t& v) { v = clampedRecordingTimeout(seconds); });
}

SettingsFeature::HistoryRetention SettingsFeature::State::historyRetention() const {
    return rt::fromRawValue<HistoryRetention>(historyRetentionRaw.get())
        .value_or(HistoryRetention::forever);
}

void SettingsFeature::State::setHistoryRetention(HistoryRetention retention) const {
    historyRetentionRaw.withLock([&](std::string& v) { v = std::string(rt::rawValue(retention)); });
}

rt::Effect<SettingsFeature::Action> SettingsFeature::reduce(State& state,
                                                            const Action& action) const {
    using E = rt::Effect<Action>;
    // Shared by the six on/off preferences. It takes the field by const reference because withLock
    // changes the stored value, not the wrapper.
    auto store = [](const rt::AppStorage<bool>& field, bool on) {
        field.withLock([&](bool& v) { v = on; });
        return E::none();
    };
    return std::visit(
        rt::overloaded{
            [&](const navigateTo& a) -> E {
                state.navigationPath.push_back(a.destination);
                return E::none();
            },
            [&](const navigationPathChanged& a) -> E {
                // Replaces the whole stack, which is how going back works: a path one entry
                // shorter removes the top screen.
                state.navigationPath = a.path;
                return E::none();
            },
            [&](const appearanceModeChanged& a) -> E {
                state.setAppearanceMode(a.mode);
                return E::none();
            },
            [&](const recordingTimeoutChanged& a) -> E {
                state.setRecordingTimeout(a.seconds);
                return E::none();
            },
            [&](const recordingSoundEffectsChanged& a) -> E {
                return store(state.recordingSoundEffects, a.on);
            },
            [&](const hapticsChanged& a) -> E { return store(state.hapticsEnabled, a.on); },
            [&](const keyboardSoundEffectsChanged& a) -> E {
                return store(state.keyboardSoundEffects, a.on);
            },
            [&](const keyboardHapticsChanged& a) -> E {
                return store(state.keyboardHaptics, a.on);
            },
            [&](const keyboardSuggestionToolbarChanged& a) -> E {
                return store(state.keyboardSuggestionToolbar, a.on);
            },
            [&](const keyboardAutocorrectChanged& a) -> E {
                return store(state.keyboardAutocorrect, a.on);
            },
            [&](const historyRetentionChanged& a) -> E {
                state.setHistoryRetention(a.retention);
                return E::none();
            },
            [&](const onAppear&) -> E { return E::none(); },
            [&](const clearHistoryTapped&) -> E { return E::none(); },
            [&](const signOutTapped&) -> E {
                // The account summary is emptied before the gateway is called, without waiting for
                // an outcome. Preferences are not touched by signing out.
                state.isSignedIn = false;
                state.userEmail.clear();
                state.userName.clear();
                state.userImage.reset();
                // Sends no action back, so nothing here depends on whether the gateway's sign-out
                // succeeds.
                return E::run([](rt::Send<Action>) { rt::dependency<AuthGateway>().signOut(); });
            },
        },
        action);
}

}  // namespace velto::core
