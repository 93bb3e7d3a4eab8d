#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Velto/App/AppShell.h"
#include "Velto/App/DesktopIntegration.h"
#include "Velto/App/QtMainExecutor.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/DesignSystem/AccentToggle.h"
#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/ShortcutRecorder.h"
#include "Velto/Features/App/ApplicationClient.h"
#include "Velto/Features/App/LaunchMigrationClient.h"
#include "Velto/System/AppClient.h"
#include "Velto/System/KeyboardShortcuts.h"
#include "Velto/System/SettingsClient.h"
#include "Velto/Windows/History/HistoryView.h"
#include "Velto/Windows/Onboarding/OnboardingControls.h"
#include "Velto/Windows/Onboarding/OnboardingWindow.h"
#include "Velto/Windows/Settings/GeneralPage.h"
#include "Velto/Windows/Settings/SettingsWindow.h"
#include "Velto/Windows/WindowRegistry.h"
#include "tests/Velto/App/ShellFixture.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/Autostart.h"
#include "tests/support/ColourContrast.h"
#include "tests/support/FrozenFolder.h"
#include "tests/support/HeldReads.h"
#include "tests/support/MarkupTexts.h"
#include "tests/support/QtTestSupport.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::FrozenFolder;

class AppShellTest : public ShellFixture {
protected:
    // The first widget below `parent` of type W. The onboarding's key displays have no
    // meta-object of their own: findChild would take any widget for them.
    template <class W>
    static W* firstChildOfType(QWidget& parent) {
        for (auto* w : parent.findChildren<QWidget*>())
            if (auto* match = dynamic_cast<W*>(w)) return match;
        return nullptr;
    }
    // Runs the application with `act` posted first: it must end as "Quit Velto" ends it (the
    // event loop's 0 after aboutToQuit) within 10 s.
    static void expectQuitAfter(VeltoApplication& app, std::function<void()> act) {
        bool terminated = false;
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { terminated = true; });
        app.mainExecutor().post(std::move(act));
        QTimer safety;
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, [] { QApplication::exit(1); });
        safety.start(10s);
        EXPECT_EQ(app.exec(), 0);
        EXPECT_TRUE(terminated);
    }
    static std::vector<std::string> titles(const QMenu& menu) {
        std::vector<std::string> out;
        for (QAction* a : menu.actions())
            out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
        return out;
    }
    // The About box the tray's item opens, once it is on screen; none if it never shows.
    static QMessageBox* openAbout(VeltoApplication& app) {
        find(app.trayMenu(), QStringLiteral("About Velto"))->trigger();
        QMessageBox* about = nullptr;
        const bool shown = testing::processUntil([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) about = box;
            return about != nullptr;
        });
        return shown ? about : nullptr;
    }
    // The clients of launch at login as a launch has them: the live application client, and the
    // stored settings observed.
    AppShell::Options launchOptions() {
        return options([](rt::DependencyValues& d) {
            d.set<AppClient>(AppClient::liveValue());
            d.set<SettingsClient>(SettingsClient::liveValue());
            d.set<LaunchMigrationClient>(LaunchMigrationClient::liveValue());
        });
    }
    // The application's entry in the autostart folder of this test's XDG_CONFIG_HOME.
    platform::Autostart autostart() const {
        return platform::Autostart(*platform::Autostart::userFolder(),
                                   platform::UserDefaults::standardDomain());
    }
    static std::filesystem::path self() {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/self/exe", ec);
    }

    // A turn of the launch-at-login switch that the autostart folder refuses: a file where the
    // folder goes, or a folder that refuses changes.
    struct LaunchAtLoginRefusal {
        const char* what;
        bool entry;   // there before, and what the switch shows throughout
        bool frozen;  // else a file stands where the folder goes
        std::string sentence;
    };
    std::vector<LaunchAtLoginRefusal> launchAtLoginRefusals() const {
        const auto folder = autostart().file().parent_path();
        const std::string on = "Velto could not be set to open at login: ";
        const std::string off = "Velto could not be stopped from opening at login: ";
        const std::string refused = "the folder " + folder.string() + " cannot be written to.";
        return {
            {"on, a file for the folder", false, false, on + folder.string() + " is not a folder."},
            {"on, a folder refusing changes", false, true, on + refused},
            {"off, a folder refusing changes", true, true, off + refused},
        };
    }
    // Sets the refusal up in the application's folders, with the entry there or not and stored
    // so. False, with a failure added, when nothing here makes the folder refuse a new file.
    bool refuse(const LaunchAtLoginRefusal& c, std::optional<FrozenFolder>& frozen) const {
        const auto folder = autostart().file().parent_path();
        std::filesystem::remove_all(folder);
        rt::defaultAppStorage()->set("launchAtLogin", rt::PreferenceValue(c.entry));
        if (c.entry && autostart().setEnabled(true, self())) {
            ADD_FAILURE() << "the entry could not be written beforehand";
            return false;
        }
        if (!c.frozen) {
            std::ofstream(folder) << "not a folder";
            return true;
        }
        std::filesystem::create_directories(folder);
        frozen.emplace(folder);
        if (frozen->holds()) return true;
        ADD_FAILURE() << "nothing here makes " << folder << " refuse a new file";
        return false;
    }
    // The General page's launch-at-login sentence, empty while none is shown.
    static std::string launchAtLoginSentence(SettingsWindow& window) {
        auto* page = firstChildOfType<GeneralPage>(window);
        auto* error = page ? page->findChild<QLabel*>(QStringLiteral("error")) : nullptr;
        return error && error->isVisibleTo(page) ? error->text().toStdString() : std::string();
    }
};

