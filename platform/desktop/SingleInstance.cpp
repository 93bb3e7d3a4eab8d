/*
 * Lets one process own a Unix stream socket and take messages from later launches. acquire() binds
 * the socket and starts a thread that serves one peer at a time, reads its message and passes it
 * to the handler. forward() is the sending side, and closing its connection marks the end of the
 * message. The destructor stops and joins the thread before the socket is unlinked and closed.
 */
#include "platform/desktop/SingleInstance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/MainExecutor.h"
#include "runtime/XdgFolders.h"

namespace velto::platform {
namespace {

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    auto text = path.string();
    // The terminating NUL must fit too: of Linux's 108 bytes, a path may use 107.
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

int connectTo(const std::filesystem::path& path) {
    sockaddr_un address;
    if (!fillAddress(path, address)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The folder must be ours and closed to others; a folder someone else planted is refused.
bool preparePrivateFolder(const std::filesystem::path& folder) {
    ::mkdir(folder.c_str(), 0700);
    struct stat info {};
    // lstat does not follow links, so a symlink in the folder's place counts as no directory and
    // is refused.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    if ((info.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);
    return true;
}

}  // namespace

// /tmp is shared between users, so the user id keeps their folders apart: name "main" for user
// 1000 gives /tmp/velto-1000/main.socket.
std::filesystem::path SingleInstance::socketPath(const std::string& name) {
    std::filesystem::path base;
    if (auto runtime = rt::absoluteEnvironmentPath("XDG_RUNTIME_DIR"))
        base = *runtime / "velto";
    else
        base = std::filesystem::path("/tmp") / ("velto-" + std::to_string(::getuid()));
    return base / (name + ".socket");
}

// Null means either that another instance answered or that the socket could not be set up; the two
// are not told apart.
std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& socket,
                                                        URLHandler handler) {
    if (!preparePrivateFolder(socket.parent_path())) return nullptr;
    sockaddr_un address;
    if (!fillAddress(socket, address)) return nullptr;
    // The first round may find a stale name and unlink it; the second binds the freed name.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 8) == 0) {
            ::chmod(socket.c_str(), 0600);
            return std::unique_ptr<SingleInstance>(
                new SingleInstance(fd, socket, std::move(handler)));
        }
        // Saved before close(), which may overwrite errno.
        int error = errno;
        ::close(fd);
        if (error != EADDRINUSE) return nullptr;
        // Someone answers: that instance runs. Nobody: a stale socket of a crashed one.
        if (int peer = connectTo(socket); peer >= 0) {
            ::close(peer);
            return nullptr;
        }
        ::unlink(socket.c_str());
    }
    return nullptr;
}

bool SingleInstance::forward(const std::filesystem::path& socket, const std::string& url) {
    // The receiver drops anything longer, so it is refused before connecting.
    if (url.size() > maximumMessage) return false;
    int fd = connectTo(socket);
    if (fd < 0) return false;
    std::size_t sent = 0;
    while (sent < url.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that
        // has hung up into an error; without it SIGPIPE would end the process.
        auto n = ::send(fd, url.data() + sent, url.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // True means that the kernel took all the bytes, not that the handler has run.
    return sent == url.size();
}

SingleInstance::SingleInstance(int listener, std::filesystem::path path, URLHandler handler)
    : listener_(listener),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      path_(std::move(path)),
      handler_(std::move(handler)) {
    // Started last, once the descriptors and the handler that run() uses are set.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

SingleInstance::~SingleInstance() {
    // A stop request does not interrupt a poll() without a timeout; the write to the eventfd does.
    thread_.request_stop();
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    // The name goes while the socket still listens: a launch that takes the socket over binds
    // its own only once this one is gone, and this unlink never removes that one.
    ::unlink(path_.c_str());
    ::close(listener_);
    ::close(wakeFd_);
}

void SingleInstance::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before the listener, so that a stop wins over a waiting connection.
        if (fds[1].revents) break;
        int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        ucred credentials{};
        socklen_t length = sizeof credentials;
        // The kernel reports the peer's user id; another user's connection is closed without
        // reading from it.
        bool sameUser = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                        credentials.uid == ::getuid();
        std::string message;
        if (sameUser) {
            // A silent peer must not hold the listener: the read gives up after 2 s.
            timeval timeout{2, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            char buffer[4096];
            // Reading stops once the limit is passed, by at most one buffer, and the oversized
            // message is then dropped whole rather than cut.
            while (message.size() <= maximumMessage) {
                auto n = ::recv(peer, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                message.append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(peer);
        if (!sameUser || message.empty() || message.size() > maximumMessage) continue;
        // The handler is copied into the posted closure, which may run after this object is gone.
        // When posting returns false the handler runs on this thread, so it must cope with both.
        if (!rt::MainExecutor::postToShared([handler = handler_, message] { handler(message); }))
            handler_(message);
    }
}

}  // namespace velto::platform
