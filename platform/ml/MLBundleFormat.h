#pragma once

#include <filesystem>
#include <string_view>

namespace velto::platform::ml {

// What a compiled bundle folder holds, judged from which files it has and the first bytes of
// "coremldata.bin" (a cheap look, never a full read). Backends recognise bundles by it, and a
// bundle no backend runs is reported by it, never taken for a damaged one.
enum class MLBundleFormat {
    manifest,       // this layer's own: "coremldata.bin" is a JSON manifest naming a model kind
    mlProgram,      // a compiled program: "model.mil", its constants in "weights/weight.bin"
    neuralNetwork,  // the older compiled kind ("model.espresso.net")
    unknown,
};

MLBundleFormat detectBundleFormat(const std::filesystem::path& bundle);

// "manifest", "ML program", "neural network", "unknown"
std::string_view bundleFormatName(MLBundleFormat format);

}  // namespace velto::platform::ml
