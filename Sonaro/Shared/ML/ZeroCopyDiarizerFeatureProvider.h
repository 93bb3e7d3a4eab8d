#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// Hands existing feature values to a diarization model as named inputs without copying.
class ZeroCopyDiarizerFeatureProvider : public MLFeatureProvider {
public:
    using Features = std::map<std::string, std::shared_ptr<MLFeatureValue>>;

    explicit ZeroCopyDiarizerFeatureProvider(Features features) : features_(std::move(features)) {}

    const Features& features() const { return features_; }
    std::set<std::string> featureNames() const override;
    std::shared_ptr<MLFeatureValue> featureValue(const std::string& name) const override;

    // A provider holding `additional` plus the value of `provider`'s `outputName` under
    // `inputName`; null when the provider has no such output.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(const MLFeatureProvider& provider,
                                                                  const std::string& outputName,
                                                                  const std::string& inputName,
                                                                  Features additional = {});

private:
    Features features_;
};

}  // namespace sonaro
