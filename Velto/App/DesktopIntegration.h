#pragma once

#include <memory>
#include <string>

#include "platform/desktop/Desktop.h"

namespace velto {

namespace platform {
class X11KeySynthesizer;
class X11Workspace;
}  // namespace platform

// The clipboard of the Qt application with the X11 paste shortcut.
class QtPasteboard final : public platform::Pasteboard {
public:
    QtPasteboard(std::shared_ptr<platform::X11Workspace> workspace,
                 std::shared_ptr<platform::X11KeySynthesizer> keys);
    void setString(const std::string& text) override;
    bool postPasteShortcut() override;

private:
    std::shared_ptr<platform::X11Workspace> workspace_;
    std::shared_ptr<platform::X11KeySynthesizer> keys_;
};

// Installs the X11 desktop services and hands the play/pause key to the audio layer. Without an X
// display the inert services stay.
void installDesktopIntegration();

}  // namespace velto
