#pragma once

#include <filesystem>

namespace velto {

// Whether downloaded model files look sound by the model layer's own checks, so that a file
// that merely exists (an empty folder, a truncated manifest) never counts as downloaded.
namespace ModelFileCheck {

// A compiled bundle folder: a directory with "coremldata.bin" in a format the model layer
// knows; a compiled program also needs "weights/weight.bin".
bool isSoundBundle(const std::filesystem::path& bundle);

// A non-empty regular file of at most 16 MiB that parses as a JSON object (the vocabulary
// files); nothing else is opened.
bool isSoundJsonObject(const std::filesystem::path& file);

}  // namespace ModelFileCheck

}  // namespace velto
