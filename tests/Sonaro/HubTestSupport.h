#pragma once

#include "tests/support/ScopedEnv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "devserver/TestServer.h"
#include "platform/ml/kinds/ManifestBackend.h"
#include "platform/net/URL.h"
#include "runtime/Json.h"

namespace sonaro::hubtest {

namespace fs = std::filesystem;
using velto::devserver::Exchange;
using velto::devserver::Response;
using velto::devserver::TestServer;

using velto::testing::ScopedEnv;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Every regular file under `root` (not following links), by path relative to it; the listing
// records that downloads keep beside the files are left out.
inline std::map<std::string, std::string> readTree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && !it->is_symlink() &&
            it->path().filename() != sonaro::DownloadUtils::listingRecordName)
            out[fs::relative(it->path(), root).generic_string()] = readFile(it->path());
    return out;
}

inline std::set<std::string> keysOf(const std::map<std::string, std::string>& tree) {
    std::set<std::string> out;
    for (const auto& [k, v] : tree) out.insert(k);
    return out;
}

// A tiny compiled bundle of the model layer: "coremldata.bin" and "weights.bin".
inline std::map<std::string, std::string> bundleFiles(const std::string& kind, float seed = 1) {
    auto folder =
        fs::temp_directory_path() / ("velto-hub-bundle-" + std::to_string(::getpid()) + "-" + kind);
    velto::platform::ml::ModelBundleWriter(kind)
        .input("x", velto::platform::ml::MLMultiArrayDataType::float32, {1})
        .output("y", velto::platform::ml::MLMultiArrayDataType::float32, {1})
        .weight("w", {seed, seed + 1, seed + 2}, {3})
        .write(folder);
    auto files = readTree(folder);
    fs::remove_all(folder);
    return files;
}

// The model hub on loopback: repositories of files, listed through
// "/api/models/<id>/tree/main[/<dir>]" and served from "/<id>/resolve/main/<path>", with scripted
// replies per listing or file.
class FakeHub {
public:
    struct File {
        std::string content;
        std::optional<std::int64_t> listedSize;  // nothing: the listing carries no size
    };

    FakeHub() {
        server.route("GET", "/*", [this](Exchange& ex) { handleFile(ex); });
        server.route("GET", "/api/models/*", [this](Exchange& ex) { handleListing(ex); });
    }

    TestServer server;

    void addFile(const std::string& repo, const std::string& path, std::string content) {
        auto size = static_cast<std::int64_t>(content.size());
        addFile(repo, path, std::move(content), size);
    }
    void addFile(const std::string& repo, const std::string& path, std::string content,
                 std::optional<std::int64_t> listedSize) {
        std::lock_guard lock(mutex_);
        repos_[repo][path] = File{std::move(content), listedSize};
    }
    // A bundle's files under `folder` ("X.mlmodelc" or "160ms/X.mlmodelc").
    void addBundle(const std::string& repo, const std::string& folder,
                   const std::string& kind = "fixture") {
        for (auto& [name, content] : bundleFiles(kind)) addFile(repo, folder + "/" + name, content);
    }
    void removeFile(const std::string& repo, const std::string& path) {
        std::lock_guard lock(mutex_);
        repos_[repo].erase(path);
    }
    // Replaces the listing of one directory ("" for the root).
    void setListing(const std::string& repo, const std::string& dir, Response response) {
        std::lock_guard lock(mutex_);
        listings_[{repo, dir}] = std::move(response);
    }
    // Replaces the reply for one file.
    void setFileHandler(const std::string& repo, const std::string& path,
                        TestServer::Handler handler) {
        std::lock_guard lock(mutex_);
        fileHandlers_[{repo, path}] = std::move(handler);
    }
    void setFileResponse(const std::string& repo, const std::string& path, Response response) {
        setFileHandler(repo, path, [response](Exchange& ex) { ex.respond(response); });
    }

    // The directories listed and the files fetched, decoded, in request order.
    std::vector<std::string> listingRequests() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (auto parsed = parseListing(decoded(r.path))) out.push_back(parsed->second);
        return out;
    }
    std::vector<std::string> fileRequests() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (auto parsed = parseFile(decoded(r.path))) out.push_back(parsed->second);
        return out;
    }

    static std::string decoded(const std::string& path) {
        return velto::platform::removingPercentEncoding(path).value_or(path);
    }

