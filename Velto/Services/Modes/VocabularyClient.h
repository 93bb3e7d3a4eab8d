#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Models/VocabularyEntryData.h"
#include "runtime/Dependencies.h"
#include "runtime/Uuid.h"

namespace velto {

class VocabularyManager;
class VocabularyOperationQueue;

// The features' access to the personal vocabulary (`vocabulary`). No operation throws: the
// manager's refusals come back as nothing, false or 0. The live value forwards to the vocabulary
// manager on the main thread and never changes the texts it is given. A member left unset
// reports "Unimplemented: 'VocabularyClient.<member>'".
struct VocabularyClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "vocabulary";

    using Entries = std::vector<core::VocabularyEntryData>;
    using Entry = std::optional<core::VocabularyEntryData>;
    using Text = std::optional<std::string>;

    std::function<Entries()> fetchEntries =
        rt::unimplemented<Entries()>("VocabularyClient.fetchEntries");
    std::function<Entries()> fetchEnabledEntries =
        rt::unimplemented<Entries()>("VocabularyClient.fetchEnabledEntries");
    std::function<Entry(rt::Uuid)> fetchEntry =
        rt::unimplemented<Entry(rt::Uuid)>("VocabularyClient.fetchEntry");
    // Nothing for an empty or duplicate input, a full queue or a failed save.
    std::function<Entry(const std::string& input, const Text& replacement)> addEntry =
        rt::unimplemented<Entry(const std::string&, const Text&)>("VocabularyClient.addEntry");
    // False when the id has no entry or the change could not be queued.
    std::function<bool(rt::Uuid, const Text& input, const Text& replacement,
                       std::optional<bool> isEnabled)>
        updateEntry =
            rt::unimplemented<bool(rt::Uuid, const Text&, const Text&, std::optional<bool>)>(
                "VocabularyClient.updateEntry");
    std::function<bool(rt::Uuid)> deleteEntry =
        rt::unimplemented<bool(rt::Uuid)>("VocabularyClient.deleteEntry");
    // True when at least one id had an entry (those are deleted).
    std::function<bool(const std::vector<rt::Uuid>&)> deleteEntries =
        rt::unimplemented<bool(const std::vector<rt::Uuid>&)>("VocabularyClient.deleteEntries");
    // JSON bytes of every entry; nothing when they cannot be written.
    std::function<std::optional<std::string>()> exportEntries =
        rt::unimplemented<std::optional<std::string>()>("VocabularyClient.exportEntries");
    // The number of entries added (0 for data that is not a JSON array of objects).
    std::function<int(const std::string& data)> importEntries =
        rt::unimplemented<int(const std::string&)>("VocabularyClient.importEntries");
    std::function<void()> triggerSync = rt::unimplemented<void()>("VocabularyClient.triggerSync");
    std::function<int()> pendingSyncCount =
        rt::unimplemented<int()>("VocabularyClient.pendingSyncCount");

    // Over the given manager and queue (each read at every call); `triggerSync` asks the
    // vocabulary scheduler for its debounced run.
    static VocabularyClient forManager(
        std::function<std::shared_ptr<VocabularyManager>()> manager,
        std::function<std::shared_ptr<VocabularyOperationQueue>()> queue,
        std::function<void()> triggerSync);
    // Over the application's installed modes services.
    static VocabularyClient liveValue();
    // Four sample entries; changes succeed and store nothing.
    static VocabularyClient previewValue();
    // No entries; changes succeed and store nothing.
    static VocabularyClient testValue();

    // What addEntry returns in previews and tests: the texts as given, fresh id, enabled, now.
    static core::VocabularyEntryData unsavedEntry(const std::string& input,
                                                  const Text& replacement);
};

}  // namespace velto
