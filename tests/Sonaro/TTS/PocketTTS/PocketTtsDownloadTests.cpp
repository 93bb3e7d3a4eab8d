// PocketTTS resource downloads against the hub stand-in: the repository through the runtime's
// downloader, and the Mimi encoder file by file from untrusted listings.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "Sonaro/TTS/PocketTTS/PocketTTSError.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsManager.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsResourceDownloader.h"
#include "runtime/Error.h"
#include "tests/Sonaro/HubTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"
#include "tests/Sonaro/TTS/PocketTTS/PocketTtsBundles.h"
#include "tests/support/TempDir.h"

namespace sonaro {
namespace {

using namespace pockettest;
using hubtest::FakeHub;
using hubtest::HubEnvironment;
using velto::devserver::Response;
using Downloader = PocketTtsResourceDownloader;

const std::string repoId = "Quorvi/pocket-tts-coreml";
const std::string encoder = "mimi_encoder.mlmodelc";

// One test's server, environment and empty root folder. The hub is declared first because the
// environment is built from it, and a fresh root means no test finds another's downloads.
struct Hub {
    Hub() : environment(hub) {}
    FakeHub hub;
    HubEnvironment environment;
    velto::testing::TempDir root;

    fs::path repository() const { return root.path() / "Models" / "pocket-tts"; }
    // The step models and constants of a generated repository, served by the hub.
    void serveRepository(const RepositoryOptions& options = {}) {
        // The generated tree lives only until this method returns; the hub serves the contents
        // read from it. By default it includes the encoder, so a test that finds no encoder on
        // disk knows it was not fetched, rather than not offered.
        velto::testing::TempDir source;
        writeRepository(source.path(), options);
        for (const auto& [path, content] : hubtest::readTree(source.path()))
            hub.addFile(repoId, path, content);
    }
    // The five required names, as empty folders.
    void placeRequiredNames() const {
        // Empty folders are enough for ensureModels to take the repository as present, which lets
        // encoder tests start without downloading the step models.
        for (const char* name : {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc",
                                 "mimi_decoder_v2.mlmodelc", "constants_bin"})
            fs::create_directories(repository() / name);
    }
    // Entries the hub lists for the encoder folder, as given.
    void listEncoder(const std::string& entries, int status = 200) {
        // Replaces the listing the hub would give for the folder, so what is listed can differ
        // from the files added with addFile.
        hub.setListing(repoId, encoder, Response::json(entries, status));
    }
    // Names directly inside the repository folder that contain "partial". A repository that does
    // not exist counts as having none, because the error code overload yields an end iterator
    // instead of throwing.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(repository(), ec))
            if (entry.path().filename().string().find("partial") != std::string::npos)
                out.push_back(entry.path().filename().string());
        return out;
    }
};

std::string fileEntry(const std::string& path, std::optional<std::int64_t> size) {
    // An empty size leaves the field out altogether, which is different from a listed size of 0.
    // The path goes in unescaped, so it must not hold quotes or backslashes.
    return R"({"type": "file", "path": ")" + path + "\"" +
           (size ? ", \"size\": " + std::to_string(*size) : std::string()) + "}";
}

// What the user is told of the failure of `call`.
template <class F>
std::string failureText(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return velto::rt::describe(e);
    }
    ADD_FAILURE() << "no failure";
    return "";
}

// Stricter than failureText: only a PocketTTSError is caught, and its raw text is returned without
// the user-facing wording. Another exception type passes through and fails the test.
template <class F>
std::string downloadFailure(F&& call) {
    try {
        call();
    } catch (const PocketTTSError& e) {
        EXPECT_EQ(e.kind, PocketTTSError::Kind::downloadFailed);
        return e.text;
    }
    ADD_FAILURE() << "no download failure";
    return "";
}

TEST(PocketTtsDownloads, ARepositoryInPlaceIsUsedWithoutARequest) {
    Hub h;
    h.placeRequiredNames();
    EXPECT_EQ(Downloader::ensureModels(h.root.path()), h.repository());
    EXPECT_TRUE(h.hub.server.requests().empty());
}

