#include "Velto/App/AppShell.h"

#include <unordered_map>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QThread>

#include "Velto/App/AppGateways.h"
#include "Velto/App/ApplicationContainer.h"
#include "Velto/App/DesktopIntegration.h"
#include "Velto/App/GlobalShortcutStore.h"
#include "Velto/App/QtMainExecutor.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/Features/App/ApplicationClient.h"
#include "Velto/HUD/RealtimeWindowClientLive.h"
#include "Velto/HUD/WindowClientLive.h"
#include "Velto/History/HistoryManager.h"
#include "Velto/Services/Auth/AuthManager.h"
#include "Velto/Services/Auth/DeviceIdentifier.h"
#include "Velto/Services/Realtime/RealtimeConversationService.h"
#include "Velto/Services/Realtime/RealtimeInsertion.h"
#include "Velto/Services/Transcription/OnDeviceUtteranceRecognizer.h"
#include "Velto/System/ClipboardClient.h"
#include "runtime/MainActor.h"
#include "platform/desktop/Desktop.h"
#include "platform/desktop/X11Workspace.h"
#include "Velto/Services/Modes/ModesServices.h"
#include "Velto/Services/Modes/VocabularyManager.h"
#include "Velto/System/AppClient.h"
#include "Velto/System/KeyboardShortcuts.h"
#include "Velto/System/SentryClient.h"
#include "Velto/App/OnboardingLaunch.h"
#include "Velto/Windows/FileTranscription/FileTranscriptionView.h"
#include "Velto/Windows/History/HistoryStatisticsQuery.h"
#include "Velto/Windows/History/HistoryView.h"
#include "Velto/Windows/Settings/GeneralPage.h"
#include "Velto/Windows/Settings/SettingsWindow.h"
#include "Velto/Windows/WindowRegistry.h"
#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"
#include "runtime/Error.h"
#include "runtime/Logger.h"

