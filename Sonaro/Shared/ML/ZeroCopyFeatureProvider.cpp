/*
 * Serves a map of shared feature values as model inputs, and renames one provider's output as the
 * single input of the next.
 */
#include "Sonaro/Shared/ML/ZeroCopyFeatureProvider.h"

namespace sonaro {

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : features_) names.insert(name);
    return names;
}

std::shared_ptr<MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
    auto it = features_.find(name);
    return it == features_.end() ? nullptr : it->second;
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const MLFeatureProvider& provider,
                                                                        const std::string& outputName,
                                                                        const std::string& inputName) {
    auto value = provider.featureValue(outputName);
    if (!value) return nullptr;
    // The map copies its entries from the initializer list, but only the shared pointer is copied,
    // so both providers refer to the same value.
    return std::make_shared<ZeroCopyFeatureProvider>(Features{{inputName, std::move(value)}});
}

}  // namespace sonaro
