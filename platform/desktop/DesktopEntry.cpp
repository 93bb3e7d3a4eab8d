#include "platform/desktop/DesktopEntry.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "runtime/Uuid.h"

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
    const auto folder = file.parent_path();
    std::filesystem::create_directories(folder, ec);
    auto temporary =
        folder / ("." + file.filename().string() + "." + rt::Uuid::random().uuidString());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::filesystem::remove(temporary, ec);
            return false;
        }
    }
    std::filesystem::rename(temporary, file, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace velto::platform
