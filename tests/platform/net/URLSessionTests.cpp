#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "devserver/TestServer.h"
#include "platform/net/MultipartFormData.h"
#include "platform/net/URLSession.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"
#include "tests/platform/net/NetTestSupport.h"
#include "tests/support/HeldReads.h"

using namespace velto;
using namespace velto::platform;
using velto::devserver::Exchange;
using velto::devserver::Response;
using velto::devserver::TestServer;
using namespace velto::nettest;

namespace {

URL url(const std::string& text) {
    return *URL::parse(text);
}

URLRequest request(const std::string& text, std::string method = "GET") {
    URLRequest r(url(text));
    r.httpMethod = std::move(method);
    return r;
}

URLSessionConfiguration isolated() {
    auto c = URLSessionConfiguration::ephemeral();
    c.httpCookieStorage = nullptr;
    return c;
}

template <class F>
URLError urlErrorOf(F&& f) {
    try {
        f();
    } catch (const URLError& e) {
        return e;
    }
    ADD_FAILURE() << "no URLError thrown";
    return URLError(URLError::Kind::unknown);
}

class URLSessionTest : public ::testing::Test {
protected:
    TestServer server;
    URLSession session{isolated()};
};

}  // namespace

TEST_F(URLSessionTest, SendsMethodsHeadersAndJSONBodies) {
    server.route("", "/items*", [](Exchange& ex) {
        auto body = "{\"method\":\"" + ex.request().method + "\"}";
        ex.respond(Response::json(body, ex.request().method == "POST" ? 201 : 200)
                       .header("X-Reply", "yes"));
    });
    struct Case {
        const char* method;
        std::optional<std::string> body;
        int status;
    };
    const Case cases[] = {
        {"GET", std::nullopt, 200},    {"POST", R"({"text":"hello"})", 201},
        {"POST", std::nullopt, 201},   {"PUT", R"({"name":"Ünïcode"})", 200},
        {"DELETE", std::nullopt, 200}, {"PATCH", std::string(), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        server.clearRequests();
        auto r = request(server.url("/items/42?model=cloud%2Fs1&x=a%20b"), c.method);
        r.setValue("application/json", "Accept");
        r.setValue("trace-1", "X-Request-ID");
        if (c.body) r.body = RequestBody::data(*c.body, "application/json; charset=utf-8");
        auto [data, response] = session.data(r);

        EXPECT_EQ(response.statusCode, c.status);
        EXPECT_EQ(response.value("x-reply"), "yes");
        EXPECT_EQ(response.mimeType(), "application/json");
        EXPECT_EQ(data, "{\"method\":\"" + std::string(c.method) + "\"}");
        auto sent = server.lastRequest();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->method, c.method);
        EXPECT_EQ(sent->path, "/items/42");
        EXPECT_EQ(sent->queryItems(),
                  (std::map<std::string, std::string>{{"model", "cloud/s1"}, {"x", "a b"}}));
        EXPECT_EQ(sent->header("Accept"), "application/json");
        EXPECT_EQ(sent->header("X-Request-ID"), "trace-1");
        EXPECT_EQ(sent->body, c.body.value_or(""));
        if (c.body) {
            EXPECT_EQ(sent->header("Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(sent->header("Content-Length"), std::to_string(c.body->size()));
        } else {
            EXPECT_FALSE(sent->header("Content-Type"));
            EXPECT_FALSE(sent->header("Transfer-Encoding"));
        }
        EXPECT_FALSE(sent->header("Expect"));
    }
}

TEST_F(URLSessionTest, EmptyHeaderValuesAndSessionHeaders) {
    server.route("GET", "/h", Response::text("ok"));
    auto config = isolated();
    config.httpAdditionalHeaders = {{"X-App", "velto"}, {"X-Language", "de"}};
    URLSession withHeaders(config);
    auto r = request(server.url("/h"));
    r.setValue("", "X-Language");  // the request's own field wins, even when empty
    withHeaders.data(r);
    auto sent = server.lastRequest();
    EXPECT_EQ(sent->header("X-App"), "velto");
    EXPECT_EQ(sent->header("X-Language"), "");
    EXPECT_EQ(sent->header("User-Agent"), "Velto");
}

TEST_F(URLSessionTest, NonSuccessStatusesAreResponsesNotErrors) {
    server.route("GET", "/missing", Response::json(R"({"error":"nope"})", 404));
    auto [data, response] = session.data(request(server.url("/missing")));
    EXPECT_EQ(response.statusCode, 404);
    EXPECT_EQ(data, R"({"error":"nope"})");
}

TEST_F(URLSessionTest, ResponseBodiesHaveASizeCap) {
    auto big = patternBytes(300'000);
    server.route("GET", "/sized", Response::text(big));
    server.route("GET", "/chunked", [&](Exchange& ex) {
        ex.sendHead(200, {}, std::nullopt);
        for (std::size_t i = 0; i < big.size(); i += 50'000)
            ex.sendBody(std::string_view(big).substr(i, 50'000));
        ex.finish();
    });
    TransferOptions capped;
    capped.maximumBodySize = 100'000;
    for (auto path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        auto e = urlErrorOf([&] { session.data(request(server.url(path)), capped); });
        EXPECT_EQ(e.kind, URLError::Kind::dataLengthExceedsMaximum);
        EXPECT_EQ(session.data(request(server.url(path))).data, big);
    }
}

TEST_F(URLSessionTest, UploadsALargeFileWithoutHoldingItInMemory) {
    TempDir dir;
    auto file = dir.path() / "recording.wav";
    constexpr std::size_t size = 50 * 1024 * 1024;
    std::string expectedDigest;
    {
        auto block = patternBytes(1024 * 1024, 7);
        std::ofstream out(file, std::ios::binary);
        std::string all;
        for (std::size_t i = 0; i < size / block.size(); ++i) out.write(block.data(), block.size());
        // The digest of 50 copies of the block, without holding them in the test either.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        for (std::size_t i = 0; i < size / block.size(); ++i)
            EVP_DigestUpdate(ctx, block.data(), block.size());
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        EVP_MD_CTX_free(ctx);
        for (unsigned i = 0; i < len; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", md[i]);
            expectedDigest += hex;
        }
    }
    // The server in this process must not hold the upload either.
    TestServer::Options lean;
    lean.handlersSeeWholeBodies = false;
    TestServer server(lean);
    server.route("POST", "/api/transcribe", [](Exchange& ex) {
        ex.respond(Response::json("{\"bytes\":" + std::to_string(ex.request().bodyLength) + "}"));
    });

    auto peakBefore = [] {
        // Resets the process's peak resident size (Linux), so the upload's own peak is measured.
        std::ofstream("/proc/self/clear_refs") << "5";
        std::ifstream status("/proc/self/status");
        std::string line;
        long rss = -1;
        while (std::getline(status, line))
            if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
        return rss;
    }();

    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    TransferOptions options;
    options.onUploadProgress = [&](std::int64_t sent, std::int64_t expected) {
        progress.emplace_back(sent, expected);
    };
    auto r = request(server.url("/api/transcribe"), "POST");
    r.setValue("audio/wav", "Content-Type");
    auto [data, response] = session.upload(r, file, options);

    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(data, "{\"bytes\":" + std::to_string(size) + "}");
    auto sent = server.lastRequest();
    EXPECT_EQ(sent->bodyLength, size);
    EXPECT_EQ(sent->bodySHA256, expectedDigest);
    EXPECT_EQ(sent->header("Content-Length"), std::to_string(size));
    EXPECT_EQ(sent->header("Content-Type"), "audio/wav");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t(size), std::int64_t(size)));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.size(), 10u);

    std::ifstream status("/proc/self/status");
    std::string line;
    long peak = -1;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
    if (peakBefore > 0 && peak > 0) {
        EXPECT_LT(peak - peakBefore, 20 * 1024) << "kB of growth while uploading 50 MB";
    }
}

TEST_F(URLSessionTest, SendsMultipartForms) {
    TempDir dir;
    auto file = dir.path() / "clip.m4a";
    auto audio = patternBytes(200'000, 3);
    std::ofstream(file, std::ios::binary) << audio;
    server.route("POST", "/api/diarize", Response::json("{}"));

    MultipartFormData form("BOUNDARY");
    form.addField("model", "cloud/s1");
    form.addField("na\"me", "line\r\nbreak");
    form.addFile("file", "clip.m4a", "audio/mp4", file);
    auto r = request(server.url("/api/diarize"), "POST");
    r.body = form.body();
    session.data(r);

    auto sent = server.lastRequest();
    EXPECT_EQ(sent->header("Content-Type"), "multipart/form-data; boundary=BOUNDARY");
    std::string expected =
        "--BOUNDARY\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ncloud/s1\r\n"
        "--BOUNDARY\r\nContent-Disposition: form-data; name=\"na%22me\"\r\n\r\nline\r\nbreak\r\n"
        "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.m4a\"\r\n"
        "Content-Type: audio/mp4\r\n\r\n" +
        audio + "\r\n--BOUNDARY--\r\n";
    EXPECT_EQ(sent->bodyLength, expected.size());
    EXPECT_EQ(sent->bodySHA256, sha256Hex(expected));
    EXPECT_EQ(sent->header("Content-Length"), std::to_string(expected.size()));
}

TEST_F(URLSessionTest, StreamsAndChunksBodiesOfUnknownLength) {
    server.route("PUT", "/stream", Response::text("ok"));
    auto payload = patternBytes(100'000, 5);
    struct Reader : BodyReader {
        std::string data;
        std::size_t pos = 0;
        std::size_t read(char* buffer, std::size_t capacity) override {
            auto n = std::min<std::size_t>({capacity, 777, data.size() - pos});
            std::memcpy(buffer, data.data() + pos, n);
            pos += n;
            return n;
        }
    };
    auto r = request(server.url("/stream"), "PUT");
    r.body = RequestBody::stream(
        [&] {
            auto reader = std::make_unique<Reader>();
            reader->data = payload;
            return reader;
        },
        std::nullopt, "application/octet-stream");
    session.data(r);
    auto sent = server.lastRequest();
    EXPECT_EQ(sent->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(sent->body, payload);
}

TEST_F(URLSessionTest, UploadOfAMissingFileFailsBeforeSending) {
    auto e = urlErrorOf([&] {
        session.upload(request(server.url("/u"), "POST"),
                       std::filesystem::path("/nonexistent/file.wav"));
    });
    EXPECT_EQ(e.kind, URLError::Kind::fileDoesNotExist);
    EXPECT_EQ(server.requestCount(), 0u);
}

// A file whose size was read may be replaced before the transfer opens it (a file chosen for
// transcription, then swapped): a FIFO would hold the open until someone writes, a device would
// be sent without end. Either is refused when opened, in a plain body and in a form's file part.
TEST(FileBodies, OnlyARegularFileIsOpened) {
    using velto::testing::StandIn;
    TempDir dir;
    velto::testing::StandIns standIns;
    const auto path = dir.path() / "clip.wav";
    for (auto standIn : {StandIn::fifo, StandIn::folder, StandIn::linkToZero}) {
        SCOPED_TRACE(velto::testing::StandIns::describe(standIn));
        std::ofstream(path, std::ios::binary) << "RIFF";
        auto plain = RequestBody::file(path);
        MultipartFormData form("BOUNDARY");
        form.addFile("file", "clip.wav", "audio/wav", path);
        auto formBody = form.body();
        ASSERT_EQ(plain.length(), 4);
        standIns.place(standIn, path, 0);

        EXPECT_EQ(urlErrorOf([&] { plain.open(); }).kind, URLError::Kind::cannotReadFile);
        auto reader = formBody.open();
        char buffer[4096];
        // The form's own bytes come first; a megabyte more is the device read on.
        std::size_t sent = 0;
        EXPECT_EQ(urlErrorOf([&] {
                      for (std::size_t n; sent < (1 << 20) &&
                                          (n = reader->read(buffer, sizeof buffer)) > 0;)
                          sent += n;
                  }).kind,
                  URLError::Kind::cannotReadFile);
        std::filesystem::remove_all(path);
    }
    EXPECT_EQ(urlErrorOf([&] { RequestBody::file(path).open(); }).kind,
              URLError::Kind::fileDoesNotExist);
}

TEST_F(URLSessionTest, DownloadsToAFileWithProgress) {
    auto content = patternBytes(8 * 1024 * 1024, 11);
    server.route("GET", "/model.bin", [&](Exchange& ex) {
        ex.sendHead(200, {{"Content-Type", "application/octet-stream"}}, content.size());
        for (std::size_t i = 0; i < content.size(); i += 256 * 1024)
            ex.sendBody(std::string_view(content).substr(i, 256 * 1024));
    });
    TempDir dir;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    TransferOptions options;
    options.temporaryDirectory = dir.path();
    options.onDownloadProgress = [&](std::int64_t got, std::int64_t expected) {
        progress.emplace_back(got, expected);
    };
    auto result = rt::Task::spawn([&] {
                      return session.download(request(server.url("/model.bin")), options);
                  }).value();

    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.location.parent_path(), dir.path());
    EXPECT_EQ(readFile(result.location), content);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(),
              std::make_pair(std::int64_t(content.size()), std::int64_t(content.size())));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.size(), 4u);
}

TEST_F(URLSessionTest, DownloadLimitAndFailuresLeaveNoFile) {
    server.route("GET", "/big", Response::text(patternBytes(50'000)));
    server.route("GET", "/cut", [](Exchange& ex) {
        ex.sendHead(200, {}, 100'000);
        ex.sendBody(patternBytes(10'000));
        ex.dropConnection();
    });
    auto config = isolated();
    config.maximumDownloadSize = 10'000;
    URLSession limited(config);
    TempDir dir;
    TransferOptions options;
    options.temporaryDirectory = dir.path();
    EXPECT_EQ(urlErrorOf([&] { limited.download(request(server.url("/big")), options); }).kind,
              URLError::Kind::dataLengthExceedsMaximum);
    EXPECT_EQ(urlErrorOf([&] { session.download(request(server.url("/cut")), options); }).kind,
              URLError::Kind::networkConnectionLost);
    // A call's own limit wins over the session's, either way.
    options.maximumBodySize = 20'000;
    EXPECT_EQ(urlErrorOf([&] { session.download(request(server.url("/big")), options); }).kind,
              URLError::Kind::dataLengthExceedsMaximum);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    options.maximumBodySize = 50'000;
    auto fits = limited.download(request(server.url("/big")), options);
    EXPECT_EQ(std::filesystem::file_size(fits.location), 50'000u);
}

// ---- time-outs on the injected clock ----

namespace {
class TimedSessionTest : public URLSessionTest {
protected:
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    URLSession timed(rt::Duration idle, rt::Duration total) {
        auto c = isolated();
        c.clock = clock;
        c.timeoutIntervalForRequest = idle;
        c.timeoutIntervalForResource = total;
        return URLSession(c);
    }
    // "/slow": three bytes, the server pausing after each of the first two until released.
    void routeTrickle() {
        server.route("GET", "/slow", [](Exchange& ex) {
            ex.sendHead(200, {}, 3);
            ex.sendBody("a");
            ex.stall();
            ex.sendBody("b");
            ex.stall();
            ex.sendBody("c");
        });
    }
};
}  // namespace

TEST_F(TimedSessionTest, AStalledServerHitsTheIdleTimeout) {
    server.route("GET", "/stall", [](Exchange& ex) {
        ex.sendHead(200, {}, 1000);
        ex.sendBody("partial");
        ex.stall();
    });
    URLSession s = timed(rt::seconds(5), rt::seconds(3600));
    Watched<std::int64_t> received;
    TransferOptions options;
    options.onDownloadProgress = [&](std::int64_t got, std::int64_t) { received.set(got); };
    auto task = rt::Task::spawn([&] { return s.data(request(server.url("/stall")), options); });
    // Time moves only once the reply has stalled: the partial body counts as progress.
    ASSERT_TRUE(received.waitUntil([](auto v) { return v == 7; }));
    clock->advance(rt::seconds(4.9));
    EXPECT_FALSE(task.isFinished());
    clock->advance(rt::seconds(0.2));
    try {
        task.value();
        ADD_FAILURE() << "no time-out";
    } catch (const URLError& e) {
        EXPECT_EQ(e.kind, URLError::Kind::timedOut);
        EXPECT_EQ(e.description(), "The request timed out.");
    }
}

// A file cut short while it is sent (rewritten by the program that made it) ends the upload with
// the file's error at once; the server, still waiting for the announced rest, would otherwise
// hold the call until the idle time-out.
TEST_F(TimedSessionTest, AFileCutShortWhileItIsSentFailsTheUploadAtOnce) {
    TempDir dir;
    const auto file = dir.path() / "talk.mp3";
    {
        std::ofstream out(file, std::ios::binary);
        const auto block = patternBytes(1024 * 1024, 3);
        for (int i = 0; i < 16; ++i) out.write(block.data(), block.size());
    }
    TestServer::Options lean;
    lean.handlersSeeWholeBodies = false;
    TestServer server(lean);
    server.route("POST", "/u", Response::json("{}"));
    URLSession s = timed(rt::seconds(5), rt::seconds(3600));
    TransferOptions options;
    options.onUploadProgress = [&](std::int64_t sent, std::int64_t) {
        if (sent > 0 && std::filesystem::file_size(file) > 1000)
            std::filesystem::resize_file(file, 1000);
    };
    Watched<bool> ended;
    auto task = rt::Task::spawn([&] {
        struct Mark {
            Watched<bool>& ended;
            ~Mark() { ended.set(true); }
        } mark{ended};
        return s.upload(request(server.url("/u"), "POST"), file, options);
    });
    // Only the clock's time-out ends a call left waiting; time moves only if it was.
    if (!ended.waitUntil([](bool v) { return v; })) clock->advance(rt::seconds(6));
    const auto e = urlErrorOf([&] { task.value(); });
    EXPECT_EQ(e.kind, URLError::Kind::cannotReadFile);
    EXPECT_EQ(e.description(), "The file to upload could not be read.");
}

TEST_F(TimedSessionTest, ProgressPostponesTheIdleTimeout) {
    routeTrickle();
    URLSession s = timed(rt::seconds(5), rt::seconds(3600));
    Watched<std::int64_t> received;
    TransferOptions options;
    options.onDownloadProgress = [&](std::int64_t got, std::int64_t) { received.set(got); };
    auto task = rt::Task::spawn([&] { return s.data(request(server.url("/slow")), options); });

    ASSERT_TRUE(received.waitUntil([](auto v) { return v == 1; }));
    clock->advance(rt::seconds(3));
    server.releaseStall();
    ASSERT_TRUE(received.waitUntil([](auto v) { return v == 2; }));
    clock->advance(rt::seconds(3));  // 6 s since the start, 3 s since the last byte
    server.releaseStall();
    EXPECT_EQ(task.value().data, "abc");
}

TEST_F(TimedSessionTest, TheResourceTimeoutBoundsTheWholeCall) {
    server.route("GET", "/stall", [](Exchange& ex) { ex.stall(); });
    URLSession s = timed(rt::seconds(3600), rt::seconds(30));
    auto task = rt::Task::spawn([&] { return s.data(request(server.url("/stall"))); });
    ASSERT_TRUE(server.waitForRequests(1));
    clock->advance(rt::seconds(31));
    EXPECT_EQ(urlErrorOf([&] { task.value(); }).kind, URLError::Kind::timedOut);
}

// A reply that keeps trickling in never hits the idle time-out; a call's own total does end it.
TEST_F(TimedSessionTest, ACallsOwnTotalTimeoutEndsAReplyThatKeepsTrickling) {
    routeTrickle();
    URLSession s = timed(rt::seconds(5), rt::seconds(3600));
    Watched<std::int64_t> received;
    TransferOptions options;
    options.timeoutIntervalForResource = rt::seconds(6);
    options.onDownloadProgress = [&](std::int64_t got, std::int64_t) { received.set(got); };
    auto task = rt::Task::spawn([&] { return s.data(request(server.url("/slow")), options); });

    ASSERT_TRUE(received.waitUntil([](auto v) { return v == 1; }));
    clock->advance(rt::seconds(4));
    server.releaseStall();
    ASSERT_TRUE(received.waitUntil([](auto v) { return v == 2; }));
    clock->advance(rt::seconds(2.1));  // 6.1 s since the start, 2.1 s since the last byte
    // Bounded, so that a call still waiting fails the test rather than hanging it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!task.isFinished() && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    if (!task.isFinished()) {
        ADD_FAILURE() << "the call still waits for the trickling reply";
        task.cancel();
        server.releaseAllStalls();
        task.join();
        return;
    }
    EXPECT_EQ(urlErrorOf([&] { task.value(); }).kind, URLError::Kind::timedOut);
}

TEST_F(TimedSessionTest, ARequestsOwnTimeoutWinsOverTheSessions) {
    server.route("GET", "/stall", [](Exchange& ex) { ex.stall(); });
    URLSession s = timed(rt::seconds(3600), rt::seconds(3600));
    auto r = request(server.url("/stall"));
    r.timeoutInterval = rt::seconds(2);
    auto task = rt::Task::spawn([&] { return s.data(r); });
    ASSERT_TRUE(server.waitForRequests(1));
    clock->advance(rt::seconds(3));
    EXPECT_EQ(urlErrorOf([&] { task.value(); }).kind, URLError::Kind::timedOut);
}

// ---- cancellation ----

TEST_F(URLSessionTest, CancellingTheTaskStopsARunningDownload) {
    server.route("GET", "/huge", [](Exchange& ex) {
        ex.sendHead(200, {}, 100 * 1024 * 1024);
        ex.sendBody(patternBytes(256 * 1024));
        ex.stall();
    });
    TempDir dir;
    Watched<std::int64_t> received;
    TransferOptions options;
    options.temporaryDirectory = dir.path();
    options.onDownloadProgress = [&](std::int64_t got, std::int64_t) { received.set(got); };
    auto task =
        rt::Task::spawn([&] { return session.download(request(server.url("/huge")), options); });
    ASSERT_TRUE(received.waitUntil([](auto v) { return v > 0; }));
    task.cancel();
    EXPECT_THROW(task.value(), rt::CancellationError);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the partial file is removed";
}

TEST_F(URLSessionTest, ACancelledTaskSendsNothing) {
    server.route("GET", "/x", Response::text("x"));
    auto cancelled = rt::CancelState::make();
    cancelled->cancel();
    auto task =
        rt::Task::spawnWith(cancelled, [&] { return session.data(request(server.url("/x"))); });
    EXPECT_THROW(task.value(), rt::CancellationError);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(URLSessionTest, InvalidatingTheSessionCancelsRunningCalls) {
    server.route("GET", "/stall", [](Exchange& ex) { ex.stall(); });
    auto task = rt::Task::spawn([&] { return session.data(request(server.url("/stall"))); });
    ASSERT_TRUE(server.waitForRequests(1));
    session.invalidateAndCancel();
    EXPECT_EQ(urlErrorOf([&] { task.value(); }).kind, URLError::Kind::cancelled);
    EXPECT_EQ(urlErrorOf([&] { session.data(request(server.url("/stall"))); }).kind,
              URLError::Kind::cancelled);
}

// ---- redirects ----

TEST_F(URLSessionTest, RedirectsKeepCredentialsOnlyOnTheSameOrigin) {
    TestServer other;
    other.route("", "/landing", Response::text("landed"));
    server.route("", "/landing", Response::text("landed"));
    struct Case {
        const char* name;
        int status;
        const char* method;
        bool sameOrigin;
        const char* expectedMethod;
        bool keepsBody;
    };
    const Case cases[] = {
        {"302 GET to another port", 302, "GET", false, "GET", false},
        {"307 POST to another port", 307, "POST", false, "POST", true},
        {"302 GET, same origin", 302, "GET", true, "GET", false},
        {"301 POST becomes GET", 301, "POST", true, "GET", false},
        {"303 PUT becomes GET", 303, "PUT", true, "GET", false},
        {"308 PUT keeps its body", 308, "PUT", true, "PUT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& target = c.sameOrigin ? server : other;
        target.clearRequests();
        server.route("", "/start", Response::redirect(target.url("/landing?from=start"), c.status));
        auto r = request(server.url("/start"), c.method);
        r.setValue("Bearer secret-token", "Authorization");
        r.setValue("better-auth.session_token=s3cret", "Cookie");
        r.setValue("kept", "X-Trace");
        if (std::string(c.method) != "GET")
            r.body = RequestBody::data("{\"a\":1}", "application/json");
        auto [data, response] = session.data(r);

        EXPECT_EQ(data, "landed");
        EXPECT_EQ(response.url.absoluteString(), target.url("/landing?from=start"));
        auto landed = target.lastRequest();
        ASSERT_TRUE(landed);
        EXPECT_EQ(landed->path, "/landing");
        EXPECT_EQ(landed->method, c.expectedMethod);
        EXPECT_EQ(landed->header("X-Trace"), "kept");
        EXPECT_EQ(landed->header("Authorization").has_value(), c.sameOrigin);
        EXPECT_EQ(landed->header("Cookie").has_value(), c.sameOrigin);
        EXPECT_EQ(landed->body, c.keepsBody ? "{\"a\":1}" : "");
        EXPECT_EQ(landed->header("Content-Type").has_value(), c.keepsBody);
    }
}

TEST_F(URLSessionTest, StoredCookiesFollowRedirectsOnlyWithinTheOrigin) {
    // Another port of the same host: the store would pick this server's cookies for it.
    TestServer other;
    other.route("", "/landing", Response::text("landed").header("Set-Cookie", "planted=1; Path=/"));
    other.route("", "/back", Response::redirect(server.url("/landing"), 302));
    server.route("", "/landing", Response::text("landed"));
    server.route("GET", "/login",
                 Response::text("").header("Set-Cookie", "session_token=s3cret; Path=/"));
    auto config = URLSessionConfiguration::ephemeral();
    URLSession s(config);
    s.data(request(server.url("/login")));
    struct Case {
        const char* name;
        int status;
        std::string location;
        TestServer* target;
        bool carriesCookie;
    };
    const Case cases[] = {
        {"302 same origin", 302, server.url("/landing"), &server, true},
        {"308 same origin", 308, server.url("/landing"), &server, true},
        {"302 to another port", 302, other.url("/landing"), &other, false},
        {"307 to another port", 307, other.url("/landing"), &other, false},
        {"303 to another port", 303, other.url("/landing"), &other, false},
        {"to another port and back", 302, other.url("/back"), &server, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("", "/start", Response::redirect(c.location, c.status));
        server.clearRequests();
        other.clearRequests();
        auto [data, response] = s.data(request(server.url("/start"), "POST"));
        EXPECT_EQ(data, "landed");
        EXPECT_EQ(server.requests().at(0).header("Cookie"), "session_token=s3cret");
        auto landed = c.target->lastRequest();
        ASSERT_TRUE(landed);
        EXPECT_EQ(landed->path, "/landing");
        EXPECT_EQ(landed->header("Cookie"),
                  c.carriesCookie ? std::optional<std::string>("session_token=s3cret")
                                  : std::nullopt);
        for (const auto& r : other.requests()) EXPECT_FALSE(r.header("Cookie"));
    }
    // What the other port set replaced nothing and was kept nowhere.
    ASSERT_EQ(config.httpCookieStorage->cookies().size(), 1u);
    EXPECT_EQ(config.httpCookieStorage->cookies()[0].name(), "session_token");
}

TEST_F(URLSessionTest, RedirectLoopsEnd) {
    server.route("GET", "/loop", Response::redirect("/loop"));
    auto config = isolated();
    config.httpMaximumRedirects = 5;
    URLSession s(config);
    EXPECT_EQ(urlErrorOf([&] { s.data(request(server.url("/loop"))); }).kind,
              URLError::Kind::httpTooManyRedirects);
    EXPECT_EQ(server.requestCount(), 6u);
}

// ---- cookies ----

TEST_F(URLSessionTest, StoresAndSendsCookiesThroughTheSessionsStorage) {
    server.route("POST", "/api/auth/sign-in/email", [](Exchange& ex) {
        ex.respond(Response::json("{}")
                       .header("Set-Cookie",
                               "better-auth.session_token=tok; Path=/; HttpOnly; SameSite=Lax")
                       .header("Set-Cookie", "other=1; Path=/elsewhere"));
    });
    server.route("GET", "/api/auth/get-session", Response::json("{}"));
    auto config = URLSessionConfiguration::ephemeral();
    URLSession s(config);
    s.data(request(server.url("/api/auth/sign-in/email"), "POST"));
    ASSERT_EQ(config.httpCookieStorage->cookies().size(), 2u);

    s.data(request(server.url("/api/auth/get-session")));
    EXPECT_EQ(server.lastRequest()->header("Cookie"), "better-auth.session_token=tok");

    auto noCookies = request(server.url("/api/auth/get-session"));
    noCookies.httpShouldHandleCookies = false;
    s.data(noCookies);
    EXPECT_FALSE(server.lastRequest()->header("Cookie"));

    auto explicitCookie = request(server.url("/api/auth/get-session"));
    explicitCookie.setValue("mine=1", "Cookie");
    s.data(explicitCookie);
    EXPECT_EQ(server.lastRequest()->header("Cookie"), "mine=1");
}

TEST_F(URLSessionTest, TheNeverPolicyStoresNoCookies) {
    server.route("GET", "/set", Response::text("").header("Set-Cookie", "a=1"));
    auto config = URLSessionConfiguration::ephemeral();
    config.httpCookieAcceptPolicy = HTTPCookieAcceptPolicy::never;
    URLSession s(config);
    s.data(request(server.url("/set")));
    EXPECT_TRUE(config.httpCookieStorage->cookies().empty());
}

// ---- proxies ----

TEST_F(URLSessionTest, UsesAProxyOnlyWhenConfigured) {
    server.route("GET", "/via", Response::text("target"));
    TestServer proxy;
    proxy.enableForwardProxy();
    auto proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
    // Variables that libcurl would read on its own.
    ScopedEnv e1("http_proxy", proxyURL), e2("HTTP_PROXY", proxyURL), e3("all_proxy", proxyURL),
        e4("ALL_PROXY", proxyURL), e5("no_proxy", "127.0.0.1,localhost"),
        e6("NO_PROXY", "127.0.0.1,localhost");

    auto [direct, r1] = session.data(request(server.url("/via")));
    EXPECT_EQ(direct, "target");
    EXPECT_EQ(proxy.requestCount(), 0u) << "environment proxies are ignored";

    auto config = isolated();
    config.proxy.http = ProxyEndpoint{"127.0.0.1", proxy.port()};
    URLSession proxied(config);
    auto [viaProxy, r2] = proxied.data(request(server.url("/via?x=1")));
    EXPECT_EQ(viaProxy, "target");
    ASSERT_EQ(proxy.requestCount(), 1u) << "no_proxy does not bypass a configured proxy";
    EXPECT_EQ(proxy.lastRequest()->target, server.url("/via?x=1"));
    EXPECT_EQ(server.lastRequest()->target, "/via?x=1");
}

TEST_F(URLSessionTest, AnUnreachableConfiguredProxyIsReported) {
    auto config = isolated();
    config.proxy.http = ProxyEndpoint{"127.0.0.1", closedPort()};
    URLSession s(config);
    EXPECT_EQ(urlErrorOf([&] { s.data(request(server.url("/x"))); }).kind,
              URLError::Kind::cannotConnectToProxy);
}

// ---- TLS ----

TEST(URLSessionTLSTest, VerifiesCertificatesAndTrustsOnlyWhatItIsTold) {
    TestServer::Options options;
    options.tls = true;
    TestServer secure(options);
    secure.route("GET", "/models", Response::json("[]"));

    URLSession untrusting(isolated());
    EXPECT_EQ(urlErrorOf([&] { untrusting.data(request(secure.url("/models"))); }).kind,
              URLError::Kind::serverCertificateUntrusted);

    auto config = isolated();
    config.tls.additionalTrustedCertificates = {secure.certificatePEM()};
    URLSession trusting(config);
    EXPECT_EQ(trusting.data(request(secure.url("/models"))).data, "[]");
    EXPECT_EQ(
        trusting.data(request("https://localhost:" + std::to_string(secure.port()) + "/models"))
            .data,
        "[]");

    // The certificate names 127.0.0.1 and localhost only: another name for the host fails.
    TestServer::Options otherName;
    otherName.tls = true;
    otherName.identity = devserver::TLSIdentity::selfSigned({"models.example"}, {});
    TestServer misnamed(otherName);
    config.tls.additionalTrustedCertificates = {misnamed.certificatePEM()};
    URLSession s(config);
    auto kind = urlErrorOf([&] { s.data(request(misnamed.url("/"))); }).kind;
    EXPECT_TRUE(kind == URLError::Kind::serverCertificateUntrusted ||
                kind == URLError::Kind::secureConnectionFailed);
}

TEST(URLSessionTLSTest, TunnelsHTTPSThroughAConfiguredProxy) {
    TestServer::Options options;
    options.tls = true;
    TestServer secure(options);
    secure.route("GET", "/resolve/main/config.json", Response::json("{\"ok\":true}"));
    TestServer proxy;
    proxy.enableForwardProxy();
    auto config = isolated();
    config.tls.additionalTrustedCertificates = {secure.certificatePEM()};
    config.proxy.https = ProxyEndpoint{"127.0.0.1", proxy.port()};
    URLSession s(config);
    EXPECT_EQ(s.data(request(secure.url("/resolve/main/config.json"))).data, "{\"ok\":true}");
    ASSERT_EQ(proxy.requestCount(), 1u);
    EXPECT_EQ(proxy.lastRequest()->method, "CONNECT");
    EXPECT_EQ(proxy.lastRequest()->target, "127.0.0.1:" + std::to_string(secure.port()));
}

// ---- errors ----

TEST_F(URLSessionTest, ErrorsNameTheFailureButNeverTheSecrets) {
    server.route("GET", "/drop", [](Exchange& ex) { ex.dropConnection(); });
    struct Case {
        std::string url;
        URLError::Kind kind;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(closedPort()) + "/x?token=q-secret",
         URLError::Kind::cannotConnectToHost},
        {server.url("/drop?token=q-secret"), URLError::Kind::networkConnectionLost},
        {"ftp://127.0.0.1/file", URLError::Kind::unsupportedURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = request(c.url);
        r.setValue("Bearer a-secret", "Authorization");
        r.setValue("better-auth.session_token=c-secret", "Cookie");
        auto e = urlErrorOf([&] { session.data(r); });
        EXPECT_EQ(e.kind, c.kind);
        for (const auto& text : {e.description(), e.detail, e.failingURL, std::string(e.what())})
            EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

TEST_F(URLSessionTest, RefusesHeaderFieldsThatWouldInjectLines) {
    server.route("GET", "/x", Response::text("x"));
    auto r = request(server.url("/x"));
    r.setValue("a\r\nX-Injected: 1", "Cookie");
    EXPECT_EQ(urlErrorOf([&] { session.data(r); }).kind, URLError::Kind::invalidRequest);
    auto badName = request(server.url("/x"));
    badName.setValue("v", "Bad Name");
    EXPECT_EQ(urlErrorOf([&] { session.data(badName); }).kind, URLError::Kind::invalidRequest);
    EXPECT_EQ(server.requestCount(), 0u);
}
