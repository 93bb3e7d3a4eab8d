#pragma once

#include <string>
#include <vector>

namespace velto {

// Gives AudioPermissions the application's alert (a Qt message box) and its opener of the
// microphone settings. Call once on the main thread after the Qt application exists.
void installMicrophoneAccessAlert();

// The program that opens the desktop's microphone settings for a settings URL, with its
// arguments; empty when none is installed (then the URL goes to the desktop's URL handler).
std::vector<std::string> microphoneSettingsCommand(const std::string& url);

}  // namespace velto
