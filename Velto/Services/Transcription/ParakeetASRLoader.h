#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaro/ASR/AsrManager.h"
#include "Sonaro/ASR/AsrModels.h"
#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Velto/Services/Transcription/SharedModelCache.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/PreferenceStore.h"

namespace velto {

// The version, its label ("v2", "v3") and its folder under the models directory.
struct ParakeetModelVersionInfo {
    sonaro::AsrModelVersion version;
    std::string label;
    std::string folder;
    friend bool operator==(const ParakeetModelVersionInfo&,
                           const ParakeetModelVersionInfo&) = default;
};

// "parakeet-tdt-1.1b-v3" or any name containing "v3" (case-sensitive) is v3; others are v2.
ParakeetModelVersionInfo parakeetModelInfo(std::string_view modelName);

// The on-device model the user selected: the name after "local/" of "selectedModelID", or the
// default model's name when a cloud model (or nothing) is selected.
std::string selectedParakeetModelName(const rt::PreferenceStore& defaults);

class ParakeetASRLoader;

// Loads the selected on-device model (the default one when a cloud model is selected) through
// the loader, downloading it when absent. Schedules no eviction.
void preloadSelectedParakeetModel(const sonaro::DownloadUtils::ProgressHandler& progress,
                                  ParakeetASRLoader& loader, const rt::PreferenceStore& defaults);

// The process's one batch recogniser: downloads and loads one model version at a time, keeps it
// between transcriptions and drops it "modelCacheTimeout" seconds (7200 when unset or 0, never
// when negative) after the last one. Requests for the same version share one load; a request
// for the other version drops the cached recogniser and cancels a running load of the other; a
// request finding the cached version's files gone from disk drops it and downloads them again.
// Thread-safe; getManager blocks.
class ProgressFanOut;

class ParakeetASRLoader {
public:
    using Manager = std::shared_ptr<sonaro::AsrManager>;
    using Version = sonaro::AsrModelVersion;

    struct Environment {
        std::shared_ptr<rt::Clock> clock;               // the continuous clock when null
        std::shared_ptr<rt::PreferenceStore> defaults;  // the standard user defaults when null
    };

    static ParakeetASRLoader& shared();
    explicit ParakeetASRLoader(Environment environment = {});
    ~ParakeetASRLoader();
    ParakeetASRLoader(const ParakeetASRLoader&) = delete;
    ParakeetASRLoader& operator=(const ParakeetASRLoader&) = delete;

    Manager getManager(Version version,
                       const sonaro::DownloadUtils::ProgressHandler& progress = {});
    void scheduleEviction();
    void evictModel();
    void unload();
    // The recogniser runs one transcription at a time (its decoder states are updated in place
    // and both primed again after each), while dictation, file transcription and the spoken
    // hand-off approval may ask at once: each holds this while it transcribes.
    [[nodiscard]] std::unique_lock<std::mutex> transcriptionLock();

    // Read-outs for tests and diagnostics.
    Manager cachedManager() const;
    std::optional<Version> cachedVersion() const;
    bool isEvictionScheduled() const;
    int loadCount() const;

private:
    // The version's files are where a load reads them, so a load would fetch nothing.
    static bool filesPresent(Version version);

    // The progress of the version's load in flight, for each caller waiting on it.
    std::shared_ptr<ProgressFanOut> progressOf(Version version);

    Environment env_;
    rt::Logger logger_;
    SharedModelCache<Version, Manager> cache_;
    std::mutex transcription_;
    std::mutex progressMutex_;
    std::map<Version, std::shared_ptr<ProgressFanOut>> progress_;  // with progressMutex_
};

}  // namespace velto
