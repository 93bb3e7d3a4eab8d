// Pausing other media for a dictation (over fake players) and the microphone permission.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "AudioAppTestSupport.h"
#include "Velto/Audio/AudioPermissions.h"
#include "Velto/Audio/MediaPlaybackClient.h"
#include "runtime/Issue.h"
#include "runtime/Task.h"

using namespace velto;
using namespace velto::test;
using Command = MediaPlayerControl::Command;

namespace {

// Players with a status each; whether they obey each command is set per player.
class FakePlayers final : public MediaPlayerControl {
public:
    // Tests fill this by position, so the field order matters: {"Playing", false, true} sets
    // obeysPause to false and obeysToggle to true and leaves the rest at their defaults.
    struct Player {
        std::string status = "Playing";
        bool obeysPause = true;
        bool obeysToggle = true;
        bool obeysPlay = true;
        // When false the player is still listed and still takes commands, but its status reads as
        // nullopt, which differs from a player that answers "Paused".
        bool answers = true;
    };
    // A std::map hands the names out in sorted order, so the order of the recorded commands does
    // not vary between runs.
    std::map<std::string, Player> byName;
    std::vector<std::string> commands;
    // listings and probes count the reads, so a test can show that a blocked call did not even
    // look at the players.
    int listings = 0;
    int probes = 0;

    std::vector<std::string> players(rt::Duration) override {
        ++listings;
        std::vector<std::string> out;
        for (auto& [name, p] : byName) out.push_back(name);
        return out;
    }
    // The probe is counted before the lookup, so a read of an unknown or silent player counts too.
    // The timeout is ignored because nothing here waits.
    std::optional<std::string> playbackStatus(const std::string& name, rt::Duration) override {
        ++probes;
        auto it = byName.find(name);
        if (it == byName.end() || !it->second.answers) return std::nullopt;
        return it->second.status;
    }
    // The command is recorded before the lookup, so one sent to an unknown name still shows up in
    // commands. True means that the player exists, not that it obeyed: a player with obeysPause
    // false also returns true, and only a new status read shows that it went on playing.
    bool send(const std::string& name, Command command) override {
        // Indexed by the numeric value of Command, so the words must stay in the order of the
        // enumerators: a pause sent to "x" is recorded as "pause x".
        static const char* names[] = {"play", "pause", "toggle"};
        commands.push_back(std::string(names[static_cast<int>(command)]) + " " + name);
        auto it = byName.find(name);
        if (it == byName.end()) return false;
        auto& p = it->second;
        switch (command) {
            case Command::play:
                if (p.obeysPlay) p.status = "Playing";
                break;
            case Command::pause:
                if (p.obeysPause) p.status = "Paused";
                break;
            case Command::togglePlayPause:
                // A status other than "Playing" turns into "Playing", so a toggle sent to a player
                // that has already paused would start it again.
                if (p.obeysToggle) p.status = p.status == "Playing" ? "Paused" : "Playing";
                break;
        }
        return true;
    }
};

struct Media : ::testing::Test {
    LogCapture logs;
    std::shared_ptr<FakePlayers> players = std::make_shared<FakePlayers>();
    std::shared_ptr<ImmediateClock> clock = std::make_shared<ImmediateClock>();
    bool trusted = true;
    bool outputRunning = true;
    int mediaKeys = 0;
    // Declared last because its initializer calls environment(), which copies players and clock;
    // both must be constructed by then.
    MediaPlaybackController controller{environment()};

