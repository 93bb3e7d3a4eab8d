/*
 * Hands out speech models by variant, along with two numbers read from them, the token capacity
 * and the voice vector length, and loads a variant when it is first asked for. loadMutex_ is held
 * for a whole load, mutex_ just for short reads and writes of the maps, so looking up a loaded
 * model does not wait for a download. Where both are held, loadMutex_ is taken first. Functions
 * ending in Locked expect the caller to hold mutex_. The array pool keeps returned model inputs by
 * type and shape for later predictions.
 */
#include "Sonaro/TTS/Kokoro/KokoroModelCache.h"

#include <algorithm>
#include <cstring>

#include "Sonaro/TTS/TTSError.h"
#include "platform/ml/MLModel.h"

namespace sonaro {

namespace ml = velto::platform::ml;

KokoroModelCache::KokoroModelCache(std::optional<std::filesystem::path> directory, Loader loader)
    : logger_("com.sonaro.tts", "KokoroModelCache"),
      directory_(std::move(directory)),
      loader_(std::move(loader)) {}

KokoroModelCache::Model KokoroModelCache::loadedModelLocked(Variant variant) const {
    auto it = kokoroModels_.find(variant);
    return it == kokoroModels_.end() ? nullptr : it->second;
}

// The first dimension found stays: later calls return at once, even with another preferred model.
// Without a preferred model the 15s one is looked up before the 5s one, and with neither loaded
// the value stays unset for a later call.
void KokoroModelCache::setReferenceLocked(const Model& preferred) {
    if (referenceDimension_) return;
    Model source = preferred;
    if (!source) source = loadedModelLocked(Variant::fifteenSecond);
    if (!source) source = loadedModelLocked(Variant::fiveSecond);
    if (source) referenceDimension_ = inferReferenceDimension(*source);
}

void KokoroModelCache::loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants) {
    std::set<Variant> wanted;
    if (variants && !variants->empty())
        wanted = *variants;
    else
        wanted = {Variant::fiveSecond, Variant::fifteenSecond};
    // Takes mutex_ itself, so it must be called without that lock; std::mutex is not recursive.
    auto missingOf = [&] {
        std::set<Variant> missing;
        std::lock_guard lock(mutex_);
        for (auto v : wanted)
            if (!kokoroModels_.count(v)) missing.insert(v);
        return missing;
    };
    if (missingOf().empty()) return;

    std::lock_guard loadLock(loadMutex_);
    const auto missing = missingOf();  // a load that held the lock before may have done it
    if (missing.empty()) return;
    std::set<Variant> toFetch;
    {
        // Models kept from a load that threw further down are found here and are not fetched a
        // second time.
        std::lock_guard lock(mutex_);
        for (auto v : missing)
            if (!downloadedModels_.count(v)) toFetch.insert(v);
    }
    if (!toFetch.empty()) {
        // mutex_ is free during the download, so other threads can still read the models already
        // loaded.
        auto models = loader_ ? loader_(toFetch, directory_)
                              : KokoroModels::download(toFetch, directory_);
        std::lock_guard lock(mutex_);
        for (auto& [v, m] : models.kokoroModels) downloadedModels_[v] = m;
    }
    std::lock_guard lock(mutex_);
    // A variant the loader did not deliver throws here; variants handled earlier in this loop stay
    // loaded.
    for (auto v : missing) {
        auto it = downloadedModels_.find(v);
        if (it == downloadedModels_.end() || !it->second)
            throw TTSError::modelNotFound(std::string(v.fileName()));
        kokoroModels_[v] = it->second;
        tokenLengthCache_[v] = inferTokenLength(*it->second);
        logger_.info("Loaded Kokoro " + std::string(KokoroModels::label(v)) + " model from cache");
    }
    setReferenceLocked(nullptr);
    std::vector<std::string> labels;
    for (const auto& [v, m] : kokoroModels_) labels.emplace_back(KokoroModels::label(v));
    std::sort(labels.begin(), labels.end());
    std::string joined;
    for (const auto& l : labels) joined += (joined.empty() ? "" : ", ") + l;
    logger_.info("Kokoro models ready: [" + joined + "]");
}

KokoroModelCache::Model KokoroModelCache::model(Variant variant) {
    {
        std::lock_guard lock(mutex_);
        if (auto m = loadedModelLocked(variant)) return m;
    }
    loadModelsIfNeeded(std::set<Variant>{variant});
    std::lock_guard lock(mutex_);
    if (auto m = loadedModelLocked(variant)) return m;
    throw TTSError::modelNotFound(std::string(variant.fileName()));
}