private:
    // (repository id, directory)
    static std::optional<std::pair<std::string, std::string>> parseListing(
        const std::string& path) {
        static const std::string prefix = "/api/models/";
        if (path.rfind(prefix, 0) != 0) return std::nullopt;
        auto rest = path.substr(prefix.size());
        auto tree = rest.find("/tree/main");
        if (tree == std::string::npos) return std::nullopt;
        auto dir = rest.substr(tree + 10);
        if (!dir.empty() && dir.front() == '/') dir.erase(0, 1);
        return std::pair{rest.substr(0, tree), dir};
    }
    // (repository id, file path)
    static std::optional<std::pair<std::string, std::string>> parseFile(const std::string& path) {
        if (path.rfind("/api/", 0) == 0) return std::nullopt;
        auto marker = path.find("/resolve/main/");
        if (marker == std::string::npos || marker < 1) return std::nullopt;
        return std::pair{path.substr(1, marker - 1), path.substr(marker + 14)};
    }

    void handleListing(Exchange& ex) {
        auto parsed = parseListing(decoded(ex.request().path));
        if (!parsed) return ex.respond(Response::json(R"({"error":"Invalid"})", 400));
        const auto& [repo, dir] = *parsed;
        std::unique_lock lock(mutex_);
        if (auto it = listings_.find({repo, dir}); it != listings_.end()) {
            auto response = it->second;
            lock.unlock();
            return ex.respond(response);
        }
        auto r = repos_.find(repo);
        if (r == repos_.end())
            return ex.respond(Response::json(R"({"error":"Repository not found"})", 404));
        std::map<std::string, velto::rt::Json> entries;
        for (const auto& [path, file] : r->second) {
            std::string rel;
            if (dir.empty())
                rel = path;
            else if (path.rfind(dir + "/", 0) == 0)
                rel = path.substr(dir.size() + 1);
            else
                continue;
            auto slash = rel.find('/');
            if (slash != std::string::npos) {
                auto child = (dir.empty() ? "" : dir + "/") + rel.substr(0, slash);
                entries[child] = {
                    {"type", "directory"}, {"path", child}, {"oid", "d"}, {"size", 0}};
            } else {
                velto::rt::Json entry = {{"type", "file"}, {"path", path}, {"oid", "f"}};
                if (file.listedSize) entry["size"] = *file.listedSize;
                entries[path] = entry;
            }
        }
        lock.unlock();
        if (entries.empty())
            return ex.respond(Response::json(R"({"error":"Entry not found"})", 404));
        auto body = velto::rt::Json::array();
        for (auto& [path, entry] : entries) body.push_back(entry);
        ex.respond(Response::json(body.dump()));
    }

    void handleFile(Exchange& ex) {
        auto parsed = parseFile(decoded(ex.request().path));
        if (!parsed) return ex.respond(Response::text("Not found", 404));
        std::unique_lock lock(mutex_);
        if (auto it = fileHandlers_.find(*parsed); it != fileHandlers_.end()) {
            auto handler = it->second;
            lock.unlock();
            return handler(ex);
        }
        auto r = repos_.find(parsed->first);
        if (r == repos_.end()) return ex.respond(Response::text("Repository not found", 404));
        auto f = r->second.find(parsed->second);
        if (f == r->second.end()) return ex.respond(Response::text("Entry not found", 404));
        auto content = f->second.content;
        lock.unlock();
        ex.respond(Response::text(content));
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, File>> repos_;
    std::map<std::pair<std::string, std::string>, Response> listings_;
    std::map<std::pair<std::string, std::string>, TestServer::Handler> fileHandlers_;
};

// Sends the model downloads to `hub` for the life of the value: its address as the registry, no
// other registry, no access token, no proxy.
struct HubEnvironment {
    explicit HubEnvironment(FakeHub& hub) : registry("REGISTRY_URL", hub.server.baseURL()) {}

    ScopedEnv registry;
    ScopedEnv modelRegistry{"MODEL_REGISTRY_URL", std::nullopt};
    ScopedEnv token1{"HF_TOKEN", std::nullopt};
    ScopedEnv token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    ScopedEnv token3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
    ScopedEnv httpsProxy{"https_proxy", std::nullopt};
    ScopedEnv httpProxy{"http_proxy", std::nullopt};
};

}  // namespace sonaro::hubtest
