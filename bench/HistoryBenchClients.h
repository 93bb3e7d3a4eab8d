#pragma once

#include <functional>
#include <optional>

#include "Velto/Features/History/HistoryHandlers.h"
#include "Velto/History/HistoryManager.h"
#include "runtime/Dependencies.h"

namespace velto::bench {

// The history feature's clients for a benchmark: the live history client over `store`, the
// others as test values (nothing plays, syncs or transcribes).
inline void installHistoryClients(rt::DependencyValues& d, std::function<HistoryManager&()> store) {
    d.set<HistoryClient>(HistoryClient::live({
        .store = std::move(store),
        .scheduleUpload = [] {},
        .lastSyncDate = [] { return std::optional<rt::Date>(); },
        .now = [] { return rt::Date::systemNow(); },
    }));
    d.set<HistorySyncClient>(HistorySyncClient::testValue());
    d.set<ClipboardClient>(ClipboardClient::testValue());
    d.set<AudioPlaybackClient>(AudioPlaybackClient::testValue());
    d.set<AudioStorageClient>(AudioStorageClient::testValue());
    d.set<TranscriptionClient>(TranscriptionClient::testValue());
    d.set<SpeakerLabelingClient>(SpeakerLabelingClient::testValue());
    d.set<FileClient>(FileClient::testValue());
}

}  // namespace velto::bench
