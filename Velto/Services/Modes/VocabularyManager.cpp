/*
 * Stores vocabulary edits locally and passes them to the queue for the server. A change checks the
 * queue's room, saves the model context, then enqueues an operation and asks for a sync; because
 * the save comes first, an edit shows at once and a failed save queues nothing. Lists from the
 * server take another path: the base class receives them together with absorbServerEntry, which
 * writes a single row. The list reads log a store error and return an empty list.
 */
#include "Velto/Services/Modes/VocabularyManager.h"

#include "runtime/Json.h"

namespace velto {

using platform::persistence::FetchDescriptor;
using platform::persistence::Predicate;

namespace {

// Gives a missing replacement one form, so that "" and none are not stored as two different
// things.
std::optional<std::string> nonEmpty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

FetchDescriptor<VocabularyEntry> ordered() {
    FetchDescriptor<VocabularyEntry> d;
    d.sortBy.emplace_back(VocabularyEntry::Keys::input);
    return d;
}

}  // namespace

VocabularyManager::VocabularyManager(const platform::persistence::ModelContainer& container,
                                     std::shared_ptr<VocabularyOperationQueue> queue,
                                     Options options)
    : QueuedItemManager(container, std::move(queue), std::move(options), "VocabularyManager",
                        "entry", "entries") {}

std::vector<std::shared_ptr<VocabularyEntry>> VocabularyManager::fetchEntries() {
    try {
        return context_.fetch(ordered());
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch entries: " + rt::describe(e));
        return {};
    }
}

std::vector<std::shared_ptr<VocabularyEntry>> VocabularyManager::fetchEnabledEntries() {
    try {
        auto d = ordered();
        d.predicate = Predicate::equal(VocabularyEntry::Keys::isEnabled, true);
        return context_.fetch(d);
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch enabled entries: " + rt::describe(e));
        return {};
    }
}

std::shared_ptr<VocabularyEntry> VocabularyManager::fetchEntry(const rt::Uuid& id) {
    return fetchItem(id);
}

std::shared_ptr<VocabularyEntry> VocabularyManager::addEntry(
    const std::string& input, const std::optional<std::string>& replacement) {
    // The checks use the trimmed text, so a blank input counts as empty and " gonna " is stored as
    // "gonna".
    const auto cleanInput = trimmed(input);
    if (cleanInput.empty()) {
        logger_.error("Cannot add empty input");
        return nullptr;
    }
    if (queueRoom() == 0) {
        logger_.error("Queue full - cannot add entry");
        return nullptr;
    }
    // Compared in lowered form, so with "Gonna" stored a new "gonna" is refused, while an accepted
    // input keeps its own case.
    for (const auto& e : fetchEntries()) {
        if (lowered(e->input()) == lowered(cleanInput)) {
            logger_.error("Entry with input '" + cleanInput + "' already exists");
            return nullptr;
        }
    }
    auto entry = VocabularyEntry::make(
        cleanInput, replacement ? nonEmpty(trimmed(*replacement)) : std::nullopt, options_.now());
    context_.insert(entry);
    try {
        context_.save();
    } catch (const std::exception& e) {
        logger_.error("Failed to save entry: " + rt::describe(e));
        // Drops the inserted entry from the context; otherwise the next successful save could
        // write it after all.
        context_.rollback();
        return nullptr;
    }
    logger_.info("Added entry '" + cleanInput + "' (optimistic)");
    enqueue(PendingVocabularyOperation::create(entry->id(), entry->input(), entry->replacement(),
                                               entry->isEnabled(), options_.now()));
    scheduleSyncIfPossible();
    return entry;
}

// An absent argument leaves its field alone, while a replacement that is blank after trimming
// clears the stored one: with "going to" stored, passing none keeps it and passing "" removes it.
void VocabularyManager::updateEntry(const std::shared_ptr<VocabularyEntry>& entry,
                                    const std::optional<std::string>& input,
                                    const std::optional<std::string>& replacement,
                                    std::optional<bool> isEnabled) {
    // Comes before the first setter because it throws when the queue is full, and the entry must
    // then be left as it was.
    requireQueueRoom(1);
    const auto oldInput = entry->input();
    const auto oldReplacement = entry->replacement();
    const auto oldEnabled = entry->isEnabled();
    // Read before markPending and used twice: to restore the entry after a failed save, and as the
    // expected version in the queued update, which so names the version the edit was based on.
    const auto oldVersion = entry->version();
    const auto oldStatus = entry->syncStatus();
    const auto oldUpdatedAt = entry->updatedAt();
    if (input) entry->setInput(trimmed(*input));
    if (replacement) entry->setReplacement(nonEmpty(trimmed(*replacement)));
    if (isEnabled) entry->setIsEnabled(*isEnabled);
    entry->markPending(options_.now());
    try {
        context_.save();
    } catch (const std::exception& e) {
        // The fields are put back one by one, together with version, status and date, so the
        // object the caller holds again matches its state before the call. Returning from here
        // also keeps the operation out of the queue.
        entry->setInput(oldInput);
        entry->setReplacement(oldReplacement);
        entry->setIsEnabled(oldEnabled);
        entry->set(VocabularyEntry::Keys::version, oldVersion);
        entry->setSyncStatus(oldStatus);
        entry->set(VocabularyEntry::Keys::updatedAt, oldUpdatedAt);
        logger_.error("Failed to update entry: " + rt::describe(e));
        return;
    }
    logger_.info("Updated entry '" + entry->input() + "' (optimistic)");
    enqueue(PendingVocabularyOperation::update(entry->id(), entry->input(), entry->replacement(),
                                               entry->isEnabled(), oldVersion, options_.now()));
    scheduleSyncIfPossible();
}

void VocabularyManager::deleteEntry(const std::shared_ptr<VocabularyEntry>& entry) {
    requireQueueRoom(1);
    // Copied first because the queued delete needs the id after the entry has left the store.
    const auto id = entry->id();
    try {
        context_.deleteModel(entry);
        context_.save();
    } catch (const std::exception& e) {
        logger_.error("Failed to delete entry: " + rt::describe(e));
        context_.rollback();
        return;
    }
    logger_.info("Deleted entry (optimistic)");
    enqueue(PendingVocabularyOperation::delete_(id, options_.now()));
    scheduleSyncIfPossible();
}

void VocabularyManager::deleteEntries(
    const std::vector<std::shared_ptr<VocabularyEntry>>& entries) {
    // Asks for one place per entry, as each gets its own delete operation. With room for four, a
    // list of five is refused whole.
    requireQueueRoom(entries.size());
    std::vector<rt::Uuid> ids;
    for (const auto& e : entries) ids.push_back(e->id());
    try {
        for (const auto& e : entries) context_.deleteModel(e);
        context_.save();
    } catch (const std::exception& e) {
        logger_.error("Failed to delete entries: " + rt::describe(e));
        context_.rollback();
        return;
    }
    logger_.info("Deleted " + std::to_string(entries.size()) + " entries (optimistic)");
    for (const auto& id : ids) enqueue(PendingVocabularyOperation::delete_(id, options_.now()));
    scheduleSyncIfPossible();
}

namespace {

// Writes one server entry into the context and leaves saving to the caller. An existing local row
// is overwritten in place and marked synced with the server's version and date. When local is
// null, a new row is made under the server's own id, so both sides name the entry alike.
void absorbServerEntry(platform::persistence::ModelContext& context,
                       const std::shared_ptr<VocabularyEntry>& s,
                       const std::shared_ptr<VocabularyEntry>& local) {
    if (local) {
        local->setInput(s->input());
        local->setReplacement(s->replacement());
        local->setIsEnabled(s->isEnabled());
        local->markSynced(s->version(), s->updatedAt());
    } else {
        context.insert(VocabularyEntry::make(s->id(), s->input(), s->replacement(), s->isEnabled(),
                                             s->version(), SyncStatus::synced, s->createdAt(),
                                             s->updatedAt()));
    }
}

}  // namespace

void VocabularyManager::replaceWithServerEntries(
    const std::vector<std::shared_ptr<VocabularyEntry>>& serverEntries) {
    replaceWithServerItems(serverEntries, fetchEntries(), absorbServerEntry);
}

std::optional<std::size_t> VocabularyManager::replaceWithServerEntriesInBatches(
    const std::vector<std::shared_ptr<VocabularyEntry>>& serverEntries, const std::set<rt::Uuid>& acknowledged,
    const std::function<void(const std::function<void()>&)>& onMain,
    const std::function<bool()>& goOn) {
    return replaceWithServerItemsInBatches(serverEntries, absorbServerEntry, acknowledged, onMain, goOn);
}

bool VocabularyManager::serverEntriesChangeNothing(
    const std::vector<std::shared_ptr<VocabularyEntry>>& serverEntries) const {
    // Hands over the same function as the real replacement, so both follow one rule for what a
    // server entry turns into.
    return serverItemsChangeNothing(serverEntries, absorbServerEntry);
}

std::optional<std::string> VocabularyManager::exportEntries() {
    try {
        rt::Json array = rt::Json::array();
        for (const auto& e : fetchEntries()) {
            rt::Json o = rt::Json::object();
            o["id"] = e->id().uuidString();
            o["input"] = e->input();
            // A missing replacement is written as "", which importEntries reads back as none.
            o["replacement"] = e->replacement().value_or("");
            o["isEnabled"] = e->isEnabled();
            o["createdAt"] = rt::encodeDate(e->createdAt(), rt::DateStrategy::iso8601, "createdAt");
            array.push_back(std::move(o));
        }
        rt::json::checkEncodable(array);
        return array.dump(2);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::size_t VocabularyManager::importEntries(const std::string& bytes) {
    rt::Json json;
    try {
        json = rt::json::parse(bytes);
    } catch (const std::exception&) {
        return 0;
    }
    if (!json.is_array()) return 0;
    // The whole array is checked before anything is inserted, so an array of one good object and
    // the number 5 adds nothing, not its first element.
    for (const auto& element : json)
        if (!element.is_object()) return 0;
    // Read once, since nothing is queued until after the save. With room for two and five usable
    // elements, two are added and three are counted as skipped, which is why the loop goes on past
    // the limit.
    std::size_t room = queueRoom();
    std::vector<std::shared_ptr<VocabularyEntry>> added;
    std::size_t skippedForRoom = 0;
    for (const auto& o : json) {
        const auto input = o.find("input");
        // An element without a usable input is passed over and takes up no room; the others are
        // still imported.
        if (input == o.end() || !input->is_string() || input->get<std::string>().empty()) continue;
        if (added.size() == room) {
            ++skippedForRoom;
            continue;
        }
        std::optional<std::string> replacement;
        if (auto r = o.find("replacement"); r != o.end() && r->is_string())
            replacement = nonEmpty(r->get<std::string>());
        auto entry = VocabularyEntry::make(input->get<std::string>(), replacement, options_.now());
        // A missing or non-boolean value keeps what make has set. The id and createdAt of the file
        // are not read: an imported entry is a new one, made with the current time.
        if (auto f = o.find("isEnabled"); f != o.end() && f->is_boolean())
            entry->setIsEnabled(f->get<bool>());
        context_.insert(entry);
        added.push_back(std::move(entry));
    }
    try {
        context_.save();
    } catch (const std::exception& e) {
        logger_.error("Failed to save imported entries: " + rt::describe(e));
        context_.rollback();
        throw;
    }
    if (skippedForRoom > 0)
        logger_.error("Queue full - " + std::to_string(skippedForRoom) +
                      " imported entries not added");
    logger_.info("Imported " + std::to_string(added.size()) + " entries");
    // Queued like additions so that the next refresh from the server keeps them.
    for (const auto& e : added)
        enqueue(PendingVocabularyOperation::create(e->id(), e->input(), e->replacement(),
                                                   e->isEnabled(), options_.now()));
    if (!added.empty()) scheduleSyncIfPossible();
    return added.size();
}

}  // namespace velto
