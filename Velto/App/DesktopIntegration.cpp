#include "Velto/App/DesktopIntegration.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QMimeData>
#include <QFileDialog>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QGuiApplication>
#include <QString>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "Velto/App/VeltoApplication.h"
#include "Velto/Audio/MediaPlaybackClient.h"
#include "Velto/System/FileClient.h"
#include "platform/desktop/AtspiAccessibility.h"
#include "platform/desktop/X11ClipboardReader.h"
#include "platform/desktop/DesktopEntry.h"
#include "platform/desktop/SingleInstance.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "platform/desktop/X11Workspace.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"
#include "runtime/Text.h"
#include "runtime/XdgFolders.h"

extern char** environ;

namespace velto {
namespace {

const rt::Logger& logger() {
    static const rt::Logger log(applicationId(), "DesktopIntegration");
    return log;
}

// Runs a tool with arguments (never through a shell) and waits for it; missing tools are fine.
void runTool(std::vector<std::string> command) {
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool onPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && ::access((std::filesystem::path(folder) / tool).c_str(), X_OK) == 0)
            return true;
    return false;
}

struct IncomingURLs {
    std::mutex mutex;
    std::function<void(const std::string&)> handler;
    std::deque<std::string> waiting;
};
IncomingURLs& incoming() {
    static IncomingURLs urls;
    return urls;
}

// Delivers waiting URLs to the handler; main thread.
void drainIncomingURLs() {
    for (;;) {
        std::function<void(const std::string&)> handler;
        std::string url;
        {
            auto& urls = incoming();
            std::lock_guard lock(urls.mutex);
            if (!urls.handler || urls.waiting.empty()) return;
            handler = urls.handler;
            url = std::move(urls.waiting.front());
            urls.waiting.pop_front();
        }
        handler(url);
    }
}

void onMain(std::function<void()> fn) {
    if (!rt::MainExecutor::postToShared(fn)) fn();
}

// A restart's request for the socket, as a message on it: no URL starts with a space.
constexpr std::string_view takeOverMessage = " take-over ";
constexpr std::string_view takeOverOption = "--take-over=";
// How long a new instance waits for the running one to let the socket go.
constexpr auto takeOverWait = rt::seconds(10);

// The handler of the restart waiting for its new instance's request; main thread.
std::function<void(const std::string& token)>& takeOverHandler() {
    static std::function<void(const std::string&)> handler;
    return handler;
}

// A later launch without a link, as a message: the platform layer drops empty ones, which a
// launch whose link was dropped sends.
constexpr std::string_view launchMessage = " launch ";

void receiveMessage(const std::string& message) {
    if (message == launchMessage) return receiveIncomingURL("");
    if (!message.starts_with(takeOverMessage)) return receiveIncomingURL(message);
    onMain([token = message.substr(takeOverMessage.size())] {
        if (auto handler = takeOverHandler()) handler(token);
    });
}

std::optional<std::string> takeOverToken(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments)
        if (argument.starts_with(takeOverOption) && argument.size() > takeOverOption.size())
            return argument.substr(takeOverOption.size());
    return std::nullopt;
}

}  // namespace

QtPasteboard::QtPasteboard(std::shared_ptr<platform::X11Workspace> workspace,
                           std::shared_ptr<platform::X11KeySynthesizer> keys)
    : workspace_(std::move(workspace)), keys_(std::move(keys)) {}

void QtPasteboard::setString(const std::string& text) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    copied_ = QString::fromStdString(text);
    clipboard->setText(copied_);
}

std::optional<std::string> QtPasteboard::string() {
    // Off the main thread Qt's clipboard is never touched: made there first, it would belong to
    // that thread and be taken for the main thread's.
    if (QThread::currentThread() != QCoreApplication::instance()->thread())
        return platform::readClipboardText(clipboardReadTimeout);
    auto* clipboard = QGuiApplication::clipboard();
    // Qt would wait here for another owner's answer (5 s a request, two requests); on the main
    // thread only what this application holds itself is read.
    if (!clipboard->ownsClipboard()) return std::nullopt;
    auto* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
}

bool QtPasteboard::postPasteShortcut() {
    if (!keys_) return false;
    auto keys = platform::PasteKeys::ctrlV;
    if (workspace_)
        if (auto window = workspace_->activeWindow()) keys = workspace_->pasteKeys(*window);
    // Shift+Insert pastes the primary selection: it gets the text put on the clipboard first.
    // Not read back: a clipboard manager may have taken the clipboard over, and Qt would wait
    // for its answer here, on the main thread.
    if (keys == platform::PasteKeys::shiftInsert)
        QGuiApplication::clipboard()->setText(copied_, QClipboard::Selection);
    return keys_->postPaste(keys);
}

