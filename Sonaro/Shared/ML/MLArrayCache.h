#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// A pool of model arrays by (shape, element type), so large inputs are reused between
// predictions instead of allocated each time. About 100 arrays in all, shared evenly between
// keys; reuse is last in, first out. Operations are serialised.
class MLArrayCache {
public:
    struct CacheKey {
        Shape shape;
        MLMultiArrayDataType dataType;
        bool operator==(const CacheKey&) const = default;
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const;
    };

    static constexpr int maxCacheSize = 100;

    MLArrayCache();
    // The process-wide cache (made on first use).
    static MLArrayCache& shared();

    // A pooled array for the key, else a new aligned one (contents not cleared). Throws the
    // DomainError of ANEOptimizer when allocation fails.
    std::shared_ptr<MLMultiArray> getArray(const Shape& shape, MLMultiArrayDataType dataType);
    // Pools the array when its key holds fewer than 100 / (number of keys) arrays (float32
    // arrays are zeroed first); otherwise drops it.
    void returnArray(std::shared_ptr<MLMultiArray> array);
    // Allocates min(100 / pairs, 5) arrays per pair (none above 100 pairs); failures are logged.
    void prewarm(const std::vector<std::pair<Shape, MLMultiArrayDataType>>& shapes);
    void clear();

    // Inspection (tests, diagnostics).
    std::size_t keyCount() const;
    // Pooled arrays under the key; -1 when the key is absent.
    std::int64_t pooledCount(const Shape& shape, MLMultiArrayDataType dataType) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<CacheKey, std::vector<std::shared_ptr<MLMultiArray>>, CacheKeyHash> cache_;
    AppLogger logger_{"MLArrayCache"};
};

}  // namespace sonaro
