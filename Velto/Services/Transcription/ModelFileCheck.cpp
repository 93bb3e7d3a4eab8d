/*
 * Judges from the files on disk whether a downloaded speech model is complete. The folder check
 * combines the other two: it applies the bundle check to the required names, then the JSON check
 * to the vocabulary, and last compares the folder with its download listing. The first failed
 * check ends it with false.
 */
#include "Velto/Services/Transcription/ModelFileCheck.h"

#include <string>

#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "platform/ml/MLBundleFormat.h"
#include "runtime/Json.h"
#include "runtime/RegularFile.h"

namespace velto::ModelFileCheck {

namespace fs = std::filesystem;
using platform::ml::MLBundleFormat;

namespace {

// Far above any vocabulary's size (tens to hundreds of kilobytes).
constexpr std::uintmax_t maxJsonBytes = std::uintmax_t{16} << 20;

bool isNonEmptyFile(const rt::FileLook& found) {
    return found.type == rt::FileLook::Type::regular && found.size > 0;
}

bool isNonEmptyFile(const fs::path& file) {
    return isNonEmptyFile(rt::lookAtFile(file));
}

}  // namespace

bool isSoundBundle(const fs::path& bundle) {
    std::error_code ec;
    // The error-code overload turns a missing or unreadable path into false instead of an
    // exception.
    if (!fs::is_directory(bundle, ec)) return false;
    if (!isNonEmptyFile(bundle / "coremldata.bin")) return false;
    switch (platform::ml::detectBundleFormat(bundle)) {
        case MLBundleFormat::manifest:
        case MLBundleFormat::neuralNetwork:
            return true;
        case MLBundleFormat::mlProgram:
            return isNonEmptyFile(bundle / "weights" / "weight.bin");
        case MLBundleFormat::unknown:
            return false;
    }
    return false;
}

bool isSoundJsonObject(const fs::path& file) {
    const auto found = rt::lookAtFile(file);
    if (!isNonEmptyFile(found) || found.size > maxJsonBytes) return false;
    try {
        // Valid JSON is not enough: "[1]" parses but is an array, so the answer is false. The
        // limit is passed again because the file may have grown since it was looked at.
        return rt::json::parse(rt::readRegularFile(file, maxJsonBytes)).is_object();
    } catch (const std::exception&) {
        return false;
    }
}

bool isCompleteModelFolder(const fs::path& folder, const std::set<std::string>& required,
                           std::string_view vocabularyFile) {
    // The vocabulary is a plain file and would fail the bundle check, so it is skipped here and
    // checked below.
    for (const auto& name : required)
        if (name != vocabularyFile && !isSoundBundle(folder / name)) return false;
    return isSoundJsonObject(folder / vocabularyFile) &&
           sonaro::DownloadUtils::matchesListingRecord(folder);
}

}  // namespace velto::ModelFileCheck
