#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Velto/Audio/AudioStorageService.h"
#include "Velto/Features/History/HistoryHandlers.h"
#include "Velto/History/HistoryError.h"
#include "Velto/History/HistoryManager.h"
#include "runtime/AsyncStream.h"
#include "runtime/Dependencies.h"
#include "runtime/Error.h"
#include "runtime/Store.h"
#include "runtime/TestStore.h"
#include "tests/Velto/Features/History/HistorySeed.h"
#include "tests/support/TempDir.h"

namespace velto::testing {

// The calls the spy clients record, each with the arguments that matter.
namespace call {
// A defaulted comparison of a struct without members is always true, so for such calls equality
// rests on which alternative the variant holds.
struct scheduleUpload {
    bool operator==(const scheduleUpload&) const = default;
};
// The file name only, without its folder, so expected calls do not depend on the temporary path.
struct load {
    std::string file;
    bool operator==(const load&) const = default;
};
struct play {
    bool operator==(const play&) const = default;
};
struct pause {
    bool operator==(const pause&) const = default;
};
struct stop {
    bool operator==(const stop&) const = default;
};
struct seek {
    double time;
    bool operator==(const seek&) const = default;
};
struct setRate {
    double rate;
    bool operator==(const setRate&) const = default;
};
struct observeState {
    bool operator==(const observeState&) const = default;
};
struct copy {
    std::string text;
    bool operator==(const copy&) const = default;
};
// The content type is the first of those offered to the panel.
struct saveFile {
    std::string name, contentType;
    bool operator==(const saveFile&) const = default;
};
// A type of its own with the same fields as saveFile, so text saved through the wrong function
// does not compare equal.
struct saveText {
    std::string name, contentType;
    bool operator==(const saveText&) const = default;
};
struct transcribe {
    std::string file, model;
    std::optional<std::string> language;
    bool operator==(const transcribe&) const = default;
};
// Carries no arguments; the full request is kept in HistorySpies::labelings.
struct labelHistoryItem {
    bool operator==(const labelHistoryItem&) const = default;
};
struct uploadNow {
    bool operator==(const uploadNow&) const = default;
};
struct fetchNow {
    bool operator==(const fetchNow&) const = default;
};
}  // namespace call

using HistoryCall =
    std::variant<call::scheduleUpload, call::load, call::play, call::pause, call::stop, call::seek,
                 call::setRate, call::observeState, call::copy, call::saveFile, call::saveText,
                 call::transcribe, call::labelHistoryItem, call::uploadNow, call::fetchNow>;

// Calls with arguments print them; the generic lambda catches the rest and prints their position
// in HistoryCall, counted from 0, so "call #2" is play and "call #4" is stop. A new alternative
// placed in the middle shifts these numbers.
inline void PrintTo(const HistoryCall& c, std::ostream* os) {
    std::visit(rt::overloaded{
                   [&](const call::load& l) { *os << "load(" << l.file << ")"; },
                   [&](const call::seek& v) { *os << "seek(" << v.time << ")"; },
                   [&](const call::setRate& v) { *os << "setRate(" << v.rate << ")"; },
                   [&](const call::copy& v) { *os << "copy(" << v.text << ")"; },
                   [&](const call::saveFile& v) {
                       *os << "saveFile(" << v.name << ", " << v.contentType << ")";
                   },
                   [&](const call::saveText& v) {
                       *os << "saveText(" << v.name << ", " << v.contentType << ")";
                   },
                   [&](const call::transcribe& v) {
                       *os << "transcribe(" << v.file << ", " << v.model << ", "
                           << v.language.value_or("no language") << ")";
                   },
                   [&](const auto&) { *os << "call #" << c.index(); },
               },
               c);
}

// The clients of the history feature: the history client over a real SQLite store in a
// temporary folder (page loads can be made to fail or wait), the recordings storage over that
// folder, and spies for the player, clipboard, file panel, transcription, speaker labelling and
// sync. Every spy call is logged in order.
struct HistorySpies {
    // Guards the log, the feeds, the saved data, the labelling requests and the held-load flags.
    // Most settings are read without it, so set them before sending the action that uses them.
    std::mutex mutex;
    std::vector<HistoryCall> calls;

