/*
 * Tells a bundle folder's format from its marker files, asking for a manifest first, then
 * "model.mil", then "model.espresso.net", and puts the answer into words for messages.
 */
#include "platform/ml/MLBundleFormat.h"

#include "platform/ml/kinds/ManifestBackend.h"

namespace velto::platform::ml {

namespace fs = std::filesystem;

MLBundleFormat detectBundleFormat(const fs::path& bundle) {
    if (ModelBundle::isManifest(bundle / ModelBundle::manifestFileName))
        return MLBundleFormat::manifest;
    // With an error code, a failed lookup counts as an absent file instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(bundle / "model.mil", ec)) return MLBundleFormat::mlProgram;
    if (fs::is_regular_file(bundle / "model.espresso.net", ec))
        return MLBundleFormat::neuralNetwork;
    return MLBundleFormat::unknown;
}

std::string_view bundleFormatName(MLBundleFormat format) {
    switch (format) {
        case MLBundleFormat::manifest:
            return "manifest";
        case MLBundleFormat::mlProgram:
            return "ML program";
        case MLBundleFormat::neuralNetwork:
            return "neural network";
        // Leaves the switch so the last return also covers a value outside the enum.
        case MLBundleFormat::unknown:
            break;
    }
    return "unknown";
}

}  // namespace velto::platform::ml
