#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// Hands existing feature values to a model without copying them.
class ZeroCopyFeatureProvider : public MLFeatureProvider {
public:
    using Features = std::map<std::string, std::shared_ptr<MLFeatureValue>>;

    explicit ZeroCopyFeatureProvider(Features features) : features_(std::move(features)) {}

    const Features& features() const { return features_; }
    std::set<std::string> featureNames() const override;
    std::shared_ptr<MLFeatureValue> featureValue(const std::string& name) const override;

    // A provider whose only feature is `provider`'s `outputName` value, under `inputName` (the
    // same value object); null when the provider has no such output.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const MLFeatureProvider& provider,
                                                          const std::string& outputName, const std::string& inputName);

private:
    Features features_;
};

}  // namespace sonaro
