/*
 * Reads or opens a model file and turns the bundle layer's errors into one full sentence with a
 * remedy; exceptions of other types pass through unchanged.
 */
#include "Sonaro/Shared/ModelFile.h"

namespace sonaro {

namespace fs = std::filesystem;
using velto::platform::ml::MLBundleFile;

namespace {

// `problem` must begin with the file's name and have no final full stop, because the sentence
// continues straight after it.
ModelFile::Error sentence(std::string_view problem) {
    return ModelFile::Error("The model file " + std::string(problem) +
                            ". Remove the model and download it again.");
}

}  // namespace

ModelFile::ModelFile(const fs::path& folder, const fs::path& relative) : file_(folder, relative) {}

std::string ModelFile::read(std::uintmax_t maxBytes) const {
    try {
        return file_.read(maxBytes);
    } catch (const MLBundleFile::Error& e) {
        throw sentence(e.what());
    }
}

velto::rt::OpenRegularFile ModelFile::open() const {
    try {
        return file_.open();
    } catch (const MLBundleFile::Error& e) {
        throw sentence(e.what());
    }
}

ModelFile::Error ModelFile::error(std::string_view clause) const {
    return sentence(name() + " " + std::string(clause));
}

}  // namespace sonaro
