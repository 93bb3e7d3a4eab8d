#pragma once

#include <string>
#include <utility>
#include <vector>

#include "VeltoCore/Models/ModelProvider.h"
#include "runtime/Uuid.h"

namespace velto {

// One on-device recognition model. Its ids are drawn once per process, so they differ from run
// to run; everything else is fixed.
struct ParakeetModel {
    rt::Uuid id;
    std::string name;  // the part after "local/" in a model id
    std::string displayName;
    std::string description;
    core::ModelProvider provider = core::ModelProvider::parakeet;
    std::string size;  // download size as display text
    double speed = 0;
    double accuracy = 0;
    double ramUsage = 0;                                    // gigabytes
    // Code -> English name, in the catalogue's own order (not sorted by code).
    std::vector<std::pair<std::string, std::string>> supportedLanguages;
    bool supportsStreamingInput = false;
    bool supportsStreamingOutput = false;

    // The two on-device models: multilingual v3 first, then English v2. Built once.
    static const std::vector<ParakeetModel>& availableModels();
    // The entry named "parakeet-tdt-0.6b-v2" (the first entry when none is).
    static const ParakeetModel& defaultModel();
    // The first entry with that name.
    static const ParakeetModel* named(const std::string& name);

    friend bool operator==(const ParakeetModel&, const ParakeetModel&) = default;
};

}  // namespace velto

template <>
struct std::hash<velto::ParakeetModel> {
    std::size_t operator()(const velto::ParakeetModel& m) const noexcept {
        return std::hash<velto::rt::Uuid>{}(m.id);
    }
};
