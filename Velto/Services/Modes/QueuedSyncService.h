#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "Velto/Models/PendingOperationType.h"
#include "Velto/Services/Modes/SyncServiceCore.h"

namespace velto {

// A sync service over one queue of changes to one kind of item: copies each due change, sends
// it through the signed-in account's client with the request its type asks for, and settles
// the server's answer. The service gives the requests, the payload, the conflict's resolution
// and the deletion of a local item the server no longer has.
template <class Manager, class Queue, class Payload>
class QueuedSyncService : public SyncServiceCore {
public:
    void processPendingOperations() override {
        drainQueue(
            *queue_,
            [this](const std::shared_ptr<Record>& r) {
                return Operation{r,           r->id(),       r->type(),
                                 r->itemId(), payloadOf(*r), r->expectedVersion(),
                                 r->accountId()};
            },
            [this](const Operation& op) { return processOperation(op); });
    }

protected:
    using Record = typename Queue::Record;
    // A due change, copied on the main thread so that a run may send it from any thread.
    struct Operation {
        std::shared_ptr<Record> record;  // main thread only
        rt::Uuid id;
        PendingOperationType type = PendingOperationType::create;
        rt::Uuid itemId;
        Payload payload;
        std::optional<std::int64_t> expectedVersion;
        std::optional<std::string> account;  // made under; none: signed out
    };
    // How the log names the kind of item.
    struct LogNames {
        std::string_view item;           // "<item> <id> not found on server"
        std::string_view conflictItem;   // "Version conflict for <conflictItem><id> - ..."
        std::string_view limitExceeded;  // the server refused one item more
    };

    QueuedSyncService(std::string category, std::string_view lastSyncDateKey,
                      std::string operations, LogNames names, std::shared_ptr<Manager> manager,
                      std::shared_ptr<Queue> queue, Options options)
        : SyncServiceCore(std::move(category), lastSyncDateKey, std::move(operations),
                          std::move(options)),
          manager_(std::move(manager)),
          queue_(std::move(queue)),
          names_(names) {}

    // Main thread.
    virtual Payload payloadOf(const Record& record) const = 0;
    // A request that throws never got an answer: a network error.
    virtual OperationResult sendCreate(const Operation& op, const client::APIProtocol& api) = 0;
    virtual OperationResult sendUpdate(const Operation& op, const client::APIProtocol& api) = 0;
    virtual OperationResult sendDelete(const Operation& op, const client::APIProtocol& api) = 0;
    // True when the server took the local values (or the item is gone on either side); false
    // when the item is left marked failed with its local values. A retry goes through `api`,
    // and only while maySend(op, api).
    virtual bool resolveConflict(const Operation& op, std::int64_t serverVersion,
                                 const std::shared_ptr<const client::APIProtocol>& api) = 0;
    bool maySend(const Operation& op, const std::shared_ptr<const client::APIProtocol>& api) const {
        return maySendUnder(op.account, api);
    }
    virtual void deleteLocalItem(const rt::Uuid& id) = 0;

    std::size_t queuedCount() override { return queue_->count(); }

    // The item as the server now holds it: the local copy is synced at its version (and at its
    // time of change, unless that is out of range: then now).
    template <class ServerItem>
    void markSynced(const rt::Uuid& id, const ServerItem& item) {
        acknowledged_.insert(id);
        onMain([&] {
            manager_->markSynced(id, item.version,
                                 dateFromServerMilliseconds(item.updatedAt).value_or(now()));
        });
    }

    // The answers to a create, an update and a delete of the item `id`. An update's conflict
    // carries the server's version, read from its body by `conflictVersion`.
    template <class Output>
    OperationResult created(const rt::Uuid& id, const Output& out) {
        if (auto* c = std::get_if<typename Output::Created>(&out.value)) {
            markSynced(id, c->body.json);
            return result(Outcome::success);
        }
        if (std::holds_alternative<typename Output::Conflict>(out.value))
            return result(Outcome::alreadyExists);
        return serverError(std::get<client::Undocumented>(out.value).statusCode);
    }
    template <class Output, class ConflictVersion>
    OperationResult updated(const rt::Uuid& id, const Output& out,
                            ConflictVersion conflictVersion) {
        if (auto* ok = std::get_if<typename Output::Ok>(&out.value)) {
            markSynced(id, ok->body.json);
            return result(Outcome::success);
        }
        if (std::holds_alternative<typename Output::NotFound>(out.value))
            return result(Outcome::notFound);
        if (auto* c = std::get_if<typename Output::Conflict>(&out.value))
            return {Outcome::conflict, conflictVersion(c->body.json), 0, std::nullopt};
        return serverError(std::get<client::Undocumented>(out.value).statusCode);
    }
    // Already gone counts as deleted.
    template <class Output>
    static OperationResult deleted(const Output& out) {
        if (std::holds_alternative<typename Output::Ok>(out.value) ||
            std::holds_alternative<typename Output::NotFound>(out.value))
            return result(Outcome::success);
        return serverError(std::get<client::Undocumented>(out.value).statusCode);
    }

