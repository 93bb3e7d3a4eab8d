#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Models/CustomModeData.h"
#include "runtime/Dependencies.h"
#include "runtime/KindError.h"
#include "runtime/Uuid.h"

namespace velto {

class CustomModeManager;
class CustomModeOperationQueue;

struct CustomModeClientErrorCases;
using CustomModeClientError = rt::KindError<CustomModeClientErrorCases>;
struct CustomModeClientErrorCases {
    enum class Kind { notImplemented, notFound, limitReached, duplicateName };
    std::string describe(Kind kind) const;
};

namespace detail {
// A member left unset: reports the issue, then throws notImplemented.
template <class Sig>
struct CustomModeClientDefault;
template <class R, class... Args>
struct CustomModeClientDefault<R(Args...)> {
    static std::function<R(Args...)> make(std::string member) {
        return [name = "CustomModeClient." + member](Args...) -> R {
            rt::reportIssue("Unimplemented: '" + name + "'");
            throw CustomModeClientError(CustomModeClientError::Kind::notImplemented);
        };
    }
};
template <class Sig>
std::function<Sig> customModeNotImplemented(std::string member) {
    return CustomModeClientDefault<Sig>::make(std::move(member));
}
}  // namespace detail

// The features' access to custom modes (`customMode`). The live value forwards to the custom-mode
// manager on the main thread; limits, duplicate names and refused queue changes reach the caller
// as the manager's own errors. A member left unset reports "Unimplemented: 'CustomModeClient.<m>'".
struct CustomModeClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "customMode";

    using Modes = std::vector<core::CustomModeData>;
    std::function<Modes()> fetchModes = rt::unimplemented<Modes()>("CustomModeClient.fetchModes");
    std::function<Modes()> fetchEnabledModes =
        rt::unimplemented<Modes()>("CustomModeClient.fetchEnabledModes");
    std::function<std::optional<core::CustomModeData>(rt::Uuid)> fetchMode =
        rt::unimplemented<std::optional<core::CustomModeData>(rt::Uuid)>(
            "CustomModeClient.fetchMode");
    // Nothing for text that is not a UUID.
    std::function<std::optional<core::CustomModeData>(const std::string&)> fetchModeByModeId =
        rt::unimplemented<std::optional<core::CustomModeData>(const std::string&)>(
            "CustomModeClient.fetchModeByModeId");
    std::function<int()> modeCount = rt::unimplemented<int()>("CustomModeClient.modeCount");
    std::function<bool()> canCreateMode =
        rt::unimplemented<bool()>("CustomModeClient.canCreateMode");
    // Without an icon the mode gets "sparkle".
    std::function<core::CustomModeData(const core::CreateModeParams&)> createMode =
        detail::customModeNotImplemented<core::CustomModeData(const core::CreateModeParams&)>(
            "createMode");
    // Throws CustomModeClientError(notFound) for an unknown id.
    std::function<void(rt::Uuid, const core::UpdateModeParams&)> updateMode =
        detail::customModeNotImplemented<void(rt::Uuid, const core::UpdateModeParams&)>(
            "updateMode");
    std::function<void(rt::Uuid)> deleteMode =
        detail::customModeNotImplemented<void(rt::Uuid)>("deleteMode");
    // False, and nothing reordered, when an id has no mode.
    std::function<bool(const std::vector<rt::Uuid>&)> reorderModes =
        rt::unimplemented<bool(const std::vector<rt::Uuid>&)>("CustomModeClient.reorderModes");
    std::function<void()> triggerSync = rt::unimplemented<void()>("CustomModeClient.triggerSync");
    std::function<int()> pendingSyncCount =
        rt::unimplemented<int()>("CustomModeClient.pendingSyncCount");

    // Over the given manager and queue (each read at every call); `triggerSync` asks the
    // custom-mode scheduler for its debounced run.
    static CustomModeClient forManager(
        std::function<std::shared_ptr<CustomModeManager>()> manager,
        std::function<std::shared_ptr<CustomModeOperationQueue>()> queue,
        std::function<void()> triggerSync);
    // Over the application's installed modes services.
    static CustomModeClient liveValue();
    // Three sample modes; changes succeed and store nothing.
    static CustomModeClient previewValue();
    // No modes; changes succeed and store nothing.
    static CustomModeClient testValue();

    // Builds what createMode returns without storing: fresh id, enabled, both dates now.
    static core::CustomModeData unsavedMode(const core::CreateModeParams& params);
};

}  // namespace velto
