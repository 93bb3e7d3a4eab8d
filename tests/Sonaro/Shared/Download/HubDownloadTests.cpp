// The model hub client against the test server acting as the hub: listing walks, variant
// sub-folders, status replies, untrusted listings, the access token, proxies, progress,
// cancellation, and model loading with its delete-and-retry.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "Sonaro/Shared/Download/ModelRegistry.h"
#include "Sonaro/VAD/VadManager.h"
#include "platform/ml/MLModelError.h"
#include "platform/net/URLError.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"
#include "tests/Sonaro/HubTestSupport.h"
#include "tests/Sonaro/ModelKindTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"
#include "tests/support/HeldReads.h"

using namespace sonaro;
using namespace sonaro::hubtest;
using namespace sonaro::kindtest;
using sonaro::testing::LogCapture;
using sonaro::testing::TempDir;
using velto::platform::URL;
using velto::platform::URLError;
using velto::platform::ml::MLModelError;
namespace rt = velto::rt;
using Error = DownloadUtils::HuggingFaceDownloadError;
using Progress = DownloadUtils::DownloadProgress;
using Phase = DownloadUtils::DownloadPhase;

namespace {

const std::string vadRepo = "Quorvi/silero-vad-coreml";
const std::string vadBundle(ModelNames::VAD::sileroVadFile);
const std::string eouRepo = "Quorvi/parakeet-realtime-eou-120m-coreml";
const std::string diarizerRepo = "Quorvi/speaker-diarization-coreml";

class IdentityKind : public ModelKind {
public:
    void predict(MLPredictionContext& context) override {
        auto y = context.makeOutput("y", {1}, MLMultiArrayDataType::float32);
        y->setValue(0, context.inputArray("x")->value(0));
    }
};

// Collects progress reports from any thread.
class ProgressLog {
public:
    DownloadUtils::ProgressHandler handler() {
        return [this](const Progress& p) {
            std::lock_guard lock(mutex_);
            reports_.push_back(p);
        };
    }
    std::vector<Progress> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Progress> reports_;
};

// A hub of one table case's own, with the voice activity bundle, as the registry while it lives.
struct CaseHub : FakeHub {
    CaseHub() { addBundle(vadRepo, vadBundle); }
    ScopedEnv registry{"REGISTRY_URL", server.baseURL()};
};

// Entries of a listing as the hub writes them.
velto::rt::Json listedFile(const std::string& path, const velto::rt::Json& size) {
    return {{"type", "file"}, {"path", path}, {"size", size}};
}
velto::rt::Json listedFolder(const std::string& path) {
    return {{"type", "directory"}, {"path", path}};
}

int closedPort() {
    TestServer probe;
    int port = probe.port();
    probe.stop();
    return port;
}

class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::setBaseURL(std::nullopt);
        DownloadUtils::resetSharedSession();
    }
    void TearDown() override {
        hub.server.releaseAllStalls();
        DownloadUtils::resetSharedSession();
    }

    FakeHub hub;
    TempDir dir;
    HubEnvironment hubEnvironment{hub};
    ScopedModelKind kind{"fixture",
                         [](const ModelBundle&) { return std::make_unique<IdentityKind>(); }};

    fs::path models() const { return dir.path() / "Models"; }
    fs::path vadFolder() const { return models() / "silero-vad-coreml"; }

    // The voice activity repository: its one bundle and side files at the root.
    void addVadRepository() {
        hub.addBundle(vadRepo, vadBundle);
        hub.addFile(vadRepo, "config.json", R"({"sample_rate":16000})");
    }
    // Temporary download files left behind anywhere under the models folder.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& [path, content] : readTree(models()))
            if (path.find("velto-download-") != std::string::npos) out.push_back(path);
        return out;
    }
    // A download of the voice activity repository held inside the body of config.json (its
    // first file), while the file it writes that body to stands beside the destination.
    rt::TaskHandle<void> downloadHeldInsideConfig() {
        hub.setFileHandler(vadRepo, "config.json", [](Exchange& ex) {
            ex.sendHead(200, {}, 1000);
            ex.sendBody("partial");
            ex.stall();
        });
        auto task = rt::Task::spawn([this] { DownloadUtils::downloadRepo(Repo::vad, models()); });
        EXPECT_TRUE(hub.server.waitForRequests(3));  // the two listings, then config.json
        return task;
    }
    // The voice activity copy as a complete download leaves it: its files and its record.
    struct Copy {
        std::map<std::string, std::string> files;
        std::string record;
    };
    Copy downloadedCopy() {
        addVadRepository();
        DownloadUtils::downloadRepo(Repo::vad, models());
        return {readTree(vadFolder()), readFile(vadFolder() / DownloadUtils::listingRecordName)};
    }
    // A refused download leaves the copy as it was, its record too.
    void expectUnchanged(const Copy& copy) {
        EXPECT_EQ(readTree(vadFolder()), copy.files);
        EXPECT_EQ(readFile(vadFolder() / DownloadUtils::listingRecordName), copy.record);
    }
    template <class F>
    Error hubErrorOf(F&& f) {
        try {
            f();
        } catch (const Error& e) {
            return e;
        }
        ADD_FAILURE() << "no hub error";
        return Error::invalidResponse();
    }
};

}  // namespace

// ---- listing rules ----

TEST_F(HubTest, RootRepositoryFetchesRequiredBundlesAndJsonAndTextSideFiles) {
    LogCapture logs;
    addVadRepository();
    hub.addFile(vadRepo, vadBundle + "/analytics/coremldata.bin", "nested");
    hub.addFile(vadRepo, "notes.txt", "notes");
    hub.addFile(vadRepo, "README.md", "readme");
    hub.addFile(vadRepo, "weights.bin", "loose weights");
    hub.addFile(vadRepo, "other.mlmodelc/coremldata.bin", "another model");
    hub.addFile(vadRepo, "docs/guide.txt", "a guide in a folder");

    DownloadUtils::downloadRepo(Repo::vad, models());

    const auto tree = readTree(vadFolder());
    EXPECT_EQ(keysOf(tree),
              (std::set<std::string>{vadBundle + "/coremldata.bin", vadBundle + "/weights.bin",
                                     vadBundle + "/analytics/coremldata.bin", "config.json",
                                     "notes.txt"}));
    EXPECT_EQ(tree.at("config.json"), R"({"sample_rate":16000})");
    EXPECT_EQ(tree.at(vadBundle + "/weights.bin"), bundleFiles("fixture").at("weights.bin"));
    // Only the root and folders on the way to a required bundle are listed.
    EXPECT_EQ(hub.listingRequests(),
              (std::vector<std::string>{"", vadBundle, vadBundle + "/analytics"}));
    const auto fetched = hub.fileRequests();
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "README.md"), 0);
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "weights.bin"), 0);
    EXPECT_TRUE(logs.contains("Downloading silero-vad-coreml from HuggingFace..."));
    EXPECT_TRUE(logs.contains("Found 5 files to download"));
    EXPECT_TRUE(logs.contains("Downloaded 5/5 files"));
    EXPECT_TRUE(logs.contains("Downloaded all required models for silero-vad-coreml"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(HubTest, VariantSubFolderIsListedAloneAndStoredWithoutItsPrefix) {
    for (const char* bundle :
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"})
        hub.addBundle(eouRepo, std::string("160ms/") + bundle);
    hub.addFile(eouRepo, "160ms/vocab.json", R"({"0":"a"})");
    hub.addFile(eouRepo, "160ms/tokenizer.model", "spm");
    hub.addFile(eouRepo, "160ms/extra.bin", "table");
    hub.addFile(eouRepo, "160ms/readme.txt", "not inside a bundle");
    hub.addFile(eouRepo, "160ms/streaming_encoder.mlmodelc/notes.txt", "inside a bundle");
    hub.addFile(eouRepo, "160ms/nested/thing.json", "{}");
    hub.addFile(eouRepo, "160ms/nested/skip.txt", "no");
    hub.addFile(eouRepo, "320ms/vocab.json", R"({"0":"other variant"})");
    hub.addFile(eouRepo, "README.md", "root");

    DownloadUtils::downloadRepo(Repo::parakeetEou160, models());

    const auto folder = models() / "parakeet-eou-streaming" / "160ms";
    const auto tree = readTree(folder);
    std::set<std::string> expected{"vocab.json", "tokenizer.model", "extra.bin",
                                   "nested/thing.json", "streaming_encoder.mlmodelc/notes.txt"};
    for (const char* bundle :
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"}) {
        expected.insert(std::string(bundle) + "/coremldata.bin");
        expected.insert(std::string(bundle) + "/weights.bin");
    }
    EXPECT_EQ(keysOf(tree), expected);
    EXPECT_EQ(tree.at("vocab.json"), R"({"0":"a"})");
    EXPECT_EQ(keysOf(readTree(models())).size(), expected.size())
        << "nothing outside the variant folder";
    const auto listed = hub.listingRequests();
    EXPECT_EQ(listed.front(), "160ms");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), ""), 0) << "the root is never listed";
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "320ms"), 0);
    const auto fetched = hub.fileRequests();
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "160ms/vocab.json"), 1)
        << "files keep their hub path";
}

