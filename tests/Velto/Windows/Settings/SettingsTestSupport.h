#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <map>
#include <vector>

#include "Velto/DesignSystem/ShortcutRecorder.h"
#include "Velto/Windows/Settings/SettingsWindow.h"
#include "runtime/Clock.h"
#include "runtime/PreferenceStore.h"
#include "tests/Velto/DesignSystem/QtTestApp.h"

namespace velto::test {

// The settings child of the application store as the pages see it: a state the test sets and
// the actions the pages send. Persisted settings live in an in-memory defaults store.
class FakeSettingsStore {
public:
    using State = SettingsFeature::State;
    using Action = SettingsFeature::Action;

    FakeSettingsStore() { rt::setDefaultAppStorage(defaults); }
    ~FakeSettingsStore() { rt::setDefaultAppStorage(nullptr); }

    SettingsStore store() {
        return SettingsStore{
            .state = [this]() -> const State& { return state_; },
            .send =
                [this](Action a) {
                    sent.push_back(a);
                    // Bindings write through as the feature's binding step does.
                    if (auto* b = std::get_if<SettingsFeature::binding>(&a)) apply(*b);
                    if (std::holds_alternative<SettingsFeature::dismissError>(a)) state_.error.reset();
                    notify();
                },
            .observe =
                [this](std::function<void()> fn) {
                    const int id = next_++;
                    observers_[id] = std::move(fn);
                    return rt::Subscription([this, id] { observers_.erase(id); });
                },
        };
    }
    void set(const std::function<void(State&)>& change) {
        change(state_);
        notify();
    }
    const State& state() const { return state_; }
    template <class A>
    std::vector<A> sentOf() const {
        std::vector<A> out;
        for (const auto& a : sent)
            if (auto* x = std::get_if<A>(&a)) out.push_back(*x);
        return out;
    }

    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    std::vector<Action> sent;

private:
    void apply(const SettingsFeature::binding& b);
    void notify() {
        auto copy = observers_;
        for (auto& [id, fn] : copy) fn();
    }
    State state_;
    std::map<int, std::function<void()>> observers_;
    int next_ = 0;
};

inline void FakeSettingsStore::apply(const SettingsFeature::binding& b) {
    using Setting = SettingsFeature::Setting;
    auto& s = state_;
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, bool>) {
                switch (b.setting) {
                    case Setting::autoDetectLanguage: s.autoDetectLanguage.set(v); break;
                    case Setting::autoPaste: s.autoPaste.set(v); break;
                    case Setting::launchAtLogin: s.launchAtLogin.set(v); break;
                    case Setting::diagnosticsEnabled: s.diagnosticsEnabled.set(v); break;
                    case Setting::keepWindowOpen: s.keepWindowOpen.set(v); break;
                    case Setting::realtimePreviewEnabled: s.realtimePreviewEnabled.set(v); break;
                    default: break;
                }
            } else if constexpr (std::is_same_v<V, std::string>) {
                switch (b.setting) {
                    case Setting::shortcutModeRaw: s.shortcutModeRaw.set(v); break;
                    case Setting::selectedLanguage: s.selectedLanguage.set(v); break;
                    case Setting::translateTo: s.translateTo.set(v); break;
                    case Setting::sarvamOutputStyle: s.sarvamOutputStyle.set(v); break;
                    default: break;
                }
            }
        },
        b.value);
}

// A window over the fake store with an in-memory shortcut store and recorded dialogs.
class SettingsWindowFixture : public ::testing::Test {
protected:
    SettingsWindowFixture() {
        qtApp();
        environment.shortcuts = shortcuts;
        environment.clock = clock;
        environment.chooseSaveFile = [this](const std::string& name, const std::string&) {
            proposedNames.push_back(name);
            return savePath;
        };
        environment.alert = [this](const std::string& m, const std::string& i) {
            alerts.push_back(m + " | " + i);
        };
        environment.copyText = [this](const std::string& t) { copied.push_back(t); };
        environment.openHistory = [this] { ++historyOpened; };
    }

    SettingsWindow& window() {
        if (!window_) window_ = std::make_unique<SettingsWindow>(fake.store(), environment);
        return *window_;
    }
    template <class Page>
    Page& open(SettingsViewTab tab) {
        window().selectTab(tab);
        return *static_cast<Page*>(window().page(tab));
    }
    template <class W = QWidget>
    static W* child(QWidget& in, const QString& name) {
        return in.findChild<W*>(name);
    }

    FakeSettingsStore fake;
    std::shared_ptr<InMemoryShortcutStore> shortcuts = std::make_shared<InMemoryShortcutStore>();
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    SettingsEnvironment environment;
    std::optional<std::string> savePath;
    std::vector<std::string> proposedNames, alerts, copied;
    int historyOpened = 0;

private:
    std::unique_ptr<SettingsWindow> window_;
};

}  // namespace velto::test
