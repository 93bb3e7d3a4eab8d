#pragma once

#include "platform/ml/MLModel.h"

namespace velto::platform::ml {

// Runs compiled bundles of the "ML program" kind: "model.mil" and its weight blobs, on the CPU.
// The function the configuration names (else "main", else the first) gives the inputs, outputs
// and states; "metadata.json" adds the metadata. Every op is checked at load: an op this
// backend lacks is an unsupportedModel error naming it.
class MilBackend final : public MLModelBackend {
public:
    static constexpr std::uintmax_t maxProgramBytes = 256u << 20;
    // Metadata is a few kilobytes of names and descriptions.
    static constexpr std::uintmax_t maxMetadataBytes = 4u << 20;

    std::string name() const override { return "ML program"; }
    bool recognizes(const std::filesystem::path& bundle) const override;
    Loaded load(const std::filesystem::path& bundle,
                const MLModelConfiguration& configuration) const override;
};

}  // namespace velto::platform::ml
