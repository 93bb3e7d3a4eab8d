/*
 * Sets up the stored queue of vocabulary operations and, when given a preference store, carries
 * over operations kept there as a JSON array. The constructor passes the base class the limit and
 * the rule for finding an entry's operations, then starts the migration. That decodes all
 * elements, inserts them as records, saves, and then clears the preference key.
 */
#include "Velto/Services/Modes/VocabularyOperationQueue.h"

#include "platform/defaults/UserDefaults.h"
#include "runtime/Json.h"

namespace velto {

VocabularyOperationQueue::VocabularyOperationQueue(
    const platform::persistence::ModelContainer& container, rt::PreferenceStore* defaults,
    rt::Date now, rt::MainExecutor* executor, AccountSource account)
    : PendingOperationQueue(container,
                            Config{maxOperations, platform::UserDefaults::standardDomain(),
                                   "VocabularyOperationQueue", "",
                                   [](const rt::Uuid& id) {
                                       return Predicate::equal(
                                           PendingVocabularyOperation::Keys::entryId, id);
                                   }},
                            executor, std::move(account)),
      logger_(platform::UserDefaults::standardDomain(), "VocabularyOperationQueue") {
    // Runs in the body, after the base class and logger_ are built, because the migration uses the
    // model context and the logger.
    if (defaults) migrateLegacyQueue(*defaults, now);
}

void VocabularyOperationQueue::migrateLegacyQueue(rt::PreferenceStore& defaults, rt::Date now) {
    const std::string key(legacyPersistenceKey);
    const auto stored = defaults.object(key);
    const auto* bytes = stored ? std::get_if<rt::Bytes>(&*stored) : nullptr;
    // A missing key or a value that is not bytes ends the migration without touching the
    // preferences.
    if (!bytes) return;
    try {
        const auto json = rt::json::parse(std::string(bytes->begin(), bytes->end()));
        if (!json.is_array()) throw rt::GenericError("The data is not an array.");
        struct Legacy {
            PendingOperationType type;
            rt::Uuid entryId;
            std::optional<std::string> input, replacement;
            std::optional<std::int64_t> expectedVersion;
        };
        // Decode every element before inserting any: one bad element spoils the whole array.
        std::vector<Legacy> elements;
        for (const auto& e : json) {
            rt::json::requireObject(e);
            // The id and timestamp are checked but not kept, since a record's place comes from its
            // position in the array. An element lacking either still fails the whole array.
            rt::json::requireUuid(e, "id");
            rt::json::requireNumber(e, "timestamp");
            const auto type = rt::json::requireString(e, "type");
            // Type text other than "update" and "delete" is taken as a create and is not an error.
            elements.push_back(Legacy{type == "update"   ? PendingOperationType::update
                                      : type == "delete" ? PendingOperationType::delete_
                                                         : PendingOperationType::create,
                                      rt::json::requireUuid(e, "entryId"),
                                      rt::json::optionalString(e, "input"),
                                      rt::json::optionalString(e, "replacement"),
                                      rt::json::optionalInteger(e, "expectedVersion")});
        }
        if (elements.empty()) return;
        logger_.info("Migrating " + std::to_string(elements.size()) +
                     " operations from UserDefaults");
        // The first record is stamped with now itself and the third with now + 0.000002.
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const auto& l = elements[i];
            // Distinct, ordered timestamps keep the array's order in the queue.
            modelContext().insert(PendingVocabularyOperation::make(
                l.type, l.entryId, l.input, l.replacement, std::nullopt, l.expectedVersion,
                now + static_cast<double>(i) * 1e-6));
        }
        modelContext().save();
        defaults.remove(key);
        logger_.info("Migration complete - removed legacy data");
    } catch (const std::exception& e) {
        logger_.error("Failed to migrate from UserDefaults: " + rt::describe(e));
        // A failure gives up the old operations: the key goes, so the same data is not tried again
        // at the next start.
        defaults.remove(key);
    }
}

}  // namespace velto
