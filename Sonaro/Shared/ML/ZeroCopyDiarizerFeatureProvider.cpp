/*
 * Serves a map of shared feature values as model inputs, and passes one model's output to the next
 * by handing on its pointer.
 */
#include "Sonaro/Shared/ML/ZeroCopyDiarizerFeatureProvider.h"

namespace sonaro {

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : features_) names.insert(name);
    return names;
}

std::shared_ptr<MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
    auto it = features_.find(name);
    return it == features_.end() ? nullptr : it->second;
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const MLFeatureProvider& provider, const std::string& outputName, const std::string& inputName,
    Features additional) {
    auto value = provider.featureValue(outputName);
    if (!value) return nullptr;
    // An entry that `additional` already has under `inputName` is replaced by the provider's
    // value.
    additional[inputName] = std::move(value);
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additional));
}

}  // namespace sonaro