    // The lambdas read the fixture's fields at the time of the call, so a test can flip trusted or
    // outputRunning after the controller has been built.
    MediaPlaybackController::Environment environment() {
        MediaPlaybackController::Environment env;
        env.players = players;
        env.isAccessibilityTrusted = [this] { return trusted; };
        env.isOutputRunning = [this] { return outputRunning; };
        // The key press is only counted and changes no player's status, so a status read after it
        // still gives what the player had before.
        env.sendPlayPauseKey = [this] { ++mediaKeys; };
        env.clock = clock;
        return env;
    }
    std::vector<std::string> debugLines() { return logs.messages("MediaPlayback"); }
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(Media, BlockedWithoutTrustOrWithoutPlayingOutput) {
    players->byName["org.mpris.MediaPlayer2.music"] = {};
    trusted = false;
    EXPECT_EQ(controller.pauseForRecording(), std::nullopt);
    // The token was never handed out, but the missing trust already ends the call: the blocked
    // line is the only thing logged for it.
    controller.resumeAfterRecording(PauseToken{rt::Uuid::random()});
    EXPECT_EQ(debugLines(), (Lines{"pauseForRecording: blocked (AX not trusted)",
                                   "resumeAfterRecording: blocked (AX not trusted)"}));
    trusted = true;
    outputRunning = false;
    logs.clear();
    EXPECT_EQ(controller.pauseForRecording(), std::nullopt);
    EXPECT_EQ(debugLines(), Lines{"pauseForRecording: blocked (output inactive)"});
    // Both refusals come before the players are looked at, so neither a listing nor a status read
    // has happened.
    EXPECT_EQ(players->listings + players->probes, 0);
    EXPECT_TRUE(players->commands.empty());
    EXPECT_EQ(mediaKeys, 0);
}

TEST_F(Media, NothingPlayingMeansNothingIsSent) {
    struct Case {
        std::string name;
        std::map<std::string, FakePlayers::Player> players;
        std::string logged;
    };
    // {"Paused"} keeps the default flags. The fifth value of the silent player sets answers to
    // false, so its "Playing" is never seen and the log says nil, the same as with no player,
    // while a paused player gives Optional(false).
    const std::vector<Case> cases{
        {"no player", {}, "pauseForRecording: isPlayingBefore=nil"},
        {"paused player",
         {{"org.mpris.MediaPlayer2.a", {"Paused"}}},
         "pauseForRecording: isPlayingBefore=Optional(false)"},
        {"silent player",
         {{"org.mpris.MediaPlayer2.a", {"Playing", true, true, true, false}}},
         "pauseForRecording: isPlayingBefore=nil"},
    };
    for (const auto& c : cases) {
        players->byName = c.players;
        // Cleared in each round so that the expected log is a single line. The commands are not
        // cleared, so the check after the loop covers the three cases together.
        logs.clear();
        EXPECT_EQ(controller.pauseForRecording(), std::nullopt) << c.name;
        EXPECT_EQ(debugLines(), Lines{c.logged}) << c.name;
    }
    EXPECT_TRUE(players->commands.empty());
}

TEST_F(Media, PausesOnlyThePlayingPlayersAndResumesOnlyThose) {
    // An empty Player starts as "Playing" and obeys everything, so of the two players here only
    // this one is to be paused.
    players->byName["org.mpris.MediaPlayer2.music"] = {};
    players->byName["org.mpris.MediaPlayer2.video"] = {"Paused"};
    auto token = controller.pauseForRecording();
    ASSERT_TRUE(token.has_value());
    // The video player was read as paused and gets no command. Were it recorded as paused by the
    // controller, the resume would start something the person had stopped.
    EXPECT_EQ(players->commands, Lines{"pause org.mpris.MediaPlayer2.music"});
    EXPECT_EQ(debugLines(),
              (Lines{"pauseForRecording: isPlayingBefore=Optional(true)",
                     "pauseForRecording: didPause=true isPlayingAfterPause=Optional(false)"}));
    // The controller waits through the injected clock before it reads the status again, which is
    // why the 200 ms can be checked here.
    EXPECT_EQ(clock->slept(), std::chrono::milliseconds(200));
    EXPECT_EQ(players->byName["org.mpris.MediaPlayer2.music"].status, "Paused");

    players->commands.clear();
    logs.clear();
    controller.resumeAfterRecording(*token);
    EXPECT_EQ(players->commands, Lines{"play org.mpris.MediaPlayer2.music"});
    EXPECT_EQ(debugLines(), Lines{"resumeAfterRecording: isPlayingAfterPlay=Optional(true)"});
    // Still as it was before the dictation: the resume went to the player that the token stands
    // for.
    EXPECT_EQ(players->byName["org.mpris.MediaPlayer2.video"].status, "Paused");

    // A token is used once; an unknown one resumes nothing.
    players->commands.clear();
    controller.resumeAfterRecording(*token);
    controller.resumeAfterRecording(PauseToken{rt::Uuid::random()});
    EXPECT_TRUE(players->commands.empty());
}

TEST_F(Media, APlayerThatIgnoresPauseIsToggledThenKeyed) {
    // Pause is accepted but leaves the status at "Playing". The toggle that follows turns it to
    // "Paused", so the last resort, the media key, is not needed.
    players->byName["org.mpris.MediaPlayer2.stubborn"] = {"Playing", false, true};
    auto token = controller.pauseForRecording();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(players->commands, (Lines{"pause org.mpris.MediaPlayer2.stubborn",
                                        "toggle org.mpris.MediaPlayer2.stubborn"}));
    EXPECT_EQ(mediaKeys, 0);

    // This one ignores both pause and toggle, so the controller goes on to the media key. The fake
    // key changes no status, so the last log line still reads Optional(true).
    players->byName["org.mpris.MediaPlayer2.deaf"] = {"Playing", false, false};
    // With the first player gone, the key press counted below can only come from the deaf one.
    players->byName.erase("org.mpris.MediaPlayer2.stubborn");
    players->commands.clear();
    logs.clear();
    EXPECT_TRUE(controller.pauseForRecording().has_value());  // a token: pausing was attempted
    EXPECT_EQ(mediaKeys, 1);
    EXPECT_EQ(debugLines().back(), "pauseForRecording: isPlayingAfterToggle=Optional(true)");
}

TEST_F(Media, ResumeTogglesWhenPlayDidNotWork) {
    // The fourth value sets obeysPlay to false. The pause works, play leaves the status at
    // "Paused", the read gives Optional(false), and the toggle then turns "Paused" into "Playing".
    players->byName["org.mpris.MediaPlayer2.music"] = {"Playing", true, true, false};
    auto token = controller.pauseForRecording();
    ASSERT_TRUE(token.has_value());
    players->commands.clear();
    logs.clear();
    controller.resumeAfterRecording(*token);
    EXPECT_EQ(players->commands,
              (Lines{"play org.mpris.MediaPlayer2.music", "toggle org.mpris.MediaPlayer2.music"}));
    EXPECT_EQ(debugLines(), (Lines{"resumeAfterRecording: isPlayingAfterPlay=Optional(false)",
                                   "resumeAfterRecording: shouldToggle=true",
                                   "resumeAfterRecording: isPlayingAfterToggle=Optional(true)"}));
    EXPECT_EQ(mediaKeys, 0);

    // Undetermined after play while the output still runs: no toggle.
    token = controller.pauseForRecording();
    // Silenced after the pause, so the token is valid but the read after play gives nil instead of
    // false. A toggle on an unknown status could stop a player that play had just started.
    players->byName["org.mpris.MediaPlayer2.music"].answers = false;
    players->commands.clear();
    logs.clear();
    controller.resumeAfterRecording(*token);
    EXPECT_EQ(players->commands, Lines{"play org.mpris.MediaPlayer2.music"});
    EXPECT_EQ(debugLines().back(), "resumeAfterRecording: shouldToggle=false");
}

TEST(MediaPlaybackClientValues, TheTestValueReports) {
    std::vector<std::string> reported;
    // While this object lives, reported issues land in the vector, where the test can compare
    // their texts and their order.
    rt::ScopedIssueReporter capture(
        [&](const std::string& m, const std::source_location&) { reported.push_back(m); });
    auto client = MediaPlaybackClient::testValue();
    // An unimplemented member reports and then still returns a harmless value, false or nullopt,
    // so the calls below run through to the end and leave four reports in call order.
    EXPECT_FALSE(client.isAccessibilityTrusted());
    EXPECT_FALSE(client.isSystemAudioActive());
    EXPECT_EQ(client.pauseForRecording(), std::nullopt);
    client.resumeAfterRecording(PauseToken{});
    EXPECT_EQ(reported, (std::vector<std::string>{
                            "Unimplemented: 'MediaPlaybackClient.isAccessibilityTrusted'",
                            "Unimplemented: 'MediaPlaybackClient.isSystemAudioActive'",
                            "Unimplemented: 'MediaPlaybackClient.pauseForRecording'",
                            "Unimplemented: 'MediaPlaybackClient.resumeAfterRecording'"}));
}

// ---- microphone permission ----

namespace {

struct Permission : ::testing::Test {
    MainLoop loop;
    AudioAuthorizationStatus status = AudioAuthorizationStatus::authorized;
    bool userAnswer = true;
    int accessRequests = 0;
    std::vector<PermissionAlert> alerts;
    // The index of the button pressed in the alert: 0 is "Open Sound Settings", 1 is "Cancel". The
    // default is to cancel.
    int alertAnswer = 1;
    std::vector<std::string> opened;
    // Declared last because environment() takes the address of loop.executor, and its lambdas use
    // the fields above.
    AudioPermissions permissions{environment()};

