/*
 * Translates between queued custom-mode operations and the server's API. payloadOf turns a stored
 * operation into a payload, the send methods each make one request from it and map the answer to
 * an OperationResult, and resolveConflict retries a refused update with the values the local mode
 * holds now. refreshCache fetches the server's list and hands it to the manager as local copies.
 * Stored modes are read and changed on the main thread, while requests run on the task that called
 * these methods.
 */
#include "Velto/Services/Modes/CustomModeSyncService.h"

#include <variant>

namespace velto {

namespace Ops = client::Operations;
namespace Schemas = client::Components::Schemas;
namespace {

std::vector<Schemas::ModeVocabularyEntry> toWire(const std::vector<ModeVocabularyEntry>& v) {
    std::vector<Schemas::ModeVocabularyEntry> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back({e.id.uuidString(), e.input, e.replacement});
    return out;
}

// Keeps an absent list apart from an empty one: nullopt stays nullopt, while an empty vector goes
// out as an empty list.
std::optional<std::vector<Schemas::ModeVocabularyEntry>> toWire(
    const std::optional<std::vector<ModeVocabularyEntry>>& v) {
    if (!v) return std::nullopt;
    return toWire(*v);
}

// The local copy of a server mode; nothing when its id is not a UUID or a time is out of range.
// Vocabulary entries with ids that are not UUIDs are dropped.
std::shared_ptr<CustomMode> localCopy(const Schemas::CustomMode& s) {
    const auto id = rt::Uuid::parse(s.id);
    const auto createdAt = dateFromServerMilliseconds(s.createdAt);
    const auto updatedAt = dateFromServerMilliseconds(s.updatedAt);
    if (!id || !createdAt || !updatedAt) return nullptr;
    CustomMode::Fields f;
    f.id = *id;
    f.name = s.name;
    f.instructions = s.instructions;
    f.iconName = s.iconName;
    f.language = s.language;
    f.translateTo = s.translateTo;
    for (const auto& e : s.vocabulary)
        if (auto entryId = rt::Uuid::parse(e.id))
            f.vocabulary.push_back({*entryId, e.input, e.replacement});
    f.isEnabled = s.isEnabled;
    f.sortOrder = s.sortOrder;
    f.version = s.version;
    // The values come straight from the server, so the copy starts with nothing left to send.
    f.syncStatus = SyncStatus::synced;
    f.createdAt = *createdAt;
    f.updatedAt = *updatedAt;
    return CustomMode::make(f);
}

}  // namespace

CustomModeSyncService::CustomModeSyncService(std::shared_ptr<CustomModeManager> manager,
                                             std::shared_ptr<CustomModeOperationQueue> queue,
                                             Options options)
    : QueuedSyncService("CustomModeSyncService", lastSyncDateKey, "custom mode operations",
                        {"Mode", "mode ", "Server mode limit exceeded"}, std::move(manager),
                        std::move(queue), std::move(options)) {}

PendingCustomModeOperation::Payload CustomModeSyncService::payloadOf(
    const PendingCustomModeOperation& r) const {
    return {r.name(),        r.instructions(), r.iconName(),  r.language(),
            r.translateTo(), r.vocabulary(),   r.isEnabled(), r.sortOrder()};
}

// A mode that is already gone needs nothing. deleteMode throws when the queue is full and then
// deletes nothing; that error is only logged here, so the caller carries on and the local mode
// stays.
void CustomModeSyncService::deleteLocalItem(const rt::Uuid& id) {
    onMain([&] {
        auto local = manager_->fetchMode(id);
        if (!local) return;
        try {
            manager_->deleteMode(local);
        } catch (const std::exception& e) {
            logger_.error("Failed to delete mode: " + rt::describe(e));
        }
    });
}

CustomModeSyncService::OperationResult CustomModeSyncService::sendCreate(
    const Operation& op, const client::APIProtocol& api) {
    const auto& p = op.payload;
    // These three are required, so without them the 400 is made here and no request goes out. The
    // language, target language and vocabulary may be absent.
    if (!p.name || !p.instructions || !p.iconName)
        return serverError(400, "Missing required fields");
    Ops::Modes_create::Input in;
    in.body = Ops::Modes_create::Input::Body{{op.itemId.uuidString(), *p.name, *p.instructions,
                                              *p.iconName, p.language, p.translateTo,
                                              toWire(p.vocabulary)}};
    const auto r = created(op.itemId, api.modes_create(in));
    // A 403 on a create is taken as the server's mode limit, so it leaves here as limitExceeded
    // and not as a general server error.
    if (r.outcome == Outcome::serverError && r.statusCode == 403)
        return result(Outcome::limitExceeded);
    return r;
}

CustomModeSyncService::OperationResult CustomModeSyncService::sendUpdate(
    const Operation& op, const client::APIProtocol& api) {
    const auto& p = op.payload;
    // An update also has to name the version it was based on; without one it is refused here,
    // before any request.
    if (!p.name || !p.instructions || !p.iconName || !op.expectedVersion)
        return serverError(400, "Missing required fields");
    Ops::Modes_update::Input in;
    in.path.id = op.itemId.uuidString();
    in.body = Ops::Modes_update::Input::Body{{*p.name, *p.instructions, *p.iconName, p.language,
                                              p.translateTo, toWire(p.vocabulary), p.isEnabled,
                                              p.sortOrder, *op.expectedVersion}};
    // The lambda picks the version the server now holds out of a conflict answer, since a retry
    // has to name that version.
    return updated(op.itemId, api.modes_update(in),
                   [](const auto& conflict) { return conflict.currentMode.version; });
}

CustomModeSyncService::OperationResult CustomModeSyncService::sendDelete(
    const Operation& op, const client::APIProtocol& api) {
    // Only the id goes out. Unlike an update, a delete names no expected version.
    Ops::Modes_deleteOne::Input in;
    in.path.id = op.itemId.uuidString();
    return deleted(api.modes_deleteOne(in));
}

// Returns true when the retry was accepted or the mode is gone on either side, and false when the
// mode was marked failed. Example: an edit based on version 3 meets version 5 on the server, so
// the retry sends the local values with 5 as the expected version. If the server has moved on to 6
// by then, the mode is marked failed at version 6 and this call does not try again.
bool CustomModeSyncService::resolveConflict(
    const Operation& op, std::int64_t serverVersion,
    const std::shared_ptr<const client::APIProtocol>& api) {
    const auto mode = op.itemId.uuidString();
    // Takes the mode's current values, not the queued payload, so edits made since the operation
    // was queued go out too. They are copied into the body on the main thread, so the request
    // below no longer touches the mode.
    auto body = onMain([&]() -> std::optional<Ops::Modes_update::Input::Body> {
        auto m = manager_->fetchMode(op.itemId);
        if (!m) return std::nullopt;
        return Ops::Modes_update::Input::Body{
            {m->name(), m->instructions(), m->iconName(), m->language(), m->translateTo(),
             toWire(m->vocabulary()), m->isEnabled(), m->sortOrder(), serverVersion}};
    });
    // The mode was deleted locally in the meantime, so there are no values left to retry with.
    if (!body) {
        logger_.error("Mode " + mode + " not found locally for conflict resolution");
        return true;
    }
    logger_.info("Resolving conflict for mode " + mode + " - retrying with server version " +
                 std::to_string(serverVersion));
    // Asked after the hop to the main thread and right before the request, so that the answer is
    // as fresh as possible. On a no, nothing is sent and the mode is marked failed.
    if (!maySend(op, api)) {
        onMain([&] { manager_->markError(op.itemId); });
        return false;
    }
    try {
        Ops::Modes_update::Input in;
        in.path.id = mode;
        in.body = std::move(body);
        const auto out = boundedRequest([&] { return api->modes_update(in); });
        if (auto* ok = std::get_if<Ops::Modes_update::Output::Ok>(&out.value)) {
            markSynced(op.itemId, ok->body.json);
            logger_.info("Conflict resolved successfully for mode " + mode);
            return true;
        }
        if (std::holds_alternative<Ops::Modes_update::Output::NotFound>(out.value)) {
            logger_.error("Mode " + mode +
                          " no longer exists on server during conflict resolution");
            // The server's deletion wins over the local edit, so the local mode goes as well.
            deleteLocalItem(op.itemId);
            return true;
        }
        if (auto* c = std::get_if<Ops::Modes_update::Output::Conflict>(&out.value)) {
            logger_.error("Another conflict during resolution for mode " + mode);
            // Not synced: the server still holds another version. Failed, at the version the
            // server reported, so the user's next edit overwrites it.
            const auto version = c->body.json.currentMode.version;
            onMain([&] { manager_->markError(op.itemId, version); });
            return false;
        }
        // Any answer left over is read as Undocumented. Were it another alternative, std::get
        // would throw and the catch below would log it, and the mode would still be marked failed.
        logger_.error("Server error " +
                      std::to_string(std::get<client::Undocumented>(out.value).statusCode) +
                      " during conflict resolution");
    } catch (const std::exception& e) {
        logger_.error("Network error during conflict resolution: " + rt::describe(e));
    }
    // Unanswered: the local values stay, failed, rather than give way to the refresh.
    onMain([&] { manager_->markError(op.itemId); });
    return false;
}

void CustomModeSyncService::refreshCache() {
    if (!isConnected()) return;
    // From here on each way out calls settleRefresh; a new early return has to do the same, or the
    // state may stay at refreshing.
    setState(SyncState::refreshing());
    try {
        const auto api = authenticatedClient();
        const auto out = boundedRequest([&] { return api->modes_list(); });
        if (auto* ok = std::get_if<Ops::Modes_list::Output::Ok>(&out.value)) {
            // The copies are made here, on the run's task; the main thread only takes in what
            // changed.
            std::vector<std::shared_ptr<CustomMode>> copies;
            for (const auto& s : ok->body.json)
                if (auto copy = localCopy(s)) copies.push_back(std::move(copy));
            // Counts the copies that could be made, so the log can show fewer modes than the
            // server sent: 10 listed, one with an unreadable id, gives 9.
            const auto count = copies.size();
            // The account may have changed while the request was under way, and one account's list
            // must not replace the modes of another.
            if (!stillSignedInAs(api)) {
                logger_.info("Account changed during the refresh - server list discarded");
                settleRefresh();
                return;
            }
            // Taken in a batch at a time: a long list never holds the main thread for long.
            std::optional<std::size_t> missed = 0;
            // A list that changes nothing skips the batches and leaves missed at 0, which counts
            // as success. An empty missed means the batches were stopped because the account
            // changed, so it must not be read as 0.
            if (!manager_->serverModesChangeNothing(copies))
                missed = manager_->replaceWithServerModesInBatches(
                    copies, acknowledged_, onMainThread(), [&] { return stillSignedInAs(api); });
            if (!missed) {
                logger_.info("Account changed during the refresh - server list discarded");
                settleRefresh();
                return;
            }
            listMissedAcknowledged(*missed);
            // Reached only after the list was taken in or found to change nothing, so a discarded
            // list does not move the date.
            saveLastSyncDate();
            logger_.info("Cache refreshed with " + std::to_string(count) + " modes");
        } else {
            refreshFailed(std::get<client::Undocumented>(out.value).statusCode);
        }
    } catch (const std::exception& e) {
        refreshFailed(e);
    }
    settleRefresh();
}

}  // namespace velto
