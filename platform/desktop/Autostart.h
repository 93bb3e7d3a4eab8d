#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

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

    // An entry is a few hundred bytes; the translations of its name and comment stay far below.
    static constexpr std::uintmax_t entryMaxBytes = std::uintmax_t{64} << 10;

    // Whether the session starts `executable` (an absolute path) at login through the entry: a
    // regular file of at most entryMaxBytes, an application entry whose Exec starts that path,
    // neither hidden nor turned off (as the session's settings turn an entry off). An entry of
    // the same name that starts another program is not this application's. Anything but a
    // regular file in its place is not read: it is looked at without being opened.
    bool isEnabled(const std::filesystem::path& executable) const;
    // The same for the program running now; false when its path is unknown.
    bool isEnabled() const;
    // Writes the entry for `executable` (an absolute path) or removes it. The error that left the
    // folder otherwise than asked, none when it is as asked: std::errc::invalid_argument for a
    // relative path, or for something other than a regular file where the entry goes (never
    // opened or written through).
    std::error_code setEnabled(bool enabled, const std::filesystem::path& executable);
    // The error setEnabled(enabled, …) would meet now, as far as is seen without changing
    // anything: the folder it writes or removes in (or, missing, the nearest one there, which it
    // would be made in) is no folder or refuses changes, or something other than a regular file
    // stands where an entry is to be written. None when nothing is seen in the way. (An entry
    // that is already the one to be written is not read: the folder is asked all the same.)
    std::error_code obstacle(bool enabled) const;

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

}  // namespace velto::platform
