#include "Velto/App/VeltoApplication.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include "Velto/App/DesktopIntegration.h"
#include "Velto/App/MicrophoneAccessAlert.h"
#include "Velto/App/QtMainExecutor.h"
#include "Velto/Audio/AudioStorageService.h"
#include "Velto/DesignSystem/ScrollBarStyle.h"
#include "Velto/DesignSystem/FocusRing.h"
#include "Velto/DesignSystem/WheelGuard.h"
#include "Velto/Services/Auth/AuthManager.h"
#include "VeltoClient/Configuration/InfoDictionary.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"
#include "runtime/PreferenceStore.h"

namespace velto {

std::string applicationId() {
#ifdef NDEBUG
    return std::string(releaseApplicationId);
#else
    return std::string(releaseApplicationId) + ".debug";
#endif
}

namespace {

const rt::Logger& logger() {
    static const rt::Logger log(applicationId(), "VeltoApplication");
    return log;
}

// Settings live in the standard user defaults of the application's domain. When the settings
// file cannot be opened, or opens but refuses writes (read-only, or on a read-only file system),
// the application still runs, on settings kept in memory (a copy of the file's when it could be
// read), which every reader of the standard defaults then shares. The reason, when it does.
std::optional<std::string> installStandardDefaults() {
    platform::UserDefaults::setStandardDomain(applicationId());
    std::shared_ptr<platform::UserDefaults> file;
    try {
        file = platform::UserDefaults::standard();
        // Removing a key no one stores writes nothing, yet fails where writes do.
        file->remove("velto.settingsWriteCheck");
        rt::setDefaultAppStorage(file);
        return std::nullopt;
    } catch (const rt::Error& e) {
        rt::Logger(applicationId(), "VeltoApplication")
            .error("Settings cannot be stored, using memory for this run: " + e.description());
        auto memory = platform::UserDefaults::inMemory();
        try {
            if (file)
                for (const auto& key : file->keys())
                    if (auto value = file->object(key)) memory->set(key, *value);
        } catch (const rt::Error& unreadable) {
            rt::Logger(applicationId(), "VeltoApplication")
                .error("The stored settings cannot be read either: " + unreadable.description());
        }
        platform::UserDefaults::setStandardReplacement(memory);
        rt::setDefaultAppStorage(memory);
        return e.description();
    }
}
// Termination signals reach the event loop through a pipe: a handler may only write.
constexpr std::array terminationSignals{SIGTERM, SIGINT, SIGHUP};
int terminationPipe[2] = {-1, -1};
struct sigaction previousHandlers[terminationSignals.size()];

void onTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(terminationPipe[1], &byte, 1);
    errno = saved;
}

bool installTerminationHandlers() {
    if (terminationPipe[0] >= 0) return false;  // one application per process
    if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < terminationSignals.size(); ++i)
        ::sigaction(terminationSignals[i], &action, &previousHandlers[i]);
    return true;
}

void removeTerminationHandlers() {
    for (std::size_t i = 0; i < terminationSignals.size(); ++i)
        ::sigaction(terminationSignals[i], &previousHandlers[i], nullptr);
    ::close(terminationPipe[0]);
    ::close(terminationPipe[1]);
    terminationPipe[0] = terminationPipe[1] = -1;
}

// Ctrl+Q in any of the application's windows chooses the tray's "Quit Velto". The action's own
// shortcut belongs to the tray menu, which is shown only while open and, on a desktop without a
// tray, never: Qt fires no shortcut of a hidden widget. A focused widget that takes the keys for
// itself (the shortcut recorder, recording) claims them by accepting the override, as it would
// against any shortcut, and gets them.
class QuitShortcut final : public QObject {
public:
    explicit QuitShortcut(QAction& quit) : QObject(&quit), quit_(quit) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Widgets only: the key press reaches the window first, before its focused widget.
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
            return QObject::eventFilter(watched, event);
        auto* key = static_cast<QKeyEvent*>(event);
        // The row's own shortcut, the one it shows: the platform's Quit keys depend on its
        // keyboard scheme, which has none in some (offscreen).
        if (!quit_.shortcuts().contains(QKeySequence(key->keyCombination())))
            return QObject::eventFilter(watched, event);
        QKeyEvent claim(QEvent::ShortcutOverride, key->key(), key->modifiers(), key->text());
        claim.ignore();
        QCoreApplication::sendEvent(watched, &claim);
        if (claim.isAccepted()) return QObject::eventFilter(watched, event);
        quit_.trigger();
        return true;
    }

private:
    QAction& quit_;
};

}  // namespace