TEST_F(AppShellTest, TheTrayMenuComesFromTheStateAndQuitEndsTheApplicationThroughTermination) {
    VeltoApplication app(argc_, argv_);
    AppShell shell(app, options());
    EXPECT_FALSE(shell.movedAsideStore().has_value());
    auto items = titles(app.trayMenu());
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front().rfind("Start Recording", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(items.end() - 2, items.end()),
              (std::vector<std::string>{"About Velto", "Quit Velto"}));
    EXPECT_EQ(std::count(items.begin(), items.end(), "History..."), 1);
    EXPECT_FALSE(app.trayIcon().icon().isNull());

    expectQuitAfter(app, [&] {
        QAction* quit = find(app.trayMenu(), QStringLiteral("Quit Velto"));
        ASSERT_NE(quit, nullptr);
        quit->trigger();
    });
}

// Logout and Ctrl+C end the application through the same termination as "Quit Velto".
TEST_F(AppShellTest, SettingsFromTheTrayOpensTheOneSettingsWindowAndTheMicrophoneMenuSaysWhenEmpty) {
    VeltoApplication app(argc_, argv_);
    AppShell shell(app, options());
    QAction* settings = find(app.trayMenu(), QStringLiteral("Settings..."));
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->shortcut(), QKeySequence(QStringLiteral("Ctrl+,")));
    QAction* microphone = find(app.trayMenu(), QStringLiteral("Microphone"));
    ASSERT_NE(microphone, nullptr);
    ASSERT_NE(microphone->menu(), nullptr);
    EXPECT_EQ(titles(*microphone->menu()), std::vector<std::string>{"No devices found"});

    settings->trigger();
    QApplication::processEvents();
    QWidget* window = shell.windows().window("settings");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Velto Settings"));
    EXPECT_EQ(shell.store().state().activeWindow, AppFeature::ActiveWindow::settings);
    window->close();
    settings->trigger();
    EXPECT_EQ(shell.windows().window("settings"), window);
    EXPECT_TRUE(window->isVisible());
}

// Without a tray (none offscreen) the menu cannot be reached: a later launch with no link, as the
// applications menu starts one, opens the settings window in the running instance.
TEST_F(AppShellTest, ALaterLaunchWithoutALinkOpensTheSettingsWhereThereIsNoTray) {
    VeltoApplication app(argc_, argv_);
    AppShell shell(app, options());
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    ASSERT_EQ(shell.windows().window("settings"), nullptr);
    receiveIncomingURL("");
    QApplication::processEvents();
    QWidget* window = shell.windows().window("settings");
    ASSERT_NE(window, nullptr) << "the launch opened nothing";
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(shell.store().state().activeWindow, AppFeature::ActiveWindow::settings);
    window->close();
}

// Nor its "Quit Velto": Ctrl+Q in the window chooses it, and the application ends through the same
// termination.
TEST_F(AppShellTest, CtrlQInAWindowQuitsAsQuitVeltoDoesWhereThereIsNoTray) {
    VeltoApplication app(argc_, argv_);
    AppShell shell(app, options());
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    QWidget* window = openSettings(app, shell, SettingsViewTab::general);
    ASSERT_NE(window, nullptr);
    window->activateWindow();
    ASSERT_TRUE(testing::processUntil([&] { return window->isActiveWindow(); }));
    expectQuitAfter(app, [&] {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, QStringLiteral("\x11"));
        QCoreApplication::sendEvent(target, &press);
    });
}