void installDesktopIntegration() {
    FileClient::setSavePanel(runSavePanel);
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) return;
    auto workspace = platform::X11Workspace::open();
    std::shared_ptr<platform::X11KeySynthesizer> keys = platform::X11KeySynthesizer::open();
    if (!workspace) return;
    auto services = platform::DesktopServices::inert();
    services.workspace = workspace;
    services.pasteboard = std::make_shared<QtPasteboard>(workspace, keys);
    auto accessibility = std::make_shared<platform::AtspiAccessibility>();
    services.accessibility = accessibility;
    platform::DesktopServices::install(services);
    // Pausing other media asks for the same trust as the rest of the desktop integration; the
    // play/pause key is its last resort.
    MediaPlaybackClient::setAccessibilityTrustProvider(
        [accessibility] { return accessibility->isProcessTrusted(false); });
    if (keys) MediaPlaybackClient::setPlayPauseKeySender([keys] { keys->postPlayPause(); });
}

void joinAccessibilityBus() {
    // The installed services hold the desktop's accessibility (a test may have put another).
    if (auto atspi = std::dynamic_pointer_cast<platform::AtspiAccessibility>(
            platform::DesktopServices::current().accessibility))
        atspi->join();
}

// ---- URL scheme and single instance ----

std::string urlSchemeForApplicationId(std::string_view applicationId) {
    constexpr std::string_view release = releaseApplicationId;
    if (applicationId.size() == release.size() + 6 && applicationId.starts_with(release) &&
        applicationId.ends_with(".debug"))
        return "velto-debug";
    if (applicationId.size() == release.size() + 8 && applicationId.starts_with(release) &&
        applicationId.ends_with(".nightly"))
        return "velto-nightly";
    return "velto";
}

std::optional<std::string> launchURL(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        auto colon = argument.find(':');
        if (colon == std::string::npos) continue;
        auto scheme = rt::text::asciiLowercased(std::string_view(argument).substr(0, colon));
        if (scheme == "velto" || scheme == "velto-debug" || scheme == "velto-nightly")
            return argument;
    }
    return std::nullopt;
}

std::string desktopEntry(const std::filesystem::path& executable, const std::string& scheme) {
    std::string entry;
    entry += "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Name=Velto\n";
    entry += "Comment=Dictation and transcription\n";
    entry += "Exec=" + platform::desktopExecArgument(executable.string()) + " %u\n";
    entry += "Icon=audio-input-microphone\n";
    entry += "Terminal=false\n";
    entry += "Categories=Utility;Accessibility;\n";
    entry += "MimeType=x-scheme-handler/" + scheme + ";\n";
    entry += "StartupNotify=false\n";
    return entry;
}

std::filesystem::path userApplicationsFolder() {
    if (auto data = rt::xdgBaseFolder(rt::XdgBase::data)) return *data / "applications";
    // A relative HOME is taken as it is, and no HOME at all as the root.
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".local/share/applications";
}

bool installDesktopEntry(const std::filesystem::path& applicationsFolder,
                         const std::string& applicationId,
                         const std::filesystem::path& executable) {
    if (executable.empty() || !executable.is_absolute()) return false;
    auto scheme = urlSchemeForApplicationId(applicationId);
    auto fileName = applicationId + ".desktop";
    auto target = applicationsFolder / fileName;
    auto text = desktopEntry(executable, scheme);
    if (auto error = platform::writeDesktopEntryFile(target, text)) {
        logger().warning("Could not install the desktop entry " + target.string() + ": " +
                         error.message());
        return false;
    }
    // Refreshing the handler cache can take a while; start-up does not wait for it.
    std::vector<std::vector<std::string>> commands;
    if (onPath("update-desktop-database"))
        commands.push_back({"update-desktop-database", applicationsFolder.string()});
    if (onPath("xdg-mime"))
        commands.push_back({"xdg-mime", "default", fileName, "x-scheme-handler/" + scheme});
    if (!commands.empty())
        std::thread([commands] {
            for (const auto& command : commands) runTool(command);
        }).detach();
    return true;
}

void setIncomingURLHandler(std::function<void(const std::string& url)> handler) {
    {
        auto& urls = incoming();
        std::lock_guard lock(urls.mutex);
        urls.handler = std::move(handler);
    }
    onMain(drainIncomingURLs);
}

void receiveIncomingURL(const std::string& url) {
    {
        auto& urls = incoming();
        std::lock_guard lock(urls.mutex);
        urls.waiting.push_back(url);
    }
    onMain(drainIncomingURLs);
}

