#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "VeltoCore/AppDomain/SharedGateways.h"
#include "VeltoCore/DesignSystem/NucleoIcon.h"
#include "VeltoCore/Models/CustomModeData.h"
#include "runtime/Effect.h"

namespace velto::core {

// The shared domain's list of transcription modes: the six built-in rows followed by the host's
// custom modes. Selecting is local (the shared app feature tells the host); creating, switching
// and deleting custom modes change the list at once and then call the modes gateway.
struct ModesFeature {
    // One row of the list (not the shared TranscriptionMode enumeration).
    struct TranscriptionMode {
        std::string id;  // a built-in raw value, or a custom mode's UUID in lower case
        std::string name;
        NucleoIcon icon = NucleoIcon::sparkle;
        std::string description;
        std::optional<std::string> prompt;
        bool isEnabled = true;
        bool isCustom = false;

        static TranscriptionMode from(const CustomModeData& mode);

        friend bool operator==(const TranscriptionMode&, const TranscriptionMode&) = default;
    };

    // Off, Auto, Notes, Email, Chat, Code.
    static const std::vector<TranscriptionMode>& builtInModes();
    // The icon of a custom mode from its icon text (lower-cased, not trimmed); sparkle otherwise.
    static NucleoIcon iconForCustomMode(const std::optional<std::string>& icon);
    // "Custom N" for the smallest N whose lower-cased form is not in `takenLowercased`.
    static std::string uniqueCustomModeName(const std::set<std::string>& takenLowercased);

    struct State {
        std::vector<TranscriptionMode> modes;
        std::string selectedModeId = "notes";
        bool isLoading = false;

        friend bool operator==(const State&, const State&) = default;
    };

    struct modesLoaded {
        std::vector<CustomModeData> modes;
        friend bool operator==(const modesLoaded&, const modesLoaded&) = default;
    };
    struct modeSelected {
        std::string id;
        friend bool operator==(const modeSelected&, const modeSelected&) = default;
    };
    struct customModeCreated {
        CustomModeData mode;
        friend bool operator==(const customModeCreated&, const customModeCreated&) = default;
    };
    struct deleteMode {
        std::string id;
        friend bool operator==(const deleteMode&, const deleteMode&) = default;
    };
    struct toggleAIMode {
        std::string id;
        friend bool operator==(const toggleAIMode&, const toggleAIMode&) = default;
    };
    struct onAppear {
        friend bool operator==(const onAppear&, const onAppear&) = default;
    };
    struct createModeTapped {
        friend bool operator==(const createModeTapped&, const createModeTapped&) = default;
    };
    using Action = std::variant<modesLoaded, modeSelected, customModeCreated, deleteMode,
                                toggleAIMode, onAppear, createModeTapped>;

    static constexpr const char* newModePrompt = "Format this transcription clearly and naturally.";
    static constexpr const char* newModeIcon = "sparkle";

    rt::Effect<Action> reduce(State& state, const Action& action) const;
};

}  // namespace velto::core
