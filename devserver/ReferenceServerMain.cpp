// velto-reference-server: the reference server as a process of its own, for local runs of the
// application and for tests that want it outside their own process.
//
//   velto-reference-server [--transcript TEXT] [--sign-in EMAIL]
//
// Prints "url <base URL>" (and, with --sign-in, "set-cookie <Set-Cookie text>") on standard
// output, one line each, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "devserver/ReferenceServer.h"

namespace {

int usage() {
    std::fputs("usage: velto-reference-server [--transcript TEXT] [--sign-in EMAIL]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> transcript;
    std::optional<std::string> signInEmail;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--transcript") == 0 && i + 1 < argc) {
            transcript = argv[++i];
        } else if (std::strcmp(argv[i], "--sign-in") == 0 && i + 1 < argc) {
            signInEmail = argv[++i];
        } else {
            return usage();
        }
    }
    // The signals are taken synchronously, so every thread the server starts inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    velto::devserver::ReferenceServer server;
    try {
        if (transcript) server.setFixedTranscript(*transcript);
        server.start();
        std::printf("url %s\n", server.url().c_str());
        if (signInEmail) std::printf("set-cookie %s\n", server.signIn(*signInEmail).c_str());
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velto-reference-server: %s\n", e.what());
        return 1;
    }
    int signal = 0;
    sigwait(&signals, &signal);
    server.stop();
    return 0;
}
