#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Velto/System/ChangelogService.h"
#include "runtime/AsyncStream.h"
#include "runtime/Clock.h"

namespace velto {

// One release-notes entry as the features show it.
struct ChangelogEntryData {
    std::string date;  // display text, "MMM yyyy" when the release date could be read
    std::string title;
    std::string description;

    // Date, "-", title: two entries with the same date and title are one entry to a list.
    std::string id() const { return date + "-" + title; }
    static ChangelogEntryData from(const ChangelogEntry& entry) {
        return {entry.date, entry.title, entry.description};
    }
    friend bool operator==(const ChangelogEntryData&, const ChangelogEntryData&) = default;
};

// The product's release notes for the settings home page (`changelogClient`). Nothing throws;
// a failed fetch shows only in the service's own state.
struct ChangelogClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "changelogClient";

    std::function<std::vector<ChangelogEntryData>()> getEntries;
    std::function<bool()> isLoading;
    // Returns when the fetch has ended.
    std::function<void()> fetchChangelog;
    // The present list at once, then the whole list whenever the number of entries changed
    // (polled every 0.5 s). The polling stops when the stream ends.
    std::function<rt::AsyncStream<std::vector<ChangelogEntryData>>()> observeEntries;
    // The present flag at once, then each change (polled every 0.2 s).
    std::function<rt::AsyncStream<bool>()> observeLoadingState;

    static constexpr double entriesPollInterval = 0.5;
    static constexpr double loadingPollInterval = 0.2;

    // Over a given service, polling on `clock`.
    static ChangelogClient forService(std::function<ChangelogService&()> service,
                                      std::shared_ptr<rt::Clock> clock);
    static ChangelogClient liveValue();
    // Two fixed entries; the streams end at once.
    static ChangelogClient previewValue();
    // No entries; the streams end at once.
    static ChangelogClient testValue();
};

}  // namespace velto
