#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velto::platform {

// Launch at login as desktop sessions start applications: a desktop entry named after the
// application ("<applicationId>.desktop") in the user's autostart folder.
class Autostart {
public:
    // "$XDG_CONFIG_HOME/autostart" (~/.config/autostart when unset or not absolute); nothing
    // when neither that nor the home folder is known.
    static std::optional<std::filesystem::path> userFolder();
    // The entry that starts `executable` with no arguments.
    static std::string entry(const std::filesystem::path& executable);

    Autostart(std::filesystem::path folder, std::string applicationId);

    // Whether the session starts the application: its entry is there and neither hidden nor
    // turned off (as the session's settings turn an entry off).
    bool isEnabled() const;
    // Writes the entry for `executable` (an absolute path) or removes it. Whether the folder is
    // now as asked.
    bool setEnabled(bool enabled, const std::filesystem::path& executable);

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

}  // namespace velto::platform
