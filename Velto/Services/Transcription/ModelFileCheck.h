#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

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

// A downloaded model folder holding the files the speech package names for its model: each of
// `required` a sound bundle, the vocabulary (which `required` may name too) a sound JSON object,
// and every file of the download's listing in place with its listed size (a download cut off
// part way would be downloaded again by the loader).
bool isCompleteModelFolder(const std::filesystem::path& folder,
                           const std::set<std::string>& required, std::string_view vocabularyFile);

}  // namespace ModelFileCheck

}  // namespace velto