    std::shared_ptr<Manager> manager_;
    std::shared_ptr<Queue> queue_;

private:
    Sent processOperation(const Operation& op) {
        using T = PendingOperationType;
        std::shared_ptr<const client::APIProtocol> api;
        try {
            api = authenticatedClient();
        } catch (const std::exception& e) {
            logger_.error("Network error: " + rt::describe(e));
            // Signed out is no fault of the operation: it is sent again once someone signs in.
            failed(op, !isSignedOut(e));
            return Sent::failed;
        }
        // The person signed in as someone else since the run began.
        if (!maySend(op, api)) {
            logger_.info(std::string(names_.item) + " " + op.itemId.uuidString() +
                         " was changed under another account - kept for it");
            return Sent::held;
        }
        OperationResult r;
        try {
            r = boundedRequest([&] {
                switch (op.type) {
                    case T::update:
                        return sendUpdate(op, *api);
                    case T::delete_:
                        return sendDelete(op, *api);
                    case T::create:
                        break;
                }
                return sendCreate(op, *api);
            });
        } catch (const std::exception& e) {
            r = networkError(e);
        }
        const auto item = op.itemId.uuidString();
        switch (r.outcome) {
            case Outcome::success:
                settle(op);
                return Sent::done;
            case Outcome::conflict: {
                logger_.error("Version conflict for " + std::string(names_.conflictItem) + item +
                              " - server version " + std::to_string(r.serverVersion));
                const bool resolved = resolveConflict(op, r.serverVersion, api);
                settle(op);
                return resolved ? Sent::done : Sent::conflict;
            }
            case Outcome::notFound:
                logger_.info(std::string(names_.item) + " " + item + " not found on server");
                remove(op);
                if (op.type == T::update) deleteLocalItem(op.itemId);
                return Sent::done;
            case Outcome::alreadyExists:
                logger_.info(std::string(names_.item) + " " + item + " already exists on server");
                if (!queueDeletionIfDeletedMeanwhile(op)) remove(op);
                return Sent::done;
            case Outcome::existsWithOtherValues:
                if (queueDeletionIfDeletedMeanwhile(op)) return Sent::done;
                logger_.error(std::string(names_.item) + " " + item +
                              " already exists on server - keeping the local copy");
                remove(op);
                onMain([&] { manager_->markError(op.itemId); });
                return Sent::conflict;
            case Outcome::limitExceeded:
                logger_.error(std::string(names_.limitExceeded));
                failed(op, true);
                return Sent::failed;
            case Outcome::networkError:
                logger_.error("Network error: " + r.message.value_or("Unknown"));
                failed(op, true);
                return Sent::failed;
            case Outcome::serverError:
                logger_.error("Server error " + std::to_string(r.statusCode) + ": " +
                              r.message.value_or("Unknown"));
                // 401: the session ended, which is no fault of the change (as signed out).
                failed(op, r.statusCode != 401);
                return Sent::failed;
        }
        return Sent::failed;
    }

    void failed(const Operation& op, bool countsTowardRetries) {
        markFailed(*queue_, *manager_, *op.record, op.itemId, countsTowardRetries);
    }
    void remove(const Operation& op) { removeQueued(*queue_, op.id); }

    // The server has the change as it was sent. A change the person made while it was on its
    // way was merged into the same record by the queue: dropping the record would lose it (and
    // the refresh would put the server's values over it), so it stays queued as an update of
    // the version the server now holds.
    void settle(const Operation& op) {
        using T = PendingOperationType;
        if (queueDeletionIfDeletedMeanwhile(op)) return;
        const bool changed = onMain([&] {
            const auto& r = *op.record;
            return r.type() != op.type || payloadOf(r) != op.payload ||
                   r.expectedVersion() != op.expectedVersion;
        });
        if (!changed) {
            remove(op);
            return;
        }
        logger_.info(std::string(names_.item) + " " + op.itemId.uuidString() +
                     " changed while it was sent - keeping the change queued");
        onMain([&] {
            auto& r = *op.record;
            if (r.type() != T::delete_) {
                const auto version = manager_->markPendingAgain(op.itemId);
                r.setType(T::update);
                r.setExpectedVersion(version);
            }
            r.resetRetry();
            try {
                queue_->modelContext().save();
            } catch (const std::exception&) {
                // The queue's autosave tries again.
            }
        });
    }

    // The person deleted the item while its create was on its way: the queue dropped the create
    // with the deletion (a server that never had the item has nothing to delete), but the server
    // holds it now and the refresh would bring it back. Its deletion is queued instead; true
    // when the record went so.
    bool queueDeletionIfDeletedMeanwhile(const Operation& op) {
        if (op.type == PendingOperationType::delete_) return false;
        return onMain([&] {
            if (!op.record->isDeleted()) return false;
            logger_.info(std::string(names_.item) + " " + op.itemId.uuidString() +
                         " deleted while it was sent - queueing its deletion");
            try {
                queue_->enqueue(Record::delete_(op.itemId, now()), op.account);
            } catch (const std::exception& e) {
                logger_.error("Failed to queue the deletion: " + rt::describe(e));
            }
            return true;
        });
    }

    LogNames names_;
};

}  // namespace velto
