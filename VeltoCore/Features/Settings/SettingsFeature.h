/*
 * Defines the state, actions and stored text forms behind the settings screen. An action goes into
 * reduce, which edits the plain fields or writes a preference through its storage wrapper. Two
 * preferences are enumerations kept as text: the tables at the end translate between enumerator
 * and text, and the typed views in State use them in both directions. The recording timeout is
 * limited when it is written through its setter. Since the texts and keys outlive a run of the
 * program, changing one cuts off values that are already stored.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "VeltoCore/AppDomain/SharedGateways.h"
#include "VeltoCore/DesignSystem/NucleoIcon.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "VeltoKeyboardShared/AppGroup/VeltoSharedDefaultsKey.h"
#include "runtime/AppStorage.h"
#include "runtime/Effect.h"
#include "runtime/RawValue.h"

namespace velto::core {

// The shared domain's settings screen: its navigation stack, a summary of the signed-in account
// with sign-out, and nine preferences kept as shared persisted values under the shared keys.
// The enclosing shared app feature also hands each preference change to the host.
struct SettingsFeature {
    // Entries of the navigation stack; they have no text table here because the path is held in a
    // plain field and not in storage.
    enum class SettingsNavDestination { models, modes, vocabulary, account, keyboardSetup };
    // Stored by the texts in the table below, so reordering the enumerators does not change what a
    // stored value means.
    enum class AppearanceMode { light, dark, system };
    enum class HistoryRetention { forever, thirtyDays, ninetyDays, oneYear };

    // Both limits are themselves allowed values, and the default timeout of 120 lies between them.
    static constexpr std::int64_t minimumRecordingTimeout = 15;
    static constexpr std::int64_t maximumRecordingTimeout = 3600;
    // Above 3600 gives 3600; below 16 gives 15.
    static std::int64_t clampedRecordingTimeout(std::int64_t seconds);

    struct State {
        // The last element is the screen opened most recently: from [modes], navigateTo with
        // account gives [modes, account].
        std::vector<SettingsNavDestination> navigationPath;
        // Among the actions, only signOutTapped touches these four account fields, and it empties
        // them.
        bool isSignedIn = false;
        std::string userEmail;
        std::string userName;
        // Absent means there is no image; signing out resets it instead of leaving an empty
        // string.
        std::optional<std::string> userImage;

        // The desktop's own appearance setting, which it applies; read as dark while unset.
        rt::AppStorage<std::string> appearanceModeRaw{std::string(SettingsKey::appearance.name),
                                                      "dark"};
        // The second argument is the value used while nothing is stored under the key, here in
        // seconds.
        rt::AppStorage<std::int64_t> recordingTimeoutSeconds{
            std::string(keyboard::VeltoSharedDefaultsKey::settingsRecordingTimeoutSeconds), 120};
        rt::AppStorage<bool> recordingSoundEffects{
            std::string(keyboard::VeltoSharedDefaultsKey::settingsRecordingSoundEffects), true};
        rt::AppStorage<bool> hapticsEnabled{
            std::string(keyboard::VeltoSharedDefaultsKey::settingsHapticsEnabled), true};
        rt::AppStorage<bool> keyboardSoundEffects{
            std::string(keyboard::VeltoSharedDefaultsKey::settingsKeyboardSoundEffects), true};
        rt::AppStorage<bool> keyboardHaptics{
            std::string(keyboard::VeltoSharedDefaultsKey::settingsKeyboardHaptics), true};
        rt::AppStorage<bool> keyboardSuggestionToolbar{
            std::string(keyboard::VeltoSharedDefaultsKey::settingsKeyboardSuggestionToolbar), true};
        rt::AppStorage<bool> keyboardAutocorrect{
            std::string(keyboard::VeltoSharedDefaultsKey::settingsKeyboardAutocorrect), true};
        // Must be a text from the HistoryRetention table to be read as a match. Any other text
        // also gives forever, but only through the fallback in historyRetention().
        rt::AppStorage<std::string> historyRetentionRaw{
            std::string(keyboard::VeltoSharedDefaultsKey::settingsHistoryRetention), "Forever"};

        // Typed views: a stored text that is no raw value reads as dark / forever.
        AppearanceMode appearanceMode() const;
        // The setters are const because they change the stored value behind the wrapper and none
        // of this struct's own members.
        void setAppearanceMode(AppearanceMode mode) const;
        // Returns the stored number as it is; the limits are applied by setRecordingTimeout, not
        // on reading.
        std::int64_t recordingTimeout() const { return recordingTimeoutSeconds.get(); }
        // Stores the value clamped to 15...3600.
        void setRecordingTimeout(std::int64_t seconds) const;
        HistoryRetention historyRetention() const;
        void setHistoryRetention(HistoryRetention retention) const;

        // Plain fields, then the preferences by their current values.
        friend bool operator==(const State&, const State&) = default;
    };

    // Each action defines equality because comparing two Action variants needs it for every
    // alternative. Actions without fields compare equal whenever they are of the same type.
    struct navigateTo {
        SettingsNavDestination destination;
        friend bool operator==(const navigateTo&, const navigateTo&) = default;
    };
    // Carries the complete new stack, so it covers going back any number of steps as well as
    // clearing the path.
    struct navigationPathChanged {
        std::vector<SettingsNavDestination> path;
        friend bool operator==(const navigationPathChanged&,
                               const navigationPathChanged&) = default;
    };
    struct appearanceModeChanged {
        AppearanceMode mode;
        friend bool operator==(const appearanceModeChanged&,
                               const appearanceModeChanged&) = default;
    };
    // May hold any number of seconds; the setter brings it into range, so the stored value can
    // differ from the one sent.
    struct recordingTimeoutChanged {
        std::int64_t seconds;
        friend bool operator==(const recordingTimeoutChanged&,
                               const recordingTimeoutChanged&) = default;
    };
    // Carries the wanted value and not a request to flip, so handling the same action twice gives
    // the same result. The other on/off actions work the same way.
    struct recordingSoundEffectsChanged {
        bool on;
        friend bool operator==(const recordingSoundEffectsChanged&,
                               const recordingSoundEffectsChanged&) = default;
    };
    struct hapticsChanged {
        bool on;
        friend bool operator==(const hapticsChanged&, const hapticsChanged&) = default;
    };
    struct keyboardSoundEffectsChanged {
        bool on;
        friend bool operator==(const keyboardSoundEffectsChanged&,
                               const keyboardSoundEffectsChanged&) = default;
    };
    struct keyboardHapticsChanged {
        bool on;
        friend bool operator==(const keyboardHapticsChanged&,
                               const keyboardHapticsChanged&) = default;
    };
    struct keyboardSuggestionToolbarChanged {
        bool on;
        friend bool operator==(const keyboardSuggestionToolbarChanged&,
                               const keyboardSuggestionToolbarChanged&) = default;
    };
    struct keyboardAutocorrectChanged {
        bool on;
        friend bool operator==(const keyboardAutocorrectChanged&,
                               const keyboardAutocorrectChanged&) = default;
    };
    struct historyRetentionChanged {
        HistoryRetention retention;
        friend bool operator==(const historyRetentionChanged&,
                               const historyRetentionChanged&) = default;
    };
    // Changes nothing: preferences are read from their wrappers on access, so there is no loading
    // step to start.
    struct onAppear {
        friend bool operator==(const onAppear&, const onAppear&) = default;
    };
    struct clearHistoryTapped {
        friend bool operator==(const clearHistoryTapped&, const clearHistoryTapped&) = default;
    };
    struct signOutTapped {
        friend bool operator==(const signOutTapped&, const signOutTapped&) = default;
    };
    using Action =
        std::variant<navigateTo, navigationPathChanged, appearanceModeChanged,
                     recordingTimeoutChanged, recordingSoundEffectsChanged, hapticsChanged,
                     keyboardSoundEffectsChanged, keyboardHapticsChanged,
                     keyboardSuggestionToolbarChanged, keyboardAutocorrectChanged,
                     historyRetentionChanged, onAppear, clearHistoryTapped, signOutTapped>;

    // Const and without members of its own to consult, so the result depends on the state, the
    // stored preferences behind it and the action.
    rt::Effect<Action> reduce(State& state, const Action& action) const;
};

// Gives a label for display, kept apart from the raw value so that its wording can change without
// affecting stored settings.
std::string_view displayName(SettingsFeature::AppearanceMode mode);
NucleoIcon icon(SettingsFeature::AppearanceMode mode);

}  // namespace velto::core

// Specialised after the struct because it needs the complete enumeration, and in the header so
// that it is visible before any code that converts these values.
template <>
struct velto::rt::RawValueTable<velto::core::SettingsFeature::AppearanceMode> {
    // `core::` is enough inside the body, since names there are looked up from velto::rt outwards
    // through velto; the specialisation's own header line stands outside both and needs the full
    // path.
    static constexpr std::array entries{
        std::pair{core::SettingsFeature::AppearanceMode::light, std::string_view("light")},
        std::pair{core::SettingsFeature::AppearanceMode::dark, std::string_view("dark")},
        std::pair{core::SettingsFeature::AppearanceMode::system, std::string_view("system")},
    };
};

template <>
struct velto::rt::RawValueTable<velto::core::SettingsFeature::HistoryRetention> {
    // These texts are what gets stored, including the capital in "Forever" and the spaces.
    // Rewording "30 days" would turn an existing choice of thirty days into the forever fallback.
    static constexpr std::array entries{
        std::pair{core::SettingsFeature::HistoryRetention::forever, std::string_view("Forever")},
        std::pair{core::SettingsFeature::HistoryRetention::thirtyDays, std::string_view("30 days")},
        std::pair{core::SettingsFeature::HistoryRetention::ninetyDays, std::string_view("90 days")},
        std::pair{core::SettingsFeature::HistoryRetention::oneYear, std::string_view("1 year")},
    };
};
