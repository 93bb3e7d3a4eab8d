// WebSocket binary frames of 3,200 bytes (100 ms of 16 kHz 16-bit PCM) sent to the local
// test server and echoed back over loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "devserver/TestServer.h"
#include "platform/net/WebSocketTask.h"

using namespace velto;
using namespace velto::platform;

namespace {

constexpr std::size_t kFrameBytes = 3200;

void echo(devserver::WebSocketPeer& peer) {
    while (auto m = peer.receive()) peer.send(*m);
}

std::unique_ptr<WebSocketTask> connect(devserver::TestServer& server) {
    return WebSocketTask::connect(URLRequest(*URL::parse(server.webSocketURL("/echo"))));
}

// One frame out, wait for its echo: the round trip a streaming client sees.
void BM_WebSocketEchoRoundTrip(benchmark::State& state) {
    devserver::TestServer server;
    server.webSocket("/echo", echo);
    auto socket = connect(server);
    auto frame = WebSocketMessage::binary(std::string(kFrameBytes, '\x11'));
    std::vector<double> rtt;
    rtt.reserve(1 << 16);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        socket->send(frame);
        auto reply = socket->receive();
        rtt.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        benchmark::DoNotOptimize(reply);
    }
    socket->cancel();
    std::nth_element(rtt.begin(), rtt.begin() + rtt.size() / 2, rtt.end());
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["median_rtt_us"] = rtt.empty() ? 0 : rtt[rtt.size() / 2];
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_WebSocketEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Frames sent back to back by one thread while another receives the echoes: the throughput
// of a session streaming audio without waiting for each reply.
void BM_WebSocketEchoStream(benchmark::State& state) {
    devserver::TestServer server;
    server.webSocket("/echo", echo);
    auto socket = connect(server);
    auto frame = WebSocketMessage::binary(std::string(kFrameBytes, '\x22'));
    const int burst = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::thread sender([&] {
            for (int i = 0; i < burst; ++i) socket->send(frame);
        });
        for (int i = 0; i < burst; ++i) benchmark::DoNotOptimize(socket->receive());
        sender.join();
    }
    socket->cancel();
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * burst), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * burst * kFrameBytes));
}
BENCHMARK(BM_WebSocketEchoStream)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