TEST_F(HubTest, FilesAlreadyPresentAndEmptyFilesCostNoRequest) {
    LogCapture logs;
    addVadRepository();
    hub.addFile(vadRepo, "empty.json", "");
    for (auto& [name, content] : bundleFiles("fixture"))
        writeFile(vadFolder() / vadBundle / name, content);
    // Of the listed size (21 bytes), so taken as it is.
    const std::string localCopy = R"({"sample_rate":44100})";
    writeFile(vadFolder() / "config.json", localCopy);
    ProgressLog progress;

    DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, progress.handler());

    EXPECT_TRUE(hub.fileRequests().empty());
    EXPECT_EQ(readFile(vadFolder() / "config.json"), localCopy)
        << "present files of the listed size are not compared";
    ASSERT_TRUE(fs::is_regular_file(vadFolder() / "empty.json"));
    EXPECT_EQ(fs::file_size(vadFolder() / "empty.json"), 0u);
    // Nothing is fetched, yet the finished download still ends the bar.
    EXPECT_EQ(progress.reports(),
              (std::vector<Progress>{{0, Phase::listing()}, {1.0, Phase::downloading(4, 4)}}));
    EXPECT_TRUE(logs.contains("Downloaded all required models for silero-vad-coreml"));
}

// ---- status replies ----

TEST_F(HubTest, RateLimitsEndTheDownloadAtOnce) {
    struct Case {
        const char* name;
        bool listing;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"listing 429", true, 429, "Rate limited while listing files"},
        {"listing 503", true, 503, "Rate limited while listing files"},
        {"file 429", false, 429, "Rate limited while downloading config.json"},
        {"file 503", false, 503, "Rate limited while downloading config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseHub local;
        local.addFile(vadRepo, "config.json", "{}");
        if (c.listing)
            local.setListing(vadRepo, "", Response::json(R"({"error":"slow down"})", c.status));
        else
            local.setFileResponse(vadRepo, "config.json", Response::text("slow down", c.status));
        const auto folder = dir.path() / c.name;
        auto e = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, folder); });
        EXPECT_EQ(e.kind, Error::Kind::rateLimited);
        EXPECT_EQ(e.statusCode, c.status);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.description(), "Hugging Face rate limit encountered: " + c.message);
        EXPECT_FALSE(fs::exists(folder / "silero-vad-coreml" / "config.json"));
        EXPECT_EQ(local.listingRequests().size(), c.listing ? 1u : 2u) << "no retry";
    }
}

TEST_F(HubTest, ListingsTheHubDidNotAnswerSayWhatHappened) {
    Response proxyPage;
    proxyPage.header("Content-Type", "text/html; charset=utf-8");
    proxyPage.body = "<html><body>Access to this site is blocked</body></html>";
    const std::string folder = vadRepo + "/" + vadBundle;
    struct Case {
        const char* name;
        std::string dir;  // the listing that answers: "" for the root, or the bundle's folder
        Response response;
        Error::Kind kind;
        std::string description;
        std::string logged;
    };
    const Case cases[] = {
        {"proxy page", "", proxyPage, Error::Kind::unexpectedReply,
         "The model server sent an unexpected reply.",
         "The listing of " + vadRepo + " is not JSON (HTTP 200, text/html): "},
        {"proxy page for a folder", vadBundle, proxyPage, Error::Kind::unexpectedReply,
         "The model server sent an unexpected reply.",
         "The listing of " + folder + " is not JSON"},
        {"missing repository", "", Response::json(R"({"error":"Repository not found"})", 404),
         Error::Kind::listingFailed,
         "The model server does not have " + vadRepo + " (HTTP 404).",
         "Listing " + vadRepo + " answered HTTP 404"},
        {"gated repository", "", Response::json(R"({"error":"Access restricted"})", 403),
         Error::Kind::listingFailed,
         "The model server refused access to " + vadRepo + " (HTTP 403).", "HTTP 403"},
        {"server error", "", Response::text("Internal Server Error", 500),
         Error::Kind::listingFailed,
         "The model server failed while listing " + vadRepo + " (HTTP 500); try again later.",
         "HTTP 500"},
        {"server error for a folder", vadBundle, Response::text("Bad Gateway", 502),
         Error::Kind::listingFailed,
         "The model server failed while listing " + folder + " (HTTP 502); try again later.",
         "HTTP 502"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseHub local;
        local.setListing(vadRepo, c.dir, c.response);
        LogCapture logs;
        const auto target = dir.path() / c.name;
        auto e = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, target); });
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.description(), c.description);
        EXPECT_TRUE(logs.contains(c.logged));
        EXPECT_FALSE(logs.contains("Found 0 files")) << "an answer that is no listing lists nothing";
        EXPECT_TRUE(local.fileRequests().empty());
    }
}

// A listing that trickles a byte now and then never trips the request's time-out, which counts
// from the last byte: it ends at that time-out in all, and nothing is fetched.
TEST_F(HubTest, AListingThatTricklesEndsAtTheRequestsTimeOut) {
    auto clock = std::make_shared<rt::TestClock>();
    DownloadUtils::resetSharedSession(clock);
    addVadRepository();
    // The handler may still run once the test has its answer.
    struct Sent {
        std::mutex mutex;
        std::condition_variable more;
        int parts = 0;
    };
    auto sent = std::make_shared<Sent>();
    hub.server.route("GET", "/api/models/" + vadRepo + "/tree/main", [sent](Exchange& ex) {
        ex.sendHead(200, {{"Content-Type", "application/json"}}, std::nullopt);
        for (const char* part : {"[", " ", " ", " ", " ", " "}) {
            ex.sendBody(part);
            {
                std::lock_guard lock(sent->mutex);
                ++sent->parts;
            }
            sent->more.notify_all();
            ex.server().stallUntilReleased();
        }
        ex.sendBody("]");
        ex.finish();
    });
    auto task = rt::Task::spawn([this] { DownloadUtils::downloadRepo(Repo::vad, models()); });
    // A byte every 600 s, so the request's own time-out (1800 s from the last byte) never fires.
    for (int n = 1; n <= 5; ++n) {
        std::unique_lock lock(sent->mutex);
        ASSERT_TRUE(sent->more.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return sent->parts >= n; }));
        lock.unlock();
        clock->advance(rt::seconds(600));
        hub.server.releaseStall();
    }
    hub.server.releaseAllStalls();
    try {
        task.value();
        ADD_FAILURE() << "a listing past its time-out was read";
    } catch (const URLError& e) {
        EXPECT_EQ(e.kind, URLError::Kind::timedOut);
    } catch (const std::exception& e) {
        ADD_FAILURE() << rt::describe(e);
    }
    EXPECT_TRUE(hub.fileRequests().empty());
}

TEST_F(HubTest, MissingListingsAndFilesAreReported) {
    hub.setListing(vadRepo, "",
                   Response::json(R"([{"type":"file","path":"config.json","size":2}])"));
    hub.addFile(vadRepo, "config.json", "{}");
    EXPECT_EQ(hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); }).kind,
              Error::Kind::modelNotFound)
        << "the required-file check runs after the side files arrived";
    EXPECT_TRUE(fs::exists(vadFolder() / "config.json"));

    FakeHub other;
    ScopedEnv base("REGISTRY_URL", other.server.baseURL());
    other.addBundle(vadRepo, vadBundle);
    other.setFileResponse(vadRepo, vadBundle + "/weights.bin", Response::text("gone", 404));
    auto e = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, dir.path() / "second"); });
    EXPECT_EQ(e.kind, Error::Kind::downloadFailed);
    EXPECT_EQ(e.path, vadBundle + "/weights.bin");
    try {
        std::rethrow_exception(e.underlying);
    } catch (const DomainError& http) {
        EXPECT_EQ(http.domain, "HTTP");
        EXPECT_EQ(http.code, 404);
    }
    EXPECT_EQ(e.description(), "The model server does not have " + vadBundle + "/weights.bin of " +
                                   vadRepo + " (HTTP 404).");
    EXPECT_FALSE(
        fs::exists(dir.path() / "second" / "silero-vad-coreml" / vadBundle / "weights.bin"));
    for (const auto& [path, content] : readTree(dir.path() / "second"))
        EXPECT_EQ(path.find("velto-download-"), std::string::npos) << "left behind: " << path;
}

// A file the hub does not serve is named with its model, as a listing the hub does not answer
// is; a variant's file keeps its folder in the hub's repository.
TEST_F(HubTest, FilesTheHubDidNotServeSayWhichFileOfWhichModel) {
    const std::string weights = vadBundle + "/weights.bin";
    struct Case {
        Repo repo;
        std::string file;
        int status;
        std::string description;
    };
    const Case cases[] = {
        {Repo::vad, weights, 404,
         "The model server does not have " + weights + " of " + vadRepo + " (HTTP 404)."},
        {Repo::vad, weights, 410,
         "The model server does not have " + weights + " of " + vadRepo + " (HTTP 410)."},
        {Repo::vad, "config.json", 403,
         "The model server refused access to config.json of " + vadRepo + " (HTTP 403)."},
        {Repo::vad, weights, 500,
         "The model server failed while sending " + weights + " of " + vadRepo +
             " (HTTP 500); try again later."},
        {Repo::vad, weights, 400,
         "The model server would not send " + weights + " of " + vadRepo + " (HTTP 400)."},
        {Repo::parakeetEou160, "160ms/vocab.json", 404,
         "The model server does not have 160ms/vocab.json of " + eouRepo + " (HTTP 404)."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        CaseHub local;
        local.addFile(vadRepo, "config.json", "{}");
        local.addBundle(eouRepo, "160ms/decoder.mlmodelc");
        local.addFile(eouRepo, "160ms/vocab.json", "{}");
        local.setFileResponse(c.repo == Repo::vad ? vadRepo : eouRepo, c.file,
                              Response::text("no", c.status));
        auto e = hubErrorOf(
            [&] { DownloadUtils::downloadRepo(c.repo, dir.path() / std::to_string(++n)); });
        EXPECT_EQ(e.kind, Error::Kind::downloadFailed);
        EXPECT_EQ(e.path, c.file);
        EXPECT_EQ(e.statusCode, c.status);
        EXPECT_EQ(e.description(), c.description);
    }
}

TEST_F(HubTest, AListingArrayHoldingANonObjectListsNothing) {
    hub.setListing(vadRepo, "", Response::json(R"([{"type":"file","path":"config.json"}, 7])"));
    hub.addFile(vadRepo, "config.json", "{}");
    EXPECT_EQ(hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); }).kind,
              Error::Kind::modelNotFound);
    EXPECT_TRUE(hub.fileRequests().empty()) << "an array holding a non-object lists nothing";
}

