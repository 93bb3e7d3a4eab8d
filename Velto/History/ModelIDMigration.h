#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Date.h"
#include "runtime/PreferenceStore.h"

namespace velto {

class HistoryManager;

// The launch migrations: the repair of the stores' diarization status column, canonical model
// ids in the history, removal of duplicate history rows and a canonical "selectedModelID". Each
// step runs once per installation and records a flag in the user defaults; a failed run is
// recorded for the launch sequence to report.
namespace ModelIDMigration {

struct Environment {
    std::shared_ptr<rt::PreferenceStore> defaults;  // the standard user defaults when null
    std::function<HistoryManager&()> history;       // HistoryManager::shared() when null
    std::vector<std::filesystem::path> storeFiles;  // the history and application stores when empty
    std::function<rt::Date()> now;                  // the system's when null
};

struct FailureSnapshot {
    std::int64_t count = 0;
    std::string phase;
    std::string reason;
    rt::Date timestamp;
};

// Runs the steps; returns the selected model id it leaves stored. A step's error ends the run.
std::string run(const Environment& environment = {});
// The store repair alone; the number of repaired rows (0 once it has run).
std::int64_t runHistoryStoreMigrationV2(const Environment& environment = {});
FailureSnapshot recordFailure(const std::string& phase, const std::exception& error,
                              const Environment& environment = {});
void clearFailure(const Environment& environment = {});
// The stored "selectedModelID", normalised; never empty.
std::string canonicalSelectedModelID(const Environment& environment = {});
// The default store files: the history's "default.store" and the application's "Velto.store".
std::vector<std::filesystem::path> defaultStoreFiles();

}  // namespace ModelIDMigration

}  // namespace velto
