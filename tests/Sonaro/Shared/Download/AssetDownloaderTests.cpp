// Single side files fetched to their place, against the test server.
#include <gtest/gtest.h>

#include <string>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Download/AssetDownloader.h"
#include "platform/net/URLError.h"
#include "tests/Sonaro/HubTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using namespace sonaro::hubtest;
using sonaro::testing::LogCapture;
using sonaro::testing::TempDir;
using velto::platform::URL;
using velto::platform::URLError;
using velto::platform::URLSession;

namespace {

// Gives each test its own server and an empty folder. The descriptor and destination() spell out
// the same path, so a change to one must be made to the other.
class AssetTest : public ::testing::Test {
protected:
    TestServer server;
    TempDir dir;
    URLSession session;
    AppLogger logger{"KokoroTts"};

    // Builds a request for one route. With skipIfExists set, a file already at the destination
    // ends the work; the mode selects a transfer through memory or through a temporary file.
    AssetDownloader::Descriptor descriptor(
        const std::string& path, bool skipIfExists,
        AssetDownloader::TransferMode mode = AssetDownloader::TransferMode::data()) {
        return {"lexicon", *URL::parse(server.url(path)),
                dir.path() / "Models" / "kokoro" / "us_lexicon.json", skipIfExists,
                std::move(mode)};
    }
    fs::path destination() const { return dir.path() / "Models" / "kokoro" / "us_lexicon.json"; }
    std::size_t filesIn(const fs::path& folder) const { return readTree(folder).size(); }
};

}  // namespace

TEST_F(AssetTest, AnExistingFileIsTakenAsIsUnlessAskedToFetchAgain) {
    server.route("GET", "/lexicon.json", Response::text("fresh"));
    writeFile(destination(), "cached");
    {
        LogCapture logs;
        EXPECT_EQ(AssetDownloader::ensure(descriptor("/lexicon.json", true), session, logger),
                  destination());
        // The cached file is returned without a request or a log line.
        EXPECT_EQ(server.requestCount(), 0u);
        EXPECT_TRUE(logs.records.empty());
    }
    LogCapture logs;
    for (auto mode :
         {AssetDownloader::TransferMode::data(), AssetDownloader::TransferMode::file()}) {
        // Written anew in each pass, so the second mode also has to replace old content instead of
        // finding the first one's result.
        writeFile(destination(), "cached");
        AssetDownloader::ensure(descriptor("/lexicon.json", false, mode), session, logger);
        EXPECT_EQ(readFile(destination()), "fresh");
        EXPECT_EQ(filesIn(destination().parent_path()), 1u) << "no temporary file left beside it";
    }
    EXPECT_EQ(server.requestCount(), 2u);
    // Two messages, one before and one after the transfer, for each of the two modes.
    ASSERT_EQ(logs.records.size(), 4u);
    EXPECT_EQ(logs.records[0].message, "Downloading lexicon\xE2\x80\xA6");
    EXPECT_EQ(logs.records[0].category, "KokoroTts");
    EXPECT_EQ(logs.records[1].message.rfind("Cached lexicon at ", 0), 0u);
}

TEST_F(AssetTest, MissingFoldersAreCreated) {
    server.route("GET", "/lexicon.json", Response::text("fresh"));
    // Confirms the starting point: without this, the test could pass with folders that were
    // already there.
    EXPECT_FALSE(fs::exists(destination().parent_path()));
    AssetDownloader::ensure(descriptor("/lexicon.json", true), session, logger);
    EXPECT_EQ(readFile(destination()), "fresh");
}

