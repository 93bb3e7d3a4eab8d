#pragma once

// The on-device fixture: a private data folder (so "Sonaro/Models" is the test's), the model hub
// on loopback, and the scripted model kinds of the batch and streaming recognisers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/Download/ModelRegistry.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Clock.h"
#include "runtime/Json.h"
#include "tests/Sonaro/ASR/AsrTestSupport.h"
#include "tests/Sonaro/ASR/Streaming/EouTestSupport.h"
#include "tests/Sonaro/HubTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

namespace velto::ondevicetest {

namespace fs = std::filesystem;
using sonaro::hubtest::FakeHub;
using velto::testing::ScopedEnv;

inline const std::string v2Repo = "Quorvi/parakeet-tdt-0.6b-v2-coreml";
inline const std::string v3Repo = "Quorvi/parakeet-tdt-0.6b-v3-coreml";
inline const std::string eouRepo = "Quorvi/parakeet-realtime-eou-120m-coreml";

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Token k is the word "w<k>" (k = 1 ... 97).
inline std::string batchVocabularyJson() {
    rt::Json json = rt::Json::object();
    for (int k = 1; k <= 97; ++k) json[std::to_string(k)] = "\xE2\x96\x81w" + std::to_string(k);
    return json.dump();
}

// A complete batch model set in `folder`.
inline void writeBatchModel(const fs::path& folder) {
    sonaro::asrtest::writeModelSet(folder);
    writeText(folder / "parakeet_vocab.json", batchVocabularyJson());
}

// The batch repository `repo` on `hub`, served from a set written the same way in `staging`.
inline void addBatchRepository(FakeHub& hub, const std::string& repo, const fs::path& staging) {
    writeBatchModel(staging);
    for (auto& [path, content] : sonaro::hubtest::readTree(staging))
        hub.addFile(repo, path, content);
}

// A side file of a batch repository listed after its bundles and vocabulary, whose transfer the
// hub cuts off part way: a download ends there with every file the model checks read in place.
inline const std::string lateSideFile = "preprocessor_config.json";
inline const std::string lateSideContent = R"({"sample_rate":16000})";
inline void addCutLateSideFile(FakeHub& hub, const std::string& repo) {
    hub.addFile(repo, lateSideFile, lateSideContent);
    hub.setFileHandler(repo, lateSideFile, [](sonaro::hubtest::Exchange& ex) {
        ex.sendHead(200, {}, 1000);
        ex.sendBody("{");
        ex.dropConnection();
    });
}

class OnDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        sonaro::ModelRegistry::setBaseURL(std::nullopt);
        sonaro::DownloadUtils::resetSharedSession();
    }
    void TearDown() override {
        hub.server.releaseAllStalls();
        sonaro::DownloadUtils::resetSharedSession();
    }

    sonaro::asrtest::FakeTdtKinds tdt;
    sonaro::eoutest::FakeEouKinds eouKinds;
    FakeHub hub;
    sonaro::testing::TempDir dir;
    ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
    sonaro::hubtest::HubEnvironment hubEnvironment{hub};
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::inMemory();

    fs::path models() const { return dir.path() / "Sonaro" / "Models"; }
    fs::path v2Folder() const { return models() / "parakeet-tdt-0.6b-v2-coreml"; }
    fs::path v3Folder() const { return models() / "parakeet-tdt-0.6b-v3-coreml"; }
    fs::path previewFolder() const { return models() / "parakeet-eou-streaming" / "320ms"; }

    void writePreviewModel() { sonaro::eoutest::writeModelFolder(previewFolder()); }

    // The hub repositories, served from sets written the same way.
    void addBatchRepository(const std::string& repo) {
        ondevicetest::addBatchRepository(hub, repo, dir.path() / "staging" / "batch");
    }
    void addPreviewRepository() {
        const auto staging = dir.path() / "staging" / "preview";
        sonaro::eoutest::writeModelFolder(staging);
        for (auto& [path, content] : sonaro::hubtest::readTree(staging))
            hub.addFile(eouRepo, "320ms/" + path, content);
    }
    void selectModel(const std::string& id) { defaults->set("selectedModelID", id); }
};

}  // namespace velto::ondevicetest