QIcon drawTrayIcon(const QColor& dot) {
    constexpr int size = 64;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(Qt::black);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawRoundedRect(QRectF(22, 6, 20, 34), 10, 10);  // capsule
    QPen pen(ink, 4, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(14, 18, 36, 32), 180 * 16, 180 * 16);  // cradle
    p.drawLine(QPointF(32, 50), QPointF(32, 58));
    p.drawLine(QPointF(22, 58), QPointF(42, 58));
    if (dot.alpha() > 0) {
        // The dot sits over the bottom-right corner.
        p.setPen(Qt::NoPen);
        p.setBrush(dot);
        p.drawEllipse(QRectF(size - 22, size - 22, 22, 22));
    }
    p.end();
    return QIcon(pixmap);
}

VeltoApplication::VeltoApplication(int& argc, char** argv) {
    app_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velto"));
    // No display name: Qt would append it to every window title ("Velto Settings — Velto").
    // The application name stands for it wherever one is asked for.
    QApplication::setApplicationVersion(QStringLiteral(VELTO_VERSION));
    QGuiApplication::setDesktopFileName(QString::fromStdString(applicationId()));
    QApplication::setQuitOnLastWindowClosed(false);
    // Before any window: every scroll bar is drawn in the current appearance's tokens.
    installScrollBarStyle();
    // Before any window too: a wheel scrolls a page rather than the settings it passes over.
    installWheelGuard();
    // And the keyboard focus shows on the custom-painted controls.
    installFocusRing();
    // The build's identity, read where the code asks for the bundle's information.
    client::InfoDictionary::install({{"CFBundleIdentifier", applicationId()},
                                     {"CFBundleShortVersionString", VELTO_VERSION},
                                     {"CFBundleVersion", VELTO_BUILD_NUMBER}});
    quitAfterLaunch_ = QApplication::arguments().contains(QStringLiteral("--quit-after-launch"));
    // The account's browser sign-in calls back on this build's link scheme, the one its desktop
    // entry hands over, and keeps its cookies in this build's keyring item.
    AuthManager::setSharedEnvironment({.bundleIdentifier = applicationId()});

    executor_ = std::make_unique<QtMainExecutor>();
    rt::MainExecutor::setShared(executor_.get());
    settingsUnavailable_ = installStandardDefaults();
    AudioStorageService::configureShared({AudioStorageService::dataDirectory(applicationId())});
    installMicrophoneAccessAlert();
    installDesktopIntegration();

    trayMenu_ = std::make_unique<QMenu>();
    quitAction_ = trayMenu_->addAction(QStringLiteral("Quit Velto"));
    quitAction_->setShortcut(QKeySequence::Quit);
    QObject::connect(quitAction_, &QAction::triggered, [this] { quit(); });
    // Goes with the action.
    app_->installEventFilter(new QuitShortcut(*quitAction_));

    trayIcon_ = std::make_unique<QSystemTrayIcon>(drawTrayIcon(Qt::transparent));
    trayIcon_->setToolTip(QStringLiteral("Velto"));
    trayIcon_->setContextMenu(trayMenu_.get());
    // On X11 Qt adds the entry once a tray appears, so the icon is shown even before there is
    // one; other platforms without a tray (headless) have nothing to show it in.
    const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    const bool trayMayAppear = QGuiApplication::platformName() == QLatin1String("xcb");
    if (!trayAvailable)
        logger().notice(trayMayAppear ? "No system tray yet; the icon appears once one does"
                                      : "No system tray available; running without a tray icon");
    if (trayAvailable || trayMayAppear) trayIcon_->show();
    // After the icon: Qt's connection for it must not wait on the accessibility bus.
    joinAccessibilityBus();

    if (installTerminationHandlers()) {
        terminationNotifier_ =
            std::make_unique<QSocketNotifier>(terminationPipe[0], QSocketNotifier::Read);
        QObject::connect(terminationNotifier_.get(), &QSocketNotifier::activated, [this] {
            char bytes[16];
            while (::read(terminationPipe[0], bytes, sizeof bytes) > 0) {
            }
            logger().notice("Asked to terminate; quitting");
            quit();
        });
    }
}

VeltoApplication::~VeltoApplication() {
    if (terminationNotifier_) {
        terminationNotifier_.reset();
        removeTerminationHandlers();
    }
    trayIcon_.reset();
    trayMenu_.reset();
    if (settingsUnavailable_) platform::UserDefaults::setStandardReplacement(nullptr);
    // The executor withdraws as the shared one when it goes: tasks still running (a
    // linked-accounts load, a sync) then find none, and their calls it held end cancelled.
    executor_.reset();
    // Widgets handed to deleteLater after the loop's last turn (a window's replaced rows) would
    // outlive the application: nothing runs their deletion once it is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app_.reset();
}

int VeltoApplication::exec() {
    if (quitAfterLaunch_) executor_->post([this] { quit(); });
    return QApplication::exec();
}

void VeltoApplication::quit() {
    QApplication::exit(0);
}

}  // namespace velto
