// Opens a wss connection (URL and trusted certificate file as arguments), starts closing it and
// exits while the closing handshake goes on (the test's server never answers it). An exit
// handler registered before OpenSSL is initialised runs after its clean-up and tells whether
// the WebSocket I/O thread was still there: a connection it still served then would free its
// TLS objects after the clean-up (a crash at exit).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/net/WebSocketTask.h"

using namespace velto;
using namespace velto::platform;

namespace {

WebSocketTask* closing = nullptr;  // never destroyed: it must outlive the exit handlers

void afterTlsCleanUp() {
    try {
        closing->receive();  // returns once the connection has ended
    } catch (...) {
    }
    // The I/O thread ended before the clean-up: a connection is refused at once, not tried.
    try {
        WebSocketTask(URLRequest(*URL::parse("ws://127.0.0.1:1/"))).waitUntilOpen();
        std::fputs("after the clean-up: a connection opened\n", stdout);
    } catch (const WebSocketError& e) {
        std::fputs(e.kind == WebSocketError::Kind::notConnected
                       ? "after the clean-up: no connection starts\n"
                       : "after the clean-up: a connection was tried\n",
                   stdout);
    }
}

// Before any static initialiser, so before anything initialises OpenSSL.
__attribute__((constructor(101))) void registerFirst() {
    std::atexit(afterTlsCleanUp);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::ifstream file(argv[2]);
    std::stringstream pem;
    pem << file.rdbuf();
    WebSocketConfiguration config;
    config.tls.additionalTrustedCertificates = {pem.str()};
    config.timeoutInterval = rt::seconds(5);  // how long the closing handshake may last
    closing = new WebSocketTask(URLRequest(*URL::parse(argv[1])), config);
    closing->waitUntilOpen();
    closing->cancel();
    std::fputs("closing\n", stdout);
    std::fflush(stdout);
    return 0;
}
