/*
 * Turns queued vocabulary changes into server requests and brings the server's list back into the
 * local store. The send methods each build one request from an operation and pass its answer
 * through the shared created, updated or deleted helper. A version conflict goes to
 * resolveConflict, which sends the entry's present local values instead of the queued ones. The
 * refresh runs under its own sync state and stops taking in a list once the account it was fetched
 * for is no longer signed in.
 */
#include "Velto/Services/Modes/VocabularySyncService.h"

#include <variant>

namespace velto {

namespace Ops = client::Operations;
namespace Schemas = client::Components::Schemas;

VocabularySyncService::VocabularySyncService(std::shared_ptr<VocabularyManager> manager,
                                             std::shared_ptr<VocabularyOperationQueue> queue,
                                             Options options)
    : QueuedSyncService("VocabularySyncService", lastSyncDateKey, "operations",
                        {"Entry", "", "Server vocabulary limit exceeded"}, std::move(manager),
                        std::move(queue), std::move(options)) {}

VocabularyOperationPayload VocabularySyncService::payloadOf(
    const PendingVocabularyOperation& r) const {
    return {r.input(), r.replacement(), r.isEnabled()};
}

// An entry already gone is no error. A failed deletion is logged and goes no further, so callers
// carry on as if the entry had been removed.
void VocabularySyncService::deleteLocalItem(const rt::Uuid& id) {
    onMain([&] {
        if (auto local = manager_->fetchEntry(id)) {
            try {
                manager_->deleteEntry(local);
            } catch (const std::exception& e) {
                logger_.error("Failed to delete entry: " + rt::describe(e));
            }
        }
    });
}

VocabularySyncService::OperationResult VocabularySyncService::sendCreate(
    const Operation& op, const client::APIProtocol& api) {
    // An operation without input ends here as a 400 result, before any request is made.
    if (!op.payload.input) return serverError(400, "Missing input");
    Ops::Vocabulary_create::Input in;
    in.body = Ops::Vocabulary_create::Input::Body{
        {op.itemId.uuidString(), *op.payload.input, op.payload.replacement}};
    // The id is taken: the entry went up before (an answer lost) or came from elsewhere. The
    // server's copy may read otherwise, so the local entry and its replacement text stay.
    const auto r = created(op.itemId, api.vocabulary_create(in));
    if (r.outcome == Outcome::alreadyExists) return result(Outcome::existsWithOtherValues);
    return r;
}

VocabularySyncService::OperationResult VocabularySyncService::sendUpdate(
    const Operation& op, const client::APIProtocol& api) {
    // Input and expected version are both required; replacement and isEnabled may be absent and
    // are passed on as they are.
    if (!op.payload.input || !op.expectedVersion)
        return serverError(400, "Missing input or version");
    Ops::Vocabulary_update::Input in;
    in.path.id = op.itemId.uuidString();
    in.body = Ops::Vocabulary_update::Input::Body{
        {*op.payload.input, op.payload.replacement, op.payload.isEnabled, *op.expectedVersion}};
    // The lambda picks the server's current version out of a conflict answer, the number a resend
    // has to name.
    return updated(op.itemId, api.vocabulary_update(in),
                   [](const auto& conflict) { return conflict.currentEntry.version; });
}

VocabularySyncService::OperationResult VocabularySyncService::sendDelete(
    const Operation& op, const client::APIProtocol& api) {
    Ops::Vocabulary_deleteOne::Input in;
    in.path.id = op.itemId.uuidString();
    return deleted(api.vocabulary_deleteOne(in));
}

// Returns true when nothing is left to settle: the resend was accepted, or the entry is gone on
// either side. Each false return has marked the entry as failed first. For example, with
// serverVersion 5 the local values go out as an update of version 5; if the server has meanwhile
// reached 6, the entry is marked failed at version 6 and no third attempt follows.
bool VocabularySyncService::resolveConflict(
    const Operation& op, std::int64_t serverVersion,
    const std::shared_ptr<const client::APIProtocol>& api) {
    const auto entry = op.itemId.uuidString();
    struct Local {
        std::string input;
        std::optional<std::string> replacement;
        bool isEnabled;
    };
    // The values are copied inside onMain, so the request below is built without touching the
    // entry again. They are read now rather than taken from op.payload, so an edit made after the
    // operation was queued goes out too.
    const auto local = onMain([&]() -> std::optional<Local> {
        auto e = manager_->fetchEntry(op.itemId);
        if (!e) return std::nullopt;
        return Local{e->input(), e->replacement(), e->isEnabled()};
    });
    if (!local) {
        logger_.error("Entry " + entry + " not found locally for conflict resolution");
        return true;
    }
    // Asked before the request is built: a refusal sends nothing and leaves the entry marked as
    // failed.
    if (!maySend(op, api)) {
        onMain([&] { manager_->markError(op.itemId); });
        return false;
    }
    Ops::Vocabulary_update::Input in;
    in.path.id = entry;
    in.body = Ops::Vocabulary_update::Input::Body{
        {local->input, local->replacement, local->isEnabled, serverVersion}};
    try {
        const auto out = boundedRequest([&] { return api->vocabulary_update(in); });
        if (auto* ok = std::get_if<Ops::Vocabulary_update::Output::Ok>(&out.value)) {
            markSynced(op.itemId, ok->body.json);
            logger_.info("Conflict resolved with LWW for " + entry);
            return true;
        }
        // The server no longer has the entry, so its deletion wins over the local edit.
        if (std::holds_alternative<Ops::Vocabulary_update::Output::NotFound>(out.value)) {
            deleteLocalItem(op.itemId);
            return true;
        }
        if (auto* c = std::get_if<Ops::Vocabulary_update::Output::Conflict>(&out.value)) {
            const auto version = c->body.json.currentEntry.version;
            logger_.error("Repeated conflict for " + entry +
                          ", server version: " + std::to_string(version));
            // Failed, and at the server's real version: the user's next edit overwrites it.
            onMain([&] { manager_->markError(op.itemId, version); });
            return false;
        }
    } catch (const std::exception&) {
    }
    // Reached when the request threw and for answers other than Ok, NotFound and Conflict. No
    // version is passed, since none was learnt.
    onMain([&] { manager_->markError(op.itemId); });
    return false;
}

void VocabularySyncService::refreshCache() {
    // Without a connection the sync state and the last sync date stay as they were. Past this
    // point each path ends in settleRefresh, which has to follow the refreshing state set next.
    if (!isConnected()) return;
    setState(SyncState::refreshing());
    try {
        const auto api = authenticatedClient();
        const auto out = boundedRequest([&] { return api->vocabulary_list(); });
        if (auto* ok = std::get_if<Ops::Vocabulary_list::Output::Ok>(&out.value)) {
            // The copies are made here, on the run's task; the main thread only takes in what
            // changed.
            std::vector<std::shared_ptr<VocabularyEntry>> entries;
            for (const auto& s : ok->body.json) {
                const auto id = rt::Uuid::parse(s.id);
                const auto createdAt = dateFromServerMilliseconds(s.createdAt);
                const auto updatedAt = dateFromServerMilliseconds(s.updatedAt);
                // An entry whose id or dates can't be read is skipped alone; the others are still
                // taken in, and the logged count leaves it out.
                if (!id || !createdAt || !updatedAt) continue;
                entries.push_back(VocabularyEntry::make(*id, s.input, s.replacement, s.isEnabled,
                                                        s.version, SyncStatus::synced, *createdAt,
                                                        *updatedAt));
            }
            const auto count = entries.size();
            // The account may have changed while the request was under way. The same check is
            // handed to the batched replacement below, because it can also change between batches.
            if (!stillSignedInAs(api)) {
                logger_.info("Account changed during the refresh - server list discarded");
                settleRefresh();
                return;
            }
            // Taken in a batch at a time: a long list never holds the main thread for long.
            std::optional<std::size_t> missed = 0;
            // A list that changes nothing skips the replacement, and missed stays 0. An absent
            // value means that the replacement was broken off, which must not count as a completed
            // refresh.
            if (!manager_->serverEntriesChangeNothing(entries))
                missed = manager_->replaceWithServerEntriesInBatches(
                    entries, acknowledged_, onMainThread(), [&] { return stillSignedInAs(api); });
            if (!missed) {
                logger_.info("Account changed during the refresh - server list discarded");
                settleRefresh();
                return;
            }
            listMissedAcknowledged(*missed);
            // Saved after the whole list is in, so a failed or abandoned refresh keeps the earlier
            // date.
            saveLastSyncDate();
            logger_.info("Cache refreshed with " + std::to_string(count) + " entries");
        } else {
            // Another kind of answer would make std::get throw, which the handler below also
            // treats as a failed refresh.
            refreshFailed(std::get<client::Undocumented>(out.value).statusCode);
        }
    } catch (const std::exception& e) {
        refreshFailed(e);
    }
    settleRefresh();
}

}  // namespace velto