// The recorder in the settings stores a new combination; the tray's dictation row follows it
// without a restart, and shows none once it is removed.
TEST_F(AppShellTest, TheDictationRowFollowsTheRecordingShortcutAsItChanges) {
    VeltoApplication app(argc_, argv_);
    AppShell shell(app, options());
    auto firstRow = [&] { return app.trayMenu().actions().front()->text().toStdString(); };
    EXPECT_EQ(firstRow(), "Start Recording\tCtrl+Alt+Space");
    const struct {
        std::optional<KeyboardShortcut> shortcut;
        std::string row;
    } cases[] = {
        {KeyboardShortcut{"d", KeyboardShortcut::control | KeyboardShortcut::shift},
         "Start Recording\tCtrl+Shift+D"},
        {std::nullopt, "Start Recording"},
        {KeyboardShortcut{"F5", KeyboardShortcut::option}, "Start Recording\tAlt+F5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        KeyboardShortcuts::setShortcut(KeyboardShortcuts::toggleRecording(), c.shortcut,
                                       rt::defaultAppStorage());
        QApplication::processEvents();
        EXPECT_EQ(firstRow(), c.row);
    }
}

// A quit while a shortcut is being recorded in the settings (a logout): the windows go after the
// shortcuts' delegate, and the recording's end asked the delegate that was gone to let the global
// shortcuts fire again.
TEST_F(AppShellTest, TheShellEndsWhileAShortcutIsBeingRecorded) {
    VeltoApplication app(argc_, argv_);
    QPointer<ShortcutRecorderView> recorder;
    {
        AppShell shell(app, options());
        SettingsWindow* window = openSettings(app, shell, SettingsViewTab::general);
        ASSERT_NE(window, nullptr);
        recorder = firstChildOfType<ShortcutRecorderView>(*window);
        ASSERT_FALSE(recorder.isNull());
        recorder->setFocus();
        recorder->model().startRecording();
        ASSERT_TRUE(recorder->model().isRecording());
    }
    EXPECT_TRUE(recorder.isNull());
}

TEST_F(AppShellTest, HistoryFromTheTrayOpensTheOneHistoryWindow) {
    VeltoApplication app(argc_, argv_);
    AppShell shell(app, options());
    QAction* history = find(app.trayMenu(), QStringLiteral("History..."));
    ASSERT_NE(history, nullptr);
    history->trigger();
    QApplication::processEvents();
    QWidget* window = shell.windows().window("history");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Transcription History"));
    EXPECT_EQ(shell.store().state().activeWindow, AppFeature::ActiveWindow::history);
    window->close();
    history->trigger();
    EXPECT_EQ(shell.windows().window("history"), window);
    EXPECT_TRUE(window->isVisible());
}

// With nothing for Escape to cancel, it is the windows' own key: a sheet and the About box close
// on it.
TEST_F(AppShellTest, EscapeWithNothingToCancelClosesTheSheetOrNoticeItIsPressedIn) {
    VeltoApplication app(argc_, argv_);
    AppShell shell(app, options());
    shell.delegate().installEscapeKeyMonitors();
    ASSERT_TRUE(shell.delegate().hasLocalEscapeMonitor());
    auto escape = [](QWidget* target) {
        QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(target, &override);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QApplication::processEvents();
    };

    find(app.trayMenu(), QStringLiteral("History..."))->trigger();
    QApplication::processEvents();
    auto* history = dynamic_cast<HistoryView*>(shell.windows().window("history"));
    ASSERT_NE(history, nullptr);
    history->showExportSheet();
    QPointer<QDialog> sheet = history->exportSheet();
    ASSERT_TRUE(sheet && sheet->isVisible());
    escape(sheet);
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());

    QPointer<QMessageBox> about = openAbout(app);
    ASSERT_FALSE(about.isNull());
    escape(about);
    EXPECT_TRUE(about.isNull() || !about->isVisible());
}

// A failed export's warning names the file the user chose, and gives the system's reason: both
// texts are shown as written.
TEST_F(AppShellTest, AWarningShowsItsTextsAsWritten) {
    VeltoApplication app(argc_, argv_);
    velto::testing::MarkupTexts markup;
    for (const auto& text : markup.all()) {
        SCOPED_TRACE(text);
        const auto message = "Could not write " + text;
        bool seen = false;
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible()) continue;
                seen = true;
                [&] {
                    auto* main = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
                    auto* notes =
                        box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
                    ASSERT_TRUE(main && notes);
                    velto::testing::expectShownAsWritten(*main, message, markup);
                    velto::testing::expectShownAsWritten(*notes, text, markup);
                }();
                box->done(0);  // whatever was found: the warning waits for it
            }
        });
        showWarning("Export Failed", message, text);
        ASSERT_TRUE(seen);
        ASSERT_FALSE(HasFailure());  // a box that read markup is not given the next text
    }
}

