#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "Sonaro/Diarizer/DiarizerTypes.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizerManager.h"
#include "VeltoCore/Models/DiarizedUtterance.h"
#include "runtime/KindError.h"
#include "runtime/Task.h"

namespace velto {

// The texts speaker labelling stores and the features show.
struct DiarizationErrorCases;
using DiarizationError = rt::KindError<DiarizationErrorCases>;
struct DiarizationErrorCases {
    enum class Kind { missingAudio, missingModel, missingTimestamps };
    std::string describe(Kind kind) const;
    bool operator==(const DiarizationErrorCases&) const = default;
};

// The on-device offline diarizer, loaded once per process and kept: concurrent first requests
// share one load; a failed load is not remembered. A cancelled request stops waiting for the
// load at once, and the load is stopped when no request waits for it. Runs on the shared
// diarizer are serialised (the diarizer is not safe for overlapping runs). Blocks; call it from
// a task.
class LocalOfflineDiarizerLoader {
public:
    using Diarizer = std::shared_ptr<sonaro::OfflineDiarizerManager>;
    // Makes a ready diarizer; the default prepares the package's models in its default folder.
    using Load = std::function<Diarizer()>;

    static LocalOfflineDiarizerLoader& shared();
    explicit LocalOfflineDiarizerLoader(Load load = {});
    ~LocalOfflineDiarizerLoader();
    LocalOfflineDiarizerLoader(const LocalOfflineDiarizerLoader&) = delete;
    LocalOfflineDiarizerLoader& operator=(const LocalOfflineDiarizerLoader&) = delete;

    // Throws CancellationError when the calling task is cancelled before the load ends.
    Diarizer diarizer();
    std::vector<core::SpeakerTurn> diarize(const std::filesystem::path& audio);

    // Requests that joined a load another request had started (for tests).
    int sharedWaits() const { return sharedWaits_; }

    // The diarizer's segments as turns, in its order (no confidence).
    static std::vector<core::SpeakerTurn> turns(const sonaro::DiarizationResult& result);

private:
    struct Loading;
    Load load_;
    std::mutex mutex_;
    std::mutex runMutex_;
    rt::detail::WaitQueue loaded_;
    Diarizer manager_;
    std::shared_ptr<Loading> loadingTask_;
    // Every load not yet joined, waited for at destruction.
    std::vector<std::shared_ptr<Loading>> loads_;
    std::atomic<int> sharedWaits_{0};
};

// Who speaks when in an audio file (`diarization`).
struct DiarizationClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "diarization";

    std::function<void()> prepareModels;
    // Throws DiarizationError(missingAudio) for a path where no file exists, before any model
    // work; else the diarizer's errors.
    std::function<std::vector<core::SpeakerTurn>(const std::filesystem::path&)> diarize;

    static DiarizationClient live(LocalOfflineDiarizerLoader& loader);
    static DiarizationClient liveValue();
    static DiarizationClient previewValue();
    static DiarizationClient testValue();
};

}  // namespace velto