    AudioPermissions::Environment environment() {
        AudioPermissions::Environment env;
        env.authorizationStatus = [this] { return status; };
        env.requestAccess = [this] {
            ++accessRequests;
            return userAnswer;
        };
        env.presentAlert = [this](const PermissionAlert& alert) {
            alerts.push_back(alert);
            return alertAnswer;
        };
        // Records the address and claims success without opening anything.
        env.openURL = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        env.executor = &loop.executor;
        return env;
    }
    // Fits only a status that is answered at once. The callback writes to a local by reference and
    // the loop is not drained here, so an answer that came on a later turn would miss it. The
    // inner check catches a completion that is called twice.
    std::optional<bool> request() {
        std::optional<bool> answer;
        permissions.requestPermission([&](bool granted) {
            EXPECT_FALSE(answer.has_value()) << "completion called twice";
            answer = granted;
        });
        return answer;
    }
};

}  // namespace

TEST_F(Permission, AuthorizedAnswersAtOnceWithoutPromptOrAlert) {
    EXPECT_TRUE(permissions.isAuthorized());
    EXPECT_EQ(request(), true);
    // The system is not asked again once access has been granted.
    EXPECT_EQ(accessRequests, 0);
    EXPECT_TRUE(alerts.empty());
}

TEST_F(Permission, RefusalShowsTheAlertOnTheMainLoopAndCanOpenTheSettings) {
    // Denied and restricted must behave alike, so both run through the same checks, with the
    // records cleared in between.
    for (auto refused : {AudioAuthorizationStatus::denied, AudioAuthorizationStatus::restricted}) {
        status = refused;
        alerts.clear();
        opened.clear();
        alertAnswer = 0;  // "Open Sound Settings"
        std::optional<bool> answer;
        permissions.requestPermission([&](bool granted) { answer = granted; });
        EXPECT_FALSE(answer.has_value());  // after the alert, on the main loop
        loop.drain();
        EXPECT_EQ(answer, false);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].messageText, "Microphone Access Required");
        EXPECT_EQ(alerts[0].informativeText,
                  "Velto needs microphone access to record audio for transcription. Please grant "
                  "permission in Sound Settings.");
        EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Open Sound Settings", "Cancel"}));
        EXPECT_EQ(opened,
                  std::vector<std::string>{std::string(AudioPermissions::microphoneSettingsURL)});
    }
    alertAnswer = 1;  // "Cancel"
    opened.clear();
    // The status is still restricted from the last round, so this takes the alert path too. Called
    // on the main thread, it returns with the answer without a drain from the test.
    EXPECT_FALSE(permissions.requestPermissionAndWait());
    EXPECT_TRUE(opened.empty());
}