TEST(PocketTtsDownloads, AManagerDownloadsLoadsAndSpeaksOnceWithoutFetchingAgain) {
    Hub h;
    // With offset 0 the end-of-speech logit equals the position, so it is above -4 from the first
    // step. The speech then ends after 5 frames instead of the 37 that "hello" reaches when the
    // end never comes.
    h.serveRepository({.eosOffset = 0.0f});
    PocketTtsManager manager("alba", h.root.path());
    manager.initialize();
    EXPECT_TRUE(fs::exists(h.repository() / "constants_bin" / "tokenizer.model"));
    EXPECT_FALSE(fs::exists(h.repository() / encoder));  // only for cloning
    // Taken after the first initialize, so neither the second one nor the synthesis may add a
    // request.
    const auto requests = h.hub.server.requests().size();
    manager.initialize();
    EXPECT_EQ(manager.synthesizeDetailed("hello").frameCount, 5);
    EXPECT_EQ(h.hub.server.requests().size(), requests);

    // Cloning fetches the encoder file by file, then loads it.
    EXPECT_FALSE(manager.isMimiEncoderAvailable());
    // 24000 samples are 12.5 frames of 1920. The generated encoder reshapes to whole frames only,
    // so the prompt length is rounded up to 13.
    const auto voice = manager.cloneVoice(std::vector<float>(24000, 0.1f));
    EXPECT_EQ(voice.promptLength, 13);
    EXPECT_TRUE(manager.isMimiEncoderAvailable());
}

TEST(PocketTtsDownloads, TheEncoderArrivesWholeFromNestedListings) {
    Hub h;
    h.placeRequiredNames();
    // File k holds k + 1 bytes, so w10.bin has 11. These 11 files with model.mil and empty.bin
    // make the 13 expected below.
    for (int k = 0; k < 11; ++k)
        h.hub.addFile(repoId, encoder + "/weights/w" + std::to_string(k) + ".bin",
                      std::string(static_cast<std::size_t>(k + 1), 'w'));
    h.hub.addFile(repoId, encoder + "/model.mil", "program", std::nullopt);  // no size listed
    h.hub.addFile(repoId, encoder + "/empty.bin", "", 0);
    sonaro::testing::LogCapture logs;
    EXPECT_EQ(Downloader::ensureMimiEncoder(h.root.path()), h.repository() / encoder);

    const auto tree = hubtest::readTree(h.repository() / encoder);
    EXPECT_EQ(tree.size(), 13u);
    EXPECT_EQ(tree.at("weights/w10.bin"), std::string(11, 'w'));
    EXPECT_EQ(tree.at("model.mil"), "program");
    EXPECT_EQ(tree.at("empty.bin"), "");
    const auto fetched = h.hub.fileRequests();
    // A file listed with size 0 is created without asking the server, which leaves 12 requests for
    // 13 files.
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), encoder + "/empty.bin"), 0);
    EXPECT_EQ(fetched.size(), 12u);
    // Progress is logged at each fifth file and again at the last one, hence 5, 10 and 13.
    for (const char* line : {"Found 13 files in Mimi encoder", "Downloaded 5/13 Mimi encoder files",
                             "Downloaded 10/13 Mimi encoder files",
                             "Downloaded 13/13 Mimi encoder files", "Mimi encoder download complete"})
        EXPECT_TRUE(logs.contains(line)) << line;
    EXPECT_TRUE(h.leftovers().empty());

    // Found in place: no request.
    const auto before = h.hub.server.requests().size();
    EXPECT_EQ(Downloader::ensureMimiEncoder(h.root.path()), h.repository() / encoder);
    EXPECT_EQ(h.hub.server.requests().size(), before);
}

TEST(PocketTtsDownloads, AFailedEncoderFetchLeavesNothingBehindAndIsTriedAgain) {
    Hub h;
    h.placeRequiredNames();
    // This file can be fetched without trouble, so the missing folder checked below shows that one
    // failed file discards the others too.
    h.hub.addFile(repoId, encoder + "/a.bin", "aaaa");
    h.hub.addFile(repoId, encoder + "/b.bin", "bbbb");
    // Only the reply changes; the listing still gives 4 bytes for b.bin, and the short body
    // further down is measured against that.
    h.hub.setFileResponse(repoId, encoder + "/b.bin", Response::text("gone", 404));
    EXPECT_EQ(downloadFailure([&] { Downloader::ensureMimiEncoder(h.root.path()); }),
              "Failed to download " + encoder + "/b.bin");
    EXPECT_FALSE(fs::exists(h.repository() / encoder));
    EXPECT_TRUE(h.leftovers().empty());

    // A body shorter than its listed size is no file either.
    h.hub.setFileResponse(repoId, encoder + "/b.bin", Response::text("bb"));
    EXPECT_EQ(downloadFailure([&] { Downloader::ensureMimiEncoder(h.root.path()); }),
              "Failed to download " + encoder + "/b.bin: 2 bytes of 4");
    EXPECT_FALSE(fs::exists(h.repository() / encoder));

    // The same call succeeds once the server behaves, so the earlier failures left no state that
    // blocks a retry.
    h.hub.setFileResponse(repoId, encoder + "/b.bin", Response::text("bbbb"));
    Downloader::ensureMimiEncoder(h.root.path());
    EXPECT_EQ(hubtest::readTree(h.repository() / encoder).size(), 2u);
}