namespace velto {

namespace {

const rt::Logger& shellLogger() {
    static const rt::Logger log(applicationId(), "AppShell");
    return log;
}

// Notices that belong to no window: the shell closes those still open when it goes. Main thread.
std::vector<QPointer<QMessageBox>>& openNotices() {
    static std::vector<QPointer<QMessageBox>> notices;
    return notices;
}

// Shows the box's texts as written, never read as markup. The box gives its text format to its
// main text only: called once the informative text, whose label it makes then, is set.
void showAsWritten(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
    if (auto* notes = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        notes->setTextFormat(Qt::PlainText);
}

// Shows a notice without blocking the application, in front of the other applications' windows.
void present(QMessageBox* box) {
    if (!box->testAttribute(Qt::WA_DeleteOnClose)) {
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        std::erase_if(openNotices(), [](const QPointer<QMessageBox>& p) { return p.isNull(); });
        openNotices().emplace_back(box);
    }
    box->show();
    box->raise();
    box->activateWindow();
}

// The About box. Qt sizes a message box to its text and adds little for the title, but a
// window manager's title bar also holds an icon and its buttons: "About Velto" was cut short.
// Its colours follow the appearance as the settings window's do.
class AboutBox final : public QMessageBox {
public:
    AboutBox()
        : QMessageBox(QMessageBox::NoIcon, QStringLiteral("About Velto"),
                      QStringLiteral("Velto\nVersion %1 (%2)")
                          .arg(QString::fromStdString(AppClient::appVersion()),
                               QString::fromStdString(AppClient::appBuild())),
                      QMessageBox::Ok) {
        // Before the spacer: a new icon lays the box out afresh.
        if (!QApplication::windowIcon().isNull())
            setIconPixmap(QApplication::windowIcon().pixmap(64));
        QFont titleFont = font();
        titleFont.setBold(true);
        const int width = QFontMetrics(titleFont).horizontalAdvance(windowTitle()) + titleBarRoom;
        if (auto* grid = qobject_cast<QGridLayout*>(layout()))
            grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                          grid->rowCount(), 0, 1, grid->columnCount());
        setPalette(settingsPalette());
        drawnIn_ = AppearanceResolver::current();
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        followAppearance(*this, drawnIn_, [this] { setPalette(settingsPalette()); });
        QMessageBox::paintEvent(e);
    }

private:
    // A title bar's icon and its close, maximise and minimise buttons, with their margins.
    static constexpr int titleBarRoom = 160;
    std::optional<core::Appearance> drawnIn_;
};

// The local Escape monitor: while Escape can cancel a dictation or a conversation (the root's
// routing says so), Escape addressed to one of the application's windows goes to the delegate
// and never reaches the window, nor a shortcut bound to it. Otherwise it is the window's: a
// sheet or a notice closes on it. Other keys pass unchanged.
class LocalEscapeFilter final : public QObject {
public:
    LocalEscapeFilter(AppDelegate& delegate, std::function<bool()> cancels)
        : delegate_(delegate), cancels_(std::move(cancels)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
            return QObject::eventFilter(watched, event);
        auto* key = static_cast<QKeyEvent*>(event);
        // An open menu keeps its own Escape, which closes it.
        if (key->key() != Qt::Key_Escape || !delegate_.hasLocalEscapeMonitor() ||
            QApplication::activePopupWidget() || !cancels_())
            return QObject::eventFilter(watched, event);
        // Taking the override keeps a shortcut from firing; the key press that follows is kept
        // from the window here.
        if (event->type() == QEvent::KeyPress && !delegate_.localEscapeKeyDown(key->isAutoRepeat()))
            return false;
        event->accept();
        return true;
    }

private:
    AppDelegate& delegate_;
    std::function<bool()> cancels_;
};

void applyStoredAppearance() {
    applyAppearance(
        rt::coerceString(rt::defaultAppStorage()->object(appearanceKey)).value_or("system"));
}

std::string recordingShortcutText() {
    auto shortcut = KeyboardShortcuts::getShortcut(KeyboardShortcuts::toggleRecording(),
                                                   rt::defaultAppStorage());
    return shortcut ? shortcutDisplayText(*shortcut) : std::string();
}

void registerFileTranscriptionWindow(WindowRegistry& windows, rt::Store<AppFeature>& store) {
    windows.registerWindow("fileTranscription", [&store] {
        using Feature = FileTranscriptionFeature;
        auto child = store.scope<Feature::State, Feature::Action>(
            [](const AppFeature::State& s) -> const Feature::State& { return s.fileTranscription; },
            [](Feature::Action a) { return AppFeature::Action(AppFeature::fileTranscription{std::move(a)}); });
        auto view = std::make_unique<FileTranscriptionView>(
            [child](Feature::Action a) { child.send(std::move(a)); });
        view->render(child.state());
        view->keep(child.observe([raw = view.get()](const Feature::State& s) { raw->render(s); }));
        view->resize(700, 600);
        return view;
    });
}

// The settings window opened and brought to the front, as the tray menu's "Settings..." does.
void openSettings(rt::Store<AppFeature>& store) {
    store.send(AppFeature::openWindow{AppFeature::ActiveWindow::settings});
    openAndBringToFront("settings");
}

void registerHistoryWindow(WindowRegistry& windows, rt::Store<AppFeature>& store) {
    windows.registerWindow("history", [&store] {
        using Feature = HistoryFeature;
        auto child = store.scope<Feature::State, Feature::Action>(
            [](const AppFeature::State& s) -> const Feature::State& { return s.history; },
            [](Feature::Action a) { return AppFeature::Action(AppFeature::history{std::move(a)}); });
        HistoryViewEnvironment env;
        env.executor = rt::MainExecutor::shared();
        env.copyText = [](const std::string& text) {
            QApplication::clipboard()->setText(QString::fromStdString(text));
        };
        env.statistics = [](history_view::StatisticsReply reply) -> std::shared_ptr<void> {
            try {
                return history_view::countStoredHistoryStatistics(
                    HistoryManager::shared(), *rt::MainExecutor::shared(), std::move(reply));
            } catch (const std::exception& e) {
                shellLogger().error("History statistics unavailable: " + std::string(e.what()));
                return nullptr;
            }
        };
        env.chooseSaveFile = [](const std::string& proposed,
                                const std::string& filter) -> std::optional<std::string> {
            const auto path = QFileDialog::getSaveFileName(QApplication::activeWindow(), QString(),
                                                           proposedSavePath(proposed),
                                                           QString::fromStdString(filter));
            if (path.isEmpty()) return std::nullopt;
            return path.toStdString();
        };
        env.alert = [](const std::string& title, const std::string& message) {
            showWarning(title, message);
        };
        env.openSettings = [&store] { openSettings(store); };
        auto view = std::make_unique<HistoryView>([child](Feature::Action a) { child.send(std::move(a)); },
                                                  std::move(env));
        view->render(child.state());
        view->keep(child.observe([raw = view.get()](const Feature::State& s) { raw->render(s); }));
        view->resize(HistoryView::defaultWidth, HistoryView::defaultHeight);
        return view;
    });
}

// The settings pages' store: the root store's settings child, observed after every action that
// changed the root's state.
SettingsStore settingsStore(rt::Store<AppFeature>& store) {
    return SettingsStore{
        .state = [&store]() -> const SettingsFeature::State& { return store.state().settings; },
        .send = [&store](SettingsFeature::Action a) { store.send(AppFeature::settings{std::move(a)}); },
        .observe =
            [&store](std::function<void()> fn) {
                return store.observe([fn = std::move(fn)](const AppFeature::State&) { fn(); });
            },
    };
}

SettingsEnvironment settingsEnvironment(rt::Store<AppFeature>& store,
                                        std::shared_ptr<ShortcutStore> shortcuts) {
    return SettingsEnvironment{
        .shortcuts = std::move(shortcuts),
        .clock = rt::ContinuousClock::shared(),
        .chooseSaveFile =
            [](const std::string& proposed, const std::string& filter) -> std::optional<std::string> {
            const auto path = QFileDialog::getSaveFileName(
                QApplication::activeWindow(), QString(), proposedSavePath(proposed),
                QString::fromStdString(filter));
            if (path.isEmpty()) return std::nullopt;
            return path.toStdString();
        },
        .alert =
            [](const std::string& message, const std::string& informative) {
                showWarning("Velto", message, informative);
            },
        .copyText =
            [](const std::string& text) {
                QGuiApplication::clipboard()->setText(QString::fromStdString(text));
            },
        .openHistory =
            [&store] {
                store.send(AppFeature::openWindow{AppFeature::ActiveWindow::history});
                openAndBringToFront("history");
            },
        .pendingVocabularyOperations =
            [] {
                const auto services = ModesServices::shared();
                return services ? static_cast<std::int64_t>(services->vocabularyQueue()->count())
                                : std::int64_t{0};
            },
        .pendingVocabularyChanges =
            [] {
                std::vector<PendingVocabularyChange> changes;
                const auto services = ModesServices::shared();
                if (!services) return changes;
                const auto operations = services->vocabularyQueue()->pendingOperations();
                if (operations.empty()) return changes;
                // Only the queued entries are read: the queue is short, the vocabulary may not be.
                std::unordered_map<rt::Uuid, bool> failed;
                for (const auto& op : operations) {
                    auto [at, added] = failed.try_emplace(op->entryId(), false);
                    if (added) {
                        const auto entry = services->vocabulary()->fetchEntry(op->entryId());
                        at->second = entry && entry->syncStatus() == SyncStatus::error;
                    }
                    changes.push_back({op->entryId(), op->retryCount(), at->second});
                }
                return changes;
            },
        .observeCustomModeSyncStatuses =
            [](std::function<void(const SettingsEnvironment::CustomModeSyncStatuses&)> handler) {
                const auto services = ModesServices::shared();
                return services ? services->customModes()->observeSyncStatuses(std::move(handler))
                                : rt::Subscription();
            },
    };
}

}  // namespace

namespace {

// The updater's answer, on the main thread: a notice that blocks nothing. The version and the
// release notes are the feed's, so both texts are shown as written, never read as markup.
void showUpdateNotice(const QString& text, const QString& details) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, [text, details] {
        // One notice, the latest answer's: each check asked from the tray stacked one more box
        // on the last, all saying the same, each to be closed.
        static QPointer<QMessageBox> notice;
        if (!notice) notice = new QMessageBox(QMessageBox::Information, QStringLiteral("Velto"), {});
        notice->setText(text);
        notice->setInformativeText(details);
        showAsWritten(*notice);
        present(notice);
    });
}

}  // namespace

