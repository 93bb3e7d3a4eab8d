#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Velto/Audio/AudioStorageService.h"
#include "Velto/History/HistoryManager.h"
#include "tests/support/TempDir.h"

namespace velto::testing {

// A temporary folder with a history store, a recordings folder and a manager on them whose
// "now" is set by the test.
class HistoryFixture {
    // Declared first, so it goes after the manager and the storage.
    TempDir folder_;

public:
    HistoryFixture() : folder_("velto-history-") {
        AudioStorageService::Options o;
        o.applicationSupportDirectory = folder_.path();
        storage = std::make_shared<AudioStorageService>(o);
        manager = HistoryManager::make(storeFile(), options());
    }
    ~HistoryFixture() { manager.reset(); }

    HistoryManager::Options options() {
        HistoryManager::Options o;
        auto s = storage;
        o.deleteAudio = [s](const std::string& path) { s->deleteAudio(path); };
        o.now = [this] { return now; };
        o.addBreadcrumb = [this](const HistoryBreadcrumb& b) { breadcrumbs.push_back(b); };
        return o;
    }
    std::filesystem::path storeFile() const { return folder_ / "default.store"; }
    const std::filesystem::path& folder() const { return folder_.path(); }

    // A recording in the recordings folder; returns its stored name.
    std::string recording(const std::string& name) {
        std::ofstream(*storage->audioDirectory() / name) << "audio";
        return name;
    }
    bool recordingExists(const std::string& name) const { return storage->audioFileExists(name); }

    // Reopens the store, as the next launch would.
    void reopen() {
        manager.reset();
        manager = HistoryManager::make(storeFile(), options());
    }

    rt::Date now = rt::Date::fromTimeIntervalSince1970(1'767'225'600);
    std::vector<HistoryBreadcrumb> breadcrumbs;
    std::shared_ptr<AudioStorageService> storage;
    std::unique_ptr<HistoryManager> manager;
};

inline SaveTranscriptionRequest request(std::string text,
                                        std::optional<rt::Uuid> id = std::nullopt) {
    SaveTranscriptionRequest r;
    r.id = id;
    r.text = std::move(text);
    r.model = "Parakeet V2";
    r.modelId = "local/parakeet-tdt-0.6b-v2";
    r.duration = 2.5;
    r.language = "en";
    return r;
}

}  // namespace velto::testing