    std::optional<std::string> pageError;  // thrown by each page load
    std::optional<std::string> editError;  // thrown by the edits and deletions

    // The player. A load of `heldLoad` waits until openHeldLoad(): a recording still loading.
    std::optional<std::string> loadError;
    std::optional<std::string> heldLoad;
    // The first flag tells the test that the load is blocked, the second lets it go. Neither is
    // reset, so one HistorySpies can hold back a load only once.
    bool heldLoadEntered = false, heldLoadOpen = false;
    std::condition_variable heldLoadChanged;
    // One continuation for each observeState call, oldest first; the number of them is what a test
    // can wait for.
    std::vector<rt::AsyncStream<PlaybackClientState>::Continuation> playerFeeds;

    // The file panel: the chosen path (none: cancelled), a write error, what was saved.
    std::optional<std::filesystem::path> savedTo = std::filesystem::path("/tmp/chosen");
    std::optional<std::string> saveError;
    // Receives the data even when the write is set to fail or the panel to be cancelled.
    std::vector<std::string> saved;

    // Transcription and speaker labelling.
    std::string selectedModel = "cloud/whisper-large";
    std::optional<std::string> transcribeError;
    double transcribedDuration = 4;  // what the recogniser reports; 0 for none
    std::vector<SpeakerLabelingRequest> labelings;

    // Sync.
    std::int64_t uploaded = 0, fetched = 0;
    std::optional<std::string> syncError;
    // Read through the history client, not through the sync client.
    std::optional<rt::Date> lastSyncDate;

    void log(HistoryCall call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so it can be compared while effects are still logging.
    std::vector<HistoryCall> all() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Feeds the newest observation only. At least one must exist, as back() on an empty vector is
    // undefined.
    void feedPlayer(const PlaybackClientState& state) {
        std::lock_guard lock(mutex);
        playerFeeds.back().yield(state);
    }
    void finishPlayer() {
        std::lock_guard lock(mutex);
        for (auto& f : playerFeeds) f.finish();
    }
    void holdIfHeld(const std::string& file) {
        std::unique_lock lock(mutex);
        // An empty optional equals no string, so without a held file every load passes straight
        // through.
        if (file != heldLoad) return;
        heldLoadEntered = true;
        heldLoadChanged.notify_all();
        // The wait gives up the mutex, so other spy calls go on meanwhile. The predicate covers
        // spurious wake-ups and a load that was opened before it got here.
        heldLoadChanged.wait(lock, [&] { return heldLoadOpen; });
    }
    // False if no held load has begun within ten seconds, so a test fails instead of hanging.
    bool awaitHeldLoad() {
        std::unique_lock lock(mutex);
        return heldLoadChanged.wait_for(lock, std::chrono::seconds(10), [&] { return heldLoadEntered; });
    }
    void openHeldLoad() {
        std::lock_guard lock(mutex);
        heldLoadOpen = true;
        heldLoadChanged.notify_all();
    }
};

class HistoryFeatureTest : public ::testing::Test {
protected:
    using Feature = HistoryFeature;
    using State = Feature::State;
    using Item = Feature::Item;
    using Store = rt::TestStore<Feature>;

    HistoryFeatureTest() {
        AudioStorageService::Options o;
        o.applicationSupportDirectory = folder.path();
        storage = std::make_shared<AudioStorageService>(o);
        HistoryManager::Options m;
        // The callback holds its own reference to the storage, so the manager can delete
        // recordings for as long as it lives.
        auto s = storage;
        m.deleteAudio = [s](const std::string& path) { s->deleteAudio(path); };
        // Reads the member at each call, so the clock stands still until a test or save() moves
        // it.
        m.now = [this] { return now; };
        manager = HistoryManager::make(folder.path() / "default.store", m);
    }

