#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devserver/TestServer.h"

namespace velto::devserver {

// Every regular file under `root` (links not followed), by its path relative to it with "/"
// between the parts.
std::map<std::string, std::string> readFileTree(const std::filesystem::path& root);

// The files `write` puts in a fresh folder of its own (as readFileTree gives them); the folder
// goes afterwards.
std::map<std::string, std::string> writtenFiles(
    const std::function<void(const std::filesystem::path&)>& write);

// A model hub on a test server: repositories of files, listed as the hub lists them through
// "GET /api/models/<id>/tree/main[/<dir>]" (a JSON array of the directory's files, with their
// sizes, and subdirectories) and served from "GET /<id>/resolve/main/<path>". It fails as the hub
// does: a listing of an unknown repository or directory is a JSON 404, a file of either a text
// 404, a listing path without "/tree/main" a JSON 400. A listing or a file may be given a reply
// of its own. Its routes take every GET path the routes registered after it leave, so it goes
// on the server first.
class ModelHub {
public:
    struct File {
        std::string content;
        std::optional<std::int64_t> listedSize;  // nothing: the listing carries no size
    };
    using Repositories = std::map<std::string, std::map<std::string, std::string>>;

    explicit ModelHub(TestServer& server);
    // Stops the server: its routes lead here.
    ~ModelHub();
    ModelHub(const ModelHub&) = delete;
    ModelHub& operator=(const ModelHub&) = delete;

    void addFile(const std::string& repo, const std::string& path, std::string content);
    void addFile(const std::string& repo, const std::string& path, std::string content,
                 std::optional<std::int64_t> listedSize);
    void removeFile(const std::string& repo, const std::string& path);
    // Repositories added when the first request arrives (what they hold may take a while to
    // make), unless a file of the same path was added before.
    void addOnFirstRequest(std::function<Repositories()> make);
    // Replaces the listing of one directory ("" for the root).
    void setListing(const std::string& repo, const std::string& dir, Response response);
    // Replaces the reply for one file.
    void setFileHandler(const std::string& repo, const std::string& path,
                        TestServer::Handler handler);
    void setFileResponse(const std::string& repo, const std::string& path, Response response);

    // The directories listed and the files fetched, decoded, in request order.
    std::vector<std::string> listingRequests() const;
    std::vector<std::string> fileRequests() const;

private:
    void fillOnce();
    void handleListing(Exchange& ex);
    void handleFile(Exchange& ex);

    TestServer& server_;
    std::once_flag filled_;
    std::function<Repositories()> make_;
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, File>> repos_;
    std::map<std::pair<std::string, std::string>, Response> listings_;
    std::map<std::pair<std::string, std::string>, TestServer::Handler> fileHandlers_;
};

}  // namespace velto::devserver