void showWarning(const std::string& title, const std::string& message,
                 const std::string& informative) {
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(title),
                    QString::fromStdString(message), QMessageBox::Ok, QApplication::activeWindow());
    if (!informative.empty()) box.setInformativeText(QString::fromStdString(informative));
    showAsWritten(box);
    box.exec();
}

UpdateManager::Environment applicationUpdaterEnvironment() {
    const bool nightly = urlSchemeForApplicationId(applicationId()) == "velto-nightly";
    return UpdateManager::Environment{
        .session = platform::URLSession::shared(),
        .apiServerURL = [] { return client::VeltoAPI::apiServerURL(); },
        .currentVersion = AppClient::appVersion(),
        .channel = nightly ? "nightly" : "stable",
        .defaults = rt::defaultAppStorage(),
        .now = [] { return rt::Date::systemNow(); },
        .announce =
            [](const std::string& version, const std::string& notes) {
                showUpdateNotice(QStringLiteral("Velto %1 is available.")
                                     .arg(QString::fromStdString(version)),
                                 QString::fromStdString(notes));
            },
        .report =
            [](const std::string& message) {
                showUpdateNotice(QString::fromStdString(message), QString());
            },
    };
}

AppShell::AppShell(VeltoApplication& app, Options options)
    : app_(app), options_(std::move(options)), context_(std::make_unique<QObject>()) {
    // Before the tray menu can make the updater on its first showing.
    UpdateManager::setSharedEnvironment(applicationUpdaterEnvironment());
    openApplicationStore();
    installRootStore();
    installRecording();
    installRealtimeConversation();
    installApp();
    windows_ = std::make_unique<WindowRegistry>(app_.mainExecutor());
    WindowRegistry::setShared(windows_.get());
    installFileTranscription();
    installHistory();
    installSettings();
    installOnboarding();
    installStatusMenu();
    installDelegate();
    showStoreNotice();
}

