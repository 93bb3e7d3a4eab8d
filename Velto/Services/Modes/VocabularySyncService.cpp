#include "Velto/Services/Modes/VocabularySyncService.h"

#include <variant>

namespace velto {

namespace Ops = client::Operations;
namespace Schemas = client::Components::Schemas;
using T = PendingOperationType;

namespace {

rt::Date fromMilliseconds(double ms) {
    return rt::Date::fromTimeIntervalSince1970(ms / 1000.0);
}

VocabularySyncService::OperationResult result(VocabularySyncService::Outcome o) {
    return {o, 0, 0, std::nullopt};
}

VocabularySyncService::OperationResult serverError(int status,
                                                   std::optional<std::string> message = {}) {
    return {VocabularySyncService::Outcome::serverError, 0, status, std::move(message)};
}

}  // namespace

VocabularySyncService::VocabularySyncService(std::shared_ptr<VocabularyManager> manager,
                                             std::shared_ptr<VocabularyOperationQueue> queue,
                                             Options options)
    : SyncServiceCore("VocabularySyncService", lastSyncDateKey, "operations", std::move(options)),
      manager_(std::move(manager)),
      queue_(std::move(queue)) {}

std::size_t VocabularySyncService::queuedCount() {
    return queue_->count();
}

void VocabularySyncService::processPendingOperations() {
    drainQueue(
        *queue_,
        [](const std::shared_ptr<PendingVocabularyOperation>& r) {
            return Operation{r,          r->id(),          r->type(),      r->entryId(),
                             r->input(), r->replacement(), r->isEnabled(), r->expectedVersion()};
        },
        [this](const Operation& op) { return processOperation(op); });
}

bool VocabularySyncService::processOperation(const Operation& op) {
    std::shared_ptr<const client::APIProtocol> api;
    try {
        api = authenticatedClient();
    } catch (const std::exception& e) {
        logger_.error("Network error: " + rt::describe(e));
        // Signed out is no fault of the operation: it is sent again once someone signs in.
        failed(op, !isSignedOut(e));
        return false;
    }
    OperationResult r;
    switch (op.type) {
        case T::update:
            r = sendUpdate(op, *api);
            break;
        case T::delete_:
            r = sendDelete(op, *api);
            break;
        case T::create:
            r = sendCreate(op, *api);
            break;
    }
    const auto entry = op.entryId.uuidString();
    switch (r.outcome) {
        case Outcome::success:
            remove(op);
            return true;
        case Outcome::notFound:
            logger_.info("Entry " + entry + " not found on server");
            remove(op);
            if (op.type == T::update)
                onMain([&] {
                    if (auto local = manager_->fetchEntry(op.entryId)) {
                        try {
                            manager_->deleteEntry(local);
                        } catch (const std::exception& e) {
                            logger_.error("Failed to delete entry: " + rt::describe(e));
                        }
                    }
                });
            return true;
        case Outcome::alreadyExists:
            logger_.info("Entry " + entry + " already exists on server");
            remove(op);
            return true;
        case Outcome::conflict:
            logger_.error("Version conflict for " + entry + " - server version " +
                          std::to_string(r.serverVersion));
            resolveConflict(op, r.serverVersion);
            remove(op);
            return true;
        case Outcome::networkError:
            logger_.error("Network error: " + r.message.value_or("Unknown"));
            failed(op, true);
            return false;
        case Outcome::serverError:
            logger_.error("Server error " + std::to_string(r.statusCode) + ": " +
                          r.message.value_or("Unknown"));
            failed(op, true);
            return false;
    }
    return false;
}

void VocabularySyncService::failed(const Operation& op, bool countsTowardRetries) {
    markFailed(*queue_, *manager_, *op.record, op.entryId, countsTowardRetries);
}

void VocabularySyncService::remove(const Operation& op) {
    removeQueued(*queue_, op.id);
}

VocabularySyncService::OperationResult VocabularySyncService::sendCreate(
    const Operation& op, const client::APIProtocol& api) {
    if (!op.input) return serverError(400, "Missing input");
    Ops::Vocabulary_create::Input in;
    in.body =
        Ops::Vocabulary_create::Input::Body{{op.entryId.uuidString(), *op.input, op.replacement}};
    try {
        const auto out = api.vocabulary_create(in);
        if (auto* created = std::get_if<Ops::Vocabulary_create::Output::Created>(&out.value)) {
            const auto& e = created->body.json;
            onMain([&] {
                manager_->markSynced(op.entryId, e.version, fromMilliseconds(e.updatedAt));
            });
            return result(Outcome::success);
        }
        if (std::holds_alternative<Ops::Vocabulary_create::Output::Conflict>(out.value))
            return result(Outcome::alreadyExists);
        return serverError(std::get<client::Undocumented>(out.value).statusCode);
    } catch (const std::exception& e) {
        return {Outcome::networkError, 0, 0, rt::describe(e)};
    }
}

VocabularySyncService::OperationResult VocabularySyncService::sendUpdate(
    const Operation& op, const client::APIProtocol& api) {
    if (!op.input || !op.expectedVersion) return serverError(400, "Missing input or version");
    Ops::Vocabulary_update::Input in;
    in.path.id = op.entryId.uuidString();
    in.body = Ops::Vocabulary_update::Input::Body{
        {*op.input, op.replacement, op.isEnabled, *op.expectedVersion}};
    try {
        const auto out = api.vocabulary_update(in);
        if (auto* ok = std::get_if<Ops::Vocabulary_update::Output::Ok>(&out.value)) {
            const auto& e = ok->body.json;
            onMain([&] {
                manager_->markSynced(op.entryId, e.version, fromMilliseconds(e.updatedAt));
            });
            return result(Outcome::success);
        }
        if (std::holds_alternative<Ops::Vocabulary_update::Output::NotFound>(out.value))
            return result(Outcome::notFound);
        if (auto* c = std::get_if<Ops::Vocabulary_update::Output::Conflict>(&out.value))
            return {Outcome::conflict, c->body.json.currentEntry.version, 0, std::nullopt};
        return serverError(std::get<client::Undocumented>(out.value).statusCode);
    } catch (const std::exception& e) {
        return {Outcome::networkError, 0, 0, rt::describe(e)};
    }
}

VocabularySyncService::OperationResult VocabularySyncService::sendDelete(
    const Operation& op, const client::APIProtocol& api) {
    Ops::Vocabulary_deleteOne::Input in;
    in.path.id = op.entryId.uuidString();
    try {
        const auto out = api.vocabulary_deleteOne(in);
        if (std::holds_alternative<Ops::Vocabulary_deleteOne::Output::Ok>(out.value) ||
            std::holds_alternative<Ops::Vocabulary_deleteOne::Output::NotFound>(out.value))
            return result(Outcome::success);
        return serverError(std::get<client::Undocumented>(out.value).statusCode);
    } catch (const std::exception& e) {
        return {Outcome::networkError, 0, 0, rt::describe(e)};
    }
}

void VocabularySyncService::resolveConflict(const Operation& op, std::int64_t serverVersion) {
    const auto entry = op.entryId.uuidString();
    struct Local {
        std::string input;
        std::optional<std::string> replacement;
        bool isEnabled;
    };
    const auto local = onMain([&]() -> std::optional<Local> {
        auto e = manager_->fetchEntry(op.entryId);
        if (!e) return std::nullopt;
        return Local{e->input(), e->replacement(), e->isEnabled()};
    });
    if (!local) {
        logger_.error("Entry " + entry + " not found locally for conflict resolution");
        return;
    }
    std::shared_ptr<const client::APIProtocol> api;
    try {
        api = authenticatedClient();
    } catch (const std::exception&) {
        onMain([&] { manager_->markError(op.entryId); });
        return;
    }
    Ops::Vocabulary_update::Input in;
    in.path.id = entry;
    in.body = Ops::Vocabulary_update::Input::Body{
        {local->input, local->replacement, local->isEnabled, serverVersion}};
    try {
        const auto out = api->vocabulary_update(in);
        if (auto* ok = std::get_if<Ops::Vocabulary_update::Output::Ok>(&out.value)) {
            const auto& e = ok->body.json;
            onMain([&] {
                manager_->markSynced(op.entryId, e.version, fromMilliseconds(e.updatedAt));
            });
            logger_.info("Conflict resolved with LWW for " + entry);
        } else if (std::holds_alternative<Ops::Vocabulary_update::Output::NotFound>(out.value)) {
            onMain([&] {
                if (auto e = manager_->fetchEntry(op.entryId)) {
                    try {
                        manager_->deleteEntry(e);
                    } catch (const std::exception& err) {
                        logger_.error("Failed to delete entry: " + rt::describe(err));
                    }
                }
            });
        } else if (auto* c = std::get_if<Ops::Vocabulary_update::Output::Conflict>(&out.value)) {
            const auto version = c->body.json.currentEntry.version;
            logger_.error("Repeated conflict for " + entry +
                          ", server version: " + std::to_string(version));
            // Failed, and at the server's real version: the user's next edit overwrites it.
            onMain([&] { manager_->markError(op.entryId, version); });
        } else {
            onMain([&] { manager_->markError(op.entryId); });
        }
    } catch (const std::exception&) {
        onMain([&] { manager_->markError(op.entryId); });
    }
}

void VocabularySyncService::refreshCache() {
    if (!isConnected()) return;
    setState(SyncState::refreshing());
    try {
        const auto api = authenticatedClient();
        const auto out = api->vocabulary_list();
        if (auto* ok = std::get_if<Ops::Vocabulary_list::Output::Ok>(&out.value)) {
            std::size_t count = 0;
            onMain([&] {
                std::vector<std::shared_ptr<VocabularyEntry>> entries;
                for (const auto& s : ok->body.json) {
                    const auto id = rt::Uuid::parse(s.id);
                    if (!id) continue;
                    entries.push_back(VocabularyEntry::make(
                        *id, s.input, s.replacement, s.isEnabled, s.version, SyncStatus::synced,
                        fromMilliseconds(s.createdAt), fromMilliseconds(s.updatedAt)));
                }
                count = entries.size();
                manager_->replaceWithServerEntries(entries);
            });
            saveLastSyncDate();
            logger_.info("Cache refreshed with " + std::to_string(count) + " entries");
        } else {
            logger_.error("Failed to refresh cache: " +
                          std::to_string(std::get<client::Undocumented>(out.value).statusCode));
        }
    } catch (const std::exception& e) {
        logger_.error("Cache refresh error: " + rt::describe(e));
    }
    settleRefresh();
}

}  // namespace velto
