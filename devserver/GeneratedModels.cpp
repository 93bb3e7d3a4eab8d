#include "devserver/GeneratedModels.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "devserver/DiarizerBundles.h"
#include "devserver/MilBundles.h"
#include "devserver/MilTdtBundles.h"

namespace velto::devserver {

namespace fs = std::filesystem;

namespace {

// What `write` puts in a fresh folder, read back; the folder goes.
std::map<std::string, std::string> written(const std::function<void(const fs::path&)>& write) {
    static std::atomic<int> serial{0};
    const auto folder = fs::temp_directory_path() /
                        ("velto-generated-models-" + std::to_string(::getpid()) + "-" +
                         std::to_string(serial++));
    fs::remove_all(folder);
    write(folder);
    auto files = readFileTree(folder);
    fs::remove_all(folder);
    return files;
}

ModelHub::Repositories make() {
    using namespace testing::mil;
    ModelHub::Repositories out;
    out[multilingualRecognizerRepository] = written([](const fs::path& folder) {
        writeTdtModelSet(folder, {.seed = 29, .blank = 8192, .loudLevels = true});
    });
    out[englishRecognizerRepository] = written([](const fs::path& folder) {
        writeTdtModelSet(folder, {.seed = 31, .blank = 1024, .loudLevels = true});
    });
    out[streamingRecognizerRepository] = written([](const fs::path& folder) {
        // The chunk-size variants' mel frames, encoder frames and mel frames of pre-cache.
        writeEouModelSet(folder / "160ms", 17, 2, 16);
        writeEouModelSet(folder / "320ms", 64, 4, 9);
    });
    out[voiceActivityRepository] = written([](const fs::path& folder) {
        writeLstmVadBundle(folder / "silero-vad-unified-256ms-v6.0.0.mlmodelc");
    });
    out[diarizerRepository] = written(
        [](const fs::path& folder) { writeOfflineDiarizerModelSet(folder); });
    return out;
}

}  // namespace

const ModelHub::Repositories& generatedModelRepositories() {
    static const ModelHub::Repositories repositories = make();
    return repositories;
}

}  // namespace velto::devserver
