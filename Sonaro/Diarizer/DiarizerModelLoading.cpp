/*
 * Loads diarizer models with at most two attempts and builds their default configuration. The
 * first attempt runs inside a try block that decides whether clearing the cache could help; the
 * second repeats the same call with the same arguments.
 */
#include "Sonaro/Diarizer/DiarizerModelLoading.h"

#include <cstdlib>

#include "Sonaro/Shared/SystemInfo.h"
#include "runtime/Error.h"

namespace sonaro {

namespace rt = velto::rt;

DownloadUtils::LoadedModels loadDiarizerModels(Repo repo, const std::vector<std::string>& names,
                                               const std::filesystem::path& directory,
                                               MLComputeUnits computeUnits,
                                               const std::optional<std::string>& variant,
                                               const DownloadUtils::ProgressHandler& progressHandler) {
    SystemInfo::reportOnce(DownloadUtils::logger());
    try {
        return DownloadUtils::loadModelsOnce(repo, names, directory, computeUnits, variant,
                                             progressHandler);
    } catch (const rt::CancellationError&) {
        // Cancellation leaves before the generic handler, so it is neither logged as a failed load
        // nor able to trigger a cache deletion.
        throw;
    } catch (...) {
        const auto error = std::current_exception();
        DownloadUtils::logger().warning("First load failed: " + rt::describe(error));
        // The bare rethrow keeps the original exception and its type for the caller.
        if (!DownloadUtils::isIntegrityFailure(error)) throw;
        DownloadUtils::logger().info("Deleting cache and re-downloading\xE2\x80\xA6");
        DownloadUtils::clearCache(repo, directory);
    }
    // This attempt sits outside the try block, so its failure goes straight to the caller and
    // cannot start another round.
    return DownloadUtils::loadModelsOnce(repo, names, directory, computeUnits, variant,
                                         progressHandler);
}

MLModelConfiguration defaultDiarizerModelConfiguration() {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits =
        std::getenv("CI") ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
    return configuration;
}

}  // namespace sonaro