// A window manager's title bar holds the title beside an icon and three buttons: the About box
// leaves room for them, or its title is cut short. It is drawn in the appearance chosen, also
// one chosen while it is open.
TEST_F(AppShellTest, TheAboutBoxHasRoomForItsTitleAndFollowsTheAppearance) {
    VeltoApplication app(argc_, argv_);
    AppShell shell(app, options());
    const auto before = AppearanceResolver::mode();
    applyAppearance("dark");
    QPointer<QMessageBox> about = openAbout(app);
    ASSERT_FALSE(about.isNull());
    QFont titleFont = about->font();
    titleFont.setBold(true);
    const int title = QFontMetrics(titleFont).horizontalAdvance(QStringLiteral("About Velto"));
    EXPECT_GE(about->width(), title + 3 * 28 + 32) << "no room beside the title for its buttons";

    auto lightness = [&] {
        about->grab();  // the paint that notices a change
        return about->grab().toImage().pixelColor(2, 2).lightness();
    };
    EXPECT_LT(lightness(), 80) << "a light box in the dark appearance";
    applyAppearance("light");
    EXPECT_GT(lightness(), 180) << "a dark box in the light appearance";
    applyAppearance("dark");
    EXPECT_LT(lightness(), 80) << "the box kept the light appearance";
    about->close();
    AppearanceResolver::setMode(before);
}

TEST_F(AppShellTest, TerminationSignalsQuitThroughTermination) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        VeltoApplication app(argc_, argv_);
        AppShell shell(app, options());
        expectQuitAfter(app, [signal] { std::raise(signal); });
    }
    // The handlers go with the application: the default action is back.
    struct sigaction current {};
    ::sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

// "Launch Velto at login" writes the session's autostart entry for this program and removes it
// again.
TEST_F(AppShellTest, TheLaunchAtLoginSwitchWritesAndRemovesTheAutostartEntry) {
    VeltoApplication app(argc_, argv_);
    AppShell shell(app, options([](rt::DependencyValues& d) {
        d.set<AppClient>(AppClient::liveValue());
    }));
    SettingsWindow* window = openSettings(app, shell, SettingsViewTab::general);
    ASSERT_NE(window, nullptr);
    auto* toggle = window->findChild<AccentToggle*>(QStringLiteral("Launch Velto at login"));
    ASSERT_NE(toggle, nullptr);
    const auto entry = autostart().file();
    ASSERT_EQ(entry.parent_path(),
              std::filesystem::path(dir_.filePath("XDG_CONFIG_HOME").toStdString()) / "autostart");
    EXPECT_FALSE(toggle->isChecked());

    toggle->click();
    ASSERT_TRUE(testing::processUntil([&] { return std::filesystem::exists(entry); }))
        << entry << " was not written";
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    EXPECT_NE(text.find("Exec=" + self.string()), std::string::npos) << text;
    EXPECT_TRUE(autostart().isEnabled());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(rt::defaultAppStorage()->object("launchAtLogin"), rt::PreferenceValue(true));

    toggle->click();
    EXPECT_TRUE(testing::processUntil([&] { return !std::filesystem::exists(entry); }))
        << entry << " was not removed";
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(rt::defaultAppStorage()->object("launchAtLogin"), rt::PreferenceValue(false));
}

// At start the switch shows whether the session starts the application, whatever was stored:
// an entry removed by hand turns it off, one written elsewhere turns it on. The launch reads it,
// and the settings as the application keeps them (stored and observed) bring it to the switch.
TEST_F(AppShellTest, AtStartTheLaunchAtLoginSwitchShowsWhetherTheEntryIsThere) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    for (const bool entry : {true, false}) {
        SCOPED_TRACE(entry);
        VeltoApplication app(argc_, argv_);
        rt::defaultAppStorage()->set("launchAtLogin", rt::PreferenceValue(!entry));
        ASSERT_FALSE(autostart().setEnabled(entry, self));
        AppShell shell(app, launchOptions());
        shell.scheduleLaunch();
        EXPECT_TRUE(testing::processUntil(
            [&] { return shell.store().state().settings.settings.launchAtLogin == entry; }));
        SettingsWindow* window = openSettings(app, shell, SettingsViewTab::general);
        ASSERT_NE(window, nullptr);
        auto* toggle = window->findChild<AccentToggle*>(QStringLiteral("Launch Velto at login"));
        ASSERT_NE(toggle, nullptr);
        EXPECT_TRUE(testing::processUntil([&] { return toggle->isChecked() == entry; }));
        EXPECT_EQ(rt::defaultAppStorage()->object("launchAtLogin"), rt::PreferenceValue(entry));
        // Reading the entry leaves it as it was.
        EXPECT_EQ(std::filesystem::exists(autostart().file()), entry);
        window->close();
    }
}

