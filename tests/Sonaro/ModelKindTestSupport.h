#pragma once

// The names the tests' fake model kinds and their bundles are written with.

#include <filesystem>

#include "platform/ml/kinds/ManifestBackend.h"

namespace sonaro::kindtest {

namespace fs = std::filesystem;
using velto::platform::ml::MLPredictionContext;
using velto::platform::ml::ModelBundle;
using velto::platform::ml::ModelBundleWriter;
using velto::platform::ml::ModelKind;
using velto::platform::ml::ScopedModelKind;

}  // namespace sonaro::kindtest