TEST_F(Permission, UndecidedAsksTheUserWithoutAnAlert) {
    // With no decision yet the system's own prompt is the one question. A refusal there is passed
    // on as false, without a second dialog on top of it.
    status = AudioAuthorizationStatus::notDetermined;
    userAnswer = false;
    std::optional<bool> answer;
    permissions.requestPermission([&](bool granted) { answer = granted; });
    loop.drain();
    EXPECT_EQ(answer, false);
    EXPECT_EQ(accessRequests, 1);
    EXPECT_TRUE(alerts.empty());
}

TEST_F(Permission, AWorkerWaitsForTheAnswerFromTheMainLoop) {
    status = AudioAuthorizationStatus::denied;
    // The alert is shown on the main loop, so the worker cannot finish until this thread runs that
    // loop. Waiting for its value before runUntil would block both.
    auto worker = rt::Task::detached([&] { return permissions.requestPermissionAndWait(); });
    ASSERT_TRUE(loop.executor.runUntil([&] { return worker.isFinished(); }));
    // alertAnswer is still 1, so the alert is cancelled and the worker gets false.
    EXPECT_FALSE(worker.value());
    EXPECT_EQ(alerts.size(), 1u);
}

// Every client is a dependency: features read it by type and tests get its test value.
#include "Velto/Audio/AudioClient.h"
#include "Velto/Audio/AudioDeviceClient.h"
#include "Velto/Audio/AudioFileClient.h"
#include "Velto/Audio/AudioPlaybackClient.h"
#include "Velto/Audio/AudioStorageClient.h"
#include "runtime/Dependencies.h"

TEST(AudioDependencies, TestValuesAndOverrides) {
    // In the test context a client that was not set gives its test value: no devices, no stored
    // bytes, three file extensions and a duration of 120.
    rt::DependencyValues values(rt::DependencyContext::test);
    EXPECT_TRUE(values.get<AudioDeviceClient>().getInputDevices().empty());
    EXPECT_EQ(values.get<AudioStorageClient>().totalStorageSize(), 0);
    EXPECT_EQ(values.get<AudioFileClient>().supportedExtensions().size(), 3u);
    EXPECT_EQ(values.get<AudioPlaybackClient>().getState().duration, 120);

    // Starting from the test value and replacing one member keeps the others reporting when they
    // are called by mistake.
    auto client = MediaPlaybackClient::testValue();
    client.isSystemAudioActive = [] { return true; };
    values.set<MediaPlaybackClient>(client);
    auto audio = AudioClient::testValue();
    audio.checkPermission = [] { return true; };
    values.set<AudioClient>(audio);
    // The values apply inside this closure, where rt::dependency finds each client by its type.
    rt::DependencyValues::withValues(values, [] {
        EXPECT_TRUE(rt::dependency<MediaPlaybackClient>().isSystemAudioActive());
        EXPECT_TRUE(rt::dependency<AudioClient>().checkPermission());
    });
}