// The application's data store, and the modes services over it.
void AppShell::openApplicationStore() {
    auto opened = [&] {
        try {
            return ApplicationContainer::open(
                options_.storeFile.value_or(ApplicationContainer::defaultFile()));
        } catch (const std::exception&) {
            // Not even a fresh store can be made: nothing of the application works without one.
            const std::string message =
                "Could not create ModelContainer: " + rt::describe(std::current_exception());
            shellLogger().error(message);
            throw rt::GenericError(message);
        }
    }();
    if (opened.movedAside) {
        movedAside_ = opened.movedAside;
        shellLogger().error("The application store could not be opened (" + opened.openError +
                       "); it was moved to " + movedAside_->string() + " and a new one was made");
        SentryClient::liveValue().captureMessage("app.store.moved_aside", SentryLogLevel::error,
                                                 {{"reason", opened.openError}});
    }
    modes_ = std::make_shared<ModesServices>(opened.container, ModesServices::Options{});
    ModesServices::install(modes_);
}

// The root store over the live gateways (and the test's overrides).
void AppShell::installRootStore() {
    auto prepare = options_.prepare;
    rt::DependencyValues values;
    installAppGateways(values, GatewayClients::live());
    if (prepare) prepare(values);
    // The state's first settings come from the settings client its features read and write.
    auto initial = rt::DependencyValues::withValues(values, [] { return AppFeature::State{}; });
    store_ = std::make_unique<rt::Store<AppFeature>>(
        std::move(initial), [values](rt::DependencyValues& d) { d = values; },
        &app_.mainExecutor());
}

