// Launch at login through the user's autostart folder, on temporary folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <glib.h>
#include <unistd.h>

#include "platform/desktop/Autostart.h"
#include "tests/support/FrozenFolder.h"
#include "tests/support/HeldReads.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::testing::FifoWithWriter;
using velto::testing::FrozenFolder;
using velto::testing::HeldThreadGuard;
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
    EXPECT_FALSE(autostart.isEnabled("/opt/My Apps/velto $HOME"));
    ASSERT_FALSE(autostart.setEnabled(true, "/opt/My Apps/velto $HOME"));
    EXPECT_EQ(autostart.file(), folder / "autostart" / "app.velto.Velto.desktop");
    const auto text = read(autostart.file());
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/velto \\\\$HOME\"\n"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    EXPECT_TRUE(autostart.isEnabled("/opt/My Apps/velto $HOME"));
    // Only the entry's own file is made: no temporary one is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "autostart"),
                            std::filesystem::directory_iterator()),
              1);

    ASSERT_FALSE(autostart.setEnabled(false, {}));
    EXPECT_FALSE(std::filesystem::exists(autostart.file()));
    EXPECT_FALSE(autostart.isEnabled("/opt/My Apps/velto $HOME"));
    EXPECT_FALSE(autostart.setEnabled(false, {}));  // already off
    EXPECT_EQ(autostart.setEnabled(true, "velto"),  // not an absolute path: nothing written
              std::errc::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(autostart.file()));
}

// The program a launcher starts for the entry, as GLib's desktop launcher finds it: the Exec key
// read as a string value, its field codes expanded ("%%" to "%", the others to nothing), then
// split as the shell would.
std::vector<std::string> launchedArguments(const std::string& entry) {
    std::vector<std::string> arguments;
    GKeyFile* file = g_key_file_new();
    gchar* exec = nullptr;
    gchar** argv = nullptr;
    if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr) &&
        (exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr))) {
        std::string expanded;
        for (const char* c = exec; *c; ++c) {
            if (*c != '%')
                expanded += *c;
            else if (*++c == '%')
                expanded += '%';
            else if (!*c)
                break;
        }
        if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr))
            for (gchar** a = argv; *a; ++a) arguments.emplace_back(*a);
    }
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(file);
    return arguments;
}

// An executable under a home folder of any name is the program the session starts.
TEST(Autostart, TheEntryStartsTheExecutableWhateverItsPathHolds) {
    for (const std::string executable :
         {"/opt/velto/velto", "/home/Zoë Müller/bin/velto", "/home/o'brien \"quoted\"/velto",
          "/home/line\nbreak/velto", "/home/tab\there\r/velto", "/home/Иван/文件/🎤/velto",
          "/home/50% $HOME `id` \\back/velto"}) {
        SCOPED_TRACE(executable);
        TempDir folder("velto-autostart-");
        Autostart autostart(folder.path(), "app.velto.Velto");
        ASSERT_FALSE(autostart.setEnabled(true, executable));
        EXPECT_EQ(launchedArguments(read(autostart.file())), std::vector<std::string>{executable});
        EXPECT_TRUE(autostart.isEnabled(executable));
        EXPECT_FALSE(autostart.isEnabled(executable + "-other"));
    }
}

