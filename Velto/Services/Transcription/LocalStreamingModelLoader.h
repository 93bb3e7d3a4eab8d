#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Sonaro/ASR/Streaming/StreamingEouAsrManager.h"
#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Velto/Services/Transcription/SharedModelCache.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Task.h"

namespace velto {

// The process's one live-preview recogniser: downloads its model files on demand, loads one
// recogniser, keeps it between dictations and drops it "modelCacheTimeout" seconds (7200 when
// unset or 0, never when negative) after the last session stopped. Concurrent requests share one
// load and one download. Thread-safe; getManager and ensureModelDownloaded block.
class LocalStreamingModelLoader {
public:
    using Manager = std::shared_ptr<sonaro::StreamingEouAsrManager>;
    using ChunkSize = sonaro::StreamingChunkSize;

    struct Environment {
        std::shared_ptr<rt::Clock> clock;               // the continuous clock when null
        std::shared_ptr<rt::PreferenceStore> defaults;  // the standard user defaults when null
    };

    static constexpr ChunkSize defaultChunkSize = ChunkSize::ms320;
    static constexpr std::int64_t eouDebounceMs = 1280;

    static LocalStreamingModelLoader& shared();
    explicit LocalStreamingModelLoader(Environment environment = {});
    ~LocalStreamingModelLoader();
    LocalStreamingModelLoader(const LocalStreamingModelLoader&) = delete;
    LocalStreamingModelLoader& operator=(const LocalStreamingModelLoader&) = delete;

    // "Sonaro/Models" in the data folder; nothing when there is no data folder.
    static std::optional<std::filesystem::path> modelsDirectory();
    static sonaro::Repo repo(ChunkSize chunkSize);
    // Nothing when there is no data folder.
    static std::optional<std::filesystem::path> modelFolder(ChunkSize chunkSize);

    // The four model entries are present and pass the model layer's checks.
    bool isModelDownloaded(ChunkSize chunkSize) const;
    void ensureModelDownloaded(ChunkSize chunkSize,
                               const sonaro::DownloadUtils::ProgressHandler& progress = {});
    Manager getManager(ChunkSize chunkSize);
    // Starts a download that nobody waits for, unless the model is already there.
    void startBackgroundDownload(ChunkSize chunkSize);
    void scheduleEviction();
    void evictModel();
    void unload();

    // Read-outs for tests and diagnostics.
    Manager cachedManager() const;
    bool isEvictionScheduled() const;
    int loadCount() const;

private:
    struct Download;

    Environment env_;
    rt::Logger logger_;
    std::mutex mutex_;  // guards downloadTask_
    std::shared_ptr<Download> downloadTask_;
    // Waits in its shutdown() for the downloads too, so the destructor can wait for every task
    // still running.
    SharedModelCache<ChunkSize, Manager> cache_;
};

}  // namespace velto
