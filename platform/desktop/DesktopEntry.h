#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace velto::platform {

// Desktop entry files (the freedesktop.org format), as launchers, menus and the autostart of a
// session read them.

// One argument of an Exec key: bare when it needs nothing, else quoted with the characters the
// format reserves escaped, then escaped once more as a string value.
std::string desktopExecArgument(const std::string& argument);

// Makes `file` hold `text`, written beside it and renamed over it so that a reader never sees
// half an entry; a file that already holds the text is left alone. Makes the folder when it is
// missing. Anything but a regular file where it goes (through links) is neither read nor
// replaced: std::errc::invalid_argument. The error that kept the text out of the file, none
// when the file holds it.
std::error_code writeDesktopEntryFile(const std::filesystem::path& file, const std::string& text);

}  // namespace velto::platform