    // A stored transcription, `seconds` after the fixture's start; returns its id.
    rt::Uuid save(const std::string& text, double seconds, double duration = 2,
                  std::optional<std::string> recording = std::nullopt,
                  std::optional<std::string> modelId = "local/parakeet-tdt-0.6b-v2") {
        SaveTranscriptionRequest r;
        r.text = text;
        r.model = "Parakeet V2";
        r.modelId = std::move(modelId);
        r.duration = duration;
        r.language = "en";
        r.audioFilePath = std::move(recording);
        // The clock stays here after the save. After a save at 62 seconds, a tag() on an item
        // saved at 1 is stamped with 62.
        now = start.addingTimeInterval(seconds);
        return manager->saveTranscription(r)->id();
    }
    // A file in the recordings folder; returns its stored name.
    std::string recording(const std::string& name) {
        // The stream is a temporary and closes with the statement, so the file is complete when
        // the name is returned. The dereference requires that the storage has a recordings folder.
        std::ofstream(*storage->audioDirectory() / name) << "audio";
        return name;
    }
    void tag(const rt::Uuid& id, const std::string& t) {
        auto item = manager->fetchItem(id);
        item->addTag(t, now);
        manager->updateItem(item);
    }
    void favourite(const rt::Uuid& id) {
        auto item = manager->fetchItem(id);
        item->toggleFavorite(now);
        manager->updateItem(item);
    }
    // Reads the stored row at the time of the call, so an entry taken after an edit shows the
    // edit. The id must exist, as the result is dereferenced.
    Item entry(const rt::Uuid& id) { return Item::of(*manager->fetchItem(id)); }
    // Keeps the order of the ids given and does not sort, so callers list them in the order they
    // expect from the feature.
    std::vector<Item> entries(const std::vector<rt::Uuid>& ids) {
        std::vector<Item> out;
        for (const auto& id : ids) out.push_back(entry(id));
        return out;
    }

    std::unique_ptr<Store> makeStore(State initial = State()) {
        auto s = std::make_unique<Store>(std::move(initial),
                                         [this](rt::DependencyValues& d) { install(d); });
        return s;
    }

    void install(rt::DependencyValues& d);

