#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "platform/desktop/Desktop.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"

namespace velto {

namespace platform {
class SingleInstance;
class X11KeySynthesizer;
class X11Workspace;
}  // namespace platform

// The clipboard of the Qt application with the X11 paste shortcut.
class QtPasteboard final : public platform::Pasteboard {
public:
    QtPasteboard(std::shared_ptr<platform::X11Workspace> workspace,
                 std::shared_ptr<platform::X11KeySynthesizer> keys);
    // How long a read of the clipboard off the main thread waits for its owner.
    static constexpr std::chrono::milliseconds clipboardReadTimeout{2000};

    void setString(const std::string& text) override;
    // Off the main thread, the owner's answer is waited for there (clipboardReadTimeout at most);
    // on the main thread only this application's own text, without waiting.
    std::optional<std::string> string() override;
    bool postPasteShortcut() override;

private:
    std::shared_ptr<platform::X11Workspace> workspace_;
    std::shared_ptr<platform::X11KeySynthesizer> keys_;
    QString copied_;  // the text setString put on the clipboard last
};

// Installs the X11 desktop services and hands the play/pause key to the audio layer. Without an X
// display the inert services stay. Also installs the Qt save panel of the file client and the
// desktop entry that makes this build the handler of its URL scheme.
void installDesktopIntegration();
// Starts joining the accessibility bus in the background, once the tray icon is made: libatspi
// registers on that bus under a lock of libdbus that Qt's D-Bus thread takes for each connection
// it makes, the tray's session-bus connection among them.
void joinAccessibilityBus();

// ---- URL scheme and single instance ----

// The URL scheme of an application id: "velto-debug", "velto-nightly" or "velto".
std::string urlSchemeForApplicationId(std::string_view applicationId);
// The first argument that is a URL on one of the application's schemes.
std::optional<std::string> launchURL(const std::vector<std::string>& arguments);

// The desktop entry of the application: launched with a URL as its argument, the handler of
// "x-scheme-handler/<scheme>".
std::string desktopEntry(const std::filesystem::path& executable, const std::string& scheme);
// Writes "<applicationId>.desktop" into `applicationsFolder` (only when its text changed) and,
// when the tools are present, refreshes the desktop's handler cache. A desktop without the
// tools still finds the entry; no failure is fatal. Whether the file is in place.
bool installDesktopEntry(const std::filesystem::path& applicationsFolder,
                         const std::string& applicationId, const std::filesystem::path& executable);
// "$XDG_DATA_HOME/applications" (~/.local/share/applications when unset).
std::filesystem::path userApplicationsFolder();

// URLs opened on the application's scheme, from this launch's arguments or handed over by a
// later launch; an empty one stands for a later launch without a link. They wait until a handler
// is set; the handler runs on the main thread.
void setIncomingURLHandler(std::function<void(const std::string& url)> handler);
void receiveIncomingURL(const std::string& url);

// One running instance per user. The first launch keeps the listener (URLs of later launches
// reach receiveIncomingURL); a later launch hands its URL over and must exit.
struct InstanceClaim {
    std::unique_ptr<platform::SingleInstance> listener;
    std::optional<std::string> url;  // this launch's URL
    bool handedOver = false;         // another instance runs and has the URL
};
InstanceClaim claimSingleInstance(const std::string& applicationId,
                                  const std::vector<std::string>& arguments);

// ---- Restart ----

// The argument a restart starts the new instance with: a launch carrying it that finds an
// instance running asks that instance for the single-instance socket (with the token) instead of
// handing over to it, and takes the socket once it is let go.
std::string takeOverArgument(const std::string& token);

// What a restart needs from the application.
struct RestartEnvironment {
    // Starts this program detached with the arguments; false when it could not be started.
    std::function<bool(const std::vector<std::string>& arguments)> start;
    // Lets go of the single-instance socket, for the new instance to take.
    std::function<void()> release;
    rt::MainExecutor* executor = nullptr;  // the wait runs on its clock
    rt::Duration timeout = rt::seconds(10);
};

// Starts the program again and lets go of the single-instance socket only once the new instance
// asks for it: then `release` runs and `done(true)`. A start that fails, or no request within
// the time-out, ends in `done(false)` with the socket still held, so later launches keep
// reaching this instance. Main thread; returns at once, `done` is called on the main thread.
void restartHandingOver(RestartEnvironment environment, std::function<void(bool)> done);

// Where a save dialog proposes a suggested file name: in the user's home folder, never in the
// working directory.
QString proposedSavePath(const std::string& name);
// The save panel of the file client: a Qt file dialog on the main thread, in the home folder.
std::optional<std::filesystem::path> runSavePanel(const std::string& name,
                                                  const std::vector<std::string>& contentTypes);
// Name filters for content type identifiers ("public.json" gives "JSON (*.json)"); types it does
// not know add no filter, and no known type gives no filter at all.
std::vector<std::string> saveNameFilters(const std::vector<std::string>& contentTypes);

}  // namespace velto
