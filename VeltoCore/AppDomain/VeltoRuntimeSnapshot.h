#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltoKeyboardShared/Runtime/VeltoSessionState.h"
#include "VeltoKeyboardShared/Runtime/VeltoTranscriptState.h"
#include "runtime/Json.h"

// The host's runtime as the shared domain sees it. Every type encodes as a JSON object whose
// keys are its field names in declaration order; required members must be present, non-null and
// of their JSON type when decoding (rt::DecodingError otherwise), optional ones may be missing
// or null and are left out when absent. Unknown keys are ignored.
namespace velto::core {

// The sign-in state.
struct VeltoAuthSnapshot {
    bool isSignedIn = false;
    std::string statusText;
    std::string signedInEmail;
    std::string signedInName;
    std::optional<std::string> signedInImage;

    rt::Json toJson() const;
    static VeltoAuthSnapshot fromJson(const rt::Json& j);

    friend bool operator==(const VeltoAuthSnapshot&, const VeltoAuthSnapshot&) = default;
};

// One allowed value of a model parameter.
struct VeltoModelParameterOption {
    std::string value;
    std::string label;
    std::optional<std::string> description;
    std::optional<std::string> example;

    rt::Json toJson() const;
    static VeltoModelParameterOption fromJson(const rt::Json& j);

    friend bool operator==(const VeltoModelParameterOption&,
                           const VeltoModelParameterOption&) = default;
};

// A tunable parameter of a cloud model.
struct VeltoModelParameter {
    std::string key;
    std::string label;
    std::optional<std::string> description;
    std::optional<std::string> defaultValue;
    std::vector<VeltoModelParameterOption> options;  // required in JSON, may be empty

    rt::Json toJson() const;
    static VeltoModelParameter fromJson(const rt::Json& j);

    friend bool operator==(const VeltoModelParameter&, const VeltoModelParameter&) = default;
};

// One cloud recognition model, identified by `id`. Ratings compare numerically, so a summary
// holding a NaN rating equals nothing, itself included.
struct VeltoCloudModelSummary {
    std::string id;
    std::string displayName;
    std::optional<std::string> provider;
    std::string modelType;
    bool supportsStreamingInput = false;
    bool supportsStreamingOutput = false;
    std::optional<std::string> description;
    std::optional<double> speed;
    std::optional<double> accuracy;
    std::optional<std::string> attribution;
    std::vector<VeltoModelParameter> parameters;

    rt::Json toJson() const;
    static VeltoCloudModelSummary fromJson(const rt::Json& j);

    friend bool operator==(const VeltoCloudModelSummary&, const VeltoCloudModelSummary&) = default;
};

// The runtime snapshot. The defaults hold only for a snapshot made without arguments (the state
// before the host sent any); decoding never falls back to them.
struct VeltoRuntimeSnapshot {
    keyboard::VeltoSessionState sessionState = keyboard::VeltoSessionState::inactive;
    keyboard::VeltoRunState runState = keyboard::VeltoRunState::idle;
    keyboard::VeltoTranscriptState transcript;
    std::string sessionLastError;
    std::string runLastError;
    std::string sessionRemainingText;
    VeltoAuthSnapshot auth;
    std::string selectedCloudModelID = "q7-ultra";
    std::vector<VeltoCloudModelSummary> cloudModels;
    std::string keyboardMode = "off";
    bool micPrimedForSession = false;
    std::optional<std::int64_t> keyboardHeartbeatAtMs;
    std::optional<bool> keyboardHasFullAccess;
    std::optional<std::int64_t> keyboardHasFullAccessUpdatedAtMs;
    std::string keyboardLastHostBundleId;
    std::optional<std::int64_t> keyboardLastHostBundleIdUpdatedAtMs;
    bool shouldShowKeyboardReturnFallback = false;
    std::string keyboardReturnFallbackMessage;

    static VeltoRuntimeSnapshot empty() { return {}; }

    // Shortcuts into `auth`; not stored or encoded on their own.
    bool isSignedIn() const { return auth.isSignedIn; }
    void setIsSignedIn(bool v) { auth.isSignedIn = v; }
    const std::string& authStatusText() const { return auth.statusText; }
    void setAuthStatusText(std::string v) { auth.statusText = std::move(v); }
    const std::string& signedInEmail() const { return auth.signedInEmail; }
    void setSignedInEmail(std::string v) { auth.signedInEmail = std::move(v); }
    const std::string& signedInName() const { return auth.signedInName; }
    void setSignedInName(std::string v) { auth.signedInName = std::move(v); }
    const std::optional<std::string>& signedInImage() const { return auth.signedInImage; }
    void setSignedInImage(std::optional<std::string> v) { auth.signedInImage = std::move(v); }

    rt::Json toJson() const;
    static VeltoRuntimeSnapshot fromJson(const rt::Json& j);

    friend bool operator==(const VeltoRuntimeSnapshot&, const VeltoRuntimeSnapshot&) = default;
};

}  // namespace velto::core
