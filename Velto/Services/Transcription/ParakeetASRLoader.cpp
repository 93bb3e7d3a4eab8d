/*
 * Hands out the process's batch recogniser, loading it when first asked for and reusing it until
 * the cache lets it go. getManager joins three parts: the check that the model files are still on
 * disk, the per-version fan-out that carries load progress to waiting callers, and the cache,
 * which decides whether the load lambda has to run. A caller then holds transcriptionLock while it
 * transcribes and calls scheduleEviction afterwards, because getManager does not call it.
 */
#include "Velto/Services/Transcription/ParakeetASRLoader.h"

#include "Velto/Services/Transcription/ParakeetModel.h"
#include "Velto/Services/Transcription/ProgressFanOut.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "platform/defaults/UserDefaults.h"

namespace velto {

// No name is rejected: an empty or unknown one gets v2, so a caller that must refuse unknown names
// has to check first.
ParakeetModelVersionInfo parakeetModelInfo(std::string_view modelName) {
    if (modelName == "parakeet-tdt-1.1b-v3" || modelName.find("v3") != std::string_view::npos)
        return {sonaro::AsrModelVersion::v3, "v3",
                std::string(sonaro::Repo(sonaro::Repo::parakeet).folderName())};
    return {sonaro::AsrModelVersion::v2, "v2",
            std::string(sonaro::Repo(sonaro::Repo::parakeetV2).folderName())};
}

// An unset preference is read as an empty string, which takes the same route as a cloud model id:
// localModelName finds no local part and the default name is used.
std::string selectedParakeetModelName(const rt::PreferenceStore& defaults) {
    const auto selected = core::TranscriptionModelID::canonical(
        defaults.string(core::SettingsKey::selectedModelID.name).value_or(""));
    return core::TranscriptionModelID::localModelName(selected).value_or(
        ParakeetModel::defaultModel().name);
}

// The returned recogniser can be dropped here because the loader's cache keeps its own reference
// for the next getManager call.
void preloadSelectedParakeetModel(const sonaro::DownloadUtils::ProgressHandler& progress,
                                  ParakeetASRLoader& loader, const rt::PreferenceStore& defaults) {
    (void)loader.getManager(parakeetModelInfo(selectedParakeetModelName(defaults)).version,
                            progress);
}

namespace {

ParakeetASRLoader::Environment filled(ParakeetASRLoader::Environment env) {
    if (!env.clock) env.clock = rt::ContinuousClock::shared();
    if (!env.defaults) env.defaults = platform::UserDefaults::standard();
    return env;
}

}  // namespace

ParakeetASRLoader& ParakeetASRLoader::shared() {
    // Never destroyed: its tasks may outlive static destruction at exit.
    static auto* instance = new ParakeetASRLoader();
    return *instance;
}

// Members are built in the order the header declares them. cache_ takes env_.clock and logger_, so
// both must stay declared before it, and env_ must already have its null entries filled.
ParakeetASRLoader::ParakeetASRLoader(Environment environment)
    : env_(filled(std::move(environment))),
      logger_(platform::UserDefaults::standardDomain(), "ParakeetASRLoader"),
      cache_(env_.clock, logger_,
             {decltype(cache_)::OtherKey::replace, "Model eviction scheduled",
              "Parakeet model evicted after timeout"}) {}

ParakeetASRLoader::~ParakeetASRLoader() = default;

bool ParakeetASRLoader::filesPresent(Version version) {
    try {
        return sonaro::AsrModels::modelsExist(sonaro::AsrModels::defaultCacheDirectory(version),
                                              version);
    } catch (const std::exception&) {
        return false;  // no data folder: nothing is there
    }
}

ParakeetASRLoader::Manager ParakeetASRLoader::getManager(
    Version version, const sonaro::DownloadUtils::ProgressHandler& progress) {
    // A recogniser kept in memory outlives its folder (a person freeing disk space): once the
    // files a load would fetch are gone, it is dropped so that they are fetched again, and the
    // model counts as downloaded only where its files are.
    if (cache_.cachedKey() == version && !filesPresent(version) && cache_.discard(version))
        logger_.info("Model files of the kept Parakeet model are gone: downloading them again");
    // A caller joining a load another started (a dictation's) follows its progress too.
    auto fanOut = progressOf(version);
    // Registered before the cache is asked, so no early report is missed, and removed when this
    // function returns or throws. The handler is therefore not called after the caller has gone.
    ProgressFanOut::Listening listening(fanOut, progress);
    return cache_.get(version, [version, fanOut]() -> Manager {
        // The destructor runs on success and on a throw alike. Without it, a load that failed at
        // 40% would leave that report behind, and the next caller would first be shown 40% of a
        // run that is over.
        struct EndRun {
            ProgressFanOut& fanOut;
            ~EndRun() { fanOut.endRun(); }
        } endRun{*fanOut};
        auto models = sonaro::AsrModels::downloadAndLoad(
            std::nullopt, std::nullopt, version,
            [fanOut](const ProgressFanOut::Progress& p) { fanOut->report(p); });
        auto manager = sonaro::AsrManager::make(sonaro::ASRConfig::defaultConfig());
        // Initialised before it is returned, so the cache does not hand out a recogniser without
        // its models.
        manager->initialize(std::move(models));
        return manager;
    });
}

std::shared_ptr<ProgressFanOut> ParakeetASRLoader::progressOf(Version version) {
    std::lock_guard lock(progressMutex_);
    // The entry is made on first use and stays in the map, so the load and the callers joining it
    // report through the same object.
    auto& fanOut = progress_[version];
    if (!fanOut) fanOut = std::make_shared<ProgressFanOut>();
    return fanOut;
}

std::unique_lock<std::mutex> ParakeetASRLoader::transcriptionLock() {
    return std::unique_lock(transcription_);
}

void ParakeetASRLoader::scheduleEviction() {
    // The timeout is worked out from the preferences at each call, so a changed setting counts
    // from the next scheduling on.
    cache_.scheduleEviction(decltype(cache_)::idleTimeout(*env_.defaults));
}

void ParakeetASRLoader::evictModel() {
    cache_.evict();
}

void ParakeetASRLoader::unload() {
    cache_.unload();
}

ParakeetASRLoader::Manager ParakeetASRLoader::cachedManager() const {
    return cache_.cached();
}

std::optional<ParakeetASRLoader::Version> ParakeetASRLoader::cachedVersion() const {
    return cache_.cachedKey();
}

bool ParakeetASRLoader::isEvictionScheduled() const {
    return cache_.isEvictionScheduled();
}

int ParakeetASRLoader::loadCount() const {
    return cache_.loadCount();
}

}  // namespace velto