// The dictation's HUD.
void AppShell::installRecording() {
    if (options_.hud)
        hud_ = installLiveWindowClient(
            store_->scope<RecordingFeature::State, RecordingFeature::Action>(
                [](const AppFeature::State& s) -> const RecordingFeature::State& {
                    return s.recording;
                },
                [](RecordingFeature::Action a) -> AppFeature::Action {
                    return AppFeature::recording{std::move(a)};
                }),
            app_.mainExecutor());
}

// The realtime conversation: its service, the insertion of a hand-off and its panel.
void AppShell::installRealtimeConversation() {
    // The one voice session of the process, over the one conversation audio; a hand-off is
    // approved by voice with the on-device model when one is installed, and the panel says so.
    auto utterances = std::make_shared<OnDeviceUtteranceRecognizer>();
    if (options_.hud)
        realtimeWindow_ = installLiveRealtimeWindowClient(
            store_->scope<RealtimeConversationFeature::State, RealtimeConversationFeature::Action>(
                [](const AppFeature::State& s) -> const RealtimeConversationFeature::State& {
                    return s.realtimeConversation;
                },
                [](RealtimeConversationFeature::Action a) -> AppFeature::Action {
                    return AppFeature::realtimeConversation{std::move(a)};
                }),
            app_.mainExecutor(),
            [utterances] { return utterances->installedVersion().has_value(); });
    realtime_ = RealtimeConversationService::make(
        {.audio = RealtimeAudioClient::liveValue(),
         .cookieProvider = [] { return AuthManager::shared().getCookieString(); },
         .deviceId = [] { return DeviceIdentifier::shared().deviceId(); },
         .apiBaseURL =
             [] { return client::VeltoAPIEndpoints::current().apiServerURL.absoluteString(); },
         .tls = {},
         .localRecognition = {
             .isAvailable = [utterances] { return utterances->installedVersion().has_value(); },
             .recognize =
                 [utterances](std::vector<float> samples, double rate) {
                     return utterances->recognize(std::move(samples), rate);
                 }}});
    RealtimeConversationClient::installLiveValue(realtime_->client());
    auto clipboard = ClipboardClient::liveValue();
    RealtimeInsertionClient::installLiveValue(makeRealtimeInsertionClient({
        .isTextFieldFocused = clipboard.isTextFieldFocused,
        .copyToClipboard = clipboard.copyToClipboard,
        .simulatePaste = [paste = clipboard.simulatePaste] { return paste() == PasteOutcome::pasted; },
        // On the insertion's task: the clipboard's owner may answer late or never.
        .clipboardText = [] { return platform::DesktopServices::current().pasteboard->string(); },
        .activateApplication =
            [](const std::string& windowClass) {
                auto workspace = std::dynamic_pointer_cast<platform::X11Workspace>(
                    platform::DesktopServices::current().workspace);
                return workspace && workspace->activateApplication(windowClass);
            },
        .clock = rt::ContinuousClock::shared(),
    }));
}

// The About panel, quitting and the appearance.
void AppShell::installApp() {
    ApplicationClient::installLive(ApplicationClient{
        .showAboutPanel =
            [] {
                QMetaObject::invokeMethod(qApp, [] {
                    static QPointer<QMessageBox> about;
                    if (!about) about = new AboutBox;
                    present(about);
                });
            },
        .terminate = [] { QMetaObject::invokeMethod(qApp, [] { QApplication::quit(); }); },
    });

    migrateAppearance(*rt::defaultAppStorage());
    applyStoredAppearance();
    // An appearance stored elsewhere (the shared settings, a link) applies at once, as one chosen
    // on the settings page does; applied on the event loop, since the write may come from any
    // thread.
    appearanceChanges_ = rt::defaultAppStorage()->observe(
        std::string(appearanceKey), [context = context_.get()](const std::string&) {
            QMetaObject::invokeMethod(context, [] { applyStoredAppearance(); });
        });
}

