/*
 * Collects log records for a test to query: the constructor gives the logger a sink that appends
 * to a list, and the destructor detaches it. The queries all build on one filtered copy of that
 * list, so they share its category rule and their results stay valid while logging goes on.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtime/Logger.h"

namespace velto::testing {

// The records logged while it lives, at every level (debug included, the level before restored
// after), private values revealed.
class LogCapture {
public:
    // The old level is read here, before the body changes it; read later, debug would be what the
    // destructor restores.
    LogCapture() : previousLevel_(rt::Logger::minimumLevel()) {
        rt::Logger::setMinimumLevel(rt::LogLevel::debug);
        rt::Logger::setRevealPrivate(true);
        rt::Logger::setSink([this](const rt::Logger::Record& r) {
            std::lock_guard lock(mutex_);
            records_.push_back(r);
        });
    }
    ~LogCapture() {
        // The sink holds this object's address, so it is detached before the members go.
        rt::Logger::setSink({});
        rt::Logger::setMinimumLevel(previousLevel_);
        rt::Logger::setRevealPrivate(false);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // An empty category matches every record, any other must equal the record's whole category.
    std::vector<rt::Logger::Record> records(const std::string& category = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<rt::Logger::Record> out;
        for (const auto& r : records_)
            if (category.empty() || r.category == category) out.push_back(r);
        return out;
    }
    std::vector<std::string> messages(const std::string& category = {}) const {
        std::vector<std::string> out;
        // Moves out of the copy records() returned, so records_ keeps its messages.
        for (auto& r : records(category)) out.push_back(std::move(r.message));
        return out;
    }
    bool contains(const std::string& message, const std::string& category = {}) const {
        return count(message, category) > 0;
    }
    int count(const std::string& message, const std::string& category = {}) const {
        int n = 0;
        // A whole-message match adds 1, so a message logged twice counts 2.
        for (const auto& m : messages(category)) n += m == message;
        return n;
    }
    // Messages that start with `prefix`.
    std::vector<std::string> startingWith(const std::string& prefix,
                                          const std::string& category = {}) const {
        std::vector<std::string> out;
        for (auto& m : messages(category))
            if (m.starts_with(prefix)) out.push_back(std::move(m));
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<rt::Logger::Record> records_;
    rt::LogLevel previousLevel_;
};

}  // namespace velto::testing
