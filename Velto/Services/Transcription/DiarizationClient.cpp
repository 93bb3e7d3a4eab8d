#include "Velto/Services/Transcription/DiarizationClient.h"

namespace velto {

namespace fs = std::filesystem;

std::string DiarizationErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::missingAudio:
            return "Missing audio file.";
        case Kind::missingModel:
            return "Missing model ID.";
        case Kind::missingTimestamps:
            return "Missing timestamps.";
    }
    return {};
}

// One load in flight; its fields are guarded by the loader's mutex.
struct LocalOfflineDiarizerLoader::Loading {
    rt::TaskHandle<void> handle;
    int waiters = 0;
    bool done = false;
    Diarizer result;
    std::exception_ptr error;
};

LocalOfflineDiarizerLoader& LocalOfflineDiarizerLoader::shared() {
    static auto* instance = new LocalOfflineDiarizerLoader();
    return *instance;
}

LocalOfflineDiarizerLoader::LocalOfflineDiarizerLoader(Load load) : load_(std::move(load)) {
    if (!load_)
        load_ = [] {
            auto manager = std::make_shared<sonaro::OfflineDiarizerManager>();
            sonaro::MLModelConfiguration configuration;
            configuration.computeUnits = sonaro::MLComputeUnits::all;
            manager->prepareModels(std::nullopt, configuration, false);
            return manager;
        };
}

LocalOfflineDiarizerLoader::~LocalOfflineDiarizerLoader() {
    std::vector<std::shared_ptr<Loading>> loads;
    {
        std::lock_guard lock(mutex_);
        loads.swap(loads_);
    }
    // The loads end by writing to this loader: stop them, then let them finish.
    for (auto& loading : loads) loading->handle.cancel();
    for (auto& loading : loads) loading->handle.join();
}

LocalOfflineDiarizerLoader::Diarizer LocalOfflineDiarizerLoader::diarizer() {
    {
        std::lock_guard lock(mutex_);
        if (manager_) return manager_;
    }
    // A request that is cancelled (a quit, a replaced run) stops waiting at once; the handler
    // is registered before the wait and removed after it, outside the mutex it takes.
    const auto cancel = rt::Task::currentCancelState();
    std::optional<rt::CancellationHandler> wake;
    if (cancel)
        wake.emplace(cancel, [this] {
            std::lock_guard lock(mutex_);
            loaded_.wakeAll();
        });
    const auto cancelled = [&] { return cancel && cancel->isCancelled(); };

    std::unique_lock lock(mutex_);
    if (manager_) return manager_;
    if (cancelled()) throw rt::CancellationError();
    std::shared_ptr<Loading> loading = loadingTask_;
    if (loading) {
        ++sharedWaits_;
    } else {
        std::erase_if(loads_, [](const auto& l) { return l->done; });
        loading = std::make_shared<Loading>();
        // The load's own cancellation: it outlives any one request and is stopped only when
        // no request waits for it any more.
        loading->handle = rt::Task::detached([this, load = load_, loading] {
            Diarizer result;
            std::exception_ptr error;
            try {
                result = load();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard held(mutex_);
            loading->result = result;
            loading->error = error;
            loading->done = true;
            // A failed load is not remembered; a finished one is kept even when the requests
            // that started it have gone.
            if (!error && !manager_) manager_ = std::move(result);
            if (loadingTask_ == loading) loadingTask_.reset();
            loaded_.wakeAll();
        });
        loadingTask_ = loading;
        loads_.push_back(loading);
    }
    ++loading->waiters;
    loaded_.wait(lock, [&] { return loading->done || cancelled(); });
    --loading->waiters;
    if (!loading->done) {
        // The last request to leave stops the load between its steps; the next request loads
        // afresh.
        const bool abandoned = loading->waiters == 0;
        if (abandoned && loadingTask_ == loading) loadingTask_.reset();
        lock.unlock();
        if (abandoned) loading->handle.cancel();
        throw rt::CancellationError();
    }
    if (loading->error) std::rethrow_exception(loading->error);
    return loading->result;
}

std::vector<core::SpeakerTurn> LocalOfflineDiarizerLoader::turns(
    const sonaro::DiarizationResult& result) {
    std::vector<core::SpeakerTurn> out;
    out.reserve(result.segments.size());
    for (const auto& s : result.segments)
        out.push_back(core::SpeakerTurn{s.speakerId, static_cast<double>(s.startTimeSeconds),
                                        static_cast<double>(s.endTimeSeconds), std::nullopt});
    return out;
}

std::vector<core::SpeakerTurn> LocalOfflineDiarizerLoader::diarize(const fs::path& audio) {
    auto manager = diarizer();
    std::lock_guard run(runMutex_);
    return turns(manager->process(audio));
}

DiarizationClient DiarizationClient::live(LocalOfflineDiarizerLoader& loader) {
    auto* l = &loader;
    return DiarizationClient{
        .prepareModels = [l] { (void)l->diarizer(); },
        .diarize =
            [l](const fs::path& audio) {
                std::error_code ec;
                if (!fs::exists(audio, ec))
                    throw DiarizationError(DiarizationError::Kind::missingAudio);
                return l->diarize(audio);
            },
    };
}

DiarizationClient DiarizationClient::liveValue() {
    return live(LocalOfflineDiarizerLoader::shared());
}

DiarizationClient DiarizationClient::previewValue() {
    return DiarizationClient{
        .prepareModels = [] {},
        .diarize =
            [](const fs::path&) {
                return std::vector<core::SpeakerTurn>{{"0", 0.0, 3.0, std::nullopt},
                                                      {"1", 3.0, 6.0, std::nullopt}};
            },
    };
}

DiarizationClient DiarizationClient::testValue() {
    return DiarizationClient{
        .prepareModels = [] {},
        .diarize = [](const fs::path&) { return std::vector<core::SpeakerTurn>{}; },
    };
}

}  // namespace velto