// The switch shows on only for an entry that starts this program and that the session runs: an
// entry of the same name starting another program, hidden or turned off by the session's
// settings, or one a launcher would not read, is off. The entry is read as the launcher reads
// it: only the main group's keys count, and a key given again takes its last value.
TEST(Autostart, OnlyAnEnabledEntryStartingTheProgramIsOn) {
    const std::string executable = "/opt/velto/velto";
    const std::string ours = "[Desktop Entry]\nType=Application\nExec=/opt/velto/velto\n";
    struct Case {
        std::string text;
        bool enabled;
    } cases[] = {
        {Autostart::entry(executable), true},
        {ours, true},
        {"# written by hand\n\n" + ours, true},
        {"[Desktop Entry]\nType=Application\nExec=\"/opt/velto/velto\" %U\n", true},
        {"[Desktop Entry]\nType=Application\nExec='/opt/velto/velto' --quiet\n", true},
        // Another program under this name: the session starts it, not this one.
        {"[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n", false},
        {"[Desktop Entry]\nType=Application\nExec=/opt/velto/velto-helper\n", false},
        {"[Desktop Entry]\nType=Application\nExec=\"/opt/velto/velto \"\n", false},
        {"[Desktop Entry]\nType=Application\nExec=\"/opt/velto/velto\\sextra\"\n", false},
        {"[Desktop Entry]\nType=Application\nExec=/opt/velto/velto\\sextra\n", true},
        {"[Desktop Entry]\nType=Application\nExec=env /opt/velto/velto\n", false},
        {"[Desktop Entry]\nType=Application\nExec=sh -c /opt/velto/velto\n", false},
        // Where it would lead is not looked up.
        {"[Desktop Entry]\nType=Application\nExec=velto\n", false},
        {"[Desktop Entry]\nType=Application\nExec=/opt/velto/../velto/velto\n", false},
        {"[Desktop Entry]\nType=Application\n", false},
        {"[Desktop Entry]\nType=Application\nExec=\n", false},
        {"[Desktop Entry]\nType=Application\nExec=/opt/velto/velto\nExec=/usr/bin/other\n", false},
        {"[Desktop Entry]\nType=Application\nExec=/usr/bin/other\nExec=/opt/velto/velto\n", true},
        {"[Desktop Entry]\nType=Application\n[Desktop Action a]\nExec=/opt/velto/velto\n", false},
        // Turned off or hidden, in any of the launchers' spellings.
        {ours + "Hidden=true\n", false},
        {ours + "Hidden = true\n", false},
        {ours + "Hidden=1\n", false},
        {ours + "Hidden=True\n", false},
        {ours + "Hidden=false\n", true},
        {ours + "Hidden=true\nHidden=false\n", true},
        {ours + "X-GNOME-Autostart-enabled=false\n", false},
        {ours + "X-GNOME-Autostart-enabled=0\n", false},
        {ours + "X-GNOME-Autostart-enabled=true\n", true},
        {ours + "[Desktop Action quit]\nHidden=true\n", true},
        {ours + "[Desktop Action quit]\n[Desktop Entry]\nHidden=true\n", false},
        // Not an application entry a launcher runs.
        {"[Desktop Entry]\nType=Link\nExec=/opt/velto/velto\n", false},
        {"[Desktop Entry]\nExec=/opt/velto/velto\n", false},
        {"Type=Application\nExec=/opt/velto/velto\n", false},
        {"[Desktop Action a]\n" + ours, false},
        {"[Desktop Entry]\nType=Application\nExec=\"/opt/velto/velto\n", false},
        {"[Desktop Entry]\nType=Application\nExec=/opt/velto/velto\\q\n", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir folder("velto-autostart-");
        Autostart autostart(folder.path(), "app.velto.Velto");
        folder.write("app.velto.Velto.desktop", c.text);
        EXPECT_EQ(autostart.isEnabled(executable), c.enabled);
        // What reads as on is what GLib's launcher starts.
        if (c.enabled) EXPECT_EQ(launchedArguments(c.text).at(0), executable);
        EXPECT_FALSE(autostart.isEnabled("/opt/velto/other"));
        EXPECT_FALSE(autostart.isEnabled("velto"));
        // The running program is another: without a path, the entry is not its own.
        EXPECT_FALSE(autostart.isEnabled());
    }
}

// Without a path, it is the running program's entry that counts.
TEST(Autostart, WithoutAPathTheRunningProgramsEntryIsOn) {
    TempDir folder("velto-autostart-");
    Autostart autostart(folder.path(), "app.velto.Velto");
    const auto self = fs::read_symlink("/proc/self/exe");
    ASSERT_FALSE(autostart.setEnabled(true, self));
    EXPECT_TRUE(autostart.isEnabled());
    ASSERT_FALSE(autostart.setEnabled(true, "/opt/velto/velto"));
    EXPECT_FALSE(autostart.isEnabled());
}

// Turning it on makes the entry of its name this program's, whatever program it started, and
// off removes it; the other entries of the folder (another application's, one hiding a
// system-wide entry) and anything else there stay as they were, to the byte and the time.
TEST(Autostart, TurningOnTakesOverTheEntryOfItsNameAndLeavesTheRestOfTheFolder) {
    TempDir config("velto-autostart-");
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    const auto folder = *Autostart::userFolder();
    fs::create_directories(folder);
    Autostart autostart(folder, "app.velto.Velto");
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder / name) << text;
    };
    const std::string executable = "/opt/velto/velto";
    const std::pair<const char*, const char*> others[] = {
        {"org.example.Other.desktop", "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n"},
        {"org.example.Hidden.desktop", "[Desktop Entry]\nHidden=true\n"},
        {"app.velto.Velto.desktop.bak",
         "[Desktop Entry]\nType=Application\nExec=/opt/velto/velto\n"},
        {"notes.txt", "not an entry"},
    };
    const auto past = fs::file_time_type::clock::now() - 24h;
    for (auto [name, text] : others) {
        write(name, text);
        fs::last_write_time(folder / name, past);
    }
    write("app.velto.Velto.desktop",
          "[Desktop Entry]\nType=Application\nExec=/usr/bin/other --daemon\n");
    EXPECT_FALSE(autostart.isEnabled(executable));

    ASSERT_FALSE(autostart.setEnabled(true, executable));
    EXPECT_EQ(read(autostart.file()), Autostart::entry(executable));
    EXPECT_TRUE(autostart.isEnabled(executable));
    ASSERT_FALSE(autostart.setEnabled(false, {}));
    EXPECT_FALSE(fs::exists(autostart.file()));

    std::size_t left = 0;
    for (const auto& file : fs::directory_iterator(folder)) {
        ++left;
        SCOPED_TRACE(file.path().string());
        const auto* kept = std::find_if(std::begin(others), std::end(others),
                                        [&](auto& o) { return file.path().filename() == o.first; });
        ASSERT_NE(kept, std::end(others));
        EXPECT_EQ(read(file.path()), kept->second);
        EXPECT_EQ(fs::last_write_time(file.path()), past);
    }
    EXPECT_EQ(left, std::size(others));
}