TEST_F(AssetTest, AFailedFetchKeepsThePreviousFile) {
    server.route("GET", "/missing", Response::text("no such file", 404));
    // The head announces 100 bytes but four are sent before the connection drops, so the transfer
    // breaks off after a good status.
    server.route("GET", "/cut", [](Exchange& ex) {
        ex.sendHead(200, {}, 100);
        ex.sendBody("half");
        ex.dropConnection();
    });
    for (auto mode :
         {AssetDownloader::TransferMode::data(), AssetDownloader::TransferMode::file()}) {
        writeFile(destination(), "previous");
        try {
            AssetDownloader::ensure(descriptor("/missing", false, mode), session, logger);
            FAIL() << "a 404 was taken";
        } catch (const AssetDownloader::Error& e) {
            // A bad status is the downloader's own error and carries the code, while the broken
            // transfer below surfaces as URLError.
            EXPECT_EQ(e.kind, AssetDownloader::Error::Kind::invalidResponse);
            EXPECT_EQ(e.statusCode, 404);
            EXPECT_EQ(e.description(),
                      "Unexpected response (status 404) while downloading lexicon");
        }
        EXPECT_THROW(AssetDownloader::ensure(descriptor("/cut", false, mode), session, logger),
                     URLError);
        // Checked after both failures, so neither may have touched the old file or left a
        // temporary one next to it.
        EXPECT_EQ(readFile(destination()), "previous");
        EXPECT_EQ(filesIn(destination().parent_path()), 1u);
    }
}

// A folder where the file goes is never removed to make room for it: it may hold what was just
// fetched into it.
TEST_F(AssetTest, AFolderInTheFilesPlaceIsKept) {
    server.route("GET", "/lexicon.json", Response::text("fresh"));
    // Writing a file below the destination turns the destination itself into a folder.
    writeFile(destination() / "mine.txt", "mine");
    for (auto mode :
         {AssetDownloader::TransferMode::data(), AssetDownloader::TransferMode::file()}) {
        EXPECT_THROW(
            AssetDownloader::ensure(descriptor("/lexicon.json", false, mode), session, logger),
            fs::filesystem_error);
        // Comparing the whole tree covers both promises at once: the content is unchanged and
        // nothing was added.
        EXPECT_EQ(readTree(destination().parent_path()),
                  (std::map<std::string, std::string>{{"us_lexicon.json/mine.txt", "mine"}}))
            << "the folder kept, no temporary file left";
    }
}

TEST_F(AssetTest, HandlerFailuresReachTheCaller) {
    server.route("GET", "/lexicon.json", Response::text("fresh"));
    LogCapture logs;
    // This handler stands in for the step that puts the downloaded file in place, so its exception
    // comes after a successful transfer.
    auto failing = AssetDownloader::TransferMode::file(
        [](const fs::path&, const fs::path&) { throw velto::rt::GenericError("Disk full"); });
    EXPECT_THROW(
        AssetDownloader::ensure(descriptor("/lexicon.json", false, failing), session, logger),
        velto::rt::GenericError);
    // The closing message must not appear when the handler failed.
    EXPECT_FALSE(logs.contains("Cached"));
    EXPECT_EQ(filesIn(dir.path()), 0u) << "the temporary file is removed";

    std::string seen;
    // A data handler receives the body and the destination and does the writing itself, so what it
    // stores may differ from what was fetched.
    auto custom =
        AssetDownloader::TransferMode::data([&](const std::string& body, const fs::path& to) {
            seen = body;
            writeFile(to, "transformed");
        });
    AssetDownloader::ensure(descriptor("/lexicon.json", false, custom), session, logger);
    EXPECT_EQ(seen, "fresh");
    EXPECT_EQ(readFile(destination()), "transformed");
}

TEST_F(AssetTest, FetchDataReturnsTheBodyOfASuccess) {
    server.route("GET", "/voices.json", Response::json(R"({"af":1})"));
    server.route("GET", "/broken", Response::text("oops", 500));
    LogCapture logs;
    // The body is returned as a string and never stored, which the count at the end confirms.
    EXPECT_EQ(AssetDownloader::fetchData(*URL::parse(server.url("/voices.json")), "voices", session,
                                         logger),
              R"({"af":1})");
    try {
        AssetDownloader::fetchData(*URL::parse(server.url("/broken")), "voices", session, logger);
        FAIL() << "a 500 was taken";
    } catch (const AssetDownloader::Error& e) {
        // A failing status throws here too, so an error page is not mistaken for data.
        EXPECT_EQ(e.statusCode, 500);
    }
    EXPECT_EQ(filesIn(dir.path()), 0u);
}
