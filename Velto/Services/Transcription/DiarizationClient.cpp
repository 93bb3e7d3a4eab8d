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

struct LocalOfflineDiarizerLoader::Loading {
    rt::TaskHandle<void> handle;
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
    std::vector<std::function<void()>> joins;
    {
        std::lock_guard lock(mutex_);
        joins.swap(joins_);
    }
    for (auto& join : joins) join();
}

LocalOfflineDiarizerLoader::Diarizer LocalOfflineDiarizerLoader::diarizer() {
    std::shared_ptr<Loading> loading;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (manager_) return manager_;
        if (loadingTask_) {
            loading = loadingTask_;
            ++sharedWaits_;
        } else {
            loading = std::make_shared<Loading>();
            loading->handle = rt::Task::detached([load = load_, loading] {
                try {
                    loading->result = load();
                } catch (...) {
                    loading->error = std::current_exception();
                }
            });
            loadingTask_ = loading;
            joins_.push_back([h = loading->handle] { h.join(); });
            started = true;
        }
    }
    loading->handle.join();
    if (started) {
        std::lock_guard lock(mutex_);
        if (!loading->error) manager_ = loading->result;
        if (loadingTask_ == loading) loadingTask_.reset();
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