// Only a regular file of an entry's size is read, and anything else is not opened to find out:
// a FIFO would hold the read for good, a device or a huge file would be read without end. Each
// reads as no entry, even where its first bytes are one.
TEST(Autostart, AnythingButARegularFileOfAnEntrysSizeReadsAsNoEntry) {
    HeldThreadGuard guard("reading the autostart entry", 20s);
    TempDir folder("velto-autostart-");
    Autostart autostart(folder.path(), "app.velto.Velto");
    const auto entry = autostart.file();
    const std::string text = "[Desktop Entry]\nType=Application\nExec=/opt/velto/velto\n";
    const auto entryOfSize = [&](std::uintmax_t size) {
        return [&, size] {
            std::ofstream(entry) << text;
            fs::resize_file(entry, size);  // sparse: nothing is stored
        };
    };
    entryOfSize(Autostart::entryMaxBytes)();
    EXPECT_TRUE(autostart.isEnabled("/opt/velto/velto")) << "an entry at the bound is read";
    fs::remove(entry);

    std::optional<FifoWithWriter> fifo;
    const struct {
        const char* what;
        std::function<void()> place;
    } cases[] = {
        {"a FIFO", [&] { fifo.emplace(entry); }},
        {"a folder", [&] { fs::create_directory(entry); }},
        {"a file one byte over the bound", entryOfSize(Autostart::entryMaxBytes + 1)},
        {"a file of 256 MB", entryOfSize(std::uintmax_t{256} << 20)},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", entry); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        guard.beat();
        c.place();
        EXPECT_FALSE(autostart.isEnabled("/opt/velto/velto"));
        if (fifo) EXPECT_FALSE(fifo->opened());
        fifo.reset();
        fs::remove_all(entry);
    }
}

