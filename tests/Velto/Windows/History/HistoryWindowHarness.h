#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Windows/History/HistoryView.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"
#include "tests/Velto/DesignSystem/QtTestApp.h"

namespace velto::testing {

// The history window shown offscreen on a test clock, with the clipboard, the save panel, the
// alerts and the statistics count recorded or given by the test.
struct HistoryWindowHarness : ::testing::Test {
    using Item = HistoryFeature::Item;

    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    rt::ScopedMainExecutor scoped{main};
    std::vector<std::string> copied, proposedNames, alerts;
    std::optional<std::string> saveTo;
    std::optional<history_view::HistoryStatistics> stats;
    std::unique_ptr<HistoryView> view;

    // 2026-03-14 12:00 UTC.
    static rt::Date noon() { return rt::Date::fromTimeIntervalSince1970(1'773'489'600); }

    HistoryWindowHarness() {
        test::qtApp();
        HistoryViewEnvironment env;
        env.executor = &main;
        env.now = [] { return noon(); };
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
        view = std::make_unique<HistoryView>([](HistoryFeature::Action) {}, std::move(env));
        view->resize(900, 600);
        view->show();
    }
    ~HistoryWindowHarness() override { view.reset(); }

    static Item entry(std::string text) {
        Item i;
        i.id = rt::Uuid::random();
        i.text = std::move(text);
        i.timestamp = noon();
        i.modelName = "Parakeet V2";
        i.modelProvider = "parakeet";
        i.duration = 12;
        return i;
    }
    void show(std::vector<Item> items) {
        HistoryFeature::State s;
        s.items = std::move(items);
        s.hasMoreItems = false;
        view->render(s);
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

}  // namespace velto::testing
