#include "Velto/Services/Transcription/ModelFileCheck.h"

#include <fstream>
#include <iterator>
#include <string>

#include "platform/ml/MLBundleFormat.h"
#include "runtime/Json.h"

namespace velto::ModelFileCheck {

namespace fs = std::filesystem;
using platform::ml::MLBundleFormat;

namespace {

bool isNonEmptyFile(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    const auto size = fs::file_size(file, ec);
    return !ec && size > 0;
}

}  // namespace

bool isSoundBundle(const fs::path& bundle) {
    std::error_code ec;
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
    if (!isNonEmptyFile(file)) return false;
    std::ifstream in(file, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    try {
        return rt::json::parse(text).is_object();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace velto::ModelFileCheck