// Turning it on neither opens nor replaces anything but a regular file in the entry's place: a
// FIFO would hold the read of what is there, and a write through a link to a device would replace
// the device. Turning it off removes what is there itself. (The links lead into the temporary
// folder: a faulty write could replace only what is there.)
TEST(Autostart, TurningOnLeavesAnythingButARegularFileInTheEntrysPlaceAsItIs) {
    HeldThreadGuard guard("writing the autostart entry", 20s);
    TempDir folder("velto-autostart-");
    Autostart autostart(folder / "autostart", "app.velto.Velto");
    const auto entry = autostart.file();
    fs::create_directories(entry.parent_path());
    std::optional<FifoWithWriter> fifo;
    const struct {
        const char* what;
        std::function<void()> place;
        fs::file_type type;  // of what stands there, links not followed
    } cases[] = {
        {"a FIFO", [&] { fifo.emplace(entry); }, fs::file_type::fifo},
        {"a link to a FIFO",
         [&] {
             fifo.emplace(folder / "fifo");
             fs::create_symlink(folder / "fifo", entry);
         },
         fs::file_type::symlink},
        {"a folder", [&] { fs::create_directory(entry); }, fs::file_type::directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        guard.beat();
        c.place();
        EXPECT_EQ(autostart.setEnabled(true, "/usr/bin/velto"), std::errc::invalid_argument);
        EXPECT_EQ(fs::symlink_status(entry).type(), c.type);
        if (fifo) {
            EXPECT_FALSE(fifo->opened());
            EXPECT_TRUE(fs::is_fifo(fifo->path()));
        }
        if (c.type != fs::file_type::directory) {
            EXPECT_FALSE(autostart.setEnabled(false, {}));
            EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
            if (c.type == fs::file_type::symlink)
                EXPECT_TRUE(fs::is_fifo(fifo->path())) << "only the link goes";
        }
        fifo.reset();
        fs::remove_all(entry);
        fs::remove(folder / "fifo");
    }
}

// What is in the way of turning it on or off is seen before trying, without changing anything:
// the error the change then meets, or none when it goes through.
TEST(Autostart, TheObstacleIsTheErrorTheChangeThenMeets) {
    TempDir folder("velto-autostart-");
    Autostart autostart(folder / "config" / "autostart", "app.velto.Velto");
    const auto entry = autostart.file();
    const auto config = entry.parent_path().parent_path();
    std::optional<FrozenFolder> frozen;
    std::optional<FifoWithWriter> fifo;
    const struct {
        const char* what;
        std::function<void()> place;
        std::error_code on, off;
    } cases[] = {
        {"no folders yet", [] {}, {}, {}},
        {"an empty folder", [&] { fs::create_directories(entry.parent_path()); }, {}, {}},
        {"a file where the folder goes",
         [&] {
             fs::create_directories(config);
             std::ofstream(entry.parent_path()) << "not a folder";
         },
         std::make_error_code(std::errc::not_a_directory),
         std::make_error_code(std::errc::not_a_directory)},
        {"a file where a folder above goes",
         [&] { std::ofstream(config) << "not a folder"; },
         std::make_error_code(std::errc::not_a_directory),
         std::make_error_code(std::errc::not_a_directory)},
        {"a FIFO where the entry goes",
         [&] {
             fs::create_directories(entry.parent_path());
             fifo.emplace(entry);
         },
         std::make_error_code(std::errc::invalid_argument), {}},
        {"a link to nothing where the entry goes",
         [&] {
             fs::create_directories(entry.parent_path());
             fs::create_symlink(folder / "gone", entry);
         },
         {}, {}},
        {"a folder refusing changes, an earlier entry in it",
         [&] {
             ASSERT_FALSE(autostart.setEnabled(true, "/opt/velto/velto"));
             frozen.emplace(entry.parent_path());
         },
         std::make_error_code(std::errc::operation_not_permitted),
         std::make_error_code(std::errc::operation_not_permitted)},
        {"a folder refusing changes, no entry",
         [&] {
             fs::create_directories(entry.parent_path());
             frozen.emplace(entry.parent_path());
         },
         std::make_error_code(std::errc::operation_not_permitted), {}},
    };
    for (const auto& c : cases) {
        for (const bool enabled : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.what << (enabled ? ", on" : ", off"));
            c.place();
            if (frozen && !frozen->holds()) {
                ADD_FAILURE() << "nothing here makes the folder refuse a new file";
                return;
            }
            const auto foreseen = autostart.obstacle(enabled);
            if (frozen && getuid() != 0)  // the permission bits stop an ordinary user first
                EXPECT_EQ(foreseen, std::make_error_code(std::errc::permission_denied));
            else
                EXPECT_EQ(foreseen, enabled ? c.on : c.off) << foreseen.message();
            EXPECT_EQ(autostart.setEnabled(enabled, "/usr/bin/velto"), foreseen);
            frozen.reset();
            fifo.reset();
            fs::remove_all(config);
        }
    }
}

}  // namespace
}  // namespace velto::platform
