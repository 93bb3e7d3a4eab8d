#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <filesystem>
#include <sstream>

#include "Velto/App/AppShell.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/Features/App/ApplicationClient.h"
#include "Velto/Windows/Settings/SettingsWindow.h"
#include "Velto/Windows/WindowRegistry.h"

namespace velto {

// A shell in folders of its own: the XDG folders and the store inside a temporary folder, no
// global input and no HUD, the shell's output kept for reading.
class ShellFixture : public testing::Test {
protected:
    ShellFixture() {
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            qputenv(name, dir_.filePath(QString::fromLatin1(name)).toLocal8Bit());
    }

    // `more` sets further dependencies over the live application client. Called once the
    // application exists, whose start installs the preference store the shell reads.
    AppShell::Options options(std::function<void(rt::DependencyValues&)> more = {}) {
        // A user past onboarding, whose window would otherwise open half a second after the
        // shell and take the focus (closing an open tray menu).
        rt::defaultAppStorage()->set("hasCompletedOnboarding", rt::PreferenceValue(true));
        return AppShell::Options{
            .prepare =
                [more](rt::DependencyValues& d) {
                    d.set<ApplicationClient>(ApplicationClient::liveValue());
                    if (more) more(d);
                },
            .globalInput = false,
            .hud = false,
            .out = &out_,
            .storeFile = storeFile(),
        };
    }
    std::filesystem::path storeFile() const {
        return std::filesystem::path(dir_.filePath("data").toStdString()) / "Velto.store";
    }
    static QAction* find(const QMenu& menu, const QString& text) {
        for (QAction* a : menu.actions())
            if (a->text() == text) return a;
        return nullptr;
    }
    // The settings window opened from the tray, on the page of `tab`.
    static SettingsWindow* openSettings(VeltoApplication& app, AppShell& shell,
                                        SettingsViewTab tab) {
        find(app.trayMenu(), QStringLiteral("Settings..."))->trigger();
        QApplication::processEvents();
        auto* window = dynamic_cast<SettingsWindow*>(shell.windows().window("settings"));
        if (window) window->selectTab(tab);
        return window;
    }

    QTemporaryDir dir_;
    std::ostringstream out_;
    int argc_ = 1;
    char arg0_[8] = "velto";
    char* argv_[2] = {arg0_, nullptr};
};

}  // namespace velto