// ---- untrusted listings ----

TEST_F(HubTest, AHostileListingCannotWriteOutsideTheRepositoryFolder) {
    LogCapture logs;
    addVadRepository();
    const std::vector<std::string> hostile = {"../escape.json", "../../escape.json",
                                              "/tmp/absolute.json",
                                              vadBundle + "/../../sneaky.json"};
    auto body = velto::rt::Json::array();
    for (const auto& path : hostile) {
        body.push_back({{"type", "file"}, {"path", path}, {"size", 4}});
        hub.addFile(vadRepo, path, "evil");
    }
    body.push_back({{"type", "directory"}, {"path", "../up"}});
    body.push_back({{"type", "directory"}, {"path", vadBundle}});
    body.push_back({{"type", "file"}, {"path", "config.json"}, {"size", 21}});
    hub.setListing(vadRepo, "", Response::json(body.dump()));
    // A folder that lists itself and a folder elsewhere must not lead the walk in circles.
    auto inner = velto::rt::Json::array();
    inner.push_back({{"type", "directory"}, {"path", vadBundle}});
    inner.push_back({{"type", "directory"}, {"path", "elsewhere/" + vadBundle}});
    for (auto& [name, content] : bundleFiles("fixture"))
        inner.push_back(
            {{"type", "file"}, {"path", vadBundle + "/" + name}, {"size", content.size()}});
    hub.setListing(vadRepo, vadBundle, Response::json(inner.dump()));

    DownloadUtils::downloadRepo(Repo::vad, models());

    EXPECT_FALSE(fs::exists(dir.path() / "escape.json"));
    EXPECT_FALSE(fs::exists(models() / "escape.json"));
    EXPECT_FALSE(fs::exists(models() / "sneaky.json"));
    EXPECT_EQ(keysOf(readTree(vadFolder())),
              (std::set<std::string>{vadBundle + "/coremldata.bin", vadBundle + "/weights.bin",
                                     "config.json"}));
    for (const auto& fetched : hub.fileRequests())
        EXPECT_EQ(fetched.find(".."), std::string::npos) << fetched;
    EXPECT_EQ(hub.listingRequests(), (std::vector<std::string>{"", vadBundle}));
    EXPECT_TRUE(
        logs.contains("Skipping unsafe path in the listing of silero-vad-coreml: ../escape.json"));
}

// A listed entry that is no plain relative file path is skipped at the listing, before any file
// is moved: one ending in "/" named the bundle folder, and moving a file there removed the
// folder with the files just fetched into it.
TEST_F(HubTest, ListedPathsThatAreNoPlainRelativeFilePathsAreSkipped) {
    const std::string notPlain[] = {vadBundle + "/",
                                    "config.json/",
                                    vadBundle + "//weights.bin",
                                    vadBundle + "/./coremldata.bin",
                                    "./config.json",
                                    "docs\\notes.json",
                                    vadBundle + "\\weights.bin"};
    const auto bundle = bundleFiles("fixture");
    const std::map<std::string, std::string> expected{
        {vadBundle + "/coremldata.bin", bundle.at("coremldata.bin")},
        {vadBundle + "/weights.bin", bundle.at("weights.bin")},
        {"config.json", R"({"sample_rate":16000})"}};
    addVadRepository();
    int n = 0;
    for (const auto& path : notPlain) {
        SCOPED_TRACE(path);
        // After the bundle and the side file, so that their files are in place first.
        auto root = velto::rt::Json::array();
        root.push_back({{"type", "directory"}, {"path", vadBundle}});
        root.push_back({{"type", "file"}, {"path", "config.json"}, {"size", 21}});
        root.push_back({{"type", "file"}, {"path", path}, {"size", 4}});
        hub.setListing(vadRepo, "", Response::json(root.dump()));
        hub.setFileResponse(vadRepo, path, Response::text("evil"));
        hub.server.clearRequests();
        LogCapture logs;
        const auto folder = dir.path() / std::to_string(++n) / "silero-vad-coreml";

        DownloadUtils::downloadRepo(Repo::vad, folder.parent_path());

        EXPECT_EQ(readTree(folder), expected);
        EXPECT_TRUE(DownloadUtils::matchesListingRecord(folder));
        const auto fetched = hub.fileRequests();
        EXPECT_EQ(std::count(fetched.begin(), fetched.end(), path), 0);
        EXPECT_TRUE(
            logs.contains("Skipping unsafe path in the listing of silero-vad-coreml: " + path));
    }
}

// A listing that names one path both as a file and as a folder of other files is refused before
// anything is fetched or moved: the file could only take the folder's place, with the files just
// fetched into it, or the folder the file's. The copy already there stays as it is.
TEST_F(HubTest, AListingNamingOnePathAsAFileAndAFolderFailsBeforeAnythingIsFetched) {
    addVadRepository();
    DownloadUtils::downloadRepo(Repo::vad, models());
    const auto copy = readTree(vadFolder());
    const auto record = readFile(vadFolder() / DownloadUtils::listingRecordName);
    using Json = velto::rt::Json;
    const auto file = [](const std::string& path, std::size_t size) {
        return Json{{"type", "file"}, {"path", path}, {"size", size}};
    };
    const auto folder = [](const std::string& path) {
        return Json{{"type", "directory"}, {"path", path}};
    };
    const auto analytics = vadBundle + "/analytics";
    const auto weights = vadBundle + "/weights.bin";
    // Served as listed, so that a download that went ahead would find every file.
    for (const auto& [path, body] :
         std::map<std::string, std::string>{{analytics, "file"},
                                            {analytics + "/coremldata.bin", "8 bytes!"},
                                            {"config.json/extra.json", "json"},
                                            {weights + "/part.bin", "part"}})
        hub.setFileResponse(vadRepo, path, Response::text(body));
    struct Case {
        const char* name;
        Json root;    // entries after the bundle's folder and config.json
        Json bundle;  // entries after the bundle's two files
        std::map<std::string, Json> folders;
        std::string clash;
    };
    const Case cases[] = {
        {"a file named as a listed folder, after it",
         Json::array(),
         Json::array({folder(analytics), file(analytics, 4)}),
         {{analytics, Json::array({file(analytics + "/coremldata.bin", 8)})}},
         analytics},
        {"a file named as a listed folder, before it",
         Json::array(),
         Json::array({file(analytics, 4), folder(analytics)}),
         {{analytics, Json::array({file(analytics + "/coremldata.bin", 8)})}},
         analytics},
        {"a file below a listed file",
         Json::array({file("config.json/extra.json", 4)}),
         Json::array(),
         {},
         "config.json"},
        {"a folder below a listed file",
         Json::array(),
         Json::array({folder(weights)}),
         {{weights, Json::array({file(weights + "/part.bin", 4)})}},
         weights},
    };
    const auto bundle = bundleFiles("fixture");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = Json::array({folder(vadBundle), file("config.json", 21)});
        root.insert(root.end(), c.root.begin(), c.root.end());
        hub.setListing(vadRepo, "", Response::json(root.dump()));
        auto inner =
            Json::array({file(vadBundle + "/coremldata.bin", bundle.at("coremldata.bin").size()),
                         file(weights, bundle.at("weights.bin").size())});
        inner.insert(inner.end(), c.bundle.begin(), c.bundle.end());
        hub.setListing(vadRepo, vadBundle, Response::json(inner.dump()));
        for (const auto& [path, listing] : c.folders)
            hub.setListing(vadRepo, path, Response::json(listing.dump()));
        hub.server.clearRequests();

        const auto e = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
        EXPECT_EQ(e.kind, Error::Kind::listingClash);
        EXPECT_EQ(e.description(), "The model server lists " + c.clash + " of " + vadRepo +
                                       " both as a file and as a folder, so its files cannot "
                                       "be laid out; nothing was downloaded.");
        EXPECT_TRUE(hub.fileRequests().empty());
        EXPECT_EQ(readTree(vadFolder()), copy);
        EXPECT_EQ(readFile(vadFolder() / DownloadUtils::listingRecordName), record);
    }
}

