/*
 * Builds the tables of functions through which callers reach the vocabulary. The live table moves
 * each call to the main thread, looks up what it needs there and returns plain copies or simple
 * results, turning queue errors into nothing or false. Changes by id first fetch the stored row,
 * since the manager's update and delete work on entry objects. The preview and test tables share
 * one builder that answers from a fixed list and keeps no change.
 */
#include "Velto/Services/Modes/VocabularyClient.h"

#include <stdexcept>

#include "Velto/Services/Modes/ModesServices.h"
#include "platform/persistence/FetchDescriptor.h"
#include "runtime/MainActor.h"

namespace velto {

using core::VocabularyEntryData;
using platform::persistence::FetchDescriptor;
using platform::persistence::Predicate;

namespace {

// Managers and model contexts belong to the main thread; callers may be on any task.
template <class F>
auto onMain(F&& fn) -> std::invoke_result_t<F> {
    // The result comes back as a plain value, so the caller waits for fn to finish. The lambdas
    // below rely on that when they capture their arguments by reference.
    return rt::onMainActor(std::forward<F>(fn));
}

VocabularyEntryData toData(const VocabularyEntry& e) {
    return VocabularyEntryData{e.id(),        e.input(),     e.replacement(),
                               e.isEnabled(), e.createdAt(), e.updatedAt()};
}

// Called inside the main-thread closures, so only these copies reach the caller's thread and never
// the stored objects. Pointers in the list must not be null.
std::vector<VocabularyEntryData> toData(const std::vector<std::shared_ptr<VocabularyEntry>>& v) {
    std::vector<VocabularyEntryData> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(toData(*e));
    return out;
}

}  // namespace

VocabularyEntryData VocabularyClient::unsavedEntry(const std::string& input,
                                                   const Text& replacement) {
    // One clock reading serves both dates, so a fresh entry has createdAt equal to updatedAt.
    const auto now = rt::Date::systemNow();
    return VocabularyEntryData{rt::Uuid::random(), input, replacement, true, now, now};
}

VocabularyClient VocabularyClient::forManager(
    std::function<std::shared_ptr<VocabularyManager>()> manager,
    std::function<std::shared_ptr<VocabularyOperationQueue>()> queue,
    std::function<void()> triggerSync) {
    VocabularyClient c;
    c.fetchEntries = [manager] {
        return onMain([&] { return toData(manager()->fetchEntries()); });
    };
    c.fetchEnabledEntries = [manager] {
        return onMain([&] { return toData(manager()->fetchEnabledEntries()); });
    };
    c.fetchEntry = [manager](rt::Uuid id) {
        // The return type is spelled out because the branches yield different types, std::nullopt
        // and an entry, which a lambda cannot deduce together.
        return onMain([&]() -> Entry {
            auto e = manager()->fetchEntry(id);
            if (!e) return std::nullopt;
            return toData(*e);
        });
    };
    // A change the queue refuses is reported like any other refusal: nothing, or false.
    c.addEntry = [manager](const std::string& input, const Text& replacement) {
        return onMain([&]() -> Entry {
            try {
                auto e = manager()->addEntry(input, replacement);
                if (!e) return std::nullopt;
                return toData(*e);
            } catch (const OperationQueueError&) {
                return std::nullopt;
            }
        });
    };
    c.updateEntry = [manager](rt::Uuid id, const Text& input, const Text& replacement,
                              std::optional<bool> isEnabled) {
        return onMain([&] {
            auto& m = *manager();
            auto e = m.fetchEntry(id);
            if (!e) return false;
            try {
                m.updateEntry(e, input, replacement, isEnabled);
            } catch (const OperationQueueError&) {
                return false;
            }
            return true;
        });
    };
    c.deleteEntry = [manager](rt::Uuid id) {
        return onMain([&] {
            auto& m = *manager();
            auto e = m.fetchEntry(id);
            if (!e) return false;
            try {
                m.deleteEntry(e);
            } catch (const OperationQueueError&) {
                return false;
            }
            return true;
        });
    };
    // Finds the row for each id, then hands all rows to the manager in a single call, so they
    // share one save and one check of the queue's room. Ids without a row are passed over: of
    // three ids with one unknown, two rows are handed on.
    c.deleteEntries = [manager](const std::vector<rt::Uuid>& ids) {
        return onMain([&] {
            auto& m = *manager();
            std::vector<std::shared_ptr<VocabularyEntry>> rows;
            for (const auto& id : ids) {
                // A lookup that fails counts like an id without a row, and the remaining ids are
                // still tried.
                try {
                    FetchDescriptor<VocabularyEntry> d;
                    d.predicate = Predicate::equal(VocabularyEntry::Keys::id, id);
                    auto found = m.modelContext().fetch(d);
                    if (!found.empty()) rows.push_back(found.front());
                } catch (const std::exception&) {
                }
            }
            // Without this an empty list would go on to the manager, and the answer would be true
            // although no id had an entry.
            if (rows.empty()) return false;
            try {
                m.deleteEntries(rows);
            } catch (const OperationQueueError&) {
                return false;
            }
            return true;
        });
    };
    c.exportEntries = [manager] { return onMain([&] { return manager()->exportEntries(); }); };
    // A failed save keeps none of the file's entries: 0 were imported.
    c.importEntries = [manager](const std::string& data) {
        return onMain([&] {
            // Catches more widely than the other changes because the manager rethrows the store's
            // own error when the save fails, which need not be an OperationQueueError.
            try {
                return static_cast<int>(manager()->importEntries(data));
            } catch (const std::exception&) {
                return 0;
            }
        });
    };
    c.triggerSync = [triggerSync] { onMain([&] { triggerSync(); }); };
    c.pendingSyncCount = [queue] {
        return onMain([&] { return static_cast<int>(queue()->count()); });
    };
    return c;
}

// The services are looked up at each call and not while the table is built, so the table can be
// made before launch has installed them.
VocabularyClient VocabularyClient::liveValue() {
    auto services = [] {
        auto s = ModesServices::shared();
        if (!s) throw std::logic_error("The vocabulary is used before launch installed it");
        return s;
    };
    return forManager([services] { return services()->vocabulary(); },
                      [services] { return services()->vocabularyQueue(); },
                      [services] { services()->vocabularyScheduler().scheduleDebouncedSync(); });
}

namespace {

// The functions hold copies of the same samples, so an id from fetchEntries is found again by
// fetchEntry. An added entry is returned but does not join the samples, so a later fetch does not
// show it.
VocabularyClient inert(std::vector<VocabularyEntryData> samples, int importedCount) {
    VocabularyClient c;
    c.fetchEntries = [samples] { return samples; };
    c.fetchEnabledEntries = [samples] {
        std::vector<VocabularyEntryData> out;
        for (const auto& s : samples)
            if (s.isEnabled) out.push_back(s);
        return out;
    };
    c.fetchEntry = [samples](rt::Uuid id) -> VocabularyClient::Entry {
        for (const auto& s : samples)
            if (s.id == id) return s;
        return std::nullopt;
    };
    c.addEntry = [](const std::string& input, const VocabularyClient::Text& replacement) {
        return VocabularyClient::Entry(VocabularyClient::unsavedEntry(input, replacement));
    };
    c.updateEntry = [](rt::Uuid, const VocabularyClient::Text&, const VocabularyClient::Text&,
                       std::optional<bool>) { return true; };
    c.deleteEntry = [](rt::Uuid) { return true; };
    c.deleteEntries = [](const std::vector<rt::Uuid>&) { return true; };
    c.exportEntries = [samples]() -> std::optional<std::string> {
        try {
            rt::Json array = rt::Json::array();
            for (const auto& s : samples) array.push_back(s.toJson());
            return array.dump();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    c.importEntries = [importedCount](const std::string&) { return importedCount; };
    c.triggerSync = [] {};
    c.pendingSyncCount = [] { return 0; };
    return c;
}

}  // namespace

// Three of the four samples are enabled, so fetchEnabledEntries leaves out "cuz". The ids are
// drawn anew at each call, so those from one preview value are unknown to another.
VocabularyClient VocabularyClient::previewValue() {
    const auto now = rt::Date::systemNow();
    return inert(
        {
            {rt::Uuid::random(), "gonna", "going to", true, now, now},
            {rt::Uuid::random(), "wanna", "want to", true, now, now},
            {rt::Uuid::random(), "gotta", "got to", true, now, now},
            {rt::Uuid::random(), "cuz", "because", false, now, now},
        },
        3);
}

VocabularyClient VocabularyClient::testValue() {
    return inert({}, 0);
}

}  // namespace velto
