// Pausing and resuming media players over MPRIS on a private D-Bus bus with fake players.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "AudioAppTestSupport.h"
#include "Velto/Audio/MediaPlaybackClient.h"
#include "Velto/Audio/MprisPlayerControl.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawnp so that the daemon
// gets this process's environment.
extern char** environ;

using namespace velto;
using namespace velto::test;

namespace {

// A dbus-daemon of our own, listening in a temporary folder; stopped with the object.
class PrivateBus {
public:
    // Throws if there is no pipe. If the daemon cannot be spawned it returns normally with pid_ at
    // -1, so running() is false and the fixture can skip its tests.
    PrivateBus() {
        auto config = dir_ / "bus.conf";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the daemon is started to read it.
        std::ofstream(config)
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
            << (dir_ / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe, where the address will
        // appear. The child has no use for the read end.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // argv points into this string, so it must live until the spawn has returned.
        std::string configArg = "--config-file=" + config.string();
        // Without --nofork the daemon would move to another process, and pid_ would no longer name
        // the one to stop.
        const char* argv[] = {"dbus-daemon", configArg.c_str(), "--nofork",
                              "--nopidfile", "--print-address", nullptr};
        int r = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv),
                             environ);
        posix_spawn_file_actions_destroy(&actions);
        // Our copy of the write end has to go before the read loop: while it is open, a daemon
        // that died without printing would leave read waiting forever instead of reporting the
        // end.
        close(out[1]);
        if (r != 0) {
            close(out[0]);
            // After a failed spawn the value of pid_ is unspecified, and the destructor must not
            // send a signal to it.
            pid_ = -1;
            return;
        }
        // The daemon prints its address once it listens.
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
        close(out[0]);
    }
    // Waiting after the signal reaps the child. The members are destroyed after this body, so the
    // folder with the socket outlives the daemon.
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }
    // Both parts are needed: a daemon that started but exited before printing has a pid and an
    // empty address.
    bool running() const { return pid_ > 0 && !address_.empty(); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
};

// A media player on the bus: its status, and whether it obeys Pause.
class FakeMprisPlayer {
public:
    // The object is exported before the name is taken, so whoever finds the name on the bus also
    // finds the object behind it. The thread starts last, because a bus connection must not be
    // used from two threads at once; from then on it belongs to the thread until the join.
    FakeMprisPlayer(const std::string& address, const std::string& name, std::string status,
                    bool obeysPause = true)
        : status_(std::move(status)), obeysPause_(obeysPause) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            throw std::runtime_error("fake player cannot connect");
        if (sd_bus_add_object_vtable(bus_, &slot_, "/org/mpris/MediaPlayer2",
                                     "org.mpris.MediaPlayer2.Player", vtable, this) < 0)
            throw std::runtime_error("fake player cannot export its object");
        // With no flags the request fails if another connection owns the name, so players alive at
        // the same time need different names.
        if (sd_bus_request_name(bus_, ("org.mpris.MediaPlayer2." + name).c_str(), 0) < 0)
            throw std::runtime_error("fake player cannot take its name");
        thread_ = std::thread([this] {
            while (!stop_) {
                // A positive result means that something was handled and more may be queued, so it
                // tries again without waiting. Otherwise it sleeps for at most 50,000
                // microseconds, that is 50 ms, which bounds how long the destructor waits for the
                // thread to see stop_.
                if (sd_bus_process(bus_, nullptr) > 0) continue;
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeMprisPlayer() {
        stop_ = true;
        // The thread must have ended before the slot and the connection that it uses are released.
        thread_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_flush_close_unref(bus_);
    }
    std::string status() const {
        // The bus thread changes the status while the test thread asks for it, so both sides take
        // the mutex.
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Runs on the bus thread for a property read. It leaves calls_ alone, so the tests' expected
    // calls hold commands and no status reads.
    static int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                         void* self, sd_bus_error*) {
        auto* p = static_cast<FakeMprisPlayer*>(self);
        std::lock_guard lock(p->mutex_);
        return sd_bus_message_append(reply, "s", p->status_.c_str());
    }
    // Serves the three methods and tells them apart by the member name. The call is recorded even
    // when Pause is ignored, and the status changes before the reply goes out, so a caller that
    // has its reply already finds the new status.
    static int command(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* p = static_cast<FakeMprisPlayer*>(self);
        std::string member = sd_bus_message_get_member(m);
        {
            std::lock_guard lock(p->mutex_);
            p->calls_.push_back(member);
            if (member == "Play") p->status_ = "Playing";
            if (member == "Pause" && p->obeysPause_) p->status_ = "Paused";
            if (member == "PlayPause") p->status_ = p->status_ == "Playing" ? "Paused" : "Playing";
        }
        return sd_bus_reply_method_return(m, "");
    }
    static const sd_bus_vtable vtable[];

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string status_;
    bool obeysPause_;
    std::vector<std::string> calls_;
};

// The offsets are 0, so the handlers get the pointer registered with the table, the player itself,
// as self. The unprivileged flag lets an ordinary bus client call the methods.
const sd_bus_vtable FakeMprisPlayer::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", FakeMprisPlayer::getStatus, 0, 0),
    SD_BUS_METHOD("Play", "", "", FakeMprisPlayer::command, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Pause", "", "", FakeMprisPlayer::command, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("PlayPause", "", "", FakeMprisPlayer::command, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

struct Mpris : ::testing::Test {
    // Declared first and so destroyed last: the controller and its control are gone before the
    // daemon stops.
    PrivateBus bus;
    std::shared_ptr<MprisPlayerControl> control;
    std::unique_ptr<MediaPlaybackController> controller;

    void SetUp() override {
        // The skip leaves SetUp early and the test body does not run, so the null controller is
        // never used.
        if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
        control = std::make_shared<MprisPlayerControl>(bus.address());
        // No sendPlayPauseKey is set: the players in these tests stop at Pause or at PlayPause,
        // before the controller would come to the media key.
        MediaPlaybackController::Environment env;
        env.players = control;
        env.isAccessibilityTrusted = [] { return true; };
        env.isOutputRunning = [] { return true; };
        env.clock = std::make_shared<ImmediateClock>();
        controller = std::make_unique<MediaPlaybackController>(env);
    }
};

}  // namespace

TEST_F(Mpris, PausesThePlayingPlayerAndResumesOnlyIt) {
    FakeMprisPlayer music(bus.address(), "music", "Playing");
    FakeMprisPlayer podcast(bus.address(), "podcast", "Paused");
    auto listed = control->players(std::chrono::seconds(2));
    // The bus promises no order for its names, so they are sorted before the comparison.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"org.mpris.MediaPlayer2.music",
                                                "org.mpris.MediaPlayer2.podcast"}));

