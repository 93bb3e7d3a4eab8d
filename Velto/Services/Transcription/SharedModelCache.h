#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Task.h"
#include "runtime/Text.h"

namespace velto {

// One loaded model that many threads ask for: the first request loads it on a task of its own
// and concurrent requests wait for that same load; only the newest load's model is kept (a load
// that unload() or a request for another key abandoned serves its own callers only); a timer
// drops the model an idle time after scheduleEviction(). Thread-safe; get() blocks.
template <class Key, class Model>
class SharedModelCache {
public:
    // What a request for another key than the one loading or cached does.
    enum class OtherKey {
        // Waits for the load in flight, whatever its key; the cached model stays until a new
        // load replaces it.
        shareLoad,
        // Drops the cached model and cancels the load in flight.
        replace
    };
    struct Config {
        OtherKey otherKey = OtherKey::shareLoad;
        std::string evictionScheduled;  // logged with " in <duration>"
        std::string evicted;            // logged after the timer dropped the model
    };

    // The "modelCacheTimeout" idle time: 0 (or unset) means two hours, below 0 never.
    static double idleTimeout(const rt::PreferenceStore& defaults) {
        const double stored = defaults.doubleValue(core::SettingsKey::modelCacheTimeout.name);
        return stored == 0 ? 7200 : stored;
    }

    SharedModelCache(std::shared_ptr<rt::Clock> clock, rt::Logger logger, Config config)
        : clock_(std::move(clock)), logger_(std::move(logger)), config_(std::move(config)) {}
    ~SharedModelCache() { shutdown(); }
    SharedModelCache(const SharedModelCache&) = delete;
    SharedModelCache& operator=(const SharedModelCache&) = delete;

    // The cached model for `key`, or what `load` makes of it on a task of its own (shared with
    // the requests that come while it runs). Cancels a scheduled eviction. Throws what the load
    // threw.
    Model get(const Key& key, std::function<Model()> load) {
        std::shared_ptr<Load> pending;
        bool started = false;
        {
            std::lock_guard lock(mutex_);
            cancelEvictionLocked();
            if (model_ && modelKey_ == key) return model_;
            if (config_.otherKey == OtherKey::replace) {
                model_ = nullptr;
                modelKey_.reset();
            }
            if (loading_ && (config_.otherKey == OtherKey::shareLoad || loading_->key == key)) {
                pending = loading_;
            } else {
                if (loading_) loading_->handle.cancel();
                pending = std::make_shared<Load>();
                pending->key = key;
                pending->handle = rt::Task::detached([pending, load = std::move(load)]() mutable {
                    try {
                        pending->result = load();
                    } catch (...) {
                        pending->error = std::current_exception();
                    }
                    // Let go of the load before the task counts as ended, so the last owner of
                    // the error is a waiter, never this thread (the exception's own reference
                    // count is invisible to the thread sanitizer).
                    pending.reset();
                });
                loading_ = pending;
                joins_.push_back([h = pending->handle] { h.join(); });
                ++loadCount_;
                started = true;
            }
        }
        if (!started) return pending->wait();
        try {
            auto model = pending->wait();
            std::lock_guard lock(mutex_);
            // Only the load still in charge is cached: one that was cancelled serves its caller
            // but never replaces what a newer load set up.
            if (loading_ == pending) {
                model_ = model;
                modelKey_ = key;
                loading_.reset();
            }
            return model;
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (loading_ == pending) loading_.reset();
            throw;
        }
    }

    // Drops the model `seconds` from now unless it is asked for before; never for `seconds`
    // at or below 0.
    void scheduleEviction(double seconds) {
        if (!(seconds > 0)) {
            logger_.debug("Model eviction disabled (keep forever)");
            return;
        }
        std::uint64_t generation;
        {
            std::lock_guard lock(mutex_);
            cancelEvictionLocked();
            generation = evictionGeneration_;
        }
        auto timer = clock_->schedule(clock_->now() + rt::seconds(seconds), [this, generation] {
            {
                std::lock_guard lock(mutex_);
                if (generation != evictionGeneration_) return;
                evictionTask_.reset();
            }
            evict();
        });
        {
            std::lock_guard lock(mutex_);
            if (generation == evictionGeneration_)
                evictionTask_ = timer;
            else
                timer->cancel();
        }
        logger_.debug(config_.evictionScheduled + " in " + rt::text::durationText(seconds));
    }

    void evict() {
        {
            std::lock_guard lock(mutex_);
            model_ = nullptr;
            modelKey_.reset();
        }
        logger_.info(config_.evicted);
    }

    // Drops the cached model when it is `key`'s; a load in flight goes on. Whether it did.
    bool discard(const Key& key) {
        std::lock_guard lock(mutex_);
        if (!model_ || modelKey_ != key) return false;
        cancelEvictionLocked();
        model_ = nullptr;
        modelKey_.reset();
        return true;
    }

    // Drops the model and abandons a load in flight (its callers still get its result).
    void unload() {
        std::lock_guard lock(mutex_);
        cancelEvictionLocked();
        model_ = nullptr;
        modelKey_.reset();
        if (loading_) loading_->handle.cancel();
        loading_.reset();
    }

    // Another task of the owner's that shutdown() waits for.
    void track(std::function<void()> join) {
        std::lock_guard lock(mutex_);
        joins_.push_back(std::move(join));
    }

    // Cancels the eviction and waits for every load and tracked task; the owner calls it before
    // anything those tasks use goes.
    void shutdown() {
        {
            std::lock_guard lock(mutex_);
            if (evictionTask_) evictionTask_->cancel();
            ++evictionGeneration_;
        }
        // A task may start another one while we wait, so drain until nothing is left.
        for (;;) {
            std::vector<std::function<void()>> joins;
            {
                std::lock_guard lock(mutex_);
                joins.swap(joins_);
            }
            if (joins.empty()) break;
            for (auto& join : joins) join();
        }
    }

    Model cached() const {
        std::lock_guard lock(mutex_);
        return model_;
    }
    std::optional<Key> cachedKey() const {
        std::lock_guard lock(mutex_);
        return modelKey_;
    }
    bool isEvictionScheduled() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(evictionTask_);
    }
    int loadCount() const {
        std::lock_guard lock(mutex_);
        return loadCount_;
    }

private:
    struct Load {
        Key key;
        rt::TaskHandle<void> handle;
        // Set by the task before it ends; read by every waiter after join() (a handle's value
        // can be taken only once).
        Model result;
        std::exception_ptr error;

        Model wait() const {
            handle.join();
            if (error) std::rethrow_exception(error);
            return result;
        }
    };

    void cancelEvictionLocked() {
        if (evictionTask_) evictionTask_->cancel();
        evictionTask_.reset();
        ++evictionGeneration_;
    }

    std::shared_ptr<rt::Clock> clock_;
    rt::Logger logger_;
    Config config_;
    mutable std::mutex mutex_;
    Model model_;
    std::optional<Key> modelKey_;
    std::shared_ptr<Load> loading_;
    std::shared_ptr<rt::TimerHandle> evictionTask_;
    std::uint64_t evictionGeneration_ = 0;
    int loadCount_ = 0;
    std::vector<std::function<void()>> joins_;
};

}  // namespace velto
