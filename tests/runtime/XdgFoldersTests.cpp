// The user's base folders from the environment, with every variable set per case and restored.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/XdgFolders.h"
#include "tests/support/ScopedEnv.h"

namespace velto::rt {
namespace {

using velto::testing::ScopedEnv;
using Value = std::optional<std::string>;

// A variable's position here also gives its decoy folder in the first test, such as /other/2 for
// the state folder.
constexpr std::array<const char*, 4> variables = {"XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                  "XDG_STATE_HOME", "XDG_CACHE_HOME"};

// An absolute variable wins even when HOME is unset or relative. A relative or empty variable is
// treated as unset, so config with "relative/config" falls back to /home/tester/.config. With no
// usable HOME either there is no folder at all; "~" is not expanded and counts as relative.
TEST(XdgFolders, TheBaseFolderIsItsAbsoluteVariableElseItsDefaultUnderAnAbsoluteHome) {
    struct Case {
        XdgBase base;
        const char* name;
        Value variable;  // the base's own variable; the other three name folders it must not take
        Value home;
        std::optional<std::filesystem::path> expected;
    };
    const Case cases[] = {
        {XdgBase::config, "XDG_CONFIG_HOME", "/srv/config", "/home/tester", "/srv/config"},
        {XdgBase::data, "XDG_DATA_HOME", "/srv/data", "/home/tester", "/srv/data"},
        {XdgBase::state, "XDG_STATE_HOME", "/srv/state", std::nullopt, "/srv/state"},
        {XdgBase::cache, "XDG_CACHE_HOME", "/srv/cache", "relative/home", "/srv/cache"},
        {XdgBase::config, "XDG_CONFIG_HOME", "relative/config", "/home/tester",
         "/home/tester/.config"},
        {XdgBase::data, "XDG_DATA_HOME", "", "/home/tester", "/home/tester/.local/share"},
        {XdgBase::state, "XDG_STATE_HOME", std::nullopt, "/home/tester",
         "/home/tester/.local/state"},
        {XdgBase::cache, "XDG_CACHE_HOME", "relative/cache", "/home/tester", "/home/tester/.cache"},
        {XdgBase::config, "XDG_CONFIG_HOME", std::nullopt, std::nullopt, std::nullopt},
        {XdgBase::data, "XDG_DATA_HOME", "relative/data", "relative/home", std::nullopt},
        {XdgBase::state, "XDG_STATE_HOME", "", "", std::nullopt},
        {XdgBase::cache, "XDG_CACHE_HOME", std::nullopt, "~", std::nullopt},
    };
    for (const auto& c : cases) {
        // Shows an unset variable differently from an empty one, which are separate cases.
        SCOPED_TRACE(std::string(c.name) + "=" + c.variable.value_or("(unset)") +
                     " HOME=" + c.home.value_or("(unset)"));
        ScopedEnv home("HOME", c.home);
        // Optionals, because each guard needs its own name and value and is built in the loop
        // below. All four stay in force until this case ends.
        std::array<std::optional<ScopedEnv>, variables.size()> others;
        // The other three get absolute folders, so reading the wrong variable yields a visible
        // /other path and not a plausible default. Names are compared as text, not as pointers.
        for (std::size_t i = 0; i < variables.size(); ++i)
            others[i].emplace(variables[i], variables[i] == std::string_view(c.name)
                                                ? c.variable
                                                : Value("/other/" + std::to_string(i)));
        EXPECT_EQ(xdgBaseFolder(c.base), c.expected);
    }
}

// Relative paths are refused, not resolved against the working directory, so "./run" gives nothing
// just as an empty or unset variable does.
TEST(XdgFolders, AnEnvironmentPathCountsOnlyWhenAbsolute) {
    const std::pair<Value, std::optional<std::filesystem::path>> cases[] = {
        {"/run/user/1000", "/run/user/1000"},
        {"run/user/1000", std::nullopt},
        {"./run", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        ScopedEnv variable("VELTO_TEST_FOLDER", value);
        EXPECT_EQ(absoluteEnvironmentPath("VELTO_TEST_FOLDER"), expected);
    }
}

}  // namespace
}  // namespace velto::rt
