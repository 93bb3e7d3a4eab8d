#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Models/PendingOperationType.h"
#include "platform/persistence/ModelContext.h"
#include "runtime/Logger.h"
#include "runtime/Uuid.h"

namespace velto {

// The stored pending operations of one kind of item, oldest first, merged per item and capped.
// Op is a pending-operation record (itemId, type, timestamp, payload merge helpers); Error the
// queue's OperationQueueError subclass. Main thread only.
template <class Op, class Error>
class PendingOperationQueue {
public:
    using Predicate = platform::persistence::Predicate;
    using Record = Op;
    using QueueError = Error;
    // The signed-in user's id; none while signed out.
    using Account = std::optional<std::string>;
    using AccountSource = std::function<Account()>;
    struct Config {
        std::size_t limit = 0;
        std::string logSubsystem;
        std::string category;
        std::string itemLabel;  // "mode " or "" in the log texts
        Predicate (*forItem)(const rt::Uuid&) = nullptr;
    };

    // `account` tells whom a change is made under (nobody when null).
    PendingOperationQueue(const platform::persistence::ModelContainer& container, Config config,
                          rt::MainExecutor* executor, AccountSource account = {})
        : config_(std::move(config)),
          account_(std::move(account)),
          logger_(config_.logSubsystem, config_.category),
          context_(container, executor) {
        context_.setAutosaveEnabled(true);
    }

    platform::persistence::ModelContext& modelContext() { return context_; }
    std::size_t limit() const { return config_.limit; }
    // Set by the sync service while it drains the queue.
    bool isProcessing = false;

    // Every stored operation, oldest first; empty when the store cannot be read.
    std::vector<std::shared_ptr<Op>> pendingOperations() {
        try {
            platform::persistence::FetchDescriptor<Op> d;
            d.sortBy.emplace_back(Op::Keys::timestamp);
            return context_.fetch(d);
        } catch (const std::exception&) {
            return {};
        }
    }

    std::size_t count() {
        try {
            return context_.fetchCount(platform::persistence::FetchDescriptor<Op>{});
        } catch (const std::exception&) {
            return 0;
        }
    }

    // Stores the operation, made under the signed-in account, or merges it into the one already
    // waiting for its item under that account: a change is only ever sent under the account it
    // was made under, so one made under another stays a record of its own. Throws
    // Error(queueFull) when the queue holds `limit` operations that account's sync would send
    // (its own and those made signed out), even for a merge, and Error(persistenceFailed) when
    // the store refuses the change (nothing of it is kept). Another account's waiting changes
    // do not fill it: they go only once that account signs in again.
    void enqueue(const std::shared_ptr<Op>& op) { enqueue(op, account_ ? account_() : Account()); }
    void enqueue(const std::shared_ptr<Op>& op, const Account& account) {
        op->setAccountId(account);
        std::optional<std::size_t> stored;
        try {
            platform::persistence::FetchDescriptor<Op> d;
            d.predicate = account ? Predicate::equal(Op::Keys::accountId, *account) || Predicate::isNil(Op::Keys::accountId)
                                  : Predicate::isNil(Op::Keys::accountId);
            stored = context_.fetchCount(d);
        } catch (const std::exception&) {
        }
        if (stored && *stored > config_.limit - 1) {
            logger_.error("Queue size limit reached (" + std::to_string(config_.limit) + ")");
            throw Error(Error::Kind::queueFull);
        }
        std::vector<std::shared_ptr<Op>> existing;
        try {
            platform::persistence::FetchDescriptor<Op> d;
            d.predicate = config_.forItem(op->itemId()) &&
                          (account ? Predicate::equal(Op::Keys::accountId, *account)
                                   : Predicate::isNil(Op::Keys::accountId));
            existing = context_.fetch(d);
        } catch (const std::exception&) {
        }
        if (!existing.empty()) {
            coalesce(existing.front(), op);
            return;
        }
        context_.insert(op);
        save();
        logger_.info("Enqueued " + std::string(rawValue(op->type())) + " for " + config_.itemLabel +
                     op->itemId().uuidString());
    }

    // Drops the stored operation with this id; an unknown id is no error.
    void remove(const rt::Uuid& id) {
        std::vector<std::shared_ptr<Op>> found;
        try {
            platform::persistence::FetchDescriptor<Op> d;
            d.predicate = Predicate::equal(Op::Keys::id, id);
            found = context_.fetch(d);
        } catch (const std::exception&) {
            return;
        }
        if (found.empty()) return;
        context_.deleteModel(found.front());
        save();
    }

private:
    void coalesce(const std::shared_ptr<Op>& existing, const std::shared_ptr<Op>& next) {
        using T = PendingOperationType;
        const T a = existing->type();
        const T b = next->type();
        const std::string item = config_.itemLabel + existing->itemId().uuidString();
        if (a == T::create && b == T::update) {
            existing->mergePayload(*next);
            existing->setTimestamp(next->timestamp());
            logger_.debug("Coalesced UPDATE into CREATE for " + item);
        } else if (a == T::update && b == T::update) {
            existing->mergePayload(*next);
            existing->setExpectedVersion(next->expectedVersion());
            existing->setTimestamp(next->timestamp());
            logger_.debug("Merged UPDATE operations for " + item);
        } else if (a == T::update && b == T::delete_) {
            existing->setType(T::delete_);
            existing->clearPayload();
            existing->setExpectedVersion(std::nullopt);
            existing->setTimestamp(next->timestamp());
            logger_.debug("Converted UPDATE to DELETE for " + item);
        } else if (a == T::create && b == T::delete_) {
            context_.deleteModel(existing);
            logger_.debug("Removed CREATE after DELETE for " + item);
        } else if (a == T::delete_ && b == T::create) {
            existing->setType(T::update);
            existing->replacePayload(*next);
            existing->setExpectedVersion(std::nullopt);
            existing->setTimestamp(next->timestamp());
            existing->resetRetry();
            logger_.debug("Converted DELETE+CREATE to UPDATE for " + item);
        } else {
            logger_.error("Unexpected operation sequence: " + std::string(rawValue(a)) + " + " +
                          std::string(rawValue(b)));
            context_.insert(next);
        }
        save();
    }

    void save() {
        try {
            context_.save();
        } catch (const std::exception& e) {
            context_.rollback();
            throw Error(Error::Kind::persistenceFailed, rt::describe(e));
        }
    }

    Config config_;
    AccountSource account_;
    rt::Logger logger_;
    platform::persistence::ModelContext context_;
};

}  // namespace velto
