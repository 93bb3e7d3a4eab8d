#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/MainExecutor.h"

namespace velto {

// The capture authorisation for audio.
enum class AudioAuthorizationStatus { notDetermined, restricted, denied, authorized };

// A modal alert: message, informative text and buttons in order (the first is the default).
struct PermissionAlert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;
};

// The one place that asks for microphone access and explains a refusal. On Linux capture is
// authorised unless the sound server cannot be reached; how that is found out, how the alert is
// shown (a Qt message box in the application) and how the settings are opened are injected.
class AudioPermissions {
public:
    static constexpr std::string_view microphoneSettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

    struct Environment {
        std::function<AudioAuthorizationStatus()> authorizationStatus;
        // Asks the user for access when nothing has been decided yet; returns the answer.
        std::function<bool()> requestAccess;
        // Shows the alert modally and returns the index of the button that closed it.
        std::function<int(const PermissionAlert&)> presentAlert;
        // Opens a settings URL; returns whether something was opened.
        std::function<bool(const std::string&)> openURL;
        rt::MainExecutor* executor = nullptr;  // the shared one when null
    };

    static AudioPermissions& shared();
    // Over the default sound server; the alert and the opener only log until the application
    // installs its own (installMicrophoneAccessAlert).
    static Environment liveEnvironment();

    explicit AudioPermissions(Environment environment);

    // Replaces parts of the environment (members left empty keep the current ones).
    void install(Environment environment);

    AudioAuthorizationStatus authorizationStatus() const;
    bool isAuthorized() const;

    // Authorised: completion(true) at once, on the caller's thread. Not determined: asks and
    // answers on the main executor. Denied or restricted: shows the alert on the main executor,
    // then completion(false). The completion is called exactly once.
    void requestPermission(std::function<void(bool)> completion);
    void requestMicrophoneAccess(std::function<void(bool)> completion) {
        requestPermission(std::move(completion));
    }
    // The same answer, waited for: on the main thread the alert is shown in place (modally);
    // elsewhere the request runs on the main executor while the caller waits.
    bool requestPermissionAndWait();

    static PermissionAlert permissionDeniedAlert();
    void showPermissionDeniedAlert();
    void openMicrophoneSettings();

private:
    Environment environment() const;
    rt::MainExecutor* executor() const;

    mutable std::mutex mutex_;
    Environment env_;
};

}  // namespace velto