// What stands in the way in the copy (left by a listing of another layout, or put there by
// hand) is kept and said in a sentence: a folder where a listed file goes is never removed for
// it, and a file where a listed folder goes fails the download in words, not the file system's.
TEST_F(HubTest, WhatStandsInTheWayInTheCopyIsKeptAndSaidInASentence) {
    addVadRepository();
    const struct {
        const char* name;
        std::string path;
        bool folder;
        std::string description;
    } cases[] = {
        {"a folder where a file goes", "config.json", true,
         "The model copy of silero-vad-coreml has a folder at config.json, where the model "
         "server lists a file. Remove the model and download it again."},
        {"a file where a folder goes", vadBundle, false,
         "The model copy of silero-vad-coreml has a file at " + vadBundle +
             ", where the model server lists a folder. Remove the model and download it again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(vadFolder());
        const auto mine = c.folder ? vadFolder() / c.path / "mine.txt" : vadFolder() / c.path;
        writeFile(mine, "mine");

        const auto e = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
        EXPECT_EQ(e.kind, Error::Kind::copyClash);
        EXPECT_EQ(e.description(), c.description);
        EXPECT_EQ(readFile(mine), "mine");
        EXPECT_TRUE(leftovers().empty());
    }
}

// ---- listings that cannot be laid out as they are ----

// A file listed twice is kept once. Listed with two sizes it is refused before anything is
// fetched: the second entry cut the file just fetched to its own size and the download said it
// was done (or the copy never matched its record again).
TEST_F(HubTest, AFileListedTwiceIsKeptOnceAndWithTwoSizesRefused) {
    using Json = velto::rt::Json;
    const auto copy = downloadedCopy();
    const struct {
        const char* name;
        Json first, second;  // the sizes of config.json (21 bytes); null: none
    } refused[] = {
        {"the second listed empty", 21, 0},
        {"the first listed empty", 0, 21},
        {"the second without a size", 21, nullptr},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        hub.setListing(
            vadRepo, "",
            Response::json(Json::array({listedFolder(vadBundle), listedFile("config.json", c.first),
                                        listedFile("config.json", c.second)})
                               .dump()));
        hub.server.clearRequests();
        const auto e = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
        EXPECT_EQ(e.kind, Error::Kind::listedTwice);
        EXPECT_EQ(e.description(), "The model server lists config.json of " + vadRepo +
                                       " twice, with different sizes, so it cannot be "
                                       "downloaded; nothing was downloaded.");
        EXPECT_TRUE(hub.fileRequests().empty());
        expectUnchanged(copy);
    }

    // Listed twice with one size, in one listing and in two, each file is fetched and recorded
    // once.
    const auto bundle = bundleFiles("fixture");
    auto inner = Json::array();
    for (int twice = 0; twice < 2; ++twice)
        for (const auto& [name, content] : bundle)
            inner.push_back(listedFile(vadBundle + "/" + name, content.size()));
    inner.push_back(listedFile("config.json", 21));
    hub.setListing(vadRepo, vadBundle, Response::json(inner.dump()));
    hub.setListing(
        vadRepo, "",
        Response::json(Json::array({listedFile("config.json", 21), listedFile("config.json", 21),
                                    listedFolder(vadBundle)})
                           .dump()));
    hub.server.clearRequests();
    LogCapture logs;
    const auto fresh = dir.path() / "fresh";
    DownloadUtils::downloadRepo(Repo::vad, fresh);
    EXPECT_EQ(readTree(fresh / "silero-vad-coreml"), copy.files);
    EXPECT_EQ(hub.fileRequests().size(), 3u);
    EXPECT_TRUE(logs.contains("Found 3 files to download"));
    EXPECT_EQ(readFile(fresh / "silero-vad-coreml" / DownloadUtils::listingRecordName),
              copy.record);
}

// The listing walk ends in a sentence: a hub whose every folder lists its child folder twice
// doubled the walk at every level (938 listings in 42 s, and no end), and one whose folders keep
// naming new ones is cut off at a number of listings.
TEST_F(HubTest, AListingWalkThatWouldNotEndFailsInASentence) {
    using Json = velto::rt::Json;
    const struct {
        const char* name;
        std::function<Json(const std::string&)> listing;  // of a folder below the root
        std::size_t listings;
        std::string reason;
    } cases[] = {
        {"every folder lists its child twice",
         [&](const std::string& dir) {
             return Json::array({listedFolder(dir + "/d"), listedFolder(dir + "/d")});
         },
         DownloadUtils::maxListingDepth + 1,  // the root, then one a level
         "folders more than " + std::to_string(DownloadUtils::maxListingDepth) + " deep"},
        {"a folder lists more folders than a walk lists",
         [&](const std::string& dir) {
             auto body = Json::array();
             if (dir == vadBundle)
                 for (std::size_t k = 0; k < DownloadUtils::maxRepositoryListings; ++k)
                     body.push_back(listedFolder(dir + "/f" + std::to_string(k)));
             return body;
         },
         DownloadUtils::maxRepositoryListings,
         "more than " + std::to_string(DownloadUtils::maxRepositoryListings) + " folders"},
    };
    const std::string below = "/api/models/" + vadRepo + "/tree/main/";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseHub local;
        local.setListing(vadRepo, "",
                         Response::json(Json::array({listedFolder(vadBundle)}).dump()));
        std::atomic<std::size_t> answered{0};
        local.server.route("GET", below + "*", [&](Exchange& ex) {
            // A walk without bounds is cut off here, so that the test ends either way.
            if (++answered > 2 * DownloadUtils::maxRepositoryListings)
                return ex.respond(Response::json(R"({"error":"Entry not found"})", 404));
            ex.respond(Response::json(c.listing(ex.request().path.substr(below.size())).dump()));
        });

        const auto e = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
        EXPECT_EQ(e.kind, Error::Kind::listingWithoutEnd);
        EXPECT_EQ(e.description(), "The model server's listing of " + vadRepo + " does not end (" +
                                       c.reason + "); nothing was downloaded.");
        const auto listed = local.listingRequests();
        EXPECT_EQ(listed.size(), c.listings);
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size())
            << "a folder listed twice";
        EXPECT_TRUE(local.fileRequests().empty());
    }
}

// A listed name longer than the file system takes is refused before anything is fetched, in a
// sentence naming the file as the model's folder has it: its move into place failed in the
// file system's own words with two paths into the profile, or the download said it was done
// without it.
TEST_F(HubTest, AListedNameTooLongForTheFileSystemIsRefusedInASentence) {
    using Json = velto::rt::Json;
    const auto copy = downloadedCopy();
    const std::string longName = std::string(251, 'n') + ".json";  // 256 bytes
    const std::string longFolder = std::string(256, 'd');
    const struct {
        const char* name;
        Repo repo;
        std::string listed;    // as the hub lists it
        std::string relative;  // as the model's folder would have it
        std::string folder;
    } cases[] = {
        {"a file's name", Repo::vad, longName, longName, "silero-vad-coreml"},
        {"a folder's name", Repo::vad, longFolder + "/notes.json", longFolder + "/notes.json",
         "silero-vad-coreml"},
        {"in a variant's folder", Repo::parakeetEou160, "160ms/" + longName, longName,
         "parakeet-eou-streaming/160ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseHub local;
        if (c.repo == Repo::vad)
            local.setListing(
                vadRepo, "",
                Response::json(Json::array({listedFolder(vadBundle), listedFile("config.json", 21),
                                            listedFile(c.listed, 4)})
                                   .dump()));
        else
            local.setListing(eouRepo, "160ms",
                             Response::json(Json::array({listedFile(c.listed, 4)}).dump()));
        local.setFileResponse(c.repo == Repo::vad ? vadRepo : eouRepo, c.listed,
                              Response::text("long"));

        const auto e = hubErrorOf([&] { DownloadUtils::downloadRepo(c.repo, models()); });
        EXPECT_EQ(e.kind, Error::Kind::nameTooLong);
        EXPECT_EQ(e.description(), "The model server lists " + c.relative + " for " + c.folder +
                                       ", with a name longer than the 255 bytes this system "
                                       "allows; nothing was downloaded.");
        EXPECT_TRUE(local.fileRequests().empty());
        expectUnchanged(copy);
        if (c.repo != Repo::vad)
            EXPECT_FALSE(fs::exists(models() / c.folder / DownloadUtils::listingRecordName));
    }

    // A name of the longest length the file system takes is downloaded as any other.
    const std::string longest = std::string(250, 'n') + ".json";
    hub.addFile(vadRepo, longest, "{}");
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_EQ(readFile(vadFolder() / longest), "{}");
    EXPECT_TRUE(DownloadUtils::matchesListingRecord(vadFolder()));
}

// A listing naming the place of the folder's record is the server's fault and said so, before
// anything is fetched: it was told to remove the model and download it again, which could not
// help, or the download said it was done without the file.
TEST_F(HubTest, AListingNamingTheRecordsPlaceIsRefusedAsTheServersFault) {
    using Json = velto::rt::Json;
    const auto copy = downloadedCopy();
    const std::string recordName = DownloadUtils::listingRecordName;
    for (const auto& listed : {recordName + "/notes.json", recordName}) {
        SCOPED_TRACE(listed);
        hub.setListing(
            vadRepo, "",
            Response::json(Json::array({listedFolder(vadBundle), listedFile("config.json", 21),
                                        listedFile(listed, 4)})
                               .dump()));
        hub.setFileResponse(vadRepo, listed, Response::text("evil"));
        hub.server.clearRequests();

        const auto e = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
        EXPECT_EQ(e.kind, Error::Kind::reservedPath);
        EXPECT_EQ(e.description(), "The model server lists " + listed + " of " + vadRepo +
                                       ", a name this application keeps for its own record of "
                                       "the download. The server's listing is at fault; nothing "
                                       "was downloaded.");
        EXPECT_TRUE(hub.fileRequests().empty());
        expectUnchanged(copy);
    }
}

// A link where a listed file goes is replaced by the file, never followed: it was skipped as
// "resolving outside" the folder, the download said it was done, and the model fell back for
// good. A link out of the folder where a listed folder goes is kept and said in a sentence.
TEST_F(HubTest, ALinkInTheCopyIsReplacedByTheFileOrSaidInASentence) {
    addVadRepository();
    hub.addFile(vadRepo, "empty.json", "");
    const auto outside = dir.path() / "outside";
    // Of the listed size, so that a size check alone would take it.
    const std::map<std::string, std::string> elsewhere{{"config.json", std::string(21, 'o')},
                                                       {"empty.json", "keep"}};
    for (const auto& [name, content] : elsewhere) writeFile(outside / name, content);
    DownloadUtils::downloadRepo(Repo::vad, dir.path() / "plain");
    const auto expected = readTree(dir.path() / "plain" / "silero-vad-coreml");
    const struct {
        const char* name;
        std::string at;
        fs::path target;
    } replaced[] = {
        {"a link to a file elsewhere", "config.json", outside / "config.json"},
        {"a link where an empty file goes", "empty.json", outside / "empty.json"},
        {"a link to nothing", vadBundle + "/weights.bin", outside / "nothing"},
    };
    int n = 0;
    for (const auto& c : replaced) {
        SCOPED_TRACE(c.name);
        const auto folder = dir.path() / std::to_string(++n) / "silero-vad-coreml";
        fs::create_directories((folder / c.at).parent_path());
        fs::create_symlink(c.target, folder / c.at);

        DownloadUtils::downloadRepo(Repo::vad, folder.parent_path());

        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / c.at)));
        EXPECT_EQ(readTree(folder), expected);
        EXPECT_TRUE(DownloadUtils::matchesListingRecord(folder));
        EXPECT_EQ(readTree(outside), elsewhere);
    }

    const auto folder = dir.path() / "linked" / "silero-vad-coreml";
    fs::create_directories(folder);
    fs::create_directories(outside / "bundle");
    fs::create_directory_symlink(outside / "bundle", folder / vadBundle);
    const auto e =
        hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, folder.parent_path()); });
    EXPECT_EQ(e.kind, Error::Kind::copyClash);
    EXPECT_EQ(e.description(),
              "The model copy of silero-vad-coreml has a link to another place at " + vadBundle +
                  ", where the model server lists a folder. Remove the model "
                  "and download it again.");
    EXPECT_TRUE(fs::is_symlink(folder / vadBundle));
    EXPECT_EQ(readTree(outside), elsewhere);
    EXPECT_FALSE(DownloadUtils::matchesListingRecord(folder));
}

