#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/Shared/Download/DownloadUtils.h"

namespace sonaro {

// Loads the named bundles of `repo` from its folder under `directory`, downloading what is
// missing. When the first attempt fails because the local copy is damaged, the repository's own
// folder under `directory` (never `directory` itself) is removed and the load runs once more;
// any other failure (network, cancellation, an unsupported bundle) is thrown at once and leaves
// the files alone. Retry messages go to the downloader's logger.
DownloadUtils::LoadedModels loadDiarizerModels(Repo repo, const std::vector<std::string>& names,
                                               const std::filesystem::path& directory,
                                               MLComputeUnits computeUnits,
                                               const std::optional<std::string>& variant,
                                               const DownloadUtils::ProgressHandler& progressHandler);

// Low-precision accumulation allowed; all compute units, or CPU and Neural Engine when the
// environment names "CI" (whatever its value).
MLModelConfiguration defaultDiarizerModelConfiguration();

}  // namespace sonaro
