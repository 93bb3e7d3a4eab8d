/*
 * Drives the history feature through a test store and checks both its state and the calls it makes
 * on its clients. Each test seeds the fixture's store and recordings, builds an initial state,
 * sends an action and receives the actions its effects feed back; the closures passed along write
 * the state change expected at that step. finish() then closes the run, and the ordered log in
 * `spies` is compared with the calls expected. Table tests put a new HistorySpies in place before
 * they make each row's store, because a store's clients stay bound to the spies that were current
 * when they were installed. The sections cover playback, export, retries and sync in turn.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "runtime/Json.h"
#include "tests/Velto/Features/History/HistoryFeatureFixture.h"

using namespace velto;
using namespace velto::testing;
using Order = core::HistorySortOrder;
using K = TranscriptionHistoryItem::Keys;

namespace {

PlaybackClientState playing(double time, double duration) {
    PlaybackClientState s;
    s.isPlaying = true;
    s.currentTime = time;
    s.duration = duration;
    return s;
}

// Leaves isPlaying at its default, so the same shape stands for paused, finished and rewound. Only
// the time, the duration and the state before it tell these apart.
PlaybackClientState stopped(double time, double duration) {
    PlaybackClientState s;
    s.currentTime = time;
    s.duration = duration;
    return s;
}

// Reduces what effects sent until the player has been observed `count` times.
void awaitObservation(rt::TestStore<HistoryFeature>& store, HistorySpies& spies,
                      std::size_t count) {
    // Bounded to 200 rounds, so a player that is never observed fails the test instead of hanging
    // it.
    for (int i = 0; i < 200; ++i) {
        {
            // The lock ends with this block, before settle(): the observeState spy needs the same
            // mutex to add its feed, and could not do so while it was held here.
            std::lock_guard lock(spies.mutex);
            if (spies.playerFeeds.size() >= count) return;
        }
        store.settle();
    }
    // FAIL() needs a function that returns void and leaves only this helper; the test that called
    // it goes on.
    FAIL() << "the player was not observed";
}

}  // namespace

// ---- playback ----

// A recording plays, its states are followed, and its end is seen although the player rewinds
// to 0 as it reports it.
TEST_F(HistoryFeatureTest, PlaybackFollowsThePlayerToTheEnd) {
    auto a = save("alpha", 1, 30, recording("a.wav"));
    State loaded;
    loaded.items = entries({a});
    auto store = makeStore(loaded);
    store->send(Feature::playAudio{a}, [&](State& s) { s.playingItemId = a; });
    // feedPlayer() writes to the newest feed, which exists only once the observing effect has
    // called the player. Feeding before that would find no feed.
    awaitObservation(*store, *spies, 1);
    // The step from 29.9 of 30 playing to 0 stopped is the one under test: by its position alone
    // the last state looks like a recording that has not begun.
    for (auto state : {playing(0, 30), playing(29.9, 30), stopped(0, 30)}) {
        spies->feedPlayer(state);
        store->receive(Feature::_playbackStateChanged{state},
                       [&](State& s) { s.playbackState = state; });
    }
    // Nothing more is fed here. The feature itself sends playbackEnded after the third state, and
    // that action, not the state report, clears the playing item.
    store->receive(Feature::playbackEnded{}, [](State& s) {
        s.playingItemId.reset();
        s.playbackState = PlaybackClientState{};
    });
    store->finish();
    // No stop is expected: a recording that ends by itself is cleared from the state without a
    // command to the player.
    EXPECT_EQ(spies->all(),
              (std::vector<HistoryCall>{call::load{"a.wav"}, call::play{}, call::observeState{}}));
}

// Which reported states end the playback.
TEST_F(HistoryFeatureTest, OnlyAStopAtTheEndOfARecordingEndsThePlayback) {
    auto id = rt::Uuid::random();
    struct Row {
        const char* name;
        // `before` is the state the feature already holds and `reported` the one sent to it; the
        // verdict may need both.
        PlaybackClientState before, reported;
        bool ends;
    };
    // The first and fifth rows report the same stopped(0, 30) and differ only in what came before:
    // 29.9 and playing is an end, 0 and stopped is not. 31 of 30 ends the playback although
    // nothing was playing before it. In the last row the time has also reached the duration, 0 of
    // 0, but a recording without length has no end to reach.
    const std::vector<Row> rows = {
        {"rewound at the end", playing(29.9, 30), stopped(0, 30), true},
        {"stopped at the end", playing(29.9, 30), stopped(30, 30), true},
        {"stopped past the end", stopped(10, 30), stopped(31, 30), true},
        {"paused", playing(10, 30), stopped(10.1, 30), false},
        {"paused at 0 before playing", stopped(0, 30), stopped(0, 30), false},
        {"nothing loaded", playing(0, 0), stopped(0, 0), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        State initial;
        initial.playingItemId = id;
        initial.playbackState = row.before;
        auto store = makeStore(initial);
        // The report is sent as an action, without starting a recording, so no player feed is
        // involved and the outcome rests on the two states alone.
        store->send(Feature::_playbackStateChanged{row.reported},
                    [&](State& s) { s.playbackState = row.reported; });
        // For the other rows the report changes playbackState and has no action following it.
        if (row.ends)
            store->receive(Feature::playbackEnded{}, [](State& s) {
                s.playingItemId.reset();
                s.playbackState = PlaybackClientState{};
            });
        store->finish();
    }
}

// A start that fails for another item stops the recording that was playing, so the state no
// longer shows it playing; the failure is the feature's error. Play on the failed item does not
// resume the stopped recording, which the player still holds.
TEST_F(HistoryFeatureTest, AFailedStartStopsThePreviousRecording) {
    auto a = save("alpha", 1, 30, recording("a.wav"));
    // The stored path names a file that is not created, while gamma's file exists and fails only
    // when the player loads it.
    auto b = save("beta", 2, 30, std::string("gone.wav"));
    auto c = save("gamma", 3, 30, recording("c.wav"));
    struct Row {
        const char* name;
        rt::Uuid item;
        std::optional<std::string> loadError;
        std::string message;
        std::vector<HistoryCall> calls;
    };
    // A missing file is noticed before the player is asked to load, so only the stop is logged. An
    // unreadable one reaches load(), which logs the call before it throws. In both rows the stop
    // of the previous recording comes first.
    const std::vector<Row> rows = {
        {"missing file", b, std::nullopt, "Audio file not found", {call::stop{}}},
        {"unreadable file", c, "bad header", "Failed to play audio: bad header",
         {call::stop{}, call::load{"c.wav"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaced before makeStore(), since install() copies the pointer; a store made earlier
        // would go on logging to the old spies.
        spies = std::make_shared<HistorySpies>();
        spies->loadError = row.loadError;
        State initial;
        initial.items = entries({c, b, a});
        initial.playingItemId = a;
        initial.playbackState = playing(12, 30);
        auto store = makeStore(initial);
        // The new item takes over and the old position is dropped in the same step as the send,
        // before it is known whether the start will succeed.
        store->send(Feature::playAudio{row.item}, [&](State& s) {
            s.playingItemId = row.item;
            s.playbackState = PlaybackClientState{};
        });
        // Only the error changes: playingItemId stays on the item that failed.
        store->receive(Feature::errorOccurred{row.message},
                       [&](State& s) { s.error = row.message; });
        // Sent with a playback state that was reset and not refilled. No play follows in the
        // expected calls, whereas the same action on a paused stopped(1, 30) does send one, as
        // PlayerCommandsReachThePlayer shows.
        store->send(Feature::togglePlayback{});
        store->finish();
        EXPECT_EQ(spies->all(), row.calls);
    }
}

// A recording whose start is stopped, or replaced by another, while its file still loads is
// never played: it would play on with no player shown, or over the recording started after it.
TEST_F(HistoryFeatureTest, ARecordingLoadedAfterItsStartWasLeftStaysSilent) {
    auto a = save("alpha", 1, 30, recording("a.wav"));
    auto b = save("beta", 2, 30, recording("b.wav"));
    // The state that stopAudio leaves, shared by the row that stops early and the clean-up of the
    // other one.
    auto idle = [](State& s) {
        s.playingItemId.reset();
        s.playbackState = PlaybackClientState{};
    };
    struct Row {
        const char* name;
        std::optional<rt::Uuid> next;  // started while a.wav loads; none: stopped instead
        std::vector<HistoryCall> calls;
    };
    // The second row reads: a.wav begins to load, starting beta stops the player, b.wav loads,
    // plays and is observed, and the last stop is the clean-up below. A second play, or a play in
    // the first row, would mean that a.wav was started after all.
    const std::vector<Row> rows = {
        {"stopped", std::nullopt, {call::load{"a.wav"}, call::stop{}}},
        {"another started", b,
         {call::load{"a.wav"}, call::stop{}, call::load{"b.wav"}, call::play{}, call::observeState{},
          call::stop{}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        spies = std::make_shared<HistorySpies>();
        // Only a.wav is held; b.wav has another name and loads without waiting.
        spies->heldLoad = "a.wav";
        State initial;
        initial.items = entries({b, a});
        auto store = makeStore(initial);
        store->send(Feature::playAudio{a}, [&](State& s) { s.playingItemId = a; });
        // Waits until the load is really blocked inside the spy. Without this the next action
        // could be handled before a.wav began to load, and the case would not be tested.
        ASSERT_TRUE(spies->awaitHeldLoad());
        if (row.next) {
            store->send(Feature::playAudio{*row.next},
                        [&](State& s) { s.playingItemId = *row.next; });
            // Brings the second recording to the point where it plays and is observed before the
            // first load is let go.
            awaitObservation(*store, *spies, 1);
        } else {
            store->send(Feature::stopAudio{}, idle);
        }
        // Opened only after the first start was stopped or replaced, so its load now succeeds for
        // a start nobody wants any more.
        spies->openHeldLoad();
        // Gives the abandoned start its chance to go on to play() before the log is compared.
        store->settle();
        // The second recording is still playing and observed here; this ends it and accounts for
        // the last stop in its row.
        if (row.next) store->send(Feature::stopAudio{}, idle);
        store->finish();
        EXPECT_EQ(spies->all(), row.calls);
    }
}

// Deleting the item whose recording plays stops the player before the store removes the file.
TEST_F(HistoryFeatureTest, DeletingThePlayingItemStopsPlaybackFirst) {
    auto a = save("alpha", 1, 30, recording("a.wav"));
    State initial;
    initial.items = entries({a});
    initial.playingItemId = a;
    initial.playbackState = playing(3, 30);
    auto store = makeStore(initial);
    // The item leaves the list and the playback state is cleared at the send; itemDeleted arrives
    // later and changes nothing more.
    store->send(Feature::deleteItem{a}, [](State& s) {
        s.items.clear();
        s.playingItemId.reset();
        s.playbackState = PlaybackClientState{};
    });
    store->receive(Feature::itemDeleted{a});
    store->finish();
    EXPECT_EQ(spies->all(), std::vector<HistoryCall>{call::stop{}});
    // The removal goes through the manager's deleteAudio callback to the real storage, which the
    // spies do not log, so it is checked on disk.
    EXPECT_FALSE(storage->audioFileExists("a.wav"));
}

// A stored path is looked up inside the recordings folder only: a path elsewhere, even to a
// file that exists, is not played.
TEST_F(HistoryFeatureTest, OnlyRecordingsInTheRecordingsFolderArePlayed) {
    // The file has to exist, so that its place is the only ground for refusing it. The temporary
    // stream is closed at the end of the statement, which writes the text out before any lookup.
    std::ofstream(folder.path() / "secret.wav") << "not a recording";
    for (const std::string& path :
         {(folder.path() / "secret.wav").string(), std::string("../../secret.wav"),
          std::string("missing.wav")}) {
        SCOPED_TRACE(path);
        spies = std::make_shared<HistorySpies>();
        // Items from earlier rows stay in the store; each row's state lists only its own.
        auto id = save("x", 1, 3, path);
        State initial;
        initial.items = entries({id});
        auto store = makeStore(initial);
        // As with any start of a loaded item, it becomes the playing item before its path is
        // looked up, and remains so after the error.
        store->send(Feature::playAudio{id}, [&](State& s) { s.playingItemId = id; });
        store->receive(Feature::errorOccurred{"Audio file not found"},
                       [](State& s) { s.error = "Audio file not found"; });
        store->finish();
        // Neither load nor stop: the path is refused before the player is involved, and no earlier
        // recording was playing that had to be stopped.
        EXPECT_TRUE(spies->all().empty());
    }
}

// The player commands and what they send to the player; a skip stays within the recording.
TEST_F(HistoryFeatureTest, PlayerCommandsReachThePlayer) {
    // An id that is in no list, so playing it must change no state and reach no client.
    auto unknown = rt::Uuid::random();
    struct Row {
        const char* name;
        PlaybackClientState state;
        Feature::Action command;
        std::vector<HistoryCall> calls;
    };
    // A seek is passed on as given, even -4, while a skip is computed from the current time and
    // kept between 0 and the duration: 50 + 15 = 65 becomes 60, and 10 - 15 = -5 becomes 0. With
    // nothing loaded both bounds are 0, so 0 + 15 becomes 0. Toggle chooses between pause and play
    // by isPlaying.
    const std::vector<Row> rows = {
        {"pause", playing(1, 30), Feature::pauseAudio{}, {call::pause{}}},
        {"toggle while playing", playing(1, 30), Feature::togglePlayback{}, {call::pause{}}},
        {"toggle while paused", stopped(1, 30), Feature::togglePlayback{}, {call::play{}}},
        {"seek", playing(1, 30), Feature::seekAudio{-4}, {call::seek{-4}}},
        {"skip past the end", playing(50, 60), Feature::skipAudio{15}, {call::seek{60}}},
        {"skip before the start", playing(10, 60), Feature::skipAudio{-15}, {call::seek{0}}},
        {"skip with nothing loaded", stopped(0, 0), Feature::skipAudio{15}, {call::seek{0}}},
        {"rate", playing(1, 30), Feature::setPlaybackRate{1.5}, {call::setRate{1.5}}},
        {"play of an item not loaded", playing(1, 30), Feature::playAudio{unknown}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        spies = std::make_shared<HistorySpies>();
        State initial;
        initial.playbackState = row.state;
        auto store = makeStore(initial);
        // No closure, as the commands leave the state alone; a new position or rate is not written
        // at the send.
        store->send(row.command);
        store->finish();
        EXPECT_EQ(spies->all(), row.calls);
    }
    State initial;
    initial.playingItemId = unknown;
    initial.playbackState = playing(4, 30);
    // A rate other than the default, to show that stopping resets the whole playback state and not
    // just the position.
    initial.playbackState.playbackRate = 2;
    spies = std::make_shared<HistorySpies>();
    auto store = makeStore(initial);
    // A time update moves currentTime only; the item, the duration and the rate stay.
    store->send(Feature::playbackTimeUpdated{7}, [](State& s) { s.playbackState.currentTime = 7; });
    store->send(Feature::stopAudio{}, [](State& s) {
        s.playingItemId.reset();
        s.playbackState = PlaybackClientState{};
    });
    store->finish();
    EXPECT_EQ(spies->all(), std::vector<HistoryCall>{call::stop{}});
}

// ---- export ----

// The chosen loaded items, in list order, as the golden JSON and plain text: sorted keys, ISO
// dates, no "language" key when there is none, and an empty model id where the item has none.
TEST_F(HistoryFeatureTest, ExportWritesTheGoldenFiles) {
    // The lengths show the two formats apart: JSON keeps 125.4 and 59.9, the plain text cuts the
    // fraction and writes 2m 5s and 59s. 125 seconds are two minutes and five seconds.
    auto a = save("Alpha meeting", 1, 125.4);
    auto b = save("beta\ncall", 62, 59.9);
    tag(a, "work");
    favourite(a);
    // save() gives its items the language "en", so an item without one is made by editing the
    // stored row and writing it back.
    auto row = manager->fetchItem(b);
    row->set(K::language, std::nullopt);
    row->set(K::modelId, std::nullopt);
    manager->updateItem(row);
    State loaded;
    loaded.items = entries({b, a});
    // "A" and "B" stand in for the ids, which differ from run to run and are filled in by
    // withIds().
    const std::string golden = R"([
  {
    "duration": 59.9,
    "id": "B",
    "isFavorite": false,
    "modelId": "",
    "modelName": "Parakeet V2",
    "modelProvider": "parakeet",
    "tags": [],
    "text": "beta\ncall",
    "timestamp": "2026-01-01T00:01:02Z"
  },
  {
    "duration": 125.4,
    "id": "A",
    "isFavorite": true,
    "language": "en",
    "modelId": "local/parakeet-tdt-0.6b-v2",
    "modelName": "Parakeet V2",
    "modelProvider": "parakeet",
    "tags": [
      "work"
    ],
    "text": "Alpha meeting",
    "timestamp": "2026-01-01T00:00:01Z"
  }
])";
    // The quotes belong to the search text, so "A" with its three characters matches the
    // placeholder and not the start of "Alpha meeting". The text is taken by value, which leaves
    // the golden constant as it is.
    auto withIds = [&](std::string text) {
        text.replace(text.find("\"B\""), 3, "\"" + b.uuidString() + "\"");
        text.replace(text.find("\"A\""), 3, "\"" + a.uuidString() + "\"");
        return text;
    };
    // The time has no seconds, so 62 seconds after midnight reads 12:01, and a narrow no-break
    // space (U+202F) stands before AM. The model id line is written even when it is empty, and no
    // language line appears, not even for the item that has a language.
    const std::string goldenText =
        "---\nDate: 1/1/26, 12:01\u202fAM\nModel: Parakeet V2\nModel ID: \nProvider: parakeet\n"
        "Duration: 59s\n\nbeta\ncall\n\n"
        "---\nDate: 1/1/26, 12:00\u202fAM\nModel: Parakeet V2\nModel ID: "
        "local/parakeet-tdt-0.6b-v2\nProvider: parakeet\nDuration: 2m 5s\n\nAlpha meeting\n\n";
    struct Row {
        HistoryExportFormat format;
        HistoryCall call;
        std::string contents;
    };
    for (const auto& row :
         {Row{HistoryExportFormat::json,
              call::saveFile{"transcription-history.json", "public.json"}, withIds(golden)},
          Row{HistoryExportFormat::plainText,
              call::saveText{"transcription-history.txt", "public.plain-text"}, goldenText}}) {
        spies = std::make_shared<HistorySpies>();
        auto store = makeStore(loaded);
        // The ids are given as a, b while the list holds b, a; the expected files begin with b, so
        // the list decides the order.
        store->send(Feature::exportItems{std::vector<rt::Uuid>{a, b}, row.format});
        store->receive(Feature::exportSucceeded{});
        store->finish();
        EXPECT_EQ(spies->all(), std::vector<HistoryCall>{row.call});
        ASSERT_EQ(spies->saved.size(), 1u);
        // Compared as whole strings, so key order, indentation and the closing newlines count too.
        EXPECT_EQ(spies->saved[0], row.contents);
    }
}

// Without a selection the export holds every stored item of the window's query, not just the
// pages loaded so far.
TEST_F(HistoryFeatureTest, ExportWithoutSelectionHoldsEveryStoredItemOfTheQuery) {
    // Indexes run from 0 to 1002, so 501 of the 1003 items, those at 1, 3 and so on up to 1001,
    // carry the text the query looks for.
    auto ids = seedHistory(*manager, 1003, start,
                           [](std::size_t i) { return i % 2 ? "odd" : "even"; });
    std::vector<rt::Uuid> odd;
    // Walks the ids backwards to get the order the export is expected in. The test and the
    // decrement are one expression, so the unsigned index stops at 0 instead of wrapping.
    for (std::size_t i = ids.size(); i-- > 0;)
        if (i % 2) odd.push_back(ids[i]);
    State loaded;
    loaded.searchQuery = "odd";
    // Only the first 50 of the 501 matches are in the state; an export that took the loaded list
    // would come out too short.
    loaded.items = entries({odd.begin(), odd.begin() + 50});
    auto store = makeStore(loaded);
    // Paging through a thousand real rows under a sanitizer on a loaded machine can outlast the
    // usual wait; this guards a hang, it does not measure.
    store->timeout = std::chrono::seconds(60);
    store->send(Feature::exportItems{std::nullopt, HistoryExportFormat::json});
    store->receive(Feature::exportSucceeded{});
    store->finish();
    ASSERT_EQ(spies->saved.size(), 1u);
    auto json = rt::Json::parse(spies->saved[0]);
    ASSERT_EQ(json.size(), odd.size());
    // Position by position, so a page fetched twice, left out or put in the wrong order fails even
    // if the count is right.
    for (std::size_t i = 0; i < odd.size(); ++i)
        EXPECT_EQ(json[i]["id"].get<std::string>(), odd[i].uuidString());
}

// Nothing to export, a failed write and a cancelled panel.
TEST_F(HistoryFeatureTest, ExportReportsNothingToExportAndWriteFailures) {
    auto a = save("alpha", 1);
    State loaded;
    loaded.items = entries({a});
    const std::string none = "No items to export";
    struct Row {
        const char* name;
        State state;
        // No value means no selection was made, and the query decides; an empty vector is a
        // selection of nothing. The rows keep the two apart.
        std::optional<std::vector<rt::Uuid>> ids;
        std::function<void(HistorySpies&)> arrange;
        Feature::Action outcome;
    };
    State tagged = loaded;
    // The state still lists alpha, but no stored item has this tag. The expected failure shows
    // that the query is run against the store and not answered from the loaded list.
    tagged.selectedTag = "absent";
    // A cancelled panel returns no path but throws nothing, and counts as success without an
    // error. A write error reaches the user with its own message unchanged.
    const std::vector<Row> rows = {
        {"ids of no loaded item", loaded, std::vector{rt::Uuid::random()}, [](HistorySpies&) {},
         Feature::exportFailed{none}},
        {"an empty selection", loaded, std::vector<rt::Uuid>{}, [](HistorySpies&) {},
         Feature::exportFailed{none}},
        {"a query nothing matches", tagged, std::nullopt, [](HistorySpies&) {},
         Feature::exportFailed{none}},
        {"a failed write", loaded, std::nullopt,
         [](HistorySpies& s) { s.saveError = "Read-only file system"; },
         Feature::exportFailed{"Read-only file system"}},
        {"a cancelled panel", loaded, std::nullopt, [](HistorySpies& s) { s.savedTo.reset(); },
         Feature::exportSucceeded{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        spies = std::make_shared<HistorySpies>();
        row.arrange(*spies);
        auto store = makeStore(row.state);
        store->send(Feature::exportItems{row.ids, HistoryExportFormat::json});
        // Null for the row that expects exportSucceeded, so the closure below expects a state
        // change only for the failures.
        auto* failed = std::get_if<Feature::exportFailed>(&row.outcome);
        store->receive(row.outcome, [&](State& s) {
            if (failed) s.error = failed->message;
        });
        store->finish();
    }
}

// ---- retries ----

// A transcription retry with the model selected now and no language, for a loaded item and for
// one only the store holds; its progress is reported and the list reloads. The item keeps its
// recorded length when the recogniser reports none.
TEST_F(HistoryFeatureTest, TranscriptionRetryReportsProgressAndStoresTheResult) {
    struct Row {
        bool loaded;
        double reportedSeconds;
        double keptSeconds;
    };
    // The item is saved with a length of 2 seconds. A reported 4 replaces it, while a reported 0
    // leaves the 2 in place.
    for (auto [loaded, reportedSeconds, keptSeconds] : {Row{true, 4, 4}, Row{false, 0, 2}}) {
        SCOPED_TRACE(loaded ? "loaded" : "stored only");
        spies = std::make_shared<HistorySpies>();
        spies->transcribedDuration = reportedSeconds;
        auto a = save("first try", 1, 2, recording("a.wav"));
        State initial;
        if (loaded) initial.items = entries({a});
        // Starting at 1 makes the reload's increase to 2 visible.
        initial.queryGeneration = 1;
        auto store = makeStore(initial);
        store->send(Feature::retryTranscription{a}, [&](State& s) { s.retryingItemId = a; });
        // The transcription spy reports no progress of its own, so these three steps come from the
        // feature.
        for (double p : {0.1, 0.75, 1.0})
            store->receive(Feature::retryProgress{p}, [&](State& s) { s.retryProgress = p; });
        store->receive(Feature::retryCompleted{a, "transcribed again"}, [](State& s) {
            s.retryingItemId.reset();
            s.retryProgress = 0;
        });
        // The reload is an action of its own, sent once the retry has completed; it raises the
        // query generation by one.
        store->receive(Feature::loadHistory{}, [](State& s) {
            s.isLoading = true;
            s.queryGeneration = 2;
        });
        // Matched by type, as the payload is whatever the store returned. entries() reads the
        // store when the closure runs, so the expected item already has the new text; in the
        // second row this is also where the item first enters the list.
        store->receive<Feature::historyLoaded>([&](State& s) {
            s.isLoading = false;
            s.hasMoreItems = false;
            s.items = entries({a});
        });
        store->finish();
        // The model is the one selected in the spies and not the item's own, and no language is
        // passed although the item is stored with "en". The upload is scheduled after the
        // transcription, once there is a new result to sync.
        EXPECT_EQ(spies->all(),
                  (std::vector<HistoryCall>{
                      call::transcribe{"a.wav", "cloud/whisper-large", std::nullopt},
                      call::scheduleUpload{}}));
        EXPECT_EQ(entry(a).text, "transcribed again");
        EXPECT_EQ(entry(a).modelId, "cloud/whisper-large");
        EXPECT_EQ(entry(a).duration, keptSeconds);
        // Empties the store, so the next row's reload again returns a single item.
        manager->deleteAllItems();
    }
}

// Every way a retry can fail ends in retryFailed, which clears the retrying item and the progress
// and puts its message in retryError. The rows differ in how far the retry gets first.
TEST_F(HistoryFeatureTest, TranscriptionRetryFailures) {
    auto noPath = save("no recording", 1);
    auto gone = save("gone", 2, 2, std::string("gone.wav"));
    auto ok = save("ok", 3, 2, recording("ok.wav"));
    struct Row {
        const char* name;
        rt::Uuid id;
        // Whether the send itself marks the item as being retried and clears the earlier error.
        bool starts;
        std::function<void(HistorySpies&)> arrange;
        std::string message;
    };
    // A loaded item without a recording is refused before it starts. An unknown id is not in the
    // list, so the retry has to start before the lookup can fail, and a stored path whose file is
    // gone is likewise found out only after the start.
    const std::vector<Row> rows = {
        {"no recording", noPath, false, [](HistorySpies&) {}, "Audio file not found"},
        {"recording gone", gone, true, [](HistorySpies&) {}, "Audio file not found"},
        {"unknown id", rt::Uuid::random(), true, [](HistorySpies&) {}, "Audio file not found"},
        {"recognition failed", ok, true,
         [](HistorySpies& s) { s.transcribeError = "Server unavailable"; }, "Server unavailable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        spies = std::make_shared<HistorySpies>();
        row.arrange(*spies);
        State initial;
        initial.items = entries({noPath, gone, ok});
        // An error left from before, to show which starts clear it; for the refused item it stays
        // until retryFailed replaces it.
        initial.retryError = "earlier";
        auto store = makeStore(initial);
        store->send(Feature::retryTranscription{row.id}, [&](State& s) {
            if (!row.starts) return;
            s.retryingItemId = row.id;
            s.retryError.reset();
        });
        // Only this row gets as far as the recogniser and so reports its first progress; the
        // others fail before that.
        if (row.message == "Server unavailable")
            store->receive(Feature::retryProgress{0.1}, [](State& s) { s.retryProgress = 0.1; });
        store->receive(Feature::retryFailed{row.message}, [&](State& s) {
            s.retryingItemId.reset();
            s.retryProgress = 0;
            s.retryError = row.message;
        });
        store->finish();
    }
}

// Speaker labelling: the request from the item, progress, completion with a reload; a model id
// that is not namespaced is refused at once.
TEST_F(HistoryFeatureTest, SpeakerLabelingRetry) {
    // The spaces around the id are deliberate: the request checked at the end must hold it without
    // them. The file a.wav is not created, so the request is built from the stored path alone.
    auto a = save("two voices", 1, 9, std::string("a.wav"), " local/parakeet-tdt-0.6b-v2 ");
    auto bad = save("bad", 2, 9, std::string("b.wav"), "   ");
    auto row = manager->fetchItem(bad);
    // Written to the row once more after saving, so the test does not depend on what saving makes
    // of a blank id.
    row->set(K::modelId, std::string("   "));
    manager->updateItem(row);
    State initial;
    initial.items = entries({bad, a});
    initial.queryGeneration = 1;
    auto store = makeStore(initial);
    // Refused within the send: the error is set, no item is marked as retrying and no action
    // follows.
    store->send(Feature::retrySpeakerLabeling{bad}, [](State& s) {
        s.retryError = "This history item has invalid model metadata.";
    });
    store->send(Feature::retrySpeakerLabeling{a}, [&](State& s) {
        s.retryingItemId = a;
        s.retryError.reset();
    });
    // Labelling reports two steps, 0.1 and 1.0, without the 0.75 that a transcription retry has in
    // between.
    store->receive(Feature::retryProgress{0.1}, [](State& s) { s.retryProgress = 0.1; });
    store->receive(Feature::retryProgress{1.0}, [](State& s) { s.retryProgress = 1.0; });
    // The text is empty here, unlike after a transcription retry.
    store->receive(Feature::retryCompleted{a, ""}, [](State& s) {
        s.retryingItemId.reset();
        s.retryProgress = 0;
    });
    store->receive(Feature::loadHistory{}, [](State& s) {
        s.isLoading = true;
        s.queryGeneration = 2;
    });
    store->receive<Feature::historyLoaded>([&](State& s) {
        s.isLoading = false;
        s.hasMoreItems = false;
        s.items = entries({bad, a});
    });
    // Without a running retry the first cancel changes nothing. Progress is then set by hand, to
    // show that a cancel puts it back to 0.
    store->send(Feature::cancelRetry{});
    store->send(Feature::retryProgress{0.5}, [](State& s) { s.retryProgress = 0.5; });
    store->send(Feature::cancelRetry{}, [](State& s) { s.retryProgress = 0; });
    store->finish();
    // One request only: the item with the blank id never reached the client.
    ASSERT_EQ(spies->labelings.size(), 1u);
    const auto& r = spies->labelings[0];
    EXPECT_EQ(r.historyItemId, a);
    EXPECT_EQ(r.audioPath, "a.wav");
    EXPECT_EQ(r.modelId, "local/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(r.timingModelId, "local/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(r.provider, "parakeet");
    EXPECT_EQ(r.language, "en");
}

// ---- sync ----

// Each request runs what it names and reports what happened: the count, or the error.
TEST_F(HistoryFeatureTest, SyncRequestsReportWhatReallyHappened) {
    // This one item is the unsynced count of 1 in every status below.
    save("unsynced", 1);
    const auto lastSync = rt::Date::fromTimeIntervalSince1970(1'767'000'000);
    struct Row {
        const char* name;
        Feature::Action request;
        std::optional<std::string> error;
        HistoryCall call;
        Feature::Action outcome;
        bool reloads;
    };
    // A fetch reloads the list even when it fails, an upload in neither case.
    const std::vector<Row> rows = {
        {"upload", Feature::syncToCloud{}, std::nullopt, call::uploadNow{},
         Feature::syncCompleted{7}, false},
        {"failed upload", Feature::syncToCloud{}, "Not authenticated", call::uploadNow{},
         Feature::syncFailed{"Not authenticated"}, false},
        {"fetch", Feature::syncFromCloud{}, std::nullopt, call::fetchNow{},
         Feature::syncCompleted{4}, true},
        {"failed fetch", Feature::syncFromCloud{}, "Server error 500", call::fetchNow{},
         Feature::syncFailed{"Server error 500"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        spies = std::make_shared<HistorySpies>();
        // Two different counts, so a result taken from the wrong request would show.
        spies->uploaded = 7;
        spies->fetched = 4;
        spies->syncError = row.error;
        spies->lastSyncDate = lastSync;
        State initial;
        // The earlier error and count show what each outcome replaces: success overwrites both,
        // while a failure replaces the error and leaves the count at 2. The send touches neither.
        initial.syncError = "earlier";
        initial.lastSyncCount = 2;
        auto store = makeStore(initial);
        store->send(row.request, [](State& s) { s.isSyncing = true; });
        // The status is read again and arrives before the outcome, for failed requests too.
        store->receive(Feature::syncStatusLoaded{lastSync, 1}, [&](State& s) {
            s.lastSyncDate = lastSync;
            s.unsyncedCount = 1;
        });
        // One closure serves both outcomes; the alternative held by the row decides which fields
        // are expected to change.
        store->receive(row.outcome, [&](State& s) {
            s.isSyncing = false;
            if (auto* done = std::get_if<Feature::syncCompleted>(&row.outcome)) {
                s.lastSyncCount = done->count;
                s.syncError.reset();
            } else {
                s.syncError = std::get<Feature::syncFailed>(row.outcome).message;
            }
        });
        if (row.reloads) {
            store->receive(Feature::loadHistory{}, [](State& s) {
                s.isLoading = true;
                s.queryGeneration = 1;
            });
            store->receive<Feature::historyLoaded>([&](State& s) {
                s.isLoading = false;
                s.hasMoreItems = false;
                s.items = entries({manager->fetchAllItems(Order::dateNewest)[0]->id()});
            });
        }
        store->finish();
        EXPECT_EQ(spies->all(), std::vector<HistoryCall>{row.call});
    }
}

// Appearing loads the first page and the sync status; a newer status read replaces an older one.
TEST_F(HistoryFeatureTest, AppearingLoadsTheListAndTheSyncStatus) {
    auto a = save("alpha", 1);
    spies->lastSyncDate = rt::Date::fromTimeIntervalSince1970(5);
    auto store = makeStore();
    store->send(Feature::onAppear{});
    store->receive(Feature::loadHistory{}, [](State& s) {
        s.isLoading = true;
        s.queryGeneration = 1;
    });
    store->receive(Feature::loadSyncStatus{});
    // From here only the final state matters, so the answers to the two loads are skipped instead
    // of being matched one by one.
    store->exhaustivity = rt::Exhaustivity::off;
    store->skipReceivedActions();
    store->finish();
    EXPECT_EQ(store->state().items, entries({a}));
    EXPECT_EQ(store->state().unsyncedCount, 1);
    EXPECT_EQ(store->state().lastSyncDate, rt::Date::fromTimeIntervalSince1970(5));
    EXPECT_FALSE(store->state().isLoading);
}