// ---- token, redirects, proxies ----

TEST_F(HubTest, TheTokenGoesToTheHubButNotAlongARedirectElsewhere) {
    ScopedEnv token("HF_TOKEN", "hf_secret");
    TestServer cdn;
    cdn.route("GET", "/blobs/config", Response::text("from the cdn"));
    addVadRepository();
    hub.addFile(vadRepo, "config.json", "from the cdn");  // listed with the cdn's size
    hub.setFileResponse(vadRepo, "config.json", Response::redirect(cdn.url("/blobs/config")));

    DownloadUtils::downloadRepo(Repo::vad, models());

    EXPECT_EQ(readFile(vadFolder() / "config.json"), "from the cdn");
    for (const auto& r : hub.server.requests())
        EXPECT_EQ(r.header("Authorization"), "Bearer hf_secret") << r.path;
    ASSERT_EQ(cdn.requestCount(), 1u);
    EXPECT_FALSE(cdn.lastRequest()->header("Authorization")) << "the token stays with the hub";
}

TEST_F(HubTest, TokenVariablesAndWhereTheTokenMayGo) {
    struct Case {
        std::optional<std::string> hf, hub, api;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "second", "third", "second"},
        {std::nullopt, std::nullopt, "third", "third"},
        {"", "second", "third", ""},
        {"first", "second", "third", "first"},
    };
    for (const auto& c : cases) {
        ScopedEnv a("HF_TOKEN", c.hf), b("HUGGING_FACE_HUB_TOKEN", c.hub),
            d("HUGGINGFACEHUB_API_TOKEN", c.api);
        EXPECT_EQ(DownloadUtils::hubToken(), c.expected);
    }
    {
        ScopedEnv empty("HF_TOKEN", "");
        hub.server.route("GET", "/probe", Response::text("ok"));
        DownloadUtils::fetchData(*URL::parse(hub.server.url("/probe")));
        auto sent = hub.server.lastRequest()->header("Authorization");
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->rfind("Bearer", 0), 0u);
        EXPECT_LE(sent->size(), 7u) << "an empty token sends the bare scheme";
    }
    ScopedEnv token("HF_TOKEN", "hf_secret");
    struct Where {
        const char* base;
        const char* url;
        bool allowed;
    };
    const Where places[] = {
        {"https://hub.test", "https://hub.test/api/models/x/tree/main", true},
        {"https://hub.test", "https://other.test/x", false},
        {"https://hub.test", "http://hub.test/x", false},
        {"http://hub.test", "http://hub.test/x", false},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x", true},
        {"http://localhost:8080", "http://localhost:8080/x", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:9090/x", false},
        {"http://127.9.8.7:8080", "http://127.9.8.7:8080/x", true},
        {"http://[::1]:8080", "http://[::1]:8080/x", true},
        // Names are not judged by their text: these resolve wherever their owner wants.
        {"http://127.attacker.example:8080", "http://127.attacker.example:8080/x", false},
        {"http://localhost.attacker.example", "http://localhost.attacker.example/x", false},
        {"http://127.0.0.1.nip.example", "http://127.0.0.1.nip.example/x", false},
    };
    for (const auto& w : places) {
        SCOPED_TRACE(std::string(w.base) + " -> " + w.url);
        ModelRegistry::setBaseURL(w.base);
        auto url = *URL::parse(w.url);
        EXPECT_EQ(DownloadUtils::mayCarryToken(url), w.allowed);
        EXPECT_EQ(DownloadUtils::makeRequest(url).value("Authorization").has_value(), w.allowed);
        EXPECT_EQ(DownloadUtils::makeRequest(url).timeoutInterval, rt::seconds(1800));
    }
    ModelRegistry::setBaseURL(std::nullopt);
}

TEST_F(HubTest, AnExplicitProxyCarriesEveryRequest) {
    TestServer proxy;
    proxy.enableForwardProxy();
    ScopedEnv viaProxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    DownloadUtils::resetSharedSession();
    addVadRepository();

    DownloadUtils::downloadRepo(Repo::vad, models());

    EXPECT_EQ(keysOf(readTree(vadFolder())).size(), 3u);
    const auto proxied = proxy.requests();
    ASSERT_EQ(proxied.size(), hub.server.requestCount());
    for (const auto& r : proxied)
        EXPECT_EQ(r.target.rfind(hub.server.baseURL() + "/", 0), 0u) << r.target;

    // The session keeps the proxy it was made with.
    ScopedEnv changed("http_proxy", std::nullopt);
    DownloadUtils::downloadRepo(Repo::vad, dir.path() / "again");
    EXPECT_EQ(proxy.requestCount(), hub.server.requestCount());
}

TEST_F(HubTest, ThePlainHttpTokenNeverGoesThroughAProxy) {
    ScopedEnv token("HF_TOKEN", "hf_secret");
    TestServer proxy;
    proxy.enableForwardProxy();
    ScopedEnv viaProxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    DownloadUtils::resetSharedSession();
    addVadRepository();

    DownloadUtils::downloadRepo(Repo::vad, models());

    EXPECT_EQ(keysOf(readTree(vadFolder())).size(), 3u);
    ASSERT_GT(proxy.requestCount(), 0u);
    for (const auto& r : proxy.requests())
        EXPECT_FALSE(r.header("Authorization")) << "the proxy read the token: " << r.target;
    EXPECT_FALSE(DownloadUtils::mayCarryToken(*URL::parse(hub.server.url("/x"))));
}

// ---- progress ----

TEST_F(HubTest, ProgressFollowsBytesWhenTheListingGivesSizes) {
    addVadRepository();
    hub.addFile(vadRepo, "big.json", std::string(200000, 'x'));
    ProgressLog log;
    DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, log.handler());
    const auto reports = log.reports();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front(), (Progress{0, Phase::listing()}));
    // In listing order: big.json, config.json, then the bundle's two files.
    double total = 200000 + 21;
    for (auto& [name, content] : bundleFiles("fixture"))
        total += static_cast<double>(content.size());
    double lastFraction = 0;
    int lastCount = 0;
    for (std::size_t k = 1; k < reports.size(); ++k) {
        const auto& r = reports[k];
        ASSERT_EQ(r.phase.kind, Phase::Kind::downloading) << "report " << k;
        EXPECT_EQ(r.phase.totalFiles, 4);
        EXPECT_GE(r.fractionCompleted, lastFraction) << "report " << k;
        EXPECT_GE(r.phase.completedFiles, lastCount) << "report " << k;
        EXPECT_LE(r.fractionCompleted, 1.0);
        lastFraction = r.fractionCompleted;
        lastCount = r.phase.completedFiles;
    }
    // While big.json arrives its bytes count, under the files finished before it (none).
    const auto whileBig = std::count_if(reports.begin() + 1, reports.end(), [](const Progress& p) {
        return p.phase.completedFiles == 0;
    });
    EXPECT_GE(whileBig, 2);
    const auto afterBig = std::find_if(reports.begin(), reports.end(), [](const Progress& p) {
        return p.phase == Phase::downloading(1, 4);
    });
    ASSERT_NE(afterBig, reports.end());
    EXPECT_DOUBLE_EQ(afterBig->fractionCompleted, 200000 / total);
    EXPECT_EQ(reports.back(), (Progress{1.0, Phase::downloading(4, 4)}));
}

