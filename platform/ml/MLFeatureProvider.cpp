/*
 * Serves named feature values out of a map that it takes over at construction, sharing the values
 * themselves with whoever else holds them.
 */
#include "platform/ml/MLFeatureProvider.h"

namespace velto::platform::ml {

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(Dictionary features) : features_(std::move(features)) {}

// A null array is wrapped too: its name is then listed, but the value under it reports type
// invalid.
std::shared_ptr<MLDictionaryFeatureProvider> MLDictionaryFeatureProvider::withArrays(
    const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays) {
    Dictionary d;
    for (const auto& [name, array] : arrays) d[name] = MLFeatureValue::make(array);
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(d));
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : features_) names.insert(name);
    return names;
}

std::shared_ptr<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    auto it = features_.find(name);
    return it == features_.end() ? nullptr : it->second;
}

}  // namespace velto::platform::ml
