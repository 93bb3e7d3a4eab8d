#pragma once

// A server reply that trickles in and never ends, and the check that a request to it ends at its
// total time limit on the test clock. The transfer's idle limit runs on the real clock here, so
// it never fires during a test: only the total limit can end the request.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "devserver/TestServer.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"

namespace velto::testing {

// 200 with a head announcing more than is ever sent; a byte, then one more each time the test
// lets a stall go.
inline devserver::TestServer::Handler tricklingReply(
    std::string contentType = "application/json") {
    return [contentType = std::move(contentType)](devserver::Exchange& x) {
        x.sendHead(200, {{"Content-Type", contentType}}, 1000);
        x.sendBody("[");
        x.stall();
        x.sendBody(" ");
        x.stall();
    };
}

// Runs `request` on a task while `server` answers it with tricklingReply() (after
// `requestsBefore` other requests): it must still wait a second before `limit` on `clock`, a
// byte having come halfway, and end once the limit is reached. Returns whether it ended; when
// it did not, a failure is recorded and the request cancelled. Every later stall of `server`
// goes on at once: a case takes a server of its own.
template <class F>
bool endsAtTimeLimit(devserver::TestServer& server, rt::TestClock& clock, rt::Duration limit,
                     F&& request, std::size_t requestsBefore = 0) {
    auto task = rt::Task::spawn(std::forward<F>(request));
    if (!server.waitForRequests(requestsBefore + 1)) {
        ADD_FAILURE() << "the request never reached the server";
        task.join();
        return false;
    }
    clock.advance(limit / 2);
    server.releaseStall();  // a further byte: the reply is still moving
    clock.advance(limit / 2 - rt::seconds(1));
    EXPECT_FALSE(task.isFinished()) << "ended before its limit";
    clock.advance(rt::seconds(1));
    // Bounded, so that a request still waiting fails the test rather than hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!task.isFinished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    const bool ended = task.isFinished();
    if (!ended) {
        ADD_FAILURE() << "the request still waits for the trickling reply";
        task.cancel();
    }
    server.releaseAllStalls();  // the handler's second stall, its connection gone
    task.join();
    return ended;
}

}  // namespace velto::testing
