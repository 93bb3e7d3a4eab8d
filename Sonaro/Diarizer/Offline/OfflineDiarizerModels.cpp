/*
 * Loads the four offline diarization models and the PLDA psi vector as one set. load works in a
 * fixed order: three models on all compute units, then the filter-bank model on the CPU, then the
 * psi vector, which loadPldaPsi finds under the same directory and decodes from base64 text inside
 * a JSON file. A missing model or an unreadable vector throws, so a caller gets a complete set or
 * none.
 */
#include "Sonaro/Diarizer/Offline/OfflineDiarizerModels.h"

#include <chrono>
#include <cstring>

#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "Sonaro/Shared/ModelFile.h"
#include "Sonaro/Shared/NumberText.h"
#include "runtime/Base64.h"
#include "runtime/Json.h"
#include "runtime/Task.h"

namespace sonaro {

namespace fs = std::filesystem;

namespace {
const AppLogger& modelsLogger() {
    static const AppLogger logger("OfflineDiarizerModels");
    return logger;
}
}  // namespace

// Only builds the path; the folder is not created here.
fs::path OfflineDiarizerModels::defaultModelsDirectory() {
    auto support = userApplicationSupportDirectory();
    if (!support)
        throw OfflineDiarizationError::processingFailed(
            "No application support folder for the models directory");
    return *support / "Sonaro" / "Models";
}

OfflineDiarizerModels OfflineDiarizerModels::load(
    const std::optional<fs::path>& directoryArgument,
    const DownloadUtils::ProgressHandler& progressHandler) {
    // A first load may download and compile for a long time: a cancelled caller (a quit) stops
    // it between its steps.
    velto::rt::Task::checkCancellation();
    const fs::path directory = directoryArgument ? *directoryArgument : defaultModelsDirectory();
    modelsLogger().info("Loading offline diarization models from " + directory.string());
    // The clock starts before the first loadModels call, so the reported duration covers
    // downloading, loading both groups and reading the psi vector, not compilation alone.
    const auto start = std::chrono::steady_clock::now();

    namespace names = ModelNames::OfflineDiarizer;
    const std::string segmentation(names::segmentationFile), embedding(names::embeddingFile),
        pldaRho(names::pldaRhoFile), fbank(names::fbankFile);
    auto first =
        DownloadUtils::loadModels(Repo::diarizer, {segmentation, embedding, pldaRho}, directory,
                                  MLComputeUnits::all, std::string("offline"), progressHandler);
    // A file that is absent from the map and one mapped to a null model count as the same failure.
    // The error carries the short model name, not the file name.
    auto take = [](DownloadUtils::LoadedModels& models, const std::string& file,
                   std::string_view name) {
        auto it = models.find(file);
        if (it == models.end() || !it->second)
            throw OfflineDiarizationError::modelNotLoaded(std::string(name));
        return it->second;
    };
    OfflineDiarizerModels models;
    models.segmentationModel = take(first, segmentation, names::segmentation);
    models.embeddingModel = take(first, embedding, names::embedding);
    models.pldaRhoModel = take(first, pldaRho, names::pldaRho);
    velto::rt::Task::checkCancellation();
    // Compute units are chosen per loadModels call, so the filter-bank model needs a call of its
    // own to stay on the CPU while the other three may use every unit.
    auto second =
        DownloadUtils::loadModels(Repo::diarizer, {fbank}, directory, MLComputeUnits::cpuOnly,
                                  std::string("offline"), progressHandler);
    models.fbankModel = take(second, fbank, names::fbank);
    velto::rt::Task::checkCancellation();
    models.pldaPsi = loadPldaPsi(directory);
    models.compilationDuration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    modelsLogger().info("Offline diarization models ready (compile: " +
                        fixedText(models.compilationDuration, 2) +
                        "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
    return models;
}

std::vector<double> OfflineDiarizerModels::loadPldaPsi(const fs::path& directory) {
    // Each named with its own folder: "speaker-diarization-coreml/plda-parameters.json".
    const ModelFile candidates[] = {
        {directory, "plda-parameters.json"},
        {directory / "speaker-diarization-coreml", "plda-parameters.json"},
        {directory / "speaker-diarization-offline", "plda-parameters.json"}};
    const ModelFile* found = nullptr;
    // Order decides: the first existing candidate wins, even if a later folder holds one too. With
    // the error code overload, a path that cannot be examined counts as absent and the search goes
    // on instead of throwing.
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::exists(candidate.path(), ec)) {
            found = &candidate;
            break;
        }
    }
    if (!found)
        throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " +
                                                        directory.string());
    // Text that is not JSON throws the parser's own error here. Valid JSON with the wrong
    // structure gets the decode error below.
    const auto json = velto::rt::json::parse(found->read(pldaParametersMaxBytes));

    // One error for every structural mismatch on the way down tensors, psi, data_base64. Each
    // level is checked for its type before it is searched, so a file of another form ends here and
    // not in a JSON access error.
    const auto fail = [] {
        return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
    };
    if (!json.is_object()) throw fail();
    const auto tensors = json.find("tensors");
    if (tensors == json.end() || !tensors->is_object()) throw fail();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw fail();
    const auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw fail();
    const auto bytes = decodeBase64(data->get<std::string>());
    if (!bytes) throw fail();
    // Fewer than four bytes cannot hold a single float, so the vector returned below has at least
    // one value.
    if (bytes->size() < 4)
        throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

    // Four bytes make one value, and the division drops an incomplete tail: 10 bytes give 2
    // values.
    std::vector<double> values(bytes->size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const unsigned char* b = bytes->data() + 4 * i;
        // The bytes are little-endian 32-bit floats, put together by shifts so the result does not
        // depend on the machine's byte order. For example 00 00 80 3F becomes 0x3F800000, which is
        // 1.0. memcpy then reinterprets the bits without breaking the aliasing rules.
        const std::uint32_t bits =
            static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        values[i] = static_cast<double>(f);
    }
    return values;
}

std::optional<std::vector<unsigned char>> OfflineDiarizerModels::decodeBase64(
    const std::string& text) {
    // Skipping unknown characters lets line breaks inside the encoded text pass. The copy below
    // yields unsigned bytes, which loadPldaPsi can shift without sign extension.
    auto bytes = velto::rt::base64Decoded(text, /*skipUnknownCharacters=*/true);
    if (!bytes) return std::nullopt;
    return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

}  // namespace sonaro
