#include "platform/desktop/Autostart.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/desktop/DesktopEntry.h"
#include "runtime/RegularFile.h"
#include "runtime/XdgFolders.h"

namespace velto::platform {
namespace {

std::string trimmed(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::string lowered(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Session launchers differ on booleans: GLib's takes "true"/"1" and "false"/"0", systemd's
// autostart generator also "yes", "on" and the like in any case. Hidden or turned off for either
// reads as off; the switch then offers to write the entry anew rather than show it on.
bool isTrue(const std::string& value) {
    const auto v = lowered(value);
    return v == "true" || v == "1" || v == "yes" || v == "y" || v == "t" || v == "on";
}
bool isFalse(const std::string& value) {
    const auto v = lowered(value);
    return v == "false" || v == "0" || v == "no" || v == "n" || v == "f" || v == "off";
}

// The program an Exec value starts, as a launcher finds it: the string value unescaped, the field
// codes expanded ("%%" to "%", the others to nothing, as at login no file is passed), then its
// first word as the shell splits it. Nothing for a value a launcher refuses.
std::optional<std::filesystem::path> execProgram(const std::string& value) {
    std::string line;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            line += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        const auto escape = std::string_view("sntr\\").find(value[i]);
        if (escape == std::string_view::npos) return std::nullopt;
        line += " \n\t\r\\"[escape];
    }
    std::string expanded;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '%') {
            expanded += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == '%') {
            expanded += '%';
            ++i;
        } else {
            ++i;
        }
    }
    std::size_t i = expanded.find_first_not_of(" \t\n");
    if (i == std::string::npos || expanded[i] == '#') return std::nullopt;
    std::string program;
    for (; i < expanded.size(); ++i) {
        const char c = expanded[i];
        if (c == ' ' || c == '\t' || c == '\n') break;
        if (c == '\\') {
            if (++i == expanded.size()) return std::nullopt;
            if (expanded[i] != '\n') program += expanded[i];  // a backslash-newline joins lines
        } else if (c == '\'') {
            const auto close = expanded.find('\'', i + 1);
            if (close == std::string::npos) return std::nullopt;
            program += expanded.substr(i + 1, close - i - 1);
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == expanded.size()) return std::nullopt;
                const char q = expanded[i];
                if (q == '"') break;
                if (q == '\\' && i + 1 < expanded.size() &&
                    std::string_view("\"`$\\\n").find(expanded[i + 1]) != std::string_view::npos) {
                    if (expanded[++i] != '\n') program += expanded[i];
                } else {
                    program += q;
                }
            }
        } else {
            program += c;
        }
    }
    if (program.empty()) return std::nullopt;
    return std::filesystem::path(program);
}

}  // namespace

std::optional<std::filesystem::path> Autostart::userFolder() {
    if (auto config = rt::xdgBaseFolder(rt::XdgBase::config)) return *config / "autostart";
    return std::nullopt;
}

std::string Autostart::entry(const std::filesystem::path& executable) {
    std::string entry;
    entry += "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Name=Velto\n";
    entry += "Comment=Dictation and transcription\n";
    entry += "Exec=" + desktopExecArgument(executable.string()) + "\n";
    entry += "Icon=audio-input-microphone\n";
    entry += "Terminal=false\n";
    entry += "X-GNOME-Autostart-enabled=true\n";
    return entry;
}

Autostart::Autostart(std::filesystem::path folder, std::string applicationId)
    : file_(std::move(folder) / (applicationId + ".desktop")) {}

bool Autostart::isEnabled() const {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return !ec && isEnabled(self);
}

bool Autostart::isEnabled(const std::filesystem::path& executable) const {
    if (executable.empty() || !executable.is_absolute()) return false;
    // Read on the main thread, at launch and each time the settings open.
    const auto found = rt::lookAtFile(file_);
    if (found.type != rt::FileLook::Type::regular || found.size > entryMaxBytes) return false;
    std::istringstream in;
    try {
        in.str(rt::readRegularFile(file_, entryMaxBytes));
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    }
    // As the session's launcher reads the file: the main group comes first, a group named again
    // goes on where it stopped, and a key given again takes its last value.
    std::optional<std::string> type, exec, hidden, enabled;
    bool inMainGroup = false, inAnyGroup = false;
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line);
        if (line.empty() || line.starts_with('#')) continue;
        if (line.starts_with('[')) {
            if (!inAnyGroup && line != "[Desktop Entry]") return false;
            inMainGroup = line == "[Desktop Entry]";
            inAnyGroup = true;
            continue;
        }
        if (!inAnyGroup) return false;  // a key before any group: no entry at all
        auto equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos) continue;
        auto key = trimmed(line.substr(0, equals));
        auto value = trimmed(line.substr(equals + 1));
        if (key == "Type")
            type = value;
        else if (key == "Exec")
            exec = value;
        else if (key == "Hidden")
            hidden = value;
        else if (key == "X-GNOME-Autostart-enabled")
            enabled = value;
    }
    if (type != "Application" || !exec) return false;
    if ((hidden && isTrue(*hidden)) || (enabled && isFalse(*enabled))) return false;
    // The path as written, as this application writes it: a name the session finds in its PATH,
    // or a link or ".." leading to the program, would have to be looked up on disks that may
    // not answer.
    const auto program = execProgram(*exec);
    return program && *program == executable;
}

std::error_code Autostart::setEnabled(bool enabled, const std::filesystem::path& executable) {
    if (!enabled) {
        // A link or a FIFO in its place goes itself, unopened.
        std::error_code ec;
        std::filesystem::remove(file_, ec);
        return ec;
    }
    if (executable.empty() || !executable.is_absolute())
        return std::make_error_code(std::errc::invalid_argument);
    return writeDesktopEntryFile(file_, entry(executable));
}

std::error_code Autostart::obstacle(bool enabled) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    // As the write looks at the entry: through a link.
    const auto entry = fs::status(file_, ec);
    if (enabled && fs::exists(entry) && !fs::is_regular_file(entry))
        return std::make_error_code(std::errc::invalid_argument);
    auto folder = file_.parent_path();
    while (fs::symlink_status(folder, ec).type() == fs::file_type::not_found &&
           folder.has_relative_path())
        folder = folder.parent_path();
    const auto kind = fs::status(folder, ec);
    if (ec) return ec;
    if (!fs::is_directory(kind)) return std::make_error_code(std::errc::not_a_directory);
    if (!enabled && fs::symlink_status(file_, ec).type() == fs::file_type::not_found) return {};
    // A name added or removed: the folder written and searched. The kernel's own answer, which
    // knows read-only mounts and folders marked immutable, whoever asks.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return {errno, std::generic_category()};
    return {};
}

}  // namespace velto::platform
