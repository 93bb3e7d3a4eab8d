/*
 * Adapts a platform WebSocket task to the connection interface by forwarding each call to the one
 * task it holds, and builds such connections from a URL request.
 */
#include "Velto/Services/Transcription/WebSocketConnection.h"

#include <utility>

namespace velto {

WebSocketTaskConnection::WebSocketTaskConnection(std::shared_ptr<platform::WebSocketTask> task)
    : task_(std::move(task)) {}

void WebSocketTaskConnection::send(const platform::WebSocketMessage& message) {
    task_->send(message);
}

platform::WebSocketMessage WebSocketTaskConnection::receive() {
    return task_->receive();
}

void WebSocketTaskConnection::cancel(platform::WebSocketCloseCode code,
                                     const std::optional<std::string>& reason) {
    // An empty string still counts as a reason; only an absent one takes the overload without it.
    if (reason)
        task_->cancel(code, *reason);
    else
        task_->cancel(code);
}

std::unique_ptr<WebSocketConnection> URLSessionWebSocketFactory::makeConnection(
    const platform::URLRequest& request) {
    auto task = std::make_shared<platform::WebSocketTask>(request);
    // Starts the handshake before the caller gets the connection.
    task->resume();
    return std::make_unique<WebSocketTaskConnection>(std::move(task));
}

}  // namespace velto
