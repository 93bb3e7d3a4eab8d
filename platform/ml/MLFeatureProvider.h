#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/ml/MLFeatureValue.h"

namespace velto::platform::ml {

// Named feature values: a model's input or its prediction's output.
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // The value under `name`, or null when there is none.
    virtual std::shared_ptr<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

// A provider over a dictionary of values, held by reference (nothing is copied).
class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    using Dictionary = std::map<std::string, std::shared_ptr<MLFeatureValue>>;

    explicit MLDictionaryFeatureProvider(Dictionary features);
    // Each array wrapped in a feature value.
    static std::shared_ptr<MLDictionaryFeatureProvider> withArrays(
        const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays);

    std::set<std::string> featureNames() const override;
    std::shared_ptr<MLFeatureValue> featureValue(const std::string& name) const override;
    const Dictionary& dictionary() const { return features_; }

private:
    Dictionary features_;
};

}  // namespace velto::platform::ml
