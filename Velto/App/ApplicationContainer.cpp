#include "Velto/App/ApplicationContainer.h"

#include <chrono>
#include <system_error>

#include "Velto/Audio/AudioStorageService.h"
#include "Velto/Audio/AudioSupport.h"
#include "Velto/Models/CustomMode.h"
#include "Velto/Models/PendingCustomModeOperation.h"
#include "Velto/Models/PendingVocabularyOperation.h"
#include "Velto/Models/TranscriptionHistoryItem.h"
#include "Velto/Models/VocabularyEntry.h"
#include "platform/persistence/PersistenceError.h"
#include "runtime/Error.h"
#include "runtime/PrivateFolders.h"

namespace velto {

namespace {

// An alias, not a using-directive: a directive here would reach every source compiled after
// this one in the same unity batch (velto::detail against the store's own detail namespace).
namespace persistence = platform::persistence;

persistence::ModelContainer make(const std::filesystem::path& file) {
    return persistence::ModelContainer(
        persistence::Schema::of<TranscriptionHistoryItem, VocabularyEntry,
                                PendingVocabularyOperation, CustomMode,
                                PendingCustomModeOperation>("1.0.0"),
        persistence::ModelConfiguration::file("Velto", file));
}

std::filesystem::path asidePath(const std::filesystem::path& file) {
    const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    auto candidate = file;
    candidate += ".unreadable-" + std::to_string(stamp);
    for (int n = 2; std::filesystem::exists(candidate); ++n) {
        candidate = file;
        candidate += ".unreadable-" + std::to_string(stamp) + "-" + std::to_string(n);
    }
    return candidate;
}

}  // namespace

std::filesystem::path ApplicationContainer::defaultFile() {
    if (auto folder = AudioStorageService::privateDataDirectory(applicationLogSubsystem()))
        return *folder / "Velto.store";
    // No data folder (neither XDG_DATA_HOME nor HOME): a private folder of this user, never a
    // fixed name in the shared temporary folder, which another user could take or link first.
    return rt::privateTemporaryDirectory(applicationLogSubsystem(), "velto-data") / "Velto.store";
}

ApplicationContainer ApplicationContainer::open(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);  // opening decides
    try {
        return ApplicationContainer{make(file), std::nullopt, {}};
    } catch (const persistence::PersistenceError& e) {
        if (!persistence::isUnreadableStore(e)) throw;  // the file may be fine: it stays
        const std::string error = rt::describe(std::current_exception());
        const auto aside = asidePath(file);
        std::filesystem::rename(file, aside, ec);
        if (ec) throw;  // nothing moved: opening again would fail the same way
        for (const char* suffix : {"-wal", "-shm"}) {
            auto journal = file;
            journal += suffix;
            auto journalAside = aside;
            journalAside += suffix;
            if (std::filesystem::exists(journal))
                std::filesystem::rename(journal, journalAside, ec);
        }
        return ApplicationContainer{make(file), aside, error};
    }
}

}  // namespace velto