int KokoroModelCache::tokenLength(Variant variant) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = tokenLengthCache_.find(variant); it != tokenLengthCache_.end())
            return it->second;
    }
    // model() loads the variant if needed, and the length is then read without holding mutex_. Two
    // threads doing this at once store the same number.
    auto m = model(variant);
    const int length = inferTokenLength(*m);
    std::lock_guard lock(mutex_);
    tokenLengthCache_[variant] = length;
    return length;
}

int KokoroModelCache::referenceEmbeddingDimension() {
    {
        std::lock_guard lock(mutex_);
        if (referenceDimension_) return *referenceDimension_;
        // A load that threw part way can leave a model in place with the dimension still unread,
        // so this is tried before another load is started.
        setReferenceLocked(nullptr);
        if (referenceDimension_) return *referenceDimension_;
    }
    loadModelsIfNeeded(std::set<Variant>{Variant::fifteenSecond});
    std::lock_guard lock(mutex_);
    setReferenceLocked(nullptr);
    if (!referenceDimension_)
        throw TTSError::modelNotFound("Kokoro reference embedding model not available");
    return *referenceDimension_;
}

void KokoroModelCache::registerPreloadedModels(const KokoroModels::ModelMap& models) {
    std::lock_guard lock(mutex_);
    for (const auto& [v, m] : models) {
        // A null entry is skipped and does not replace a model already held.
        if (!m) continue;
        downloadedModels_[v] = m;
        kokoroModels_[v] = m;
        tokenLengthCache_[v] = inferTokenLength(*m);
    }
    auto it = models.find(Variant::fifteenSecond);
    // An absent or null 15s entry makes setReferenceLocked search the cached models instead.
    setReferenceLocked(it != models.end() ? it->second : nullptr);
}

// The pool.

void KokoroSynthesizer::MultiArrayPool::zeroFill(ml::MLMultiArray& array) {
    if (array.count() <= 0) return;
    std::memset(array.dataPointer(), 0,
                static_cast<std::size_t>(array.extent()) * ml::elementSize(array.dataType()));
}

// When nothing is pooled under exactly this type and shape a new array is made, so a caller never
// waits for one to come back. Without clear, a reused array may still hold its last contents,
// which the caller must overwrite.
KokoroSynthesizer::MultiArrayPool::Array KokoroSynthesizer::MultiArrayPool::rent(
    const Shape& shape, DataType type, bool clear) {
    Array array;
    {
        std::lock_guard lock(mutex_);
        auto it = storage_.find({static_cast<std::int32_t>(type), shape});
        if (it != storage_.end() && !it->second.empty()) {
            array = std::move(it->second.back());
            it->second.pop_back();
        }
    }
    if (!array) array = ml::MLMultiArray::make(shape, type);
    if (clear) zeroFill(*array);
    return array;
}

// The caller must stop using the array once it is returned, because the next rent may hand it to
// another thread.
void KokoroSynthesizer::MultiArrayPool::recycle(Array array, bool clear) {
    if (!array) return;
    if (clear) zeroFill(*array);
    std::lock_guard lock(mutex_);
    storage_[{static_cast<std::int32_t>(array->dataType()), array->shape()}].push_back(
        std::move(array));
}

// Tops the pool up to count instead of adding count more: with 2 pooled and a count of 5, three
// are made.
void KokoroSynthesizer::MultiArrayPool::prewarm(const Shape& shape, DataType type, int count,
                                                bool clear) {
    if (count <= 0) return;
    const Key key{static_cast<std::int32_t>(type), shape};
    std::size_t have = 0;
    {
        std::lock_guard lock(mutex_);
        if (auto it = storage_.find(key); it != storage_.end()) have = it->second.size();
    }
    if (have >= static_cast<std::size_t>(count)) return;
    std::vector<Array> made;
    for (std::size_t i = have; i < static_cast<std::size_t>(count); ++i) {
        made.push_back(ml::MLMultiArray::make(shape, type));  // owned storage starts zeroed
        if (clear) zeroFill(*made.back());
    }
    std::lock_guard lock(mutex_);
    auto& list = storage_[key];
    // The arrays were made without the lock, so others may have been returned meanwhile. The size
    // is tested again and surplus new arrays are dropped.
    for (auto& a : made)
        if (list.size() < static_cast<std::size_t>(count)) list.push_back(std::move(a));
}

std::size_t KokoroSynthesizer::MultiArrayPool::pooledCount(const Shape& shape,
                                                           DataType type) const {
    std::lock_guard lock(mutex_);
    auto it = storage_.find({static_cast<std::int32_t>(type), shape});
    return it == storage_.end() ? 0 : it->second.size();
}

}  // namespace sonaro
