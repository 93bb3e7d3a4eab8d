/*
 * Recycles multi-arrays through one stack per key: getArray pops an array or allocates one, the
 * caller hands it back through returnArray, and prewarm fills stacks ahead of demand. These
 * methods share one map under one mutex. A key stays in the map after its stack runs empty, until
 * clear, and still counts when the room is divided between keys.
 */
#include "Sonaro/Shared/ML/MLArrayCache.h"

#include "Sonaro/Shared/ML/ANEOptimizer.h"

namespace sonaro {

// Starts from the rank and mixes in the dimensions in order, then the element type. Each step
// depends on the hash so far, so {2, 3} and {3, 2} normally hash apart.
std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const {
    std::size_t h = std::hash<std::size_t>{}(key.shape.size());
    auto mix = [&](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    for (auto d : key.shape) mix(std::hash<std::int64_t>{}(d));
    mix(std::hash<std::int32_t>{}(static_cast<std::int32_t>(key.dataType)));
    return h;
}

MLArrayCache::MLArrayCache() = default;

MLArrayCache& MLArrayCache::shared() {
    static MLArrayCache* cache = new MLArrayCache();
    return *cache;
}

std::shared_ptr<MLMultiArray> MLArrayCache::getArray(const Shape& shape, MLMultiArrayDataType dataType) {
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(CacheKey{shape, dataType});
        if (it != cache_.end() && !it->second.empty()) {
            auto array = std::move(it->second.back());
            it->second.pop_back();
            return array;
        }
    }
    // Reached with the lock released, so a slow allocation does not hold up other users of the
    // pool.
    return ANEOptimizer::createANEAlignedArray(shape, dataType);
}

void MLArrayCache::returnArray(std::shared_ptr<MLMultiArray> array) {
    if (!array) return;
    std::lock_guard lock(mutex_);
    CacheKey key{array->shape(), array->dataType()};
    auto it = cache_.find(key);
    const std::size_t n = it == cache_.end() ? 0 : it->second.size();
    const std::size_t k = cache_.empty() ? 1 : cache_.size();
    // With 3 keys the limit is 100 / 3 = 33, so a 34th array is dropped; above 100 keys it is 0.
    // The count does not yet include this array's key when that is new.
    const std::size_t limit = static_cast<std::size_t>(maxCacheSize) / k;
    if (n >= limit) return;
    if (array->dataType() == MLMultiArrayDataType::float32) array->fill(0.0);
    cache_[key].push_back(array);
    logger_.debug("Returned array to cache for shape: " + array->shapeDescription());
}

void MLArrayCache::prewarm(const std::vector<std::pair<Shape, MLMultiArrayDataType>>& shapes) {
    std::lock_guard lock(mutex_);
    logger_.info("Pre-warming cache with " + std::to_string(shapes.size()) + " shapes");
    const std::size_t p = shapes.size();
    if (p == 0) return;
    // 4 pairs give min(25, 5) = 5 arrays each, 50 pairs give 2.
    const std::size_t perShape = p <= static_cast<std::size_t>(maxCacheSize)
                                     ? std::min<std::size_t>(static_cast<std::size_t>(maxCacheSize) / p, 5)
                                     : 0;
    for (const auto& [shape, type] : shapes) {
        std::vector<std::shared_ptr<MLMultiArray>> arrays;
        try {
            for (std::size_t i = 0; i < perShape; ++i) arrays.push_back(ANEOptimizer::createANEAlignedArray(shape, type));
        } catch (const std::exception& e) {
            logger_.error("Failed to pre-warm shape " + MLMultiArray::describe(shape) + ": " + velto::rt::describe(e));
            continue;
        }
        // Replaces what the key already pooled. With perShape 0 the key is still recorded, with an
        // empty stack.
        cache_[CacheKey{shape, type}] = std::move(arrays);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
    logger_.info("Cache cleared");
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

std::int64_t MLArrayCache::pooledCount(const Shape& shape, MLMultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    return it == cache_.end() ? -1 : static_cast<std::int64_t>(it->second.size());
}

}  // namespace sonaro