// When the entry cannot be written or removed, the switch goes back to what the session will do,
// stored so, and the General page says why in words: a file where the autostart folder goes, or
// a folder that refuses changes. Turning the switch again clears the sentence.
TEST_F(AppShellTest, TheLaunchAtLoginSwitchGoesBackAndThePageSaysWhyWhenTheEntryCannotChange) {
    const auto folder = autostart().file().parent_path();
    for (const auto& c : launchAtLoginRefusals()) {
        SCOPED_TRACE(c.what);
        VeltoApplication app(argc_, argv_);
        std::optional<FrozenFolder> frozen;
        if (!refuse(c, frozen)) continue;
        AppShell shell(app, launchOptions());
        SettingsWindow* window = openSettings(app, shell, SettingsViewTab::general);
        ASSERT_NE(window, nullptr);
        auto* page = firstChildOfType<GeneralPage>(*window);
        ASSERT_NE(page, nullptr);
        auto* toggle = page->findChild<AccentToggle*>(QStringLiteral("Launch Velto at login"));
        auto* error = page->findChild<QLabel*>(QStringLiteral("error"));
        ASSERT_NE(toggle, nullptr);
        ASSERT_NE(error, nullptr);
        ASSERT_TRUE(testing::processUntil([&] { return toggle->isChecked() == c.entry; }));
        EXPECT_FALSE(error->isVisibleTo(page));

        toggle->click();
        EXPECT_TRUE(testing::processUntil([&] {
            return error->isVisibleTo(page) && toggle->isChecked() == c.entry &&
                   shell.store().state().settings.settings.launchAtLogin == c.entry;
        })) << "switch " << toggle->isChecked() << ", error shown " << error->isVisibleTo(page);
        EXPECT_EQ(error->text().toStdString(), c.sentence);
        EXPECT_EQ(rt::defaultAppStorage()->object("launchAtLogin"), rt::PreferenceValue(c.entry));
        EXPECT_EQ(autostart().isEnabled(), c.entry);
        // Once the folder takes changes again, turning the switch clears the sentence.
        frozen.reset();
        std::filesystem::remove_all(folder);
        if (c.entry) ASSERT_FALSE(autostart().setEnabled(true, self()));
        toggle->click();
        EXPECT_TRUE(testing::processUntil([&] {
            return !error->isVisibleTo(page) && autostart().isEnabled() == !c.entry;
        }));
        EXPECT_EQ(toggle->isChecked(), !c.entry);
        window->close();
    }
}

// The sentence stands with its switch: the settings opened again say it while the folder still
// refuses the change, and no more once the folder is mended, though nothing was turned since
// (the switch and the entry stay as they were).
TEST_F(AppShellTest, TheLaunchAtLoginSentenceGoesWhenTheSettingsOpenAfterItsCauseIsGone) {
    const auto folder = autostart().file().parent_path();
    for (const auto& c : launchAtLoginRefusals()) {
        SCOPED_TRACE(c.what);
        VeltoApplication app(argc_, argv_);
        std::optional<FrozenFolder> frozen;
        if (!refuse(c, frozen)) continue;
        AppShell shell(app, launchOptions());
        SettingsWindow* window = openSettings(app, shell, SettingsViewTab::general);
        ASSERT_NE(window, nullptr);
        auto* toggle = window->findChild<AccentToggle*>(QStringLiteral("Launch Velto at login"));
        ASSERT_NE(toggle, nullptr);
        ASSERT_TRUE(testing::processUntil([&] { return toggle->isChecked() == c.entry; }));
        toggle->click();
        ASSERT_TRUE(testing::processUntil([&] {
            return launchAtLoginSentence(*window) == c.sentence;
        })) << launchAtLoginSentence(*window);
        for (const bool mended : {false, true}) {
            SCOPED_TRACE(mended ? "the folder mended" : "the folder still refusing");
            window->close();
            if (mended && c.frozen) frozen.reset();
            if (mended && !c.frozen) std::filesystem::remove(folder);  // the file in its place
            window = openSettings(app, shell, SettingsViewTab::general);
            ASSERT_NE(window, nullptr);
            // Once the opening's reading of the entry has run.
            bool read = false;
            app.mainExecutor().post([&] { read = true; });
            ASSERT_TRUE(testing::processUntil([&] { return read; }));
            EXPECT_TRUE(testing::processUntil([&] {
                return launchAtLoginSentence(*window) == (mended ? "" : c.sentence);
            })) << launchAtLoginSentence(*window);
            toggle = window->findChild<AccentToggle*>(QStringLiteral("Launch Velto at login"));
            ASSERT_NE(toggle, nullptr);
            EXPECT_EQ(toggle->isChecked(), c.entry);
            EXPECT_EQ(autostart().isEnabled(), c.entry);
        }
        window->close();
    }
}

