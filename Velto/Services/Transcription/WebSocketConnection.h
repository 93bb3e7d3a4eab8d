#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/net/URLRequest.h"
#include "platform/net/WebSocketTask.h"

namespace velto {

// One WebSocket a service talks over. send and receive may run at the same time on different
// threads (audio goes out while the receive loop waits); both throw the transport's own error
// unchanged, which is also how a closed connection ends a receive loop.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;
    // Returns once the transport has accepted the message.
    virtual void send(const platform::WebSocketMessage& message) = 0;
    virtual platform::WebSocketMessage receive() = 0;
    // Closes with `code`; the close frame carries the reason only when one is given.
    virtual void cancel(platform::WebSocketCloseCode code,
                        const std::optional<std::string>& reason) = 0;
};

// The platform's WebSocket task as a connection.
class WebSocketTaskConnection final : public WebSocketConnection {
public:
    explicit WebSocketTaskConnection(std::shared_ptr<platform::WebSocketTask> task);

    void send(const platform::WebSocketMessage& message) override;
    platform::WebSocketMessage receive() override;
    void cancel(platform::WebSocketCloseCode code,
                const std::optional<std::string>& reason) override;

    platform::WebSocketTask& task() const { return *task_; }

private:
    std::shared_ptr<platform::WebSocketTask> task_;
};

// Makes the connection a service holds.
class WebSocketFactory {
public:
    virtual ~WebSocketFactory() = default;
    // Starts connecting in the background; the first send or receive waits for the handshake
    // and throws when it failed.
    virtual std::unique_ptr<WebSocketConnection> makeConnection(
        const platform::URLRequest& request) = 0;
};

// Connections over the platform's WebSocket task. Holds no state.
class URLSessionWebSocketFactory final : public WebSocketFactory {
public:
    std::unique_ptr<WebSocketConnection> makeConnection(
        const platform::URLRequest& request) override;
};

}  // namespace velto
