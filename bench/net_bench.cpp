// WebSocket binary frames of 3,200 bytes (100 ms of 16 kHz 16-bit PCM) over loopback to the
// local test server, beside a plain TCP socket doing the same: the baseline the WebSocket
// client is measured against in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devserver/TestServer.h"
#include "platform/net/WebSocketTask.h"

using namespace velto;
using namespace velto::platform;

namespace {

constexpr std::size_t kFrameBytes = 3200;
constexpr int kBurst = 1000;

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void reportRoundTrips(benchmark::State& state, std::vector<double>& rtt) {
    if (rtt.empty()) return;
    std::sort(rtt.begin(), rtt.end());
    state.counters["median_rtt_us"] = rtt[rtt.size() / 2];
    state.counters["p99_rtt_us"] = rtt[rtt.size() * 99 / 100];
}

// ---- plain TCP baseline (blocking sockets, TCP_NODELAY, one thread a side) ----

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        auto n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        auto n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A loopback TCP connection whose server side runs `serve` on its own thread.
class TcpPair {
public:
    template <class Serve>
    explicit TcpPair(Serve serve) {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect");
        int server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        noDelay(client_);
        noDelay(server);
        thread_ = std::thread([server, serve] {
            serve(server);
            ::close(server);
        });
    }
    ~TcpPair() {
        ::shutdown(client_, SHUT_RDWR);
        thread_.join();
        ::close(client_);
    }
    int fd() const { return client_; }

private:
    int client_ = -1;
    std::thread thread_;
};

void BM_TcpStream(benchmark::State& state) {
    // The server reads each burst and answers one byte.
    TcpPair pair([](int fd) {
        std::vector<char> burst(kFrameBytes * kBurst);
        while (readAll(fd, burst.data(), burst.size())) writeAll(fd, "k", 1);
    });
    std::string frame(kFrameBytes, '\x33');
    char ack;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) writeAll(pair.fd(), frame.data(), frame.size());
        readAll(pair.fd(), &ack, 1);
    }
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kBurst), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * kFrameBytes));
}
BENCHMARK(BM_TcpStream)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TcpRoundTrip(benchmark::State& state) {
    TcpPair pair([](int fd) {
        std::string frame(kFrameBytes, '\0');
        while (readAll(fd, frame.data(), frame.size())) writeAll(fd, frame.data(), frame.size());
    });
    std::string frame(kFrameBytes, '\x11');
    std::string reply(kFrameBytes, '\0');
    std::vector<double> rtt;
    rtt.reserve(1 << 16);
    for (auto _ : state) {
        auto start = Clock::now();
        writeAll(pair.fd(), frame.data(), frame.size());
        readAll(pair.fd(), reply.data(), reply.size());
        rtt.push_back(microseconds(Clock::now() - start));
    }
    reportRoundTrips(state, rtt);
}
BENCHMARK(BM_TcpRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- WebSocket client against the test server ----

std::unique_ptr<WebSocketTask> connect(devserver::TestServer& server, const char* path) {
    return WebSocketTask::connect(URLRequest(*URL::parse(server.webSocketURL(path))));
}

// Frames one way: each burst is acknowledged by the server with one text message once all
// its frames arrived, so the time covers delivery, not just handing frames to the socket.
// Argument 1: every send carries a deadline, as the streaming session's do.
void BM_WebSocketStream(benchmark::State& state) {
    const bool withDeadline = state.range(0) != 0;
    auto clock = rt::ContinuousClock::shared();
    devserver::TestServer server;
    server.webSocket("/sink", [](devserver::WebSocketPeer& peer) {
        int received = 0;
        while (peer.receive())
            if (++received % kBurst == 0) peer.sendText("k");
    });
    auto socket = connect(server, "/sink");
    auto frame = WebSocketMessage::binary(std::string(kFrameBytes, '\x33'));
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i)
            socket->send(
                frame, withDeadline ? std::optional(clock->now() + rt::seconds(5)) : std::nullopt);
        benchmark::DoNotOptimize(socket->receive());
    }
    socket->cancel();
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kBurst), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * kFrameBytes));
}
BENCHMARK(BM_WebSocketStream)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One frame out, wait for its echo: the round trip a streaming client sees.
void BM_WebSocketRoundTrip(benchmark::State& state) {
    devserver::TestServer server;
    server.webSocket("/echo", [](devserver::WebSocketPeer& peer) {
        while (auto m = peer.receive()) peer.send(*m);
    });
    auto socket = connect(server, "/echo");
    auto frame = WebSocketMessage::binary(std::string(kFrameBytes, '\x11'));
    std::vector<double> rtt;
    rtt.reserve(1 << 16);
    for (auto _ : state) {
        auto start = Clock::now();
        socket->send(frame);
        auto reply = socket->receive();
        rtt.push_back(microseconds(Clock::now() - start));
        benchmark::DoNotOptimize(reply);
    }
    socket->cancel();
    reportRoundTrips(state, rtt);
}
BENCHMARK(BM_WebSocketRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Frames sent back to back by one thread while another receives the echoes: a session
// streaming audio without waiting for each reply.
void BM_WebSocketEchoStream(benchmark::State& state) {
    devserver::TestServer server;
    server.webSocket("/echo", [](devserver::WebSocketPeer& peer) {
        while (auto m = peer.receive()) peer.send(*m);
    });
    auto socket = connect(server, "/echo");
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