TEST_F(HubTest, ProgressCountsFilesWhenTheListingGivesNoSizes) {
    for (auto& [name, content] : bundleFiles("fixture"))
        hub.addFile(vadRepo, vadBundle + "/" + name, content, std::nullopt);
    hub.addFile(vadRepo, "config.json", "{}", std::nullopt);
    ProgressLog log;
    DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, log.handler());
    EXPECT_EQ(log.reports(), (std::vector<Progress>{{0, Phase::listing()},
                                                    {1.0 / 3, Phase::downloading(1, 3)},
                                                    {2.0 / 3, Phase::downloading(2, 3)},
                                                    {1.0, Phase::downloading(3, 3)}}));
}

// ---- interruptions ----

TEST_F(HubTest, ACancelledOrBrokenTransferLeavesNothingHalfWritten) {
    addVadRepository();
    auto task = downloadHeldInsideConfig();
    if (HasFailure()) return;
    task.cancel();
    EXPECT_THROW(task.value(), rt::CancellationError);
    EXPECT_FALSE(fs::exists(vadFolder() / "config.json"));
    EXPECT_TRUE(leftovers().empty());

    hub.addFile(vadRepo, "config.json", "{}");
    hub.setFileResponse(vadRepo, "config.json", Response::text("{}"));
    hub.setFileHandler(vadRepo, vadBundle + "/weights.bin", [](Exchange& ex) {
        ex.sendHead(200, {}, 1000);
        ex.sendBody("partial");
        ex.dropConnection();
    });
    EXPECT_THROW(DownloadUtils::downloadRepo(Repo::vad, models()), URLError);
    EXPECT_FALSE(fs::exists(vadFolder() / vadBundle / "weights.bin"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(readFile(vadFolder() / "config.json"), "{}");
    EXPECT_TRUE(fs::exists(vadFolder() / vadBundle / "coremldata.bin")) << "finished files stay";
}

// A transfer ended by a kill leaves its temporary file, which no later download used to remove:
// the model's next download removes those in its own folder, and nothing else.
TEST_F(HubTest, TheNextDownloadRemovesTheTemporariesOfAKilledTransfer) {
    addVadRepository();
    auto task = downloadHeldInsideConfig();
    const auto inFlight = leftovers();
    ASSERT_EQ(inFlight.size(), 1u);
    // The temporary as a kill leaves it (the cancellation removes it; a kill does not).
    const auto killed = models() / inFlight.front();
    fs::create_hard_link(killed, dir.path() / "kept");
    task.cancel();
    EXPECT_THROW(task.value(), rt::CancellationError);
    fs::rename(dir.path() / "kept", killed);
    hub.setFileResponse(vadRepo, "config.json", Response::text(R"({"sample_rate":16000})"));
    hub.server.releaseAllStalls();

    const fs::path stale[] = {killed, vadFolder() / vadBundle / "velto-download-x1Y2z3"};
    writeFile(stale[1], "partial");
    const fs::path kept[] = {
        models() / "velto-download-Ab12Cd",                                       // no model's
        models() / "parakeet-eou-streaming" / "320ms" / "velto-download-Ab12Cd",  // another's
        vadFolder() / "velto-download-notes.json",                                // other names
        vadFolder() / "velto-download-Ab12C",
        vadFolder() / "velto-download-Qw3rty" / "notes.json",
    };
    for (const auto& path : kept) writeFile(path, "keep");
    LogCapture logs;

    DownloadUtils::downloadRepo(Repo::vad, models());

    for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_EQ(readFile(path), "keep") << path;
    EXPECT_TRUE(DownloadUtils::matchesListingRecord(vadFolder()));
    EXPECT_TRUE(logs.contains("Removed the temporary file of an interrupted download: "));
}

// A body that does not fit on the disk says why it could not be written, and leaves nothing.
TEST_F(HubTest, AFullDiskIsNamedAsTheReason) {
    const auto small = dir.path() / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        GTEST_SKIP() << "a small file system needs a tmpfs mount: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    addVadRepository();
    hub.addFile(vadRepo, "big.json", std::string(256 * 1024, 'x'));
    try {
        DownloadUtils::downloadRepo(Repo::vad, small);
        FAIL() << "a body larger than the disk was written";
    } catch (const URLError& e) {
        EXPECT_EQ(e.kind, URLError::Kind::cannotWriteToFile);
        EXPECT_EQ(e.description(),
                  "The downloaded data could not be written to a file: No space left on device.");
    }
    for (const auto& [path, content] : readTree(small))
        EXPECT_EQ(path.find("velto-download-"), std::string::npos) << "left behind: " << path;
}

// ---- model loading ----

TEST_F(HubTest, ACompleteRepositoryLoadsWithoutTheHub) {
    LogCapture logs;
    for (auto& [name, content] : bundleFiles("fixture"))
        writeFile(vadFolder() / vadBundle / name, content);
    writeFile(vadFolder() / "Second.mlmodelc" / "coremldata.bin",
              bundleFiles("fixture").at("coremldata.bin"));
    writeFile(vadFolder() / "Second.mlmodelc" / "weights.bin",
              bundleFiles("fixture").at("weights.bin"));
    ProgressLog log;
    auto loaded = DownloadUtils::loadModels(Repo::vad, {vadBundle, "Second.mlmodelc"}, models(),
                                            MLComputeUnits::cpuOnly, std::nullopt, log.handler());
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.at(vadBundle)->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_TRUE(loaded.at(vadBundle)->configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(hub.server.requestCount(), 0u);
    EXPECT_EQ(log.reports(), (std::vector<Progress>{{0.5, Phase::downloading(0, 0)},
                                                    {0.5, Phase::compiling(vadBundle)},
                                                    {0.75, Phase::compiling("Second.mlmodelc")},
                                                    {1.0, Phase::compiling("")}}));
    EXPECT_TRUE(logs.contains("Found silero-vad-coreml locally, no download needed"));
    EXPECT_TRUE(logs.contains("Compiled model " + vadBundle + " in "));

    ProgressLog empty;
    EXPECT_TRUE(DownloadUtils::loadModels(Repo::vad, {}, models(), MLComputeUnits::all,
                                          std::nullopt, empty.handler())
                    .empty());
    EXPECT_EQ(empty.reports(), (std::vector<Progress>{{0.5, Phase::downloading(0, 0)},
                                                      {1.0, Phase::compiling("")}}));
}

TEST_F(HubTest, AMissingModelIsDownloadedThenLoaded) {
    LogCapture logs;
    addVadRepository();
    ProgressLog log;
    auto loaded = DownloadUtils::loadModels(Repo::vad, {vadBundle}, models(), MLComputeUnits::all,
                                            std::nullopt, log.handler());
    ASSERT_TRUE(loaded.at(vadBundle));
    EXPECT_TRUE(logs.contains("Models not found in cache at "));
    const auto reports = log.reports();
    EXPECT_EQ(reports.front(), (Progress{0, Phase::listing()}));
    EXPECT_EQ(reports[reports.size() - 3], (Progress{0.5, Phase::downloading(3, 3)}));
    EXPECT_EQ(reports[reports.size() - 2], (Progress{0.5, Phase::compiling(vadBundle)}));
    EXPECT_EQ(reports.back(), (Progress{1.0, Phase::compiling("")}));
}

TEST_F(HubTest, AnUnsoundCopyPutThereByHandIsMendedFromTheListing) {
    addVadRepository();
    // Every required bundle is there, but one lacks its manifest and has stale weights.
    writeFile(vadFolder() / vadBundle / "weights.bin", "stale");
    writeFile(vadFolder() / "config.json", R"({"sample_rate":16000})");
    writeFile(vadFolder() / "stale.json", "from an older copy");
    try {
        DownloadUtils::loadModelsOnce(Repo::vad, {vadBundle}, models());
        FAIL() << "loaded a bundle without a manifest";
    } catch (const DownloadUtils::ModelFileError& e) {
        EXPECT_EQ(e.code, DownloadUtils::ModelFileError::fileReadCorruptFile);
        EXPECT_EQ(e.filePath.filename(), "coremldata.bin");
        EXPECT_EQ(e.description(), "Missing coremldata.bin in model: " + vadBundle);
    }
    EXPECT_EQ(hub.server.requestCount(), 0u);

    LogCapture logs;
    auto loaded = DownloadUtils::loadModels(Repo::vad, {vadBundle}, models());
    ASSERT_TRUE(loaded.at(vadBundle));
    EXPECT_TRUE(logs.contains("First load failed: Missing coremldata.bin in model: " + vadBundle));
    EXPECT_TRUE(logs.contains(
        "Comparing the local copy with the listing of silero-vad-coreml\xE2\x80\xA6"));
    // Only the missing and the short file came again; nothing else was touched.
    auto fetched = hub.fileRequests();
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{vadBundle + "/coremldata.bin",
                                                 vadBundle + "/weights.bin"}));
    EXPECT_EQ(readFile(vadFolder() / vadBundle / "weights.bin"),
              bundleFiles("fixture").at("weights.bin"));
    EXPECT_TRUE(fs::exists(vadFolder() / "stale.json"));

    // Now the copy agrees with its listing: a plain file where a bundle is expected is reported
    // as it is, without the hub.
    hub.server.clearRequests();
    writeFile(vadFolder() / "plain.mlmodelc", "not a folder");
    try {
        DownloadUtils::loadModels(Repo::vad, {"plain.mlmodelc"}, models());
        FAIL() << "loaded a plain file";
    } catch (const DownloadUtils::ModelFileError& e) {
        EXPECT_EQ(e.description(), "Model path is not a directory: plain.mlmodelc");
    }
    EXPECT_EQ(hub.server.requestCount(), 0u);
    EXPECT_TRUE(fs::exists(vadFolder() / "plain.mlmodelc"));
}

TEST_F(HubTest, ADamagedDownloadIsMendedFileByFileOnTheNextLoad) {
    // A download cut off part way, or a file cut short since: the copy does not count as
    // present, and the next load fetches exactly what is missing or short.
    addVadRepository();
    const auto weights = vadBundle + "/weights.bin";
    hub.setFileHandler(vadRepo, weights, [](Exchange& ex) {
        ex.sendHead(200, {}, 1000);
        ex.sendBody("partial");
        ex.dropConnection();
    });
    EXPECT_THROW(DownloadUtils::loadModels(Repo::vad, {vadBundle}, models()), URLError);
    ASSERT_TRUE(fs::exists(vadFolder() / vadBundle / "coremldata.bin"));
    EXPECT_FALSE(DownloadUtils::matchesListingRecord(vadFolder()));
    EXPECT_FALSE(DownloadUtils::modelFileExists(Repo::vad, models(), weights));
    hub.setFileResponse(vadRepo, weights, Response::text(bundleFiles("fixture").at("weights.bin")));

    struct Case {
        const char* name;
        std::string file;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"cut off before the file", weights, [](const fs::path&) {}},
        {"a file removed", weights, [](const fs::path& p) { fs::remove(p); }},
        {"a file cut short", weights, [](const fs::path& p) { fs::resize_file(p, 3); }},
        {"a side file cut short", "config.json",
         [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); }},
        {"a file grown", "config.json", [](const fs::path& p) { writeFile(p, readFile(p) + " "); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = vadFolder() / c.file;
        if (fs::exists(path)) c.damage(path);
        hub.server.clearRequests();
        LogCapture logs;
        auto loaded = DownloadUtils::loadModels(Repo::vad, {vadBundle}, models());
        EXPECT_TRUE(loaded.at(vadBundle));
        EXPECT_EQ(hub.fileRequests(), std::vector<std::string>{c.file});
        EXPECT_TRUE(DownloadUtils::matchesListingRecord(vadFolder()));
        EXPECT_FALSE(logs.contains("First load failed"));
        EXPECT_TRUE(leftovers().empty());
    }
    EXPECT_EQ(readTree(vadFolder()).at(weights), bundleFiles("fixture").at("weights.bin"));
}

// A listing record that is no regular file makes the copy incomplete without being read: a FIFO
// would hold the status check for good and /dev/zero never ends.
TEST_F(HubTest, AListingRecordOfAnotherKindIsNeverRead) {
    using namespace std::chrono_literals;
    velto::testing::HeldThreadGuard guard("reading a listing record of another kind", 20s);
    addVadRepository();
    DownloadUtils::downloadRepo(Repo::vad, models());
    const auto record = vadFolder() / DownloadUtils::listingRecordName;
    const std::string written = readFile(record);
    ASSERT_TRUE(DownloadUtils::matchesListingRecord(vadFolder()));

    std::optional<velto::testing::FifoWithWriter> fifo;
    struct Case {
        const char* name;
        std::function<void()> put;
    };
    const Case cases[] = {
        {"a FIFO", [&] { fifo.emplace(record); }},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", record); }},
        {"a folder", [&] { fs::create_directory(record); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record);
        c.put();
        EXPECT_FALSE(DownloadUtils::matchesListingRecord(vadFolder()));
        guard.beat();
    }
    ASSERT_TRUE(fifo);
    EXPECT_FALSE(fifo->opened());
    fs::remove(record);
    writeFile(record, written);
    EXPECT_TRUE(DownloadUtils::matchesListingRecord(vadFolder())) << "the record as written";
}

TEST_F(HubTest, AnIntactCopyThatCannotLoadIsReportedAndNeverFetchedAgain) {
    // Bundles as the hub serves them that will always fail: a program the parser refuses, and
    // a bundle without its manifest.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string message;
    };
    const Case cases[] = {
        {"a program the parser refuses",
         {{"coremldata.bin", "compiled"}, {"model.mil", "program(1.0) { this is not MIL"}},
         "cannot be loaded: model.mil, "},
        {"a bundle without its manifest", {{"weights.bin", "weights"}}, "Missing coremldata.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHub local;
        ScopedEnv base("REGISTRY_URL", local.server.baseURL());
        for (const auto& [name, content] : c.files)
            local.addFile(vadRepo, vadBundle + "/" + name, content);
        const auto folder = dir.path() / c.name;
        LogCapture logs;
        for (int attempt = 0; attempt < 3; ++attempt) {
            try {
                DownloadUtils::loadModels(Repo::vad, {vadBundle}, folder);
                ADD_FAILURE() << "loaded";
            } catch (const velto::rt::Error& e) {
                EXPECT_NE(e.description().find(c.message), std::string::npos) << e.description();
                EXPECT_EQ(e.description().find(dir.path().string()), std::string::npos)
                    << "a path into the profile: " << e.description();
            }
        }
        EXPECT_EQ(local.fileRequests().size(), c.files.size()) << "each file fetched once";
        EXPECT_EQ(readTree(folder / "silero-vad-coreml" / vadBundle), c.files);
        EXPECT_FALSE(logs.contains("Comparing the local copy"));
        EXPECT_EQ(std::count_if(logs.records.begin(), logs.records.end(),
                                [](const auto& r) {
                                    return r.message.rfind("Model load failed with a complete copy",
                                                           0) == 0;
                                }),
                  3)
            << "one line a load";
    }
}

TEST_F(HubTest, HostileListingsAndBodiesOfAnotherLengthFail) {
    // Listings over the caps, or with a negative size, fail before any file is fetched.
    struct ListingCase {
        const char* name;
        std::function<velto::rt::Json()> listing;
        Error::Kind kind;
    };
    const ListingCase listings[] = {
        {"too many files",
         [] {
             auto body = velto::rt::Json::array();
             for (std::size_t k = 0; k <= DownloadUtils::maxRepositoryFiles; ++k)
                 body.push_back(
                     {{"type", "file"}, {"path", "f" + std::to_string(k) + ".json"}, {"size", 2}});
             return body;
         },
         Error::Kind::repositoryTooLarge},
        {"too many bytes",
         [] {
             auto body = velto::rt::Json::array();
             for (const char* name : {"a.json", "b.json"})
                 body.push_back({{"type", "file"},
                                 {"path", name},
                                 {"size", DownloadUtils::maxRepositoryBytes / 2 + 1}});
             return body;
         },
         Error::Kind::repositoryTooLarge},
        {"a negative size",
         [] {
             auto body = velto::rt::Json::array();
             body.push_back({{"type", "file"}, {"path", "config.json"}, {"size", -5}});
             return body;
         },
         Error::Kind::invalidResponse},
        // Read whole, a listing near the session's in-memory cap held the download for its
        // parse (45 s and 1.4 GB in the sanitized build).
        {"a listing body over its cap",
         [] {
             auto body = velto::rt::Json::array();
             body.push_back({{"type", "file"},
                             {"path", "padding.bin"},
                             {"size", 1},
                             {"note", std::string(DownloadUtils::maxListingBytes, ' ')}});
             return body;
         },
         Error::Kind::repositoryTooLarge},
    };
    for (const auto& c : listings) {
        SCOPED_TRACE(c.name);
        hub.setListing(vadRepo, "", Response::json(c.listing().dump()));
        EXPECT_EQ(hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, models()); }).kind,
                  c.kind);
        EXPECT_TRUE(hub.fileRequests().empty());
    }

    // A body shorter or longer than its listed size is a failed download that leaves no file.
    struct BodyCase {
        const char* name;
        std::int64_t listed;
        std::string body;
    };
    const BodyCase bodies[] = {
        {"short", 100, std::string(50, 'x')},
        {"long", 10, std::string(20, 'x')},
        {"far too long", 10, std::string(200000, 'x')},
    };
    for (const auto& c : bodies) {
        SCOPED_TRACE(c.name);
        CaseHub local;
        local.addFile(vadRepo, "config.json", c.body, c.listed);
        const auto folder = dir.path() / c.name;
        auto e = hubErrorOf([&] { DownloadUtils::downloadRepo(Repo::vad, folder); });
        EXPECT_EQ(e.kind, Error::Kind::downloadFailed);
        EXPECT_EQ(e.path, "config.json");
        EXPECT_FALSE(fs::exists(folder / "silero-vad-coreml" / "config.json"));
        for (const auto& [path, content] : readTree(folder))
            EXPECT_EQ(path.find("velto-download-"), std::string::npos) << "left behind: " << path;
    }
}

