#pragma once

#include "tests/support/ScopedEnv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "devserver/ModelHub.h"
#include "devserver/TestServer.h"
#include "platform/ml/kinds/ManifestBackend.h"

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
    auto out = velto::devserver::readFileTree(root);
    std::erase_if(out, [](const auto& file) {
        return fs::path(file.first).filename() == sonaro::DownloadUtils::listingRecordName;
    });
    return out;
}

inline std::set<std::string> keysOf(const std::map<std::string, std::string>& tree) {
    std::set<std::string> out;
    for (const auto& [k, v] : tree) out.insert(k);
    return out;
}

// A tiny compiled bundle of the model layer: "coremldata.bin" and "weights.bin".
inline std::map<std::string, std::string> bundleFiles(const std::string& kind, float seed = 1) {
    return velto::devserver::writtenFiles([&](const fs::path& folder) {
        velto::platform::ml::ModelBundleWriter(kind)
            .input("x", velto::platform::ml::MLMultiArrayDataType::float32, {1})
            .output("y", velto::platform::ml::MLMultiArrayDataType::float32, {1})
            .weight("w", {seed, seed + 1, seed + 2}, {3})
            .write(folder);
    });
}

// The model hub on loopback (ModelHub on a server of its own), with the tests' fixture bundles.
struct HubServer {
    TestServer server;
};

class FakeHub : private HubServer, public velto::devserver::ModelHub {
public:
    using HubServer::server;

    FakeHub() : ModelHub(HubServer::server) {}

    // A bundle's files under `folder` ("X.mlmodelc" or "160ms/X.mlmodelc").
    void addBundle(const std::string& repo, const std::string& folder,
                   const std::string& kind = "fixture") {
        for (auto& [name, content] : bundleFiles(kind)) addFile(repo, folder + "/" + name, content);
    }
};

// Sends the model downloads to `hub` for the life of the value: its address as the registry, no
// other registry, no access token, no proxy.
struct HubEnvironment {
    explicit HubEnvironment(FakeHub& hub) : HubEnvironment(hub.server.baseURL()) {}
    explicit HubEnvironment(const std::string& hubURL) : registry("REGISTRY_URL", hubURL) {}

    ScopedEnv registry;
    ScopedEnv modelRegistry{"MODEL_REGISTRY_URL", std::nullopt};
    ScopedEnv token1{"HF_TOKEN", std::nullopt};
    ScopedEnv token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    ScopedEnv token3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
    ScopedEnv httpsProxy{"https_proxy", std::nullopt};
    ScopedEnv httpProxy{"http_proxy", std::nullopt};
};

}  // namespace sonaro::hubtest
