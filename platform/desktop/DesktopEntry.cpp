#include "platform/desktop/DesktopEntry.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "runtime/AtomicFile.h"

namespace velto::platform {

std::string desktopExecArgument(const std::string& argument) {
    // Bare when nothing needs quoting: launchers that split the line on spaces without
    // unquoting it (xdg-open's own, on desktops it does not know) run it as it stands.
    if (!argument.empty() &&
        argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") == std::string::npos)
        return argument;
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

bool writeDesktopEntryFile(const std::filesystem::path& file, const std::string& text) {
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream current;
        if (in) current << in.rdbuf();
        if (in && current.str() == text) return true;
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    return !rt::writeFileAtomically(file, text);
}

}  // namespace velto::platform