TEST_F(HubTest, FailuresOutsideTheLocalFilesKeepThem) {
    // The diarizer needs two bundles; one is already here and sound.
    const std::string segmentation(ModelNames::Diarizer::segmentationFile);
    for (auto& [name, content] : bundleFiles("fixture"))
        writeFile(models() / "speaker-diarization-coreml" / segmentation / name, content);
    const auto kept = models() / "speaker-diarization-coreml" / segmentation / "coremldata.bin";
    {
        LogCapture logs;
        ScopedEnv offline("REGISTRY_URL", "http://127.0.0.1:" + std::to_string(closedPort()));
        EXPECT_THROW(DownloadUtils::loadModels(Repo::diarizer, {segmentation}, models()), URLError);
        EXPECT_TRUE(fs::exists(kept)) << "offline: nothing deleted";
        EXPECT_FALSE(logs.contains("Comparing the local copy"));
    }
    {
        hub.setListing(diarizerRepo, "", Response::json("{}", 503));
        auto e = hubErrorOf(
            [&] { DownloadUtils::loadModels(Repo::diarizer, {segmentation}, models()); });
        EXPECT_EQ(e.kind, Error::Kind::rateLimited);
        EXPECT_TRUE(fs::exists(kept)) << "rate limited: nothing deleted";
        EXPECT_EQ(hub.listingRequests().size(), 1u) << "and no second attempt";
    }
    {
        // A sound bundle this build cannot run is not a reason to download again.
        hub.server.clearRequests();
        for (auto& [name, content] : bundleFiles("unknown-kind"))
            writeFile(vadFolder() / vadBundle / name, content);
        try {
            DownloadUtils::loadModels(Repo::vad, {vadBundle}, models());
            FAIL() << "ran an unknown kind";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind, MLModelError::Kind::unsupportedModel);
        }
        EXPECT_TRUE(fs::exists(vadFolder() / vadBundle / "coremldata.bin"));
        EXPECT_EQ(hub.server.requestCount(), 0u);
    }
}

