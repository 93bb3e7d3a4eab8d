/*
 * Gives settings tests a window whose pages run on the real settings reducer, with spy clients and
 * in-memory storage underneath. A click goes through SettingsStore into SettingsPagesStore, which
 * records the action and sends it on wrapped as `page`; a test's own change travels the same road
 * as `set`. Results of effects wait on a manual executor until the test calls settle(), so the
 * state can be checked before and after a write. The fixture builds the window lazily, which
 * leaves a test time to adjust the environment first.
 */
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <map>
#include <vector>

#include "Velto/DesignSystem/ShortcutRecorder.h"
#include "Velto/Windows/Settings/SettingsWindow.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Clock.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Store.h"
#include "tests/Velto/DesignSystem/QtTestApp.h"
#include "tests/Velto/Features/Settings/SettingsSpies.h"

namespace velto::test {

// The settings feature on a running store, as the pages meet it: its reducer and effects, and a
// test's own change of the state, whose observers are told only when the state changed.
struct SettingsPagesFeature {
    using State = SettingsFeature::State;
    struct page {
        SettingsFeature::Action action;
        friend bool operator==(const page&, const page&) = default;
    };
    // What a test sets up, as a client's answer would; settings it sets are stored as well, as
    // if they had been loaded.
    struct set {
        std::function<void(State&)> change;
        // std::function has no equality to compare, so two changes never count as equal.
        friend bool operator==(const set&, const set&) { return false; }
    };
    using Action = std::variant<page, set>;

    rt::Effect<Action> reduce(State& state, const Action& action) const {
        if (auto* p = std::get_if<page>(&action))
            return feature.reduce(state, p->action).map([](SettingsFeature::Action a) {
                // Wraps what an effect sends back as `page` again, so that it returns to the
                // settings reducer and not to the branch for test changes.
                return Action(page{std::move(a)});
            });
        // A copy, because the change below edits the state in place.
        const auto before = state.settings;
        std::get<set>(action).change(state);
        // A change outside the settings, such as an error text or a sync state, writes nothing.
        // The dereference needs a default storage to be set, which SettingsPagesStore does before
        // it creates its store.
        if (state.settings != before) store(state.settings, *rt::defaultAppStorage());
        return rt::Effect<Action>::none();
    }

    // Writes the whole list even when one setting changed. A setting left out here would change in
    // the state while the defaults kept its old value.
    static void store(const SettingsFeature::Settings& v, rt::PreferenceStore& to) {
        namespace K = core::SettingsKey;
        using P = rt::PreferenceValue;
        to.transaction([&](rt::PreferenceStore& d) {
            d.set(K::selectedModelID.name, P(v.selectedModelId));
            d.set(K::realtimePreviewEnabled.name, P(v.realtimePreviewEnabled));
            d.set(K::modelCacheTimeout.name, P(v.modelCacheTimeout));
            d.set(K::sarvamOutputStyle.name, P(v.sarvamOutputStyle));
            d.set(K::selectedLanguage.name, P(v.selectedLanguage));
            d.set(K::autoDetectLanguage.name, P(v.autoDetectLanguage));
            d.set(K::translateTo.name, P(v.translateTo));
            d.set(K::autoPaste.name, P(v.autoPaste));
            d.set(K::copyToClipboard.name, P(v.copyToClipboard));
            d.set(K::saveToHistory.name, P(v.saveToHistory));
            d.set(K::showResultWindow.name, P(v.showResultWindow));
            d.set(K::keepWindowOpen.name, P(v.keepWindowOpen));
            d.set(K::pausePlaybackDuringRecording.name, P(v.pausePlaybackDuringRecording));
            d.set(K::realtimeConversationVoice.name, P(v.realtimeConversationVoice));
            d.set(K::autoDismissDelay.name, P(v.autoDismissDelay));
            d.set(K::audioRetentionLimit.name, P(v.audioRetentionLimit));
            d.set(K::shortcutModeRaw.name, P(v.shortcutModeRaw));
            d.set(K::historyDays.name, P(v.historyDays));
            d.set(K::maxHistoryItems.name, P(v.maxHistoryItems));
            d.set(K::launchAtLogin.name, P(v.launchAtLogin));
            d.set(K::diagnosticsEnabled.name, P(v.diagnosticsEnabled));
            d.set(K::speakerLabelingEnabled.name, P(v.speakerLabelingEnabled));
            d.set(K::windowPosition.name, P(v.windowPosition));
            d.set(K::appearance.name, P(v.appearance));
            d.set(K::selectedMode.name, P(v.selectedMode));
        });
    }

    SettingsFeature feature;
};

// The pages' store: the settings feature on an rt::Store over spy clients, settings in an
// in-memory defaults store the feature observes, and the actions the pages sent. Effects send
// their results to a main executor the test drains when it wants them (`settle`).
class SettingsPagesStore {
public:
    using State = SettingsFeature::State;
    using Action = SettingsFeature::Action;

