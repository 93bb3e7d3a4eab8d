// Launch at login through the user's autostart folder, on temporary folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/desktop/Autostart.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace velto::platform {
namespace {

using velto::testing::ScopedEnv;
using velto::testing::TempDir;

std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Autostart, TheFolderFollowsXdgConfigHomeWhenAbsoluteElseHome) {
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/srv/config");
        EXPECT_EQ(Autostart::userFolder(), std::filesystem::path("/srv/config/autostart"));
    }
    for (std::optional<std::string> config : {std::optional<std::string>("relative/config"),
                                              std::optional<std::string>(""),
                                              std::optional<std::string>()}) {
        ScopedEnv unset("XDG_CONFIG_HOME", config);
        EXPECT_EQ(Autostart::userFolder(), std::filesystem::path("/home/tester/.config/autostart"));
    }
    ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_FALSE(Autostart::userFolder());
}

// A path the shell or the launcher would split or expand reaches Exec quoted and escaped.
TEST(Autostart, WritesAnEntryStartingTheExecutableAndRemovesIt) {
    TempDir folder("velto-autostart-");
    Autostart autostart(folder / "autostart", "app.velto.Velto");
    EXPECT_FALSE(autostart.isEnabled());
    ASSERT_TRUE(autostart.setEnabled(true, "/opt/My Apps/velto $HOME"));
    EXPECT_EQ(autostart.file(), folder / "autostart" / "app.velto.Velto.desktop");
    const auto text = read(autostart.file());
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/velto \\\\$HOME\"\n"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    EXPECT_TRUE(autostart.isEnabled());
    // Only the entry's own file is made: no temporary one is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "autostart"),
                            std::filesystem::directory_iterator()),
              1);

    ASSERT_TRUE(autostart.setEnabled(false, {}));
    EXPECT_FALSE(std::filesystem::exists(autostart.file()));
    EXPECT_FALSE(autostart.isEnabled());
    EXPECT_TRUE(autostart.setEnabled(false, {}));  // already off
    EXPECT_FALSE(autostart.setEnabled(true, "velto"));  // not an absolute path: nothing written
    EXPECT_FALSE(std::filesystem::exists(autostart.file()));
}

// The session's settings turn an entry off in place; only the main group's keys count.
TEST(Autostart, AnEntryTurnedOffOrHiddenIsNotEnabled) {
    struct Case {
        const char* text;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nExec=velto\n", true},
        {"[Desktop Entry]\nExec=velto\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=velto\nHidden = true\n", false},
        {"[Desktop Entry]\nExec=velto\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nExec=velto\n", false},
        {"[Desktop Entry]\nExec=velto\n[Desktop Action quit]\nHidden=true\n", true},
    };
    for (auto& c : cases) {
        TempDir folder("velto-autostart-");
        Autostart autostart(folder.path(), "app.velto.Velto");
        folder.write("app.velto.Velto.desktop", c.text);
        EXPECT_EQ(autostart.isEnabled(), c.enabled) << c.text;
    }
}

}  // namespace
}  // namespace velto::platform