TEST_F(HubTest, LoadsOfOneRepositoryRunOneAtATime) {
    addVadRepository();
    hub.setFileHandler(vadRepo, "config.json", [](Exchange& ex) {
        ex.server().stallUntilReleased();
        ex.respond(Response::text(R"({"sample_rate":16000})"));
    });
    auto first = rt::Task::spawn(
        [&] { return DownloadUtils::loadModels(Repo::vad, {vadBundle}, models()); });
    ASSERT_TRUE(hub.server.waitForRequests(3));  // the two listings, then config.json
    auto second = rt::Task::spawn(
        [&] { return DownloadUtils::loadModels(Repo::vad, {vadBundle}, models()); });
    // While the first load is inside its download, the second does not reach the hub.
    EXPECT_FALSE(hub.server.waitForRequests(4, std::chrono::milliseconds(300)));
    hub.server.releaseStall();
    EXPECT_TRUE(first.value().at(vadBundle));
    EXPECT_TRUE(second.value().at(vadBundle));
    EXPECT_EQ(hub.server.requestCount(), 5u) << "the second load found the copy complete";

    // A load waiting for the folder can be cancelled.
    hub.server.clearRequests();
    fs::remove_all(vadFolder());
    auto third = rt::Task::spawn(
        [&] { return DownloadUtils::loadModels(Repo::vad, {vadBundle}, models()); });
    ASSERT_TRUE(hub.server.waitForRequests(3));
    auto waiting = rt::Task::spawn(
        [&] { return DownloadUtils::loadModels(Repo::vad, {vadBundle}, models()); });
    waiting.cancel();
    EXPECT_THROW(waiting.value(), rt::CancellationError);
    hub.server.releaseStall();
    EXPECT_TRUE(third.value().at(vadBundle));
}

TEST_F(HubTest, TheVoiceActivityModelLoadsOnTheSecondAttempt) {
    LogCapture logs;
    addVadRepository();
    writeFile(vadFolder() / vadBundle / "weights.bin", "no manifest");
    VadManager vad(VadConfig{}, dir.path());
    EXPECT_TRUE(vad.isAvailable());
    std::vector<std::string> order;
    for (const auto& r : logs.records)
        for (const char* line : {"First load failed: ", "Comparing the local copy with the listing",
                                 "VAD model loaded successfully"})
            if (r.message.rfind(line, 0) == 0) order.push_back(line);
    EXPECT_EQ(order, (std::vector<std::string>{
                         "First load failed: ", "Comparing the local copy with the listing",
                         "VAD model loaded successfully"}));
}

// ---- single requests with back-off ----

TEST_F(HubTest, FetchWithRetryBacksOffOnTheInjectedClock) {
    std::atomic<int> calls{0};
    hub.server.route("GET", "/vocab.json", [&](Exchange& ex) {
        ex.respond(++calls < 3 ? Response::text("busy", 503) : Response::text("{\"a\":1}"));
    });
    rt::TestClock clock;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> retries;
    velto::rt::ScopedLogSink sink([&](const velto::rt::Logger::Record& r) {
        if (r.message.rfind("Download attempt", 0) != 0) return;
        std::lock_guard lock(mutex);
        retries.push_back(r.message);
        changed.notify_all();
    });
    auto waitForRetryLines = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return retries.size() >= n; });
    };
    const auto url = *URL::parse(hub.server.url("/vocab.json"));
    auto task =
        rt::Task::spawn([&] { return DownloadUtils::fetchWithRetry(url, "vocab", 4, 1.0, clock); });
    ASSERT_TRUE(waitForRetryLines(1));
    rt::waitForTasksToRest();
    clock.advance(rt::seconds(0.999));
    EXPECT_EQ(calls.load(), 1) << "still waiting out the first second";
    clock.advance(rt::seconds(0.001));
    ASSERT_TRUE(waitForRetryLines(2));
    rt::waitForTasksToRest();
    clock.advance(rt::seconds(2));
    EXPECT_EQ(task.value(), "{\"a\":1}");
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(retries[0],
              "Download attempt 1 for vocab failed: Hugging Face rate limit encountered: HTTP 503. "
              "Retrying in 1 s.");
    EXPECT_EQ(retries[1],
              "Download attempt 2 for vocab failed: Hugging Face rate limit encountered: HTTP 503. "
              "Retrying in 2 s.");

    // One attempt never waits; a status that is no rate limit is an invalid response.
    hub.server.route("GET", "/missing", Response::text("no", 404));
    auto e = hubErrorOf([&] {
        DownloadUtils::fetchWithRetry(*URL::parse(hub.server.url("/missing")), "x", 1, 5, clock);
    });
    EXPECT_EQ(e.kind, Error::Kind::invalidResponse);
    EXPECT_EQ(retries.size(), 2u);
    EXPECT_EQ(clock.pendingCount(), 0u);

    // Arguments that allow no attempt or no real wait are refused before any request.
    const struct {
        int attempts;
        double delay;
    } refused[] = {{0, 1},
                   {-3, 1},
                   {2, -1},
                   {2, std::numeric_limits<double>::quiet_NaN()},
                   {2, std::numeric_limits<double>::infinity()}};
    const auto before = calls.load();
    for (const auto& r : refused)
        EXPECT_THROW(DownloadUtils::fetchWithRetry(url, "x", r.attempts, r.delay, clock),
                     std::invalid_argument)
            << r.attempts << " attempts, delay " << r.delay;
    EXPECT_EQ(calls.load(), before);

    // Cancelling during the wait ends the call.
    auto cancelled = rt::Task::spawn([&] {
        return DownloadUtils::fetchWithRetry(*URL::parse(hub.server.url("/missing")), "x", 3, 1,
                                             clock);
    });
    ASSERT_TRUE(waitForRetryLines(3));
    cancelled.cancel();
    EXPECT_THROW(cancelled.value(), rt::CancellationError);
}

// ---- caches ----

TEST_F(HubTest, CachesAreClearedQuietlyEvenWhenAbsent) {
    const auto home = dir.path() / "home";
    ScopedEnv homeEnv("HOME", home.string());
    ScopedEnv dataEnv("XDG_DATA_HOME", (home / "data").string());
    // The speech synthesis cache follows XDG_CACHE_HOME, and so does its clearing.
    for (const auto& cache : {std::optional<fs::path>(), std::optional(home / "xdg-cache")}) {
        SCOPED_TRACE(cache ? "XDG_CACHE_HOME set" : "XDG_CACHE_HOME unset");
        ScopedEnv cacheEnv("XDG_CACHE_HOME",
                           cache ? std::optional(cache->string()) : std::nullopt);
        const auto speechCache = cache.value_or(home / ".cache") / "sonaro";
        ASSERT_EQ(userCacheDirectory(), speechCache);
        writeFile(home / "data" / "Sonaro" / "Models" / "kokoro" / "a.json", "{}");
        writeFile(speechCache / "Models" / "b.json", "{}");
        writeFile(speechCache / "us_lexicon_cache.json", "{}");
        writeFile(home / "data" / "Sonaro" / "keep.txt", "other data of the package");
        LogCapture logs;
        DownloadUtils::clearAllModelCaches();
        EXPECT_FALSE(fs::exists(home / "data" / "Sonaro" / "Models"));
        EXPECT_FALSE(fs::exists(speechCache / "Models"));
        EXPECT_TRUE(fs::exists(speechCache / "us_lexicon_cache.json"));
        EXPECT_TRUE(fs::exists(home / "data" / "Sonaro" / "keep.txt"));
        DownloadUtils::clearAllModelCaches();
        EXPECT_EQ(std::count_if(logs.records.begin(), logs.records.end(),
                                [](const auto& r) {
                                    return r.message == "All model caches cleared";
                                }),
                  2);
    }

    writeFile(models() / "parakeet-eou-streaming" / "160ms" / "vocab.json", "{}");
    writeFile(models() / "parakeet-eou-streaming" / "320ms" / "vocab.json", "{}");
    DownloadUtils::clearCache(Repo::parakeetEou160, models());
    DownloadUtils::clearCache(Repo::kokoro, models());
    EXPECT_FALSE(fs::exists(models() / "parakeet-eou-streaming" / "160ms"));
    EXPECT_TRUE(fs::exists(models() / "parakeet-eou-streaming" / "320ms" / "vocab.json"));
}