// Anything but a regular file of an entry's size in the entry's place reads as launch at login
// off, at start and on each opening of the settings, and leaves the application answering: it is
// not opened to find out (a FIFO would hold the main thread for good, a device or a huge file be
// read without end).
TEST_F(AppShellTest, AnEntryThatIsNoRegularFileOfAnEntrysSizeReadsAsOffAndHoldsNothing) {
    namespace fs = std::filesystem;
    std::optional<testing::FifoWithWriter> fifo;
    const struct {
        const char* what;
        std::function<void(const fs::path&)> place;
    } cases[] = {
        {"a FIFO", [&](const fs::path& entry) { fifo.emplace(entry); }},
        {"a file of 256 MB",
         [](const fs::path& entry) {
             std::ofstream(entry) << "[Desktop Entry]\nExec=velto\n";
             fs::resize_file(entry, std::uintmax_t{256} << 20);  // sparse
         }},
        {"a link to /dev/zero",
         [](const fs::path& entry) { fs::create_symlink("/dev/zero", entry); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::HeldThreadGuard guard(std::string("reading ") + c.what + " as the autostart entry",
                                       std::chrono::seconds(15));
        VeltoApplication app(argc_, argv_);
        QTimer beat;
        QObject::connect(&beat, &QTimer::timeout, [&] { guard.beat(); });
        beat.start(100ms);
        // Named after the application, once there is one.
        const auto entry = autostart().file();
        fs::create_directories(entry.parent_path());
        c.place(entry);
        const auto type = fs::symlink_status(entry).type();
        rt::defaultAppStorage()->set("launchAtLogin", rt::PreferenceValue(true));
        AppShell shell(app, launchOptions());
        shell.scheduleLaunch();
        EXPECT_TRUE(testing::processUntil(
            [&] { return !shell.store().state().settings.settings.launchAtLogin; }));
        EXPECT_EQ(rt::defaultAppStorage()->object("launchAtLogin"), rt::PreferenceValue(false));
        for (int opening = 0; opening < 2; ++opening) {
            SettingsWindow* window = openSettings(app, shell, SettingsViewTab::general);
            ASSERT_NE(window, nullptr);
            auto* toggle = window->findChild<AccentToggle*>(QStringLiteral("Launch Velto at login"));
            ASSERT_NE(toggle, nullptr);
            bool answered = false;
            app.mainExecutor().post([&] { answered = true; });
            EXPECT_TRUE(testing::processUntil([&] { return answered; }));
            EXPECT_FALSE(toggle->isChecked());
            window->close();
        }
        if (fifo) EXPECT_FALSE(fifo->opened()) << "the FIFO was opened";
        EXPECT_EQ(fs::symlink_status(entry).type(), type) << "it is left as it was";
        fifo.reset();
        fs::remove(entry);
    }
}

// The root's state, its children's among it, starts from the settings client the application's
// features are given, before any load or observation ran.
TEST_F(AppShellTest, TheFirstSettingsComeFromTheSettingsClientTheFeaturesAreGiven) {
    VeltoApplication app(argc_, argv_);
    auto settings = std::make_shared<rt::InMemoryPreferenceStore>();
    using P = rt::PreferenceValue;
    settings->set("hasCompletedOnboarding", P(true));
    settings->set("shortcutModeRaw", P(std::string("pushToTalk")));
    settings->set("windowPosition", P(std::string("Top Right")));
    settings->set("realtimeConversationVoice", P(std::string("verse")));
    settings->set("selectedLanguage", P(std::string("fr")));
    settings->set("saveToHistory", P(false));
    settings->set("speakerLabelingEnabled", P(true));
    AppShell shell(app, options([settings](rt::DependencyValues& d) {
        d.set<SettingsClient>(SettingsClient::over(settings));
    }));
    const auto& state = shell.store().state();
    EXPECT_EQ(state.appSettings.shortcutModeRaw, "pushToTalk");
    EXPECT_EQ(state.settings.settings.shortcutModeRaw, "pushToTalk");
    EXPECT_EQ(state.settings.settings.windowPosition, "Top Right");
    EXPECT_EQ(state.realtimeConversation.settings.realtimeConversationVoice, "verse");
    EXPECT_EQ(state.fileTranscription.settings.selectedLanguage, "fr");
    EXPECT_FALSE(state.fileTranscription.settings.saveToHistory);
    EXPECT_TRUE(state.fileTranscription.settings.speakerLabelingEnabled);
}

// The onboarding window's shortcut page and last page show the recording shortcut as it is now:
// one changed in the settings while the window is open shows at once, and a page made later
// shows the latest.
TEST_F(AppShellTest, OnboardingShowsTheRecordingShortcutAsTheSettingsChangeIt) {
    VeltoApplication app(argc_, argv_);
    const auto toggleRecording = KeyboardShortcuts::toggleRecording();
    auto& defaults = *rt::defaultAppStorage();
    KeyboardShortcuts::setShortcut(
        toggleRecording, KeyboardShortcut{"d", KeyboardShortcut::control | KeyboardShortcut::shift},
        rt::defaultAppStorage());
    defaults.set("onboardingCurrentStep", rt::PreferenceValue(std::int64_t{4}));
    AppShell shell(app, options());
    ASSERT_TRUE(shell.windows().openWindow("onboarding"));
    auto* onboarding = dynamic_cast<OnboardingWindow*>(shell.windows().window("onboarding"));
    ASSERT_NE(onboarding, nullptr);
    ASSERT_EQ(onboarding->content()->shownStep(), OnboardingFeature::OnboardingStep::shortcut);
    auto configured = [&] {
        return keyCaps(KeyboardShortcuts::getShortcut(toggleRecording, rt::defaultAppStorage()));
    };
    auto keycaps = [&] {
        auto* shown = firstChildOfType<ShortcutKeyDisplay>(*onboarding);
        return shown ? shown->keys() : std::vector<KeyCapText>{};
    };
    EXPECT_EQ(keycaps(), keyCaps(KeyboardShortcut::parse("shift+control+d")));

    // "Reset to Default" on the General page.
    SettingsWindow* settings = openSettings(app, shell, SettingsViewTab::general);
    ASSERT_NE(settings, nullptr);
    settings->findChild<QPushButton*>(QStringLiteral("Reset to Default"))->click();
    ASSERT_EQ(configured(), keyCaps(KeyboardShortcut::parse("control+option+space")));
    EXPECT_TRUE(testing::processUntil([&] { return keycaps() == configured(); }));

    // The last page, made after the change, then changed again while it shows.
    auto badge = [&] {
        auto* shown = firstChildOfType<ShortcutBadge>(*onboarding);
        return shown ? shown->keys() : std::vector<QString>{};
    };
    onboarding->content()->store().send(
        OnboardingFeature::goToStep{OnboardingFeature::OnboardingStep::complete});
    ASSERT_TRUE(testing::processUntil([&] {
        return onboarding->content()->shownStep() == OnboardingFeature::OnboardingStep::complete;
    }));
    EXPECT_EQ(badge(), (std::vector<QString>{QString::fromUtf8("⌃"), QString::fromUtf8("⌥"),
                                             QStringLiteral("Space")}));
    KeyboardShortcuts::setShortcut(
        toggleRecording, KeyboardShortcut{"F5", KeyboardShortcut::option}, rt::defaultAppStorage());
    EXPECT_TRUE(testing::processUntil([&] {
        return badge() == std::vector<QString>{QString::fromUtf8("⌥"), QStringLiteral("F5")};
    })) << badge().size();
    onboarding->close();
}

// An onboarding step on screen takes the appearance chosen in the settings at once, as a step
// made after the choice does: the microphone step's title and body, measured on the rendered
// window, read at WCAG's 4.5:1 or more on its dark background.
TEST_F(AppShellTest, TheOnboardingStepOnScreenFollowsTheAppearanceChosenInTheSettings) {
    VeltoApplication app(argc_, argv_);
    rt::defaultAppStorage()->set("onboardingCurrentStep",
                                 rt::PreferenceValue(static_cast<std::int64_t>(
                                     OnboardingFeature::OnboardingStep::permissions)));
    AppShell shell(app, options());
    ASSERT_TRUE(shell.windows().openWindow("onboarding"));
    auto* onboarding = dynamic_cast<OnboardingWindow*>(shell.windows().window("onboarding"));
    ASSERT_NE(onboarding, nullptr);
    ASSERT_EQ(onboarding->content()->shownStep(), OnboardingFeature::OnboardingStep::permissions);
    QApplication::processEvents();  // painted in the light appearance first

    // Whatever the test ends in, the later tests start in the appearance they had.
    struct RestoredMode {
        decltype(AppearanceResolver::mode()) mode = AppearanceResolver::mode();
        ~RestoredMode() { AppearanceResolver::setMode(mode); }
    } restored;
    SettingsWindow* settings = openSettings(app, shell, SettingsViewTab::general);
    ASSERT_NE(settings, nullptr);
    auto* appearance = settings->findChild<QComboBox*>(QStringLiteral("Appearance"));
    ASSERT_NE(appearance, nullptr);
    const int dark = appearance->findData(QStringLiteral("dark"));
    appearance->setCurrentIndex(dark);
    Q_EMIT appearance->activated(dark);
    QApplication::processEvents();
    ASSERT_EQ(onboarding->content()->shownStep(), OnboardingFeature::OnboardingStep::permissions);

    const QImage image = onboarding->grab().toImage();
    if (const char* dir = std::getenv("VELTO_SCREENSHOTS"))
        image.save(QStringLiteral("%1/onboarding-microphone-after-dark.png")
                       .arg(QString::fromLocal8Bit(dir)));
    for (const char* text : {"Capture your voice instantly",
                             "Speak naturally and watch your words appear as text. Perfect for "
                             "notes, messages, and documents."}) {
        SCOPED_TRACE(text);
        QLabel* label = nullptr;
        for (auto* l : onboarding->findChildren<QLabel*>())
            if (l->text() == QString::fromUtf8(text) && l->isVisibleTo(onboarding)) label = l;
        ASSERT_NE(label, nullptr);
        const QRect area(label->mapTo(onboarding, QPoint(0, 0)), label->size());
        const QColor background = testing::commonColour(image, area);
        EXPECT_LT(testing::relativeLuminance(background), 0.05) << "not the dark window";
        EXPECT_GE(testing::contrastRatio(testing::inkAgainst(image, area, background), background),
                  4.5);
    }
    onboarding->close();
    settings->close();
}

TEST_F(AppShellTest, AnUnreadableStoreIsKeptAsideAndTheApplicationStarts) {
    std::filesystem::create_directories(storeFile().parent_path());
    {
        std::ofstream garbage(storeFile(), std::ios::binary);
        garbage << std::string(4096, '\x7f');
    }
    VeltoApplication app(argc_, argv_);
    AppShell shell(app, options());
    ASSERT_TRUE(shell.movedAsideStore().has_value());
    EXPECT_TRUE(std::filesystem::exists(*shell.movedAsideStore()));
    EXPECT_TRUE(std::filesystem::exists(storeFile()));
    EXPECT_FALSE(titles(app.trayMenu()).empty());
    // The notice names the kept file as written: a folder's name is never read as markup.
    QMessageBox* notice = nullptr;
    for (auto* box : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMessageBox*>(box); m && m->isVisible()) notice = m;
    ASSERT_NE(notice, nullptr);
    EXPECT_NE(notice->text().toStdString().find(shell.movedAsideStore()->string()),
              std::string::npos);
    EXPECT_EQ(notice->textFormat(), Qt::PlainText);
}

// Where the settings cannot be saved the application runs on one store in memory that every
// reader of the standard defaults shares (holding what the file had, when it could be read), and
// says that changes will not outlive the run: a settings folder that cannot be made (its parent
// is a file), and a settings file that opens but refuses writes (read-only).
TEST_F(AppShellTest, SettingsThatCannotBeSavedAreKeptInMemoryAndThePersonIsTold) {
    const auto configHome = std::filesystem::path(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString());
    const auto settingsFile = configHome / "velto" / (applicationId() + ".sqlite3");
    struct Case {
        const char* name;
        std::optional<std::string> storedLanguage;
    };
    for (const Case& c : {Case{"settings folder below a file", std::nullopt},
                          Case{"read-only settings file", std::string("de")}}) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(configHome, ec);
        std::vector<std::unique_ptr<testing::ImmutableFile>> frozen;
        std::string place;
        if (!c.storedLanguage) {
            std::filesystem::create_directories(configHome.parent_path());
            std::ofstream(configHome) << "not a folder";
            place = configHome.string();
        } else {
            std::filesystem::create_directories(settingsFile.parent_path());
            platform::UserDefaults::open(settingsFile)
                ->set("selectedLanguage", rt::PreferenceValue(*c.storedLanguage));
            for (const auto& entry : std::filesystem::directory_iterator(settingsFile.parent_path())) {
                frozen.push_back(std::make_unique<testing::ImmutableFile>(entry.path()));
                if (!frozen.back()->holds()) GTEST_SKIP() << "no immutable attribute on this file system";
            }
            place = settingsFile.string();
        }
        VeltoApplication app(argc_, argv_);
        ASSERT_TRUE(app.settingsUnavailable().has_value());
        EXPECT_EQ(rt::defaultAppStorage()->string("selectedLanguage"), c.storedLanguage);
        std::optional<AppShell> shell;
        ASSERT_NO_THROW(shell.emplace(app, options()));
        rt::defaultAppStorage()->set("pushToTalk", rt::PreferenceValue(true));
        EXPECT_EQ(platform::UserDefaults::standard()->object("pushToTalk"),
                  std::optional(rt::PreferenceValue(true)));

        QMessageBox* notice = nullptr;
        for (auto* box : QApplication::topLevelWidgets())
            if (auto* m = qobject_cast<QMessageBox*>(box); m && m->isVisible()) notice = m;
        ASSERT_NE(notice, nullptr) << "nothing told the person";
        EXPECT_EQ(notice->text().toStdString(),
                  "Velto cannot save its settings. Changes you make are kept only until Velto "
                  "quits.");
        EXPECT_NE(notice->informativeText().toStdString().find(place), std::string::npos)
            << notice->informativeText().toStdString();
        EXPECT_EQ(notice->textFormat(), Qt::PlainText);
    }
}

}  // namespace
}  // namespace velto