    auto token = controller->pauseForRecording();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(music.status(), "Paused");
    EXPECT_EQ(music.calls(), std::vector<std::string>{"Pause"});
    EXPECT_TRUE(podcast.calls().empty());

    controller->resumeAfterRecording(*token);
    EXPECT_EQ(music.status(), "Playing");
    EXPECT_EQ(music.calls(), (std::vector<std::string>{"Pause", "Play"}));
    EXPECT_EQ(podcast.status(), "Paused");
    EXPECT_TRUE(podcast.calls().empty());
}

TEST_F(Mpris, APlayerThatIgnoresPauseIsToggled) {
    // The last argument makes Pause count as a call without effect; PlayPause then turns "Playing"
    // into "Paused".
    FakeMprisPlayer stubborn(bus.address(), "stubborn", "Playing", false);
    auto token = controller->pauseForRecording();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(stubborn.calls(), (std::vector<std::string>{"Pause", "PlayPause"}));
    EXPECT_EQ(stubborn.status(), "Paused");
}

TEST_F(Mpris, NothingPlayingOrAPlayerThatLeftChangesNothing) {
    EXPECT_EQ(controller->pauseForRecording(), std::nullopt);  // no player at all
    std::optional<PauseToken> token;
    {
        // The inner scope ends the player's connection, and the bus drops its name with it. The
        // token outlives the player it was made for.
        FakeMprisPlayer leaving(bus.address(), "leaving", "Playing");
        token = controller->pauseForRecording();
        ASSERT_TRUE(token.has_value());
    }
    controller->resumeAfterRecording(*token);  // the player is gone: nothing to do, no failure

    // No socket exists at this path, so there is no bus to reach. The three calls answer with an
    // empty list, nullopt and false instead of throwing.
    MprisPlayerControl nowhere("unix:path=/nonexistent/velto-bus");
    EXPECT_TRUE(nowhere.players(std::chrono::milliseconds(200)).empty());
    EXPECT_EQ(nowhere.playbackStatus("org.mpris.MediaPlayer2.x", std::chrono::milliseconds(200)),
              std::nullopt);
    EXPECT_FALSE(nowhere.send("org.mpris.MediaPlayer2.x", MediaPlayerControl::Command::play));
}
