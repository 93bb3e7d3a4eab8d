#pragma once

#include <memory>
#include <string>

#include "platform/defaults/UserDefaults.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TempDir.h"

namespace velto::testing {

// A settings file on a small disk of its own (a tmpfs: `mounted()` says whether it could be
// made, `reason()` why not), opened and holding one setting before a test fills the disk, as a
// running application's file is.
class SettingsOnASmallDisk {
    TempDir folder_;
    SmallFileSystem disk_;

public:
    SettingsOnASmallDisk() : disk_(folder_ / "small", "1m") {
        if (!disk_.mounted()) return;
        settings = platform::UserDefaults::open(disk_.path() / "settings.sqlite3");
        settings->set("selectedLanguage", rt::PreferenceValue(std::string("de")));
    }

    bool mounted() const { return disk_.mounted(); }
    const std::string& reason() const { return disk_.reason(); }
    void fill() const { disk_.fill(); }
    // Gives the room back and tells whether the setting held before the disk filled is still
    // read: the file was left whole.
    bool emptiedAndWhole() const {
        disk_.empty();
        return settings->string("selectedLanguage") == "de";
    }

    // Goes before the disk it is on.
    std::shared_ptr<platform::UserDefaults> settings;
};

}  // namespace velto::testing
