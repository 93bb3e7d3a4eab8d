#include "Velto/App/DesktopIntegration.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

#include "Velto/Audio/MediaPlaybackClient.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "platform/desktop/X11Workspace.h"

namespace velto {

QtPasteboard::QtPasteboard(std::shared_ptr<platform::X11Workspace> workspace,
                           std::shared_ptr<platform::X11KeySynthesizer> keys)
    : workspace_(std::move(workspace)), keys_(std::move(keys)) {}

void QtPasteboard::setString(const std::string& text) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
}

bool QtPasteboard::postPasteShortcut() {
    if (!keys_) return false;
    bool terminal = false;
    if (workspace_)
        if (auto window = workspace_->activeWindow()) terminal = workspace_->isTerminal(*window);
    return keys_->postPaste(terminal);
}

void installDesktopIntegration() {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) return;
    auto workspace = platform::X11Workspace::open();
    std::shared_ptr<platform::X11KeySynthesizer> keys = platform::X11KeySynthesizer::open();
    if (!workspace) return;
    auto services = platform::DesktopServices::inert();
    services.workspace = workspace;
    services.pasteboard = std::make_shared<QtPasteboard>(workspace, keys);
    platform::DesktopServices::install(services);
    // The last resort of pausing other media. The trust check stays the audio layer's own
    // until an accessibility bus reader is installed.
    if (keys) MediaPlaybackClient::setPlayPauseKeySender([keys] { keys->postPlayPause(); });
}

}  // namespace velto
