/*
 * Builds the model hub's content in memory: for each repository id a writer function fills a
 * folder with generated bundles, and the resulting files are stored under that id. The seeds are
 * fixed.
 */
#include "devserver/GeneratedModels.h"

#include <filesystem>

#include "devserver/DiarizerBundles.h"
#include "devserver/MilBundles.h"
#include "devserver/MilTdtBundles.h"

namespace velto::devserver {

namespace fs = std::filesystem;

namespace {

// The two batch recognisers share one writer and differ in seed and blank index, 8192 against
// 1024.
ModelHub::Repositories make() {
    using namespace testing::mil;
    ModelHub::Repositories out;
    out[multilingualRecognizerRepository] = writtenFiles([](const fs::path& folder) {
        writeTdtModelSet(folder, {.seed = 29, .blank = 8192, .loudLevels = true});
    });
    out[englishRecognizerRepository] = writtenFiles([](const fs::path& folder) {
        writeTdtModelSet(folder, {.seed = 31, .blank = 1024, .loudLevels = true});
    });
    out[streamingRecognizerRepository] = writtenFiles([](const fs::path& folder) {
        // The chunk-size variants' mel frames, encoder frames and mel frames of pre-cache.
        writeEouModelSet(folder / "160ms", 17, 2, 16);
        writeEouModelSet(folder / "320ms", 64, 4, 9);
    });
    out[voiceActivityRepository] = writtenFiles([](const fs::path& folder) {
        writeLstmVadBundle(folder / "silero-vad-unified-256ms-v6.0.0.mlmodelc");
    });
    out[diarizerRepository] = writtenFiles(
        [](const fs::path& folder) { writeOfflineDiarizerModelSet(folder); });
    return out;
}

}  // namespace

const ModelHub::Repositories& generatedModelRepositories() {
    // A function-local static is built on the first call, even when threads race for it; later
    // calls return the same object without generating anything again.
    static const ModelHub::Repositories repositories = make();
    return repositories;
}

}  // namespace velto::devserver
