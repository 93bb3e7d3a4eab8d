#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace velto::platform {

// One running instance per user: the first launch listens on a local socket in the user's
// private runtime folder; a later launch hands its URL over and exits. Only peers of the same
// user are heard.
class SingleInstance {
public:
    using URLHandler = std::function<void(const std::string& url)>;
    static constexpr std::size_t maximumMessage = 64 * 1024;

    // "$XDG_RUNTIME_DIR/velto/<name>.socket" (a private folder under /tmp when unset).
    static std::filesystem::path socketPath(const std::string& name);

    // The listener, or nothing when another instance answers on the socket. URLs arrive on the
    // main executor (on the listener thread when there is none).
    static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& socket,
                                                   URLHandler handler);
    // Hands a URL to the running instance; false when none listens.
    static bool forward(const std::filesystem::path& socket, const std::string& url);

    ~SingleInstance();

private:
    SingleInstance(int listener, std::filesystem::path path, URLHandler handler);
    void run(std::stop_token stop);

    int listener_;
    int wakeFd_;
    std::filesystem::path path_;
    URLHandler handler_;
    std::jthread thread_;
};

}  // namespace velto::platform
