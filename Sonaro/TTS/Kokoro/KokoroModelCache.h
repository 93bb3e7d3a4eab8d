#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/TTS/Kokoro/KokoroModels.h"
#include "Sonaro/TTS/Kokoro/KokoroSynthesizer.h"
#include "platform/ml/MLMultiArray.h"

namespace sonaro {

// The loaded Kokoro models by variant, with their token capacities and the voice vector
// length. Nothing is ever evicted. Safe from any thread; overlapping loads of missing variants
// wait for one another, so they share one download.
class KokoroModelCache {
public:
    using Variant = ModelNames::TTS::Variant;
    using Model = std::shared_ptr<velto::platform::ml::MLModel>;
    // Stands in for KokoroModels::download (tests); null means the real one.
    using Loader = std::function<KokoroModels(const std::set<Variant>&,
                                           const std::optional<std::filesystem::path>&)>;

    explicit KokoroModelCache(std::optional<std::filesystem::path> directory = std::nullopt,
                              Loader loader = {});

    // Makes sure the variants (none or empty: both) are loaded.
    void loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants = std::nullopt);
    Model model(Variant variant);
    int tokenLength(Variant variant);
    int referenceEmbeddingDimension();
    void registerPreloadedModels(const KokoroModels::ModelMap& models);

    const std::optional<std::filesystem::path>& directory() const { return directory_; }

private:
    Model loadedModelLocked(Variant variant) const;
    void setReferenceLocked(const Model& preferred);

    AppLogger logger_;
    std::optional<std::filesystem::path> directory_;
    Loader loader_;
    std::mutex loadMutex_;  // held across a download: a second load waits and then finds it
    mutable std::mutex mutex_;
    std::map<Variant, Model> kokoroModels_;
    std::map<Variant, int> tokenLengthCache_;
    std::map<Variant, Model> downloadedModels_;
    std::optional<int> referenceDimension_;
};

// Model inputs kept for reuse by data type and shape; the most recently returned first.
class KokoroSynthesizer::MultiArrayPool {
public:
    using Array = std::shared_ptr<velto::platform::ml::MLMultiArray>;
    using DataType = velto::platform::ml::MLMultiArrayDataType;
    using Shape = velto::platform::ml::MLMultiArray::Shape;

    Array rent(const Shape& shape, DataType type, bool zeroFill);
    void recycle(Array array, bool zeroFill);
    void prewarm(const Shape& shape, DataType type, int count, bool zeroFill);
    // Arrays free for reuse under this key.
    std::size_t pooledCount(const Shape& shape, DataType type) const;

    static void zeroFill(velto::platform::ml::MLMultiArray& array);

private:
    using Key = std::pair<std::int32_t, Shape>;
    mutable std::mutex mutex_;
    std::map<Key, std::vector<Array>> storage_;
};

}  // namespace sonaro