// A body that does not end at its listed size is cut off there: it was written to the disk
// whole, however long the server went on, before its size was checked.
TEST(PocketTtsDownloads, ABodyLongerThanListedIsCutOffAtItsSize) {
    Hub h;
    h.placeRequiredNames();
    h.hub.addFile(repoId, encoder + "/a.bin", "aaaa");
    // Shared with the handler, which may still be sending when the test reads the count.
    auto sent = std::make_shared<std::atomic<std::int64_t>>(0);
    constexpr std::int64_t endless = std::int64_t{64} << 20;  // what the server would send
    h.hub.setFileHandler(repoId, encoder + "/a.bin", [sent](velto::devserver::Exchange& ex) {
        ex.sendHead(200, {}, std::nullopt);
        const std::string chunk(64 * 1024, 'a');
        // Ends at 64 MiB or when the client hangs up, so the count shows how long the client kept
        // the connection open.
        while (*sent < endless && !ex.broken()) {
            ex.sendBody(chunk);
            *sent += static_cast<std::int64_t>(chunk.size());
        }
        if (!ex.broken()) ex.finish();
    });
    const auto failure = downloadFailure([&] { Downloader::ensureMimiEncoder(h.root.path()); });
    EXPECT_EQ(failure.rfind("Failed to download " + encoder + "/a.bin", 0), 0u) << failure;
    // The limit is 16 MiB rather than 4 bytes, because the server can push several chunks into
    // network buffers before it notices the hang-up.
    EXPECT_LT(sent->load(), endless / 4) << "the body was read far past its listed size";
    EXPECT_FALSE(fs::exists(h.repository() / encoder));
    // Searches the whole root, since a temporary download need not lie inside the repository
    // folder.
    for (const auto& [path, content] : hubtest::readTree(h.root.path()))
        EXPECT_EQ(path.find("velto-download-"), std::string::npos) << "left behind: " << path;
}

TEST(PocketTtsDownloads, ListingsAreOutsideInput) {
    // The listed path follows this text exactly as the server sent it, not in normalized form.
    const std::string refused =
        "Download failed: Refusing listed path outside the Mimi encoder folder: ";
    // Three listings leave the encoder folder, by climbing, by an absolute path, or by dots that
    // resolve to a sibling "y". The 500 case carries a valid listing, so the status alone must
    // refuse it. The same error object appears with 404 and with 200 to show that each gets its
    // own message.
    const struct {
        const char* name;
        std::string listing;
        int status;
        std::string error;
    } cases[] = {
        {"parent folder", "[" + fileEntry(encoder + "/../../../escape.bin", 4) + "]", 200,
         refused + encoder + "/../../../escape.bin"},
        {"absolute path", "[" + fileEntry("/tmp/escape.bin", 4) + "]", 200,
         refused + "/tmp/escape.bin"},
        {"dot folder", "[" + fileEntry(encoder + "/./x/../../y", 4) + "]", 200,
         refused + encoder + "/./x/../../y"},
        {"error status", "[" + fileEntry(encoder + "/a.bin", 4) + "]", 500,
         "The model server failed while listing " + repoId + "/" + encoder +
             " (HTTP 500); try again later."},
        {"missing folder", R"({"error": "Entry not found"})", 404,
         "The model server does not have " + repoId + "/" + encoder + " (HTTP 404)."},
        {"proxy page", "<html><body>blocked</body></html>", 200,
         "The model server sent an unexpected reply."},
        {"not an array", R"({"error": "Entry not found"})", 200,
         "Download failed: Failed to list Mimi encoder files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hub h;
        h.placeRequiredNames();
        // A file that could be fetched, so the absence of file requests below proves the listing
        // was refused before any download began.
        h.hub.addFile(repoId, encoder + "/a.bin", "aaaa");
        h.listEncoder(c.listing, c.status);
        EXPECT_EQ(failureText([&] { Downloader::ensureMimiEncoder(h.root.path()); }), c.error);
        EXPECT_FALSE(fs::exists(h.repository() / encoder));
        EXPECT_TRUE(h.leftovers().empty());
        EXPECT_TRUE(h.hub.fileRequests().empty());
        // From the encoder folder three steps up lead to the root, where the first case would
        // land; the next check covers one level less.
        EXPECT_FALSE(fs::exists(h.root.path() / "escape.bin"));
        EXPECT_FALSE(fs::exists(h.root.path() / "Models" / "escape.bin"));
    }
}

TEST(PocketTtsDownloads, AnEmptyListingGivesAnEmptyEncoderFolder) {
    Hub h;
    h.placeRequiredNames();
    // An empty array is a valid answer, unlike the error object above: the call succeeds and still
    // creates the folder.
    h.listEncoder("[]");
    EXPECT_EQ(Downloader::ensureMimiEncoder(h.root.path()), h.repository() / encoder);
    EXPECT_TRUE(fs::is_empty(h.repository() / encoder));
}

}  // namespace
}  // namespace sonaro
