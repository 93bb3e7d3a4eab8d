#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "runtime/Dependencies.h"
#include "runtime/Uuid.h"

namespace velto {

// The argument of `updateSize`; the live client does not act on it (the panel sizes itself
// from the dictation state).
enum class WindowSizeCategory {
    compact,
    languageWarning,
    streamingRecording,
    expanded,
    minimalPasted,
    error
};

// The dictation HUD (`windowClient`): shown when a dictation starts; a hide naming an older
// dictation's session is ignored by the panel. Every operation may be called from any thread.
struct WindowClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "windowClient";

    std::function<void()> show;
    std::function<void(bool animated, std::optional<rt::Uuid> sessionId)> hide;
    std::function<void()> restorePosition;
    std::function<void()> savePosition;
    std::function<bool()> isVisible;
    std::function<void(WindowSizeCategory)> updateSize;

    // Does nothing; the HUD counts as visible.
    static WindowClient noop() {
        return WindowClient{.show = [] {},
                            .hide = [](bool, std::optional<rt::Uuid>) {},
                            .restorePosition = [] {},
                            .savePosition = [] {},
                            .isVisible = [] { return true; },
                            .updateSize = [](WindowSizeCategory) {}};
    }
    // Reports each call as unimplemented; the HUD counts as hidden.
    static WindowClient unimplemented() {
        return WindowClient{
            .show = rt::unimplemented<void()>("WindowClient.show"),
            .hide = rt::unimplemented<void(bool, std::optional<rt::Uuid>)>("WindowClient.hide"),
            .restorePosition = rt::unimplemented<void()>("WindowClient.restorePosition"),
            .savePosition = rt::unimplemented<void()>("WindowClient.savePosition"),
            .isVisible = rt::unimplemented<bool()>("WindowClient.isVisible", false),
            .updateSize = rt::unimplemented<void(WindowSizeCategory)>("WindowClient.updateSize")};
    }

    // The client over the HUD panel, once the application has installed it at start-up
    // (installLiveWindowClient in Velto/HUD/WindowClientLive.h); until then, and after its
    // removal, the inert client.
    static WindowClient liveValue();
    static WindowClient previewValue() { return noop(); }
    static WindowClient testValue() { return noop(); }
    // Installs (or, with nothing, removes) the client that liveValue() answers.
    static void installLiveValue(std::optional<WindowClient> client);
};

namespace detail {
struct LiveWindowClient {
    std::mutex mutex;
    std::optional<WindowClient> value;
    static LiveWindowClient& shared() {
        static LiveWindowClient instance;
        return instance;
    }
};
}  // namespace detail

// Each call goes to the client installed at that moment, not at the time of the lookup: the
// dictation feature takes its clients when the application's store is made, before the panel
// that needs the store exists, and kept the inert client (no HUD was ever shown).
inline WindowClient WindowClient::liveValue() {
    auto current = [] {
        auto& live = detail::LiveWindowClient::shared();
        std::lock_guard lock(live.mutex);
        return live.value ? *live.value : noop();
    };
    return WindowClient{
        .show = [current] { current().show(); },
        .hide = [current](bool animated,
                          std::optional<rt::Uuid> sessionId) { current().hide(animated, sessionId); },
        .restorePosition = [current] { current().restorePosition(); },
        .savePosition = [current] { current().savePosition(); },
        .isVisible = [current] { return current().isVisible(); },
        .updateSize = [current](WindowSizeCategory category) { current().updateSize(category); }};
}

inline void WindowClient::installLiveValue(std::optional<WindowClient> client) {
    auto& live = detail::LiveWindowClient::shared();
    std::lock_guard lock(live.mutex);
    live.value = std::move(client);
}

}  // namespace velto
