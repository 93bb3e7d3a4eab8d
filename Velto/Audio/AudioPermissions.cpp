/*
 * Decides whether audio may be recorded by calling replaceable functions held in one Environment.
 * Methods that need them copy the environment under the mutex and make the calls after it is
 * unlocked, so a modal alert does not block other threads here. Questions to the user are posted
 * to the main executor, and a refusal shows an alert whose first button leads to the settings.
 * requestPermissionAndWait builds on the callback form for other threads and does the same work in
 * place on the main thread.
 */
#include "Velto/Audio/AudioPermissions.h"

#include <memory>
#include <mutex>
#include <optional>

#include "Velto/Audio/AudioSupport.h"
#include "platform/audio/AudioError.h"
#include "runtime/Logger.h"

namespace velto {

namespace {
const rt::Logger& logger() {
    static const rt::Logger log(applicationLogSubsystem(), "AudioPermissions");
    return log;
}
}  // namespace

AudioPermissions::Environment AudioPermissions::liveEnvironment() {
    Environment env;
    // PulseAudio lets every client of the user's sound server record: there is no access to
    // ask for. A sound server that cannot be reached is no refusal; capture reports it when it
    // starts, with what went wrong, instead of an alert about a permission.
    env.authorizationStatus = [] { return AudioAuthorizationStatus::authorized; };
    env.requestAccess = [] { return true; };
    env.presentAlert = [](const PermissionAlert& alert) {
        logger().warning(alert.messageText + ": " + alert.informativeText);
        // For the two buttons of permissionDeniedAlert this is 1, and showPermissionDeniedAlert
        // opens the settings only on 0.
        return static_cast<int>(alert.buttons.size()) - 1;  // as if cancelled
    };
    env.openURL = [](const std::string&) { return false; };
    return env;
}

AudioPermissions& AudioPermissions::shared() {
    static AudioPermissions permissions(liveEnvironment());
    return permissions;
}

AudioPermissions::AudioPermissions(Environment environment) : env_(std::move(environment)) {}

void AudioPermissions::install(Environment environment) {
    // Held over all the assignments, so a concurrent environment() sees the old set or the new
    // one, not a mixture.
    std::lock_guard lock(mutex_);
    if (environment.authorizationStatus)
        env_.authorizationStatus = std::move(environment.authorizationStatus);
    if (environment.requestAccess) env_.requestAccess = std::move(environment.requestAccess);
    if (environment.presentAlert) env_.presentAlert = std::move(environment.presentAlert);
    if (environment.openURL) env_.openURL = std::move(environment.openURL);
    // Null keeps the current executor, so one that was set can be replaced here but not cleared.
    if (environment.executor) env_.executor = environment.executor;
}

// Returns a copy so that callers run the functions without the lock; the mutex is not recursive,
// and a function that called back into this object would otherwise deadlock.
AudioPermissions::Environment AudioPermissions::environment() const {
    std::lock_guard lock(mutex_);
    return env_;
}

// May be null when no shared executor exists; callers then work on their own thread.
rt::MainExecutor* AudioPermissions::executor() const {
    auto env = environment();
    return env.executor ? env.executor : rt::MainExecutor::shared();
}

AudioAuthorizationStatus AudioPermissions::authorizationStatus() const {
    auto env = environment();
    // Without a function the state counts as undecided, so requestPermission goes on to ask
    // instead of refusing.
    return env.authorizationStatus ? env.authorizationStatus()
                                   : AudioAuthorizationStatus::notDetermined;
}

bool AudioPermissions::isAuthorized() const {
    return authorizationStatus() == AudioAuthorizationStatus::authorized;
}

void AudioPermissions::requestPermission(std::function<void(bool)> completion) {
    auto status = authorizationStatus();
    if (status == AudioAuthorizationStatus::authorized) {
        completion(true);
        return;
    }
    auto* main = executor();
    std::function<void()> work;
    if (status == AudioAuthorizationStatus::notDetermined) {
        // Holds a bare this, so the object must outlive the posted work. The environment is read
        // when the work runs, so functions installed in the meantime are the ones used.
        work = [this, completion] {
            auto env = environment();
            completion(env.requestAccess ? env.requestAccess() : false);
        };
    } else {
        work = [this, completion] {
            // The completion comes after the alert has returned, and after the settings were
            // opened if the user chose that.
            showPermissionDeniedAlert();
            completion(false);
        };
    }
    if (main)
        main->post(std::move(work));
    else
        work();
}

bool AudioPermissions::requestPermissionAndWait() {
    auto* main = executor();
    // The main thread must not wait for work posted to itself, which could not run until the wait
    // ended. Without an executor there is nobody to post to.
    if (!main || main->isMainThread()) {
        switch (authorizationStatus()) {
            case AudioAuthorizationStatus::authorized:
                return true;
            case AudioAuthorizationStatus::notDetermined: {
                auto env = environment();
                return env.requestAccess ? env.requestAccess() : false;
            }
            case AudioAuthorizationStatus::restricted:
            case AudioAuthorizationStatus::denied:
                showPermissionDeniedAlert();
                return false;
        }
        return false;
    }
    struct Answer {
        std::mutex mutex;
        rt::detail::WaitQueue waiters;  // counted as a runtime wait, so test clocks can settle
        std::optional<bool> value;
    };
    // Shared by the waiter and the completion, so the mutex and the queue live until both are
    // done, even if the waiter returns while the completion is still unlocking.
    auto answer = std::make_shared<Answer>();
    // If access is already authorised, the completion runs inside this call on this thread. It
    // takes the mutex, so the lock below must not be held yet.
    requestPermission([answer](bool granted) {
        std::lock_guard lock(answer->mutex);
        answer->value = granted;
        answer->waiters.wakeAll();
    });
    std::unique_lock lock(answer->mutex);
    // The predicate also catches an answer that arrived before the wait began.
    answer->waiters.wait(lock, [&] { return answer->value.has_value(); });
    return *answer->value;
}

PermissionAlert AudioPermissions::permissionDeniedAlert() {
    return PermissionAlert{"Microphone Access Required",
                           "Velto needs microphone access to record audio for transcription. "
                           "Please grant permission in Sound Settings.",
                           {"Open Sound Settings", "Cancel"}};
}

void AudioPermissions::showPermissionDeniedAlert() {
    auto env = environment();
    if (!env.presentAlert) return;
    // Index 0 is the settings button, so the button order in permissionDeniedAlert must match this
    // test.
    if (env.presentAlert(permissionDeniedAlert()) == 0) openMicrophoneSettings();
}

void AudioPermissions::openMicrophoneSettings() {
    auto env = environment();
    if (env.openURL) env.openURL(std::string(microphoneSettingsURL));
}

}  // namespace velto