InstanceClaim claimSingleInstance(const std::string& applicationId,
                                  const std::vector<std::string>& arguments) {
    InstanceClaim claim;
    claim.url = launchURL(arguments);
    const bool linkless = !claim.url;
    // A link longer than the socket carries names nothing Velto handles; dropped here, the launch
    // still reaches a running instance (and ends) instead of starting a second one beside it.
    if (claim.url && claim.url->size() > platform::SingleInstance::maximumMessage) {
        logger().warning("A link of " + std::to_string(claim.url->size()) +
                         " bytes is too long and was ignored");
        claim.url.reset();
    }
    auto socket = platform::SingleInstance::socketPath(applicationId);
    claim.listener = platform::SingleInstance::acquire(socket, receiveMessage);
    if (claim.listener) return claim;
    // A restart: the running instance lets the socket go once it has the request.
    if (auto token = takeOverToken(arguments);
        token && platform::SingleInstance::forward(socket, std::string(takeOverMessage) + *token)) {
        auto clock = rt::ContinuousClock::shared();
        const auto deadline = clock->now() + takeOverWait;
        while (!(claim.listener = platform::SingleInstance::acquire(socket, receiveMessage)) &&
               clock->now() < deadline)
            clock->sleep(std::chrono::milliseconds(50));
        if (!claim.listener) {
            logger().error("The running instance did not let go of " + socket.string());
            claim.handedOver = true;
        }
        return claim;
    }
    // Another instance answers: it gets the URL, or hears of a launch without one (an empty
    // message, for a link dropped above, only knocks).
    if (platform::SingleInstance::forward(
            socket, claim.url.value_or(linkless ? std::string(launchMessage) : std::string()))) {
        claim.handedOver = true;
        return claim;
    }
    // Nobody listens after all: run, with a listener if the socket can still be had.
    claim.listener = platform::SingleInstance::acquire(socket, receiveMessage);
    if (!claim.listener)
        logger().warning("No single-instance socket at " + socket.string() +
                         "; later launches will start instances of their own");
    return claim;
}

std::string takeOverArgument(const std::string& token) {
    return std::string(takeOverOption) + token;
}

void restartHandingOver(RestartEnvironment environment, std::function<void(bool)> done) {
    struct Restart {
        RestartEnvironment environment;
        std::function<void(bool)> done;
        std::string token = rt::Uuid::random().uuidString();
        std::shared_ptr<rt::TimerHandle> timeout;
        bool ended = false;
    };
    auto restart = std::make_shared<Restart>(Restart{std::move(environment), std::move(done)});
    auto end = [restart](bool handedOver) {
        if (restart->ended) return;
        restart->ended = true;
        takeOverHandler() = nullptr;
        if (restart->timeout) restart->timeout->cancel();
        if (handedOver) restart->environment.release();
        restart->done(handedOver);
    };
    takeOverHandler() = [restart, end](const std::string& token) {
        if (token == restart->token) end(true);
    };
    if (!restart->environment.start({takeOverArgument(restart->token)})) {
        logger().error("Velto could not be started again");
        return end(false);
    }
    restart->timeout = restart->environment.executor->postAfter(
        restart->environment.timeout, [end] {
            logger().error("The new instance of Velto did not start");
            end(false);
        });
}

// ---- Save panel ----

std::vector<std::string> saveNameFilters(const std::vector<std::string>& contentTypes) {
    static const std::map<std::string, std::string> known{
        {"public.json", "JSON (*.json)"},
        {"public.plain-text", "Text (*.txt)"},
        {"public.text", "Text (*.txt)"},
        {"public.utf8-plain-text", "Text (*.txt)"},
        {"public.comma-separated-values-text", "CSV (*.csv)"},
        {"net.daringfireball.markdown", "Markdown (*.md)"},
        {"public.srt", "Subtitles (*.srt)"},
        {"com.microsoft.waveform-audio", "WAV audio (*.wav)"},
        {"public.mpeg-4-audio", "MPEG-4 audio (*.m4a)"},
        {"public.audio", "Audio (*.wav *.m4a *.mp3 *.flac *.ogg)"},
        {"public.data", "All files (*)"},
    };
    std::vector<std::string> filters;
    for (const auto& type : contentTypes) {
        auto it = known.find(type);
        if (it == known.end()) continue;
        if (std::find(filters.begin(), filters.end(), it->second) == filters.end())
            filters.push_back(it->second);
    }
    return filters;
}

QString proposedSavePath(const std::string& name) {
    // A bare name would resolve against the process's working directory, which a person
    // launching from a menu never chose; the home folder is where the app's pickers start.
    const QDir home(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    return home.absoluteFilePath(QString::fromStdString(name));
}

std::optional<std::filesystem::path> runSavePanel(const std::string& name,
                                                  const std::vector<std::string>& contentTypes) {
    QFileDialog dialog;
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    const auto proposed = proposedSavePath(name);
    dialog.setDirectory(QFileInfo(proposed).absolutePath());
    dialog.selectFile(proposed);
    QStringList filters;
    for (const auto& f : saveNameFilters(contentTypes)) filters << QString::fromStdString(f);
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    // A typed name without its extension gets the first filter's extension.
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot + 1 < name.size())
        dialog.setDefaultSuffix(QString::fromStdString(name.substr(dot + 1)));
    dialog.setWindowTitle(QStringLiteral("Save"));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    auto files = dialog.selectedFiles();
    if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
    return std::filesystem::path(files.front().toStdString());
}

}  // namespace velto
