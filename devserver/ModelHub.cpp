/*
 * Serves an in-memory model hub over a test server: folder listings as JSON, and file contents by
 * repository and path. Both request handlers decode and parse the path, let the deferred content
 * fill in once, then look for an override before falling back to the stored repositories. The maps
 * are shared between callers and handlers under one mutex, which is released before a response or
 * custom handler runs. Two free functions turn a folder on disk into the path-to-content map that
 * such a repository is made of.
 */
#include "devserver/ModelHub.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/net/URL.h"
#include "runtime/Json.h"

namespace velto::devserver {

namespace fs = std::filesystem;

namespace {

// A path that can't be decoded is used as it came. Decoding precedes the split, so "%2F" counts as
// a separator in the parsers below.
std::string decoded(const std::string& path) {
    return platform::removingPercentEncoding(path).value_or(path);
}

// (repository id, directory) of "/api/models/<id>/tree/main[/<dir>]".
std::optional<std::pair<std::string, std::string>> parseListing(const std::string& path) {
    // For example, "/api/models/org/name/tree/main/a/b" gives {"org/name", "a/b"}. Without a
    // directory the second part is empty, which stands for the root.
    static const std::string prefix = "/api/models/";
    if (path.rfind(prefix, 0) != 0) return std::nullopt;
    auto rest = path.substr(prefix.size());
    auto tree = rest.find("/tree/main");
    if (tree == std::string::npos) return std::nullopt;
    auto dir = rest.substr(tree + 10);
    if (!dir.empty() && dir.front() == '/') dir.erase(0, 1);
    return std::pair{rest.substr(0, tree), dir};
}

// (repository id, file path) of "/<id>/resolve/main/<path>".
std::optional<std::pair<std::string, std::string>> parseFile(const std::string& path) {
    if (path.rfind("/api/", 0) == 0) return std::nullopt;
    // "/org/name/resolve/main/a/b.bin" has its marker at 9, so the id is the 8 characters after
    // the leading slash, and the path starts 14 further on, past the marker.
    auto marker = path.find("/resolve/main/");
    if (marker == std::string::npos || marker < 1) return std::nullopt;
    return std::pair{path.substr(1, marker - 1), path.substr(marker + 14)};
}

}  // namespace

// Keys are relative to the root with '/' separators. A missing root gives an empty map.
std::map<std::string, std::string> readFileTree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_regular_file follows links, so links to files need the second test to be left out.
        if (!it->is_regular_file() || it->is_symlink()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        out[fs::relative(it->path(), root).generic_string()] =
            std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

std::map<std::string, std::string> writtenFiles(
    const std::function<void(const fs::path&)>& write) {
    std::string name = (fs::temp_directory_path() / "velto-written-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `name` holds the real folder only after this call.
    if (!::mkdtemp(name.data()))
        throw std::system_error(errno, std::generic_category(), "Cannot make " + name);
    const fs::path folder = name;
    // The folder goes even when `write` throws.
    struct Removal {
        fs::path folder;
        // The error_code overload keeps a failed removal from throwing out of a destructor, which
        // would end the program.
        ~Removal() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } removal{folder};
    write(folder);
    // The map is built before `removal` is destroyed, so the files are read while they still
    // exist.
    return readFileTree(folder);
}

ModelHub::ModelHub(TestServer& server) : server_(server) {
    server_.route("GET", "/*", [this](Exchange& ex) { handleFile(ex); });
    server_.route("GET", "/api/models/*", [this](Exchange& ex) { handleListing(ex); });
}

ModelHub::~ModelHub() {
    // The routes capture `this`, so the server must stop before the members go away.
    server_.stop();
}

void ModelHub::addFile(const std::string& repo, const std::string& path, std::string content) {
    // The size is taken before the content is moved from.
    auto size = static_cast<std::int64_t>(content.size());
    addFile(repo, path, std::move(content), size);
}

// The listed size is independent of the content, so a listing can disagree with the download.
// Without a value, the entry has no "size" at all.
void ModelHub::addFile(const std::string& repo, const std::string& path, std::string content,
                       std::optional<std::int64_t> listedSize) {
    std::lock_guard lock(mutex_);
    repos_[repo][path] = File{std::move(content), listedSize};
}

void ModelHub::removeFile(const std::string& repo, const std::string& path) {
    std::lock_guard lock(mutex_);
    repos_[repo].erase(path);
}

void ModelHub::addOnFirstRequest(std::function<Repositories()> make) {
    std::lock_guard lock(mutex_);
    make_ = std::move(make);
}

// Concurrent first requests wait here until the fill is done. If `make` throws, the next request
// tries again. An unset `make` still uses up the one run, so it must be registered before the
// first valid request.
void ModelHub::fillOnce() {
    std::call_once(filled_, [this] {
        std::function<Repositories()> make;
        {
            std::lock_guard lock(mutex_);
            make = make_;
        }
        // `make` runs without the mutex, so it may itself add files to the hub.
        if (!make) return;
        auto made = make();
        std::lock_guard lock(mutex_);
        for (auto& [repo, files] : made)
            for (auto& [path, content] : files) {
                auto& repository = repos_[repo];
                // Files added explicitly win over made ones.
                if (repository.count(path)) continue;
                const auto size = static_cast<std::int64_t>(content.size());
                repository[path] = File{std::move(content), size};
            }
    });
}

void ModelHub::setListing(const std::string& repo, const std::string& dir, Response response) {
    std::lock_guard lock(mutex_);
    listings_[{repo, dir}] = std::move(response);
}

void ModelHub::setFileHandler(const std::string& repo, const std::string& path,
                              TestServer::Handler handler) {
    std::lock_guard lock(mutex_);
    // The override is found before the repositories are searched, so the path needs no stored
    // file, and it doesn't appear in listings by itself.
    fileHandlers_[{repo, path}] = std::move(handler);
}

void ModelHub::setFileResponse(const std::string& repo, const std::string& path,
                               Response response) {
    setFileHandler(repo, path, [response](Exchange& ex) { ex.respond(response); });
}

std::vector<std::string> ModelHub::listingRequests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
        if (auto parsed = parseListing(decoded(r.path))) out.push_back(parsed->second);
    // Only the directory is kept, whatever the repository, and requests answered with an error
    // count too.
    return out;
}

std::vector<std::string> ModelHub::fileRequests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
        if (auto parsed = parseFile(decoded(r.path))) out.push_back(parsed->second);
    return out;
}

void ModelHub::handleListing(Exchange& ex) {
    auto parsed = parseListing(decoded(ex.request().path));
    if (!parsed) return ex.respond(Response::json(R"({"error":"Invalid"})", 400));
    fillOnce();
    const auto& [repo, dir] = *parsed;
    std::unique_lock lock(mutex_);
    // A fixed listing replaces the computed one, even for an unknown repository.
    if (auto it = listings_.find({repo, dir}); it != listings_.end()) {
        auto response = it->second;
        lock.unlock();
        return ex.respond(response);
    }
    auto r = repos_.find(repo);
    if (r == repos_.end())
        return ex.respond(Response::json(R"({"error":"Repository not found"})", 404));
    // Keying by path merges the files below one child directory into a single entry and sorts the
    // result.
    std::map<std::string, rt::Json> entries;
    for (const auto& [path, file] : r->second) {
        std::string rel;
        if (dir.empty())
            rel = path;
        else if (path.rfind(dir + "/", 0) == 0)
            rel = path.substr(dir.size() + 1);
        else
            continue;
        // Listings go one level deep: for directory "a", the file "a/b/c.bin" leaves "b/c.bin" and
        // is listed as directory "a/b".
        auto slash = rel.find('/');
        if (slash != std::string::npos) {
            auto child = (dir.empty() ? "" : dir + "/") + rel.substr(0, slash);
            entries[child] = {{"type", "directory"}, {"path", child}, {"oid", "d"}, {"size", 0}};
        } else {
            rt::Json entry = {{"type", "file"}, {"path", path}, {"oid", "f"}};
            if (file.listedSize) entry["size"] = *file.listedSize;
            entries[path] = entry;
        }
    }
    lock.unlock();
    if (entries.empty()) return ex.respond(Response::json(R"({"error":"Entry not found"})", 404));
    auto body = rt::Json::array();
    for (auto& [path, entry] : entries) body.push_back(entry);
    ex.respond(Response::json(body.dump()));
}

void ModelHub::handleFile(Exchange& ex) {
    auto parsed = parseFile(decoded(ex.request().path));
    if (!parsed) return ex.respond(Response::text("Not found", 404));
    fillOnce();
    std::unique_lock lock(mutex_);
    if (auto it = fileHandlers_.find(*parsed); it != fileHandlers_.end()) {
        // The handler is copied and the lock dropped first, so it may call the hub's setters
        // without deadlock, even to replace itself.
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

}  // namespace velto::devserver
