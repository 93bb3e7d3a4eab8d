#include "platform/desktop/DesktopEntry.h"

#include <system_error>

#include "runtime/AtomicFile.h"
#include "runtime/RegularFile.h"

namespace velto::platform {

std::string desktopExecArgument(const std::string& argument) {
    // Bare when nothing needs quoting: launchers that split the line on spaces without
    // unquoting it (xdg-open's own, on desktops it does not know) run it as it stands.
    if (!argument.empty() &&
        argument.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`%") == std::string::npos)
        return argument;
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // A string value is one line: a line break or tab of the path is written as its escape, or
    // the entry ends in the middle of the path.
    std::string value;
    for (char c : quoted) {
        if (c == '\n')
            value += "\\n";
        else if (c == '\r')
            value += "\\r";
        else if (c == '\t')
            value += "\\t";
        else if (c == '\\')
            value += "\\\\";
        else
            value += c;
    }
    return value;
}

std::error_code writeDesktopEntryFile(const std::filesystem::path& file, const std::string& text) {
    // A FIFO would hold the read for good, and the write goes through links: one to a device
    // would have the device replaced.
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return std::make_error_code(std::errc::invalid_argument);
    if (std::filesystem::is_regular_file(status)) {
        try {
            if (rt::readRegularFile(file, text.size()) == text) return {};
        } catch (const std::filesystem::filesystem_error&) {
            // Longer, gone or unreadable: written anew.
        }
    }
    std::filesystem::create_directories(file.parent_path(), ec);
    return rt::writeFileAtomically(file, text);
}

}  // namespace velto::platform
