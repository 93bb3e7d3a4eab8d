#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QAction;
class QColor;
class QIcon;
class QApplication;
class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;

namespace velto {

class QtMainExecutor;

// The release build's identifier, the same in every build.
inline constexpr std::string_view releaseApplicationId = "app.velto.Velto";

// releaseApplicationId; debug builds append ".debug" so they keep their own settings and data.
std::string applicationId();

// The tray icon: a monochrome microphone, drawn rather than loaded so the shell needs no
// resources, with a dot of the given colour over its corner unless the colour is clear.
QIcon drawTrayIcon(const QColor& dot);

// The application shell: the Qt application, the main executor on its event loop and the
// tray icon. There is no window at start, and closing the last window does not quit; the
// tray menu's "Quit Velto" does, and so does its Ctrl+Q in any of the application's windows.
class VeltoApplication {
public:
    // argc must outlive the application (Qt keeps a reference).
    VeltoApplication(int& argc, char** argv);
    ~VeltoApplication();
    VeltoApplication(const VeltoApplication&) = delete;
    VeltoApplication& operator=(const VeltoApplication&) = delete;

    // Runs the event loop and returns the exit code. With "--quit-after-launch" among the
    // arguments it quits as soon as the loop has started (used to check a clean start).
    int exec();
    // Ends the event loop; the shell's termination steps run on the way out. SIGTERM, SIGINT
    // and SIGHUP (logout, Ctrl+C, a closed terminal) quit the same way.
    void quit();

    QApplication& qApplication() { return *app_; }
    QtMainExecutor& mainExecutor() { return *executor_; }
    // The icon is shown once a system tray is present; it may be absent (headless sessions).
    QSystemTrayIcon& trayIcon() { return *trayIcon_; }
    QMenu& trayMenu() { return *trayMenu_; }
    QAction& quitAction() { return *quitAction_; }
    // Why the settings file could not be opened, when it could not: this run keeps the
    // settings in memory only.
    const std::optional<std::string>& settingsUnavailable() const { return settingsUnavailable_; }

private:
    // Declared in construction order; destroyed in reverse so Qt objects die before the
    // application.
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<QtMainExecutor> executor_;
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    QAction* quitAction_ = nullptr;  // owned by the menu
    bool quitAfterLaunch_ = false;
    std::optional<std::string> settingsUnavailable_;
    std::unique_ptr<QSocketNotifier> terminationNotifier_;
};

}  // namespace velto
