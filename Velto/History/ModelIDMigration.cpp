/*
 * Runs the launch repairs in a fixed order: the store files, the history's model ids, its
 * duplicates, then the stored model selection. A flag in the preference store is set only after
 * its step has returned, so a step that throws is tried again by the next run while finished ones
 * are passed over. Beside the flags sits a four-key failure record, which recordFailure() fills
 * and run() clears once it gets to its end. Environment supplies the preferences, history, files
 * and time, and an empty member falls back to the process-wide one.
 */
#include "Velto/History/ModelIDMigration.h"

#include <set>

#include "Velto/Audio/AudioStorageService.h"
#include "Velto/Audio/AudioSupport.h"
#include "Velto/History/HistoryManager.h"
#include "Velto/History/HistoryStoreMigration.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Logger.h"

namespace velto::ModelIDMigration {

using core::TranscriptionModelID;

namespace {

constexpr std::string_view selectedModelKey = core::SettingsKey::selectedModelID.name;
// These strings are the stored keys themselves, so changing one makes a finished step count as not
// yet run.
constexpr std::string_view selectionFlag = "didRunModelIDMigrationV1";
constexpr std::string_view storeFlag = "didRunHistoryStoreMigrationV2";
constexpr std::string_view historyIdsFlag = "didRunHistoryModelIDMigrationV3";
constexpr std::string_view dedupFlag = "didRunHistoryDeduplicationMigrationV4";
constexpr std::string_view failureCountKey = "pendingMigrationFailureCountV2";
constexpr std::string_view failureReasonKey = "pendingMigrationFailureReasonV2";
constexpr std::string_view failurePhaseKey = "pendingMigrationFailurePhaseV2";
constexpr std::string_view failureDateKey = "pendingMigrationFailureDateV2";

const rt::Logger& logger() {
    static const rt::Logger l(applicationLogSubsystem(), "ModelIDMigration");
    return l;
}

// Held by the caller: standard() hands out a new holder each time, so a bare reference into it
// would outlive it.
std::shared_ptr<rt::PreferenceStore> defaults(const Environment& e) {
    if (e.defaults) return e.defaults;
    return platform::UserDefaults::standard();
}

// A missing value, or one stored under another type, reads as false, so a doubtful flag leads to a
// repeated step and not to a skipped one.
bool flag(const Environment& e, std::string_view key) {
    auto v = defaults(e)->object(key);
    auto* b = v ? std::get_if<bool>(&*v) : nullptr;
    return b && *b;
}

std::string text(const Environment& e, std::string_view key) {
    auto v = defaults(e)->object(key);
    auto* s = v ? std::get_if<std::string>(&*v) : nullptr;
    return s ? *s : std::string();
}

HistoryManager& history(const Environment& e) {
    return e.history ? e.history() : HistoryManager::shared();
}

}  // namespace

// A location that cannot be determined is left out, so the list holds two, one or no paths.
std::vector<std::filesystem::path> defaultStoreFiles() {
    std::vector<std::filesystem::path> files;
    if (auto h = HistoryManager::defaultStoreURL()) files.push_back(*h);
    if (auto data = AudioStorageService::dataDirectory(applicationLogSubsystem()))
        files.push_back(*data / "Velto.store");
    return files;
}

std::int64_t runHistoryStoreMigrationV2(const Environment& e) {
    if (flag(e, storeFlag)) return 0;
    auto files = e.storeFiles.empty() ? defaultStoreFiles() : e.storeFiles;
    std::set<std::filesystem::path> handled;
    std::int64_t total = 0;
    for (auto& f : files) {
        // The comparison is by normalised spelling: "a/./x.store" and "a/x.store" are repaired
        // once, while two links to the same file count as two paths.
        if (!handled.insert(f.lexically_normal()).second) continue;
        total += HistoryStoreMigration::repairDiarizationStatus(f);
    }
    // Reached only when no repair threw. After an error in the second file the flag stays unset,
    // and the next run goes over the first file again too.
    defaults(e)->set(storeFlag, true);
    return total;
}

std::string run(const Environment& e) {
    auto raw = text(e, selectedModelKey);
    // The repair works on the files by path and comes before run() first asks for the history
    // manager; keep it ahead of both history steps.
    auto repaired = runHistoryStoreMigrationV2(e);
    std::int64_t historyIds = 0, deduplicated = 0;
    if (!flag(e, historyIdsFlag)) {
        historyIds = static_cast<std::int64_t>(history(e).migrateLegacyModelIDs());
        defaults(e)->set(historyIdsFlag, true);
    }
    if (!flag(e, dedupFlag)) {
        deduplicated = static_cast<std::int64_t>(history(e).deduplicateHistoryItems());
        defaults(e)->set(dedupFlag, true);
    }
    // Once the selection step has run, a later launch only brings the stored id to its canonical
    // form, and writes only when that differs from what was read.
    if (flag(e, selectionFlag)) {
        auto canonical = TranscriptionModelID::canonical(raw);
        if (canonical != raw) defaults(e)->set(selectedModelKey, canonical);
        if (repaired > 0 || historyIds > 0 || deduplicated > 0)
            logger().notice(
                "Completed follow-up history migrations. repairedRows=" + std::to_string(repaired) +
                ", historyModelIDs=" + std::to_string(historyIds) +
                ", deduplicatedHistoryItems=" + std::to_string(deduplicated));
        // No step has thrown by this point, so a failure noted by an earlier run no longer
        // applies.
        clearFailure(e);
        return canonical;
    }
    auto normalized = TranscriptionModelID::normalize(raw);
    defaults(e)->set(selectedModelKey, normalized);
    // Set after the id itself: if storing the id throws, the flag stays unset and the full
    // normalisation is repeated.
    defaults(e)->set(selectionFlag, true);
    clearFailure(e);
    logger().notice("Completed model ID migration. selectedModelID=" + normalized +
                    ", historyItems=" + std::to_string(historyIds) +
                    ", repairedHistoryRows=" + std::to_string(repaired) +
                    ", deduplicatedHistoryItems=" + std::to_string(deduplicated));
    return normalized;
}

// Counts the failures since the last completed run, because run() clears the record at its end:
// with 2 stored, the snapshot says 3. A missing or non-integer count starts from 0. The snapshot
// is returned in full even when the store refuses the writes.
FailureSnapshot recordFailure(const std::string& phase, const std::exception& error,
                              const Environment& e) {
    auto defaultsHolder = defaults(e);
    auto& d = *defaultsHolder;
    std::int64_t count = 0;
    if (auto v = d.object(failureCountKey))
        if (auto* n = std::get_if<std::int64_t>(&*v)) count = *n;
    auto reason = rt::describe(error);
    auto now = e.now ? e.now() : rt::Date::systemNow();
    // The record is the next launch's note; a store that takes no writes (a full disk, often
    // why the run failed) goes without it, and the launch still goes on.
    try {
        d.set(failureCountKey, count + 1);
        d.set(failureReasonKey, reason);
        d.set(failurePhaseKey, phase);
        d.set(failureDateKey, now.timeIntervalSince1970());
    } catch (const std::exception& unrecorded) {
        logger().error("Could not record the migration failure: " + rt::describe(unrecorded));
    }
    logger().error("Migration failure in phase=" + phase + ": " + reason);
    return {count + 1, phase, reason, now};
}

void clearFailure(const Environment& e) {
    auto defaultsHolder = defaults(e);
    auto& d = *defaultsHolder;
    // The step flags are not among these keys, so clearing the record makes no migration run
    // again.
    for (auto key : {failureCountKey, failureReasonKey, failurePhaseKey, failureDateKey})
        d.remove(key);
}

// Normalises what it reads without writing it back, so it can be called before or after run().
std::string canonicalSelectedModelID(const Environment& e) {
    return TranscriptionModelID::normalize(text(e, selectedModelKey));
}

}  // namespace velto::ModelIDMigration