// The file transcription window.
void AppShell::installFileTranscription() {
    registerFileTranscriptionWindow(*windows_, *store_);
}

// The history window.
void AppShell::installHistory() {
    registerHistoryWindow(*windows_, *store_);
}

// The settings window, with the global shortcuts it records.
void AppShell::installSettings() {
    auto shortcuts = std::make_shared<GlobalShortcutStore>(
        [this](const KeyboardShortcuts::Name& name, const std::optional<KeyboardShortcut>& s) {
            return delegate_->rebindShortcut(name, s);
        },
        // The windows go after the delegate: a recording that ends with them (a quit while
        // recording) has no shortcuts left to let through.
        [this](bool suspended) {
            if (delegate_) delegate_->suspendShortcuts(suspended);
        });
    windows_->registerWindow("settings", [this, shortcuts] {
        return std::make_unique<SettingsWindow>(settingsStore(*store_),
                                                settingsEnvironment(*store_, shortcuts));
    });
}

// The onboarding window, shown by itself on the first launch.
void AppShell::installOnboarding() {
    OnboardingLaunch{options_.releaseSingleInstance}.registerWindow(*windows_, *store_,
                                                                    app_.mainExecutor());
    // A notice shown at the start (a shortcut another application holds) stays in front of the
    // walk-through, which would otherwise cover it while teaching that very shortcut.
    firstLaunch_ = OnboardingLaunch::scheduleFirstLaunch(*windows_, app_.mainExecutor(), [this] {
        if (!shortcutNotice_ || !shortcutNotice_->isVisible()) return;
        shortcutNotice_->raise();
        shortcutNotice_->activateWindow();
    });
}

// The tray menu.
void AppShell::installStatusMenu() {
    // The menu offers the windows that are built, and the realtime conversation beside its panel.
    const MenuBarOffer offer{.realtimeConversation = realtimeWindow_ != nullptr,
                             .fileTranscription = windows_->isRegistered("fileTranscription"),
                             .history = windows_->isRegistered("history"),
                             .settings = windows_->isRegistered("settings")};
    statusMenu_ = std::make_unique<StatusMenu>(
        store_->view(), app_.trayIcon(), app_.trayMenu(),
        MenuBarEnvironment{recordingShortcutText(), AppClient::appVersion(), offer},
        app_.mainExecutor(), [](const std::string& id) { openAndBringToFront(id); });
    // A shortcut recorded in the settings shows in the menu at once; redrawn from the event
    // loop, since the write may come from any thread.
    shortcutChanges_ = rt::defaultAppStorage()->observe(
        KeyboardShortcuts::storageKey(KeyboardShortcuts::toggleRecording()),
        [context = context_.get(), menu = statusMenu_.get()](const std::string&) {
            QMetaObject::invokeMethod(context, [menu] {
                menu->setRecordingShortcut(recordingShortcutText());
            });
        });
}

// The delegate that receives the shortcuts, Escape, the application's state and its URLs.
void AppShell::installDelegate() {
    auto* store = store_.get();
    delegate_ =
        std::make_unique<AppDelegate>([store](AppFeature::Action a) { store->send(std::move(a)); },
                                      AppDelegate::Options{options_.globalInput, options_.out});
    escapeFilter_ = std::make_unique<LocalEscapeFilter>(
        *delegate_, [store] { return AppFeature::escapeRoute(store->state()).has_value(); });
    qApp->installEventFilter(escapeFilter_.get());
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, context_.get(),
                     [this] { delegate_->applicationWillTerminate(); });
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, context_.get(),
                     [this](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive)
                             delegate_->applicationDidBecomeActive();
                     });
    setIncomingURLHandler([this](const std::string& url) {
        // A later launch without a link (from the applications menu): on a desktop without a
        // tray, where the menu cannot be reached, it opens the settings window instead of doing
        // nothing.
        if (url.empty()) {
            if (!QSystemTrayIcon::isSystemTrayAvailable()) openSettings(*store_);
            return;
        }
        delegate_->openURLs({url});
    });
}