    // Declared before the storage and the manager and therefore destroyed after them, so the
    // folder outlives the database kept in it.
    TempDir folder{"velto-history-feature-"};
    rt::Date start = rt::Date::fromTimeIntervalSince1970(1'767'225'600);  // 2026-01-01
    rt::Date now = start;
    std::shared_ptr<AudioStorageService> storage;
    std::unique_ptr<HistoryManager> manager;
    std::shared_ptr<HistorySpies> spies = std::make_shared<HistorySpies>();
};

inline void HistoryFeatureTest::install(rt::DependencyValues& d) {
    // The clients capture this copy and not the member, so a store keeps its own spies alive when
    // a test replaces them for the next one.
    std::shared_ptr<HistorySpies> sp = spies;
    auto history = HistoryClient::live({
        .store = [this]() -> HistoryManager& { return *manager; },
        .scheduleUpload = [sp] { sp->log(call::scheduleUpload{}); },
        .lastSyncDate = [sp] { return sp->lastSyncDate; },
        .now = [this] { return now; },
    });
    // Wraps a page load so that it throws while pageError is set, before the store is queried. The
    // original function is taken by value, so the wrapper still calls it after the member has been
    // overwritten with the wrapper itself.
    auto paged = [sp](auto op) {
        return [sp, op](auto&&... args) {
            if (sp->pageError) throw HistoryError(HistoryError::Kind::fetchFailed, *sp->pageError);
            return op(args...);
        };
    };
    history.fetchFullItemsPaged = paged(history.fetchFullItemsPaged);
    history.fetchFullFavoritesPaged = paged(history.fetchFullFavoritesPaged);
    history.fetchFullItemsWithTagPaged = paged(history.fetchFullItemsWithTagPaged);
    history.searchFullItemsPaged = paged(history.searchFullItemsPaged);
    // The same for the edits; deletions also report the kind updateFailed.
    auto failing = [sp](auto op) {
        return [sp, op](auto&&... args) {
            if (sp->editError) throw HistoryError(HistoryError::Kind::updateFailed, *sp->editError);
            return op(args...);
        };
    };
    history.toggleFavoriteFullItem = failing(history.toggleFavoriteFullItem);
    history.deleteItem = failing(history.deleteItem);
    history.deleteItems = failing(history.deleteItems);
    history.deleteAllItems = failing(history.deleteAllItems);
    d.set<HistoryClient>(history);

    auto store = storage;
    d.set<AudioStorageClient>(
        AudioStorageClient::forService([store]() -> AudioStorageService& { return *store; }));

    AudioPlaybackClient player;
    // Logged first, then held, then failed: a load that is held back or throws still appears in
    // the log, and an error comes only after the release.
    player.load = [sp](const std::filesystem::path& url) {
        sp->log(call::load{url.filename().string()});
        sp->holdIfHeld(url.filename().string());
        if (sp->loadError) throw rt::GenericError(*sp->loadError);
    };
    player.play = [sp] { sp->log(call::play{}); };
    player.pause = [sp] { sp->log(call::pause{}); };
    player.stop = [sp] { sp->log(call::stop{}); };
    player.seek = [sp](double t) { sp->log(call::seek{t}); };
    player.setRate = [sp](double r) { sp->log(call::setRate{r}); };
    // A fixed default state that is not logged; states reach the feature through the feeds.
    player.getState = [] { return PlaybackClientState{}; };
    player.observeState = [sp] {
        // Logged before the lock below is taken: log() locks the same mutex, which is not
        // recursive, so calling it under the lock would deadlock.
        sp->log(call::observeState{});
        auto [stream, continuation] = rt::AsyncStream<PlaybackClientState>::makeStream();
        std::lock_guard lock(sp->mutex);
        sp->playerFeeds.push_back(continuation);
        return stream;
    };
    d.set<AudioPlaybackClient>(player);

    ClipboardClient clipboard = ClipboardClient::testValue();
    clipboard.copyToClipboard = [sp](const std::string& text) { sp->log(call::copy{text}); };
    d.set<ClipboardClient>(clipboard);

    FileClient file = FileClient::testValue();
    // Makes one spy for both panel functions. The argument only names the call type to log; its
    // value is not used.
    auto save = [sp]<class Call>(Call) {
        return [sp](const std::string& data, const std::string& name,
                    const FileClient::ContentTypes& types) {
            sp->log(Call{name, types.at(0)});
            {
                // Stored before the error check, so a test can see what a failed write was given.
                std::lock_guard lock(sp->mutex);
                sp->saved.push_back(data);
            }
            if (sp->saveError) throw rt::GenericError(*sp->saveError);
            return sp->savedTo;
        };
    };
    file.saveFile = save(call::saveFile{});
    file.saveText = save(call::saveText{});
    d.set<FileClient>(file);

    TranscriptionClient transcription = TranscriptionClient::testValue();
    // Only the id is filled in, from the model selected at the time of the call.
    transcription.model = [sp] {
        ResolvedModel m;
        m.id = sp->selectedModel;
        return m;
    };
    // The result repeats the model id it was asked for, while its text, name and language are
    // fixed. A stored item therefore shows which model the feature passed.
    transcription.transcribe = [sp](const std::filesystem::path& url, const std::string& model,
                                    const std::optional<std::string>& language) {
        sp->log(call::transcribe{url.filename().string(), model, language});
        if (sp->transcribeError) throw rt::GenericError(*sp->transcribeError);
        TranscriptionClientResult r;
        r.text = "transcribed again";
        r.model = "Whisper";
        r.modelId = model;
        r.duration = sp->transcribedDuration;
        r.language = "de";
        return r;
    };
    d.set<TranscriptionClient>(transcription);

    SpeakerLabelingClient labeling;
    labeling.labelHistoryItem = [sp](const SpeakerLabelingRequest& request) {
        sp->log(call::labelHistoryItem{});
        std::lock_guard lock(sp->mutex);
        sp->labelings.push_back(request);
    };
    d.set<SpeakerLabelingClient>(labeling);

    HistorySyncClient sync = HistorySyncClient::testValue();
    // Takes a pointer to the count's member and not its value, so a count set after the store was
    // made is still the one returned. The request is logged even if it then throws.
    auto run = [sp](HistoryCall call, std::int64_t HistorySpies::*count) {
        return [sp, call, count] {
            sp->log(call);
            if (sp->syncError) throw rt::GenericError(*sp->syncError);
            return (*sp).*count;
        };
    };
    sync.uploadNow = run(call::uploadNow{}, &HistorySpies::uploaded);
    sync.fetchNow = run(call::fetchNow{}, &HistorySpies::fetched);
    d.set<HistorySyncClient>(sync);
}

}  // namespace velto::testing
