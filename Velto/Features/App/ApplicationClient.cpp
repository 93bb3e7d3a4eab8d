/*
 * Keeps the shell's handlers in one process-wide slot behind a mutex and hands out clients that
 * forward to it. Installing replaces the slot's content, and each live call fetches it anew, doing
 * nothing when the slot or the wanted handler is empty.
 */
#include "Velto/Features/App/ApplicationClient.h"

#include <memory>
#include <mutex>

#include "runtime/Dependencies.h"

namespace velto {

namespace {
std::mutex& liveMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const ApplicationClient>& installed() {
    static std::shared_ptr<const ApplicationClient> value;
    return value;
}
// Copies the pointer under the lock, and the caller runs the handler after the lock is released. A
// handler may therefore install a new client without deadlock, and a replaced client lives until
// the running call returns.
std::shared_ptr<const ApplicationClient> current() {
    std::lock_guard lock(liveMutex());
    return installed();
}
}  // namespace

void ApplicationClient::installLive(ApplicationClient client) {
    std::lock_guard lock(liveMutex());
    installed() = std::make_shared<const ApplicationClient>(std::move(client));
}

// Looks the handlers up at each call, so a value taken before the shell installed them works.
ApplicationClient ApplicationClient::liveValue() {
    return ApplicationClient{
        .showAboutPanel =
            [] {
                if (auto c = current(); c && c->showAboutPanel) c->showAboutPanel();
            },
        .terminate =
            [] {
                if (auto c = current(); c && c->terminate) c->terminate();
            },
    };
}

ApplicationClient ApplicationClient::previewValue() {
    return ApplicationClient{
        .showAboutPanel = [] { rt::previewLog("ApplicationClient.showAboutPanel"); },
        .terminate = [] { rt::previewLog("ApplicationClient.terminate"); },
    };
}

ApplicationClient ApplicationClient::testValue() {
    return ApplicationClient{
        .showAboutPanel = rt::unimplemented<void()>("ApplicationClient.showAboutPanel"),
        .terminate = rt::unimplemented<void()>("ApplicationClient.terminate"),
    };
}

}  // namespace velto