    SettingsPagesStore() {
        // Must come before any `set` reaches the reducer, which writes to this default storage.
        rt::setDefaultAppStorage(defaults);
        store_ = std::make_unique<rt::Store<SettingsPagesFeature>>(
            State{},
            [this](rt::DependencyValues& d) {
                spies->install(d, spies);
                // The client works over the same object that tests read and write as `defaults`.
                d.set<SettingsClient>(SettingsClient::over(defaults));
            },
            &executor);
        // Sent straight to the store, so it does not appear in `sent` and does not disturb a
        // test's counts.
        store_->send(SettingsPagesFeature::page{SettingsFeature::observeSettings{}});
    }
    // The store goes first, then the work still queued is drained while the default storage is in
    // place, and only then is the storage taken away.
    ~SettingsPagesStore() {
        store_.reset();
        executor.settle(std::chrono::milliseconds(500));
        rt::setDefaultAppStorage(nullptr);
    }

    // The three closures hold `this`, so the returned value must not be used after this object is
    // gone.
    SettingsStore store() {
        return SettingsStore{
            .state = [this]() -> const State& { return store_->state(); },
            .send =
                [this](Action a) {
                    // Recorded before the reducer runs, and copied because the next line moves the
                    // action away. Actions sent by effects do not pass here and are not recorded.
                    sent.push_back(a);
                    store_->send(SettingsPagesFeature::page{std::move(a)});
                },
            .observe =
                [this](std::function<void()> fn) {
                    return store_->observe([fn = std::move(fn)](const State&) { fn(); });
                },
        };
    }
    // Bypasses `sent`: a test's setup is not mistaken for something a page did.
    void set(std::function<void(State&)> change) {
        store_->send(SettingsPagesFeature::set{std::move(change)});
    }
    const State& state() const { return store_->state(); }
    // Reduces what the effects sent so far and runs the stored writes.
    void settle() { executor.settle(); }
    // Copies the recorded actions of one type in the order sent, empty when there are none. With
    // onAppear, binding, onAppear recorded, sentOf<onAppear>() has two elements.
    template <class A>
    std::vector<A> sentOf() const {
        std::vector<A> out;
        for (const auto& a : sent)
            if (auto* x = std::get_if<A>(&a)) out.push_back(*x);
        return out;
    }

    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    std::shared_ptr<velto::testing::SettingsSpies> spies =
        std::make_shared<velto::testing::SettingsSpies>();
    rt::ManualMainExecutor executor;
    std::vector<Action> sent;

private:
    // Declared after `executor`, which it refers to, so it is built later and destroyed earlier.
    rt::ScopedMainExecutor scoped_{executor};
    std::unique_ptr<rt::Store<SettingsPagesFeature>> store_;
};

// A window over the pages' store with an in-memory shortcut store and recorded dialogs.
class SettingsWindowFixture : public ::testing::Test {
protected:
    SettingsWindowFixture() {
        // Qt needs its application object before the first widget is made.
        qtApp();
        environment.shortcuts = shortcuts;
        environment.clock = clock;
        // Reads `savePath` when called, so a test can change the answer between two exports;
        // unset, it answers with no path.
        environment.chooseSaveFile = [this](const std::string& name, const std::string&) {
            proposedNames.push_back(name);
            return savePath;
        };
        environment.alert = [this](const std::string& m, const std::string& i) {
            // Title and detail are joined by " | ", and tests cut at " |" to compare the title
            // alone.
            alerts.push_back(m + " | " + i);
        };
        environment.copyText = [this](const std::string& t) { copied.push_back(t); };
        environment.openHistory = [this] { ++historyOpened; };
    }

    // Built on first use and kept afterwards. Tests replace parts of `environment`, such as
    // `shortcuts`, before the first call to this or open().
    SettingsWindow& window() {
        if (!window_) window_ = std::make_unique<SettingsWindow>(pages.store(), environment);
        return *window_;
    }
    template <class Page>
    Page& open(SettingsViewTab tab) {
        window().selectTab(tab);
        // The cast is unchecked: `Page` must be the class that stands behind `tab`.
        return *static_cast<Page*>(window().page(tab));
    }
    template <class W = QWidget>
    static W* child(QWidget& in, const QString& name) {
        // Searches all descendants by object name and gives null when none matches.
        return in.findChild<W*>(name);
    }

    SettingsPagesStore pages;
    std::shared_ptr<InMemoryShortcutStore> shortcuts = std::make_shared<InMemoryShortcutStore>();
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    SettingsEnvironment environment;
    std::optional<std::string> savePath;
    std::vector<std::string> proposedNames, alerts, copied;
    int historyOpened = 0;

private:
    // Declared last, so the window is destroyed before the store, clock and environment it was
    // built over.
    std::unique_ptr<SettingsWindow> window_;
};

}  // namespace velto::test
