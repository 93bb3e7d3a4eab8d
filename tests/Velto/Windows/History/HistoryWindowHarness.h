#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Audio/AudioPlaybackClient.h"
#include "Velto/Audio/AudioStorageClient.h"
#include "Velto/Audio/AudioStorageService.h"
#include "Velto/DesignSystem/Motion.h"
#include "Velto/History/HistoryClient.h"
#include "Velto/History/HistoryManager.h"
#include "Velto/Services/Streaming/StreamingDiagnostics.h"
#include "Velto/System/FileClient.h"
#include "Velto/Windows/History/HistoryList.h"
#include "Velto/Windows/History/HistoryView.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"
#include "runtime/Store.h"
#include "tests/Velto/DesignSystem/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace velto::testing {

// 2026-03-14 12:00 UTC: the windows' "now" and the entries' default time.
inline const rt::Date noon = rt::Date::fromTimeIntervalSince1970(1'773'489'600);

inline HistoryFeature::Item entry(std::string text, rt::Date at = noon) {
    HistoryFeature::Item i;
    i.id = rt::Uuid::random();
    i.text = std::move(text);
    i.timestamp = at;
    i.modelName = "Parakeet V2";
    i.modelProvider = "parakeet";
    i.duration = 75.9;
    return i;
}

// Entries "row 0", "row 1", ...
inline std::vector<HistoryFeature::Item> entries(int count) {
    std::vector<HistoryFeature::Item> items;
    for (int i = 0; i < count; ++i) items.push_back(entry("row " + std::to_string(i)));
    return items;
}

// What a dictation stores: its text and length, heard by the given model.
inline SaveTranscriptionRequest transcription(std::string text, double duration,
                                              std::string model = "Parakeet V2") {
    SaveTranscriptionRequest request;
    request.text = std::move(text);
    request.model = std::move(model);
    request.duration = duration;
    return request;
}

// A state listing the entries, all of them loaded.
inline HistoryFeature::State withItems(std::vector<HistoryFeature::Item> items) {
    HistoryFeature::State s;
    s.items = std::move(items);
    s.hasMoreItems = false;
    return s;
}

// A streaming diagnostics report with its first `events` events, the first with a detail.
inline StreamingDiagnostics diagnosticsReport(std::size_t events = 2) {
    StreamingDiagnostics r;
    r.id = "session-1";
    r.startedAt = noon;
    r.modelId = "cloud/stream-1";
    r.sampleRate = 16000;
    r.language = "en";
    r.counters.audioBufferCount = 412;
    r.counters.partialUpdates = 9;
    r.counters.finalUpdates = 2;
    for (std::size_t i = 0; i < events; ++i)
        r.events.push_back({static_cast<std::int64_t>(i) * 250, "event" + std::to_string(i),
                            i == 0 ? std::optional<std::string>("opened") : std::nullopt});
    return r;
}

inline bool atRest(const MotionFrame& f) {
    return f.opacity == 1 && f.scale == 1 && f.offsetY == 0;
}

// A press and release at the centre of a control of the list's row (or released elsewhere).
inline void click(history_view::HistoryListView& list, int row, const QRectF& control,
                  std::optional<QPoint> releaseAt = std::nullopt) {
    const QPoint at = list.cardRect(row).topLeft() + control.center().toPoint();
    list.pointerPressed(at);
    list.pointerReleased(releaseAt.value_or(at));
}

// The history window shown offscreen on a test clock, with the actions it sends, the
// clipboard, the save panel, the alerts and the statistics count recorded or given by the test.
struct HistoryWindowHarness : ::testing::Test {
    using Item = HistoryFeature::Item;

    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    rt::ScopedMainExecutor scoped{main};
    std::vector<HistoryFeature::Action> sent;
    std::vector<std::string> copied, proposedNames, alerts;
    std::optional<std::string> saveTo;
    std::optional<history_view::HistoryStatistics> stats;
    std::unique_ptr<HistoryView> view;

    HistoryWindowHarness() {
        test::qtApp();
        HistoryViewEnvironment env;
        env.executor = &main;
        env.now = [] { return noon; };
        env.calendar = core::CalendarEnvironment{"en_US", "UTC"};
        env.copyText = [this](const std::string& t) { copied.push_back(t); };
        env.chooseSaveFile = [this](const std::string& proposed, const std::string&) {
            proposedNames.push_back(proposed);
            return saveTo;
        };
        env.alert = [this](const std::string& title, const std::string& message) {
            alerts.push_back(title + ": " + message);
        };
        env.statistics = [this](std::function<void(std::optional<history_view::HistoryStatistics>)> reply) {
            reply(stats);
            return std::shared_ptr<void>();
        };
        view = std::make_unique<HistoryView>([this](HistoryFeature::Action a) { sent.push_back(std::move(a)); },
                                             std::move(env));
        view->resize(900, 600);
        view->show();
    }
    ~HistoryWindowHarness() override { view.reset(); }

    void show(std::vector<Item> items) { view->render(withItems(std::move(items))); }
    // Lays out and draws the window, as a frame on screen does.
    void draw() {
        QApplication::processEvents();
        (void)view->grab();
    }
    void click(int row, const QRectF& control, std::optional<QPoint> releaseAt = std::nullopt) {
        testing::click(view->list(), row, control, releaseAt);
    }
    // Chooses a titled entry of the row's context menu; false when the menu has none.
    bool chooseFromMenu(const Item& item, const QString& title) {
        view->openContextMenu(item.id, QPoint(10, 10));
        if (!view->rowMenu()) return false;
        for (auto* action : view->rowMenu()->actions())
            if (action->text() == title) {
                action->trigger();
                return true;
            }
        return false;
    }
};

// A history store of its own: the SQLite file and the recordings folder in a temporary folder.
struct TemporaryHistory {
    TempDir folder{"velto-history-window-"};
    std::shared_ptr<AudioStorageService> storage;
    std::unique_ptr<HistoryManager> manager;

    TemporaryHistory() {
        AudioStorageService::Options storageOptions;
        storageOptions.applicationSupportDirectory = folder.path();
        storage = std::make_shared<AudioStorageService>(storageOptions);
        HistoryManager::Options options;
        options.deleteAudio = [](const std::string&) {};
        manager = HistoryManager::make(folder.path() / "default.store", options);
    }
};

// The window over the history feature's store, whose history client reaches a temporary store
// and its recordings folder. The test stores its entries, then opens the window, which loads
// them and follows the store from then on.
struct StoredHistoryWindow : TemporaryHistory {
    rt::ManualMainExecutor& main;
    std::optional<AudioPlaybackClient> playback;
    std::optional<FileClient> files;  // the exports' files; set before `open`
    std::unique_ptr<rt::Store<HistoryFeature>> store;
    std::unique_ptr<HistoryView> view;

    explicit StoredHistoryWindow(rt::ManualMainExecutor& executor) : main(executor) { test::qtApp(); }
    // The player and anything its effects post to the executor go with the store's last task,
    // before the test's executor does.
    ~StoredHistoryWindow() {
        view.reset();
        store.reset();
        rt::waitForTasksToRest();
        main.drain();
    }

    // Opens the window 900 by 600 and loads the stored entries; `player` plays the recordings.
    void open(std::optional<AudioPlaybackClient> player = std::nullopt) {
        playback = std::move(player);
        auto* raw = manager.get();
        store = std::make_unique<rt::Store<HistoryFeature>>(
            HistoryFeature::State(),
            [raw, storage = storage, player = playback, files = files](rt::DependencyValues& d) {
                d.set<HistoryClient>(HistoryClient::live({
                    .store = [raw]() -> HistoryManager& { return *raw; },
                    .scheduleUpload = [] {},
                    .lastSyncDate = [] { return std::optional<rt::Date>(); },
                    .now = [] { return noon; },
                }));
                d.set<AudioStorageClient>(
                    AudioStorageClient::forService([storage]() -> AudioStorageService& { return *storage; }));
                if (player) d.set<AudioPlaybackClient>(*player);
                if (files) d.set<FileClient>(*files);
            },
            &main);
        view = std::make_unique<HistoryView>([this](HistoryFeature::Action a) { store->send(std::move(a)); },
                                             HistoryViewEnvironment{.executor = &main});
        view->render(store->state());
        view->keep(store->observe([this](const HistoryFeature::State& s) { view->render(s); }));
        view->resize(900, 600);
        store->send(HistoryFeature::loadHistory{});
        view->show();
    }

    const HistoryFeature::State& state() const { return store->state(); }
    history_view::HistoryListView& list() { return view->list(); }
    // Runs the executor and Qt's events until `done`, for at most ten seconds.
    bool pump(const std::function<bool()>& done) {
        return main.runUntil([&] {
            QApplication::processEvents();
            return done();
        }, std::chrono::seconds(10));
    }
    void settle() {
        main.settle();
        QApplication::processEvents();
    }
    // Until the one stored entry is listed and its row laid out.
    bool listed() {
        return pump([&] { return view->listedCount() == 1 && list().indexAt(list().cardRect(0).center()).isValid(); });
    }
    // A press and release at the centre of a part of the first row.
    void click(const QRectF& part) { testing::click(list(), 0, part); }
};

}  // namespace velto::testing
