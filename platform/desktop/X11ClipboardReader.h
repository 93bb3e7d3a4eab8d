#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velto::platform {

// The text of the CLIPBOARD selection (UTF-8), asked of its owner over a display connection of
// its own and waited for on the calling thread: the owner is another program, which may answer
// late or never. Large texts arrive in increments (INCR). Nothing when no one owns the clipboard,
// it holds no text, or the owner has not finished within `timeout`. Never on a thread that
// serves this process's own clipboard (Qt's main thread): the request would wait for itself.
std::optional<std::string> readClipboardText(std::chrono::milliseconds timeout,
                                             const char* displayName = nullptr);

}  // namespace velto::platform
