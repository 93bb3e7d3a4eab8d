#include "platform/desktop/Autostart.h"

#include <unistd.h>

#include <cerrno>
#include <sstream>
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
    // Read on the main thread, at launch and each time the settings open.
    const auto found = rt::lookAtFile(file_);
    if (found.type != rt::FileLook::Type::regular || found.size > entryMaxBytes) return false;
    std::istringstream in;
    try {
        in.str(rt::readRegularFile(file_, entryMaxBytes));
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    }
    bool inMainGroup = false;
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line);
        if (line.starts_with('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        auto equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos) continue;
        auto key = trimmed(line.substr(0, equals));
        auto value = trimmed(line.substr(equals + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
    }
    return true;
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