// Tells the user a store that could not be opened was moved aside, and settings that cannot be
// saved.
void AppShell::showStoreNotice() {
    if (movedAside_) {
        storeNotice_ = std::make_unique<QMessageBox>(
            QMessageBox::Warning, QStringLiteral("Velto"),
            QStringLiteral("Velto could not open its data store and started with a new one. "
                           "The old store was kept at:\n%1")
                .arg(QString::fromStdString(movedAside_->string())));
        showAsWritten(*storeNotice_);  // the folder's name is the desktop's, never markup
        storeNotice_->setModal(false);
        storeNotice_->show();
    }
    // Otherwise each change of a setting would be lost at quit without a word.
    if (const auto& reason = app_.settingsUnavailable()) {
        auto* box = new QMessageBox(
            QMessageBox::Warning, QStringLiteral("Velto"),
            QStringLiteral("Velto cannot save its settings. Changes you make are kept only until "
                           "Velto quits."));
        box->setInformativeText(QString::fromStdString(*reason));
        showAsWritten(*box);
        present(box);
    }
}

AppShell::~AppShell() {
    if (firstLaunch_) firstLaunch_->cancel();
    setIncomingURLHandler(nullptr);
    shortcutChanges_ = {};
    appearanceChanges_ = {};
    ApplicationClient::installLive(ApplicationClient{});
    context_.reset();
    escapeFilter_.reset();
    delegate_.reset();
    statusMenu_.reset();
    // Windows go before the store their views read.
    WindowRegistry::setShared(nullptr);
    windows_.reset();
    // Effects end before the services they reach: they are cancelled and given a moment to
    // return from the client call they are in.
    store_->cancelEffects();
    QElapsedTimer waited;
    waited.start();
    while (store_->hasEffectsInFlight() && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    // Notices the effects asked for last are shown before the open ones are closed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    for (auto& notice : openNotices()) delete notice.data();
    openNotices().clear();
    store_.reset();
    hud_.reset();
    WindowClient::installLiveValue(std::nullopt);
    realtimeWindow_.reset();
    RealtimeWindowClient::installLiveValue(std::nullopt);
    RealtimeConversationClient::installLiveValue(std::nullopt);
    RealtimeInsertionClient::installLiveValue(std::nullopt);
    // Its socket calls block, which the main thread may not.
    rt::Task::detached([realtime = std::move(realtime_)] { realtime->disconnect(); }).join();
    ModesServices::install(nullptr);
    modes_.reset();
}

void AppShell::scheduleLaunch() {
    app_.mainExecutor().post([this] {
        delegate_->applicationDidFinishLaunching();
        showShortcutNotice();
    });
}

// A stored shortcut that another application took meanwhile would do nothing, unexplained.
void AppShell::showShortcutNotice() {
    QStringList names;
    for (const auto& shortcut : delegate_->unavailableShortcuts())
        if (auto shown = recorderShortcut(shortcut))
            names << QString::fromStdString(shown->displayText());
    if (names.isEmpty()) return;
    shortcutNotice_ = std::make_unique<QMessageBox>(
        QMessageBox::Warning, QStringLiteral("Velto"),
        QStringLiteral("The shortcut %1 is used by another application, so it does not start a "
                       "dictation. Choose a different one in Settings, General.")
            .arg(names.join(QStringLiteral(", "))));
    shortcutNotice_->setTextFormat(Qt::PlainText);
    shortcutNotice_->setModal(false);
    shortcutNotice_->show();
}

}  // namespace velto
