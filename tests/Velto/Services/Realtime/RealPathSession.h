#pragma once

// A realtime conversation through the real path: the application's conversation service, its
// audio service and engine with the duplex stream, on a private sound server whose speaker is
// looped into the microphone through a room (tests/support/RoomLoop.h), against the reference
// server's voice session, which speaks spoken replies (espeak-ng) with ordinary pauses and talks
// on after each reply heard whole. A session runs on after any cut, so that what follows a
// false barge-in (a phantom turn the server answers, that answer cut, ...) is counted. Real
// time throughout: every wait polls with a deadline.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Velto/Services/Realtime/RealtimeAudioEngine.h"
#include "Velto/Services/Realtime/RealtimeAudioService.h"
#include "Velto/Services/Realtime/RealtimeClients.h"
#include "Velto/Services/Realtime/RealtimeConversationService.h"
#include "devserver/ReferenceServer.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/AudioFileReader.h"
#include "platform/audio/DuplexStream.h"
#include "tests/Velto/Services/Realtime/EchoPathSimulation.h"
#include "tests/support/RoomLoop.h"
#include "tests/support/SpeechLikeSignal.h"

namespace velto::test {

struct RealPathRow {
    RoomSpec room;
    int replies = 10;
    // The speakers 10 dB louder from 5 s into every second reply until the next one begins
    // (stepDb: softer where negative).
    bool stepInHalf = true;
    double stepDb = 10;
    // The room changes once this many replies have ended.
    std::optional<RoomSpec> changeTo;
    int changeAfter = 5;
    // The user, this many dB under the assistant's echo, speaks userStart seconds into a reply,
    // 0.4 s later in each of the next four turns, then from userStart again: on the assistant's
    // words and in its pauses alike.
    std::optional<double> userDb;
    double userStart = 3.0;
    int userInReply = 0;  // the user speaks in this reply only (0: in every one)
    // The microphone muted from this many seconds into every reply, for muteFor seconds.
    std::optional<double> muteAt;
    double muteFor = 2;
    std::string speakerSink = "velto_test_speaker";
    std::string roomSink = "velto_test_room";
    // The room built outside this process (ExternalRoomLoop) instead of RoomLoop's own: the
    // user and the microphone's hiss still come from RoomLoop, and the speakers' volume steps
    // are the speaker sink's.
    bool externalLoop = false;
};

struct RealPathReport {
    RoomMeasure room;                      // as measured through the loop
    std::optional<RoomMeasure> changedRoom;
    int replies = 0;                       // replies that began to play
    int whole = 0;                         // played to their end
    int cuts = 0;                          // barge-ins with nobody speaking
    int phantomTurns = 0;                  // turns opened with nobody speaking
    int longestCutRun = 0;                 // the most replies cut one after another
    std::vector<double> cutAt;             // seconds into the reply
    std::vector<double> bargeIns;          // seconds from the user's onset to the barge-in
    int userTurns = 0;                     // times the user spoke
    int missed = 0;                        // the user not heard within 2 s
    // External loop only: the most its tail fell behind its direct sound and stayed there for a
    // second (the backlog in its pipes), in ms. A room's tail never leaves a gap after the direct
    // sound; a tail 150 ms late and more is a second echo, and cuts follow from it.
    double tailLateMs = 0;
    double seconds = 0;
    std::string failure;                   // the harness itself failed
};

namespace real_path_detail {

// `text` spoken by espeak-ng at `rate`, scaled to an active speech level of `activeRMS`.
inline std::vector<float> spoken(const std::string& text, const std::string& voice, int rate, float activeRMS) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("velto-spoken-" + std::to_string(::getpid()) + "-" + std::to_string(std::hash<std::string>{}(text + voice)) + ".wav");
    const std::string command = "espeak-ng -v " + voice + " -s 160 -w '" + file.string() + "' '" + text + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng (in scripts/packages.txt) did not speak");
    std::vector<float> out;
    try {
        const auto decoded = platform::audio::decodeAudioFile(file, {.sampleRate = rate, .channelCount = 1});
        out.assign(decoded.channel(0), decoded.channel(0) + decoded.frameLength());
    } catch (const platform::audio::AudioError&) {
    }
    std::filesystem::remove(file);
    if (out.empty()) throw std::runtime_error("espeak-ng wrote no speech");
    const double level = activeRMS > 0 ? velto::test::activeRMS(out, static_cast<std::size_t>(rate / 100)) : 0;
    if (level > 0)
        for (float& s : out) s = static_cast<float>(s * activeRMS / level);
    return out;
}

}  // namespace real_path_detail

// The assistant's replies: about 14 s each, sentences and clauses with the pauses a voice makes.
inline const std::vector<std::string>& realPathReplyTexts() {
    static const std::vector<std::string> texts = {
        "Sure. I looked at the schedule for next week, and there are two free slots. On Tuesday you "
        "have an hour after lunch, and on Thursday the whole morning is open. Should I put the review "
        "on Thursday, or would you rather keep that morning for writing?",
        "The report is almost done. The sales figures are in, the charts are updated, and the summary "
        "needs one more paragraph. I can draft it now, if you tell me which numbers matter most to the "
        "team. Otherwise, I will keep it short and send it tonight.",
        "Here is what I found. The train leaves at eight fifteen, and it takes about two hours. There is "
        "a later one at ten, but it stops in every town on the way. If you want to be there before noon, "
        "the early train is the better choice.",
    };
    return texts;
}

// The echo path of the shared tools' external-room-loop (a loopback module for the direct sound,
// parec | room-tail | pacat for the room's tail), on the sound server of PULSE_SERVER: built
// outside the application and this process, its two paths not locked to each other. The
// direct sound's gain is the room's, set on the loopback's stream.
class ExternalRoomLoop {
public:
    // Where the tool is: beside the checkout's folder (shared/tools), or VELTO_EXTERNAL_ROOM_LOOP.
    static std::optional<std::filesystem::path> tool() {
        if (const char* path = std::getenv("VELTO_EXTERNAL_ROOM_LOOP"))
            return std::filesystem::exists(path) ? std::optional<std::filesystem::path>(path) : std::nullopt;
        const auto beside = std::filesystem::path(VELTO_SOURCE_DIR).parent_path() / "shared" / "tools" /
                            "external-room-loop" / "external-room-loop";
        if (std::filesystem::exists(beside)) return beside;
        return std::nullopt;
    }

    ExternalRoomLoop(std::string server, std::string speakerSink, std::string roomSink)
        : server_(std::move(server)), speakerSink_(std::move(speakerSink)), roomSink_(std::move(roomSink)),
          state_(std::filesystem::temp_directory_path() / ("velto-external-room-" + std::to_string(::getpid()))) {
        const auto found = tool();
        if (!found) throw std::runtime_error("the external room loop tool is not there");
        tool_ = *found;
    }
    ~ExternalRoomLoop() {
        closePipes();
        run("stop '" + state_.string() + "'");
        std::error_code ignored;
        std::filesystem::remove_all(state_, ignored);
        setSpeakerGainDb(0);
    }
    ExternalRoomLoop(const ExternalRoomLoop&) = delete;
    ExternalRoomLoop& operator=(const ExternalRoomLoop&) = delete;

    void setRoom(const RoomSpec& room) {
        const int directMs = static_cast<int>(std::lround(room.extraDelay * 1000));
        std::string command = "start '" + state_.string() + "' " + speakerSink_ + ".monitor " + roomSink_ + " " +
                              std::to_string(std::max(directMs, 1));
        if (room.rt60 > 0)
            command += " " + std::to_string(room.rt60) + " " + std::to_string(room.drrDb) + " " +
                       std::to_string(room.gain);
        closePipes();
        if (!run(command)) {
            failure_ = "the external room loop did not start";
            return;
        }
        // The tail's pipes, watched without reading from them: what waits there plays that late.
        if (room.rt60 > 0)
            for (const char* name : {"in.fifo", "out.fifo"})
                if (const int fd = ::open((state_ / name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                    pipes_.push_back(fd);
        // The direct sound at the room's gain: the loopback's stream volume.
        std::ifstream moduleFile(state_ / "module");
        std::string module;
        moduleFile >> module;
        const double db = 20 * std::log10(std::max(room.gain, 1e-3f));
        // The loopback's sink input, by the module that owns it (the short listing names its sink,
        // not its module).
        std::string input, found;
        for (const auto& line : lines("list sink-inputs")) {
            if (line.rfind("Sink Input #", 0) == 0) input = line.substr(12, line.find_first_of("\r\n") - 12);
            std::istringstream fields(line);
            std::string owner, colon, number;
            if (fields >> owner >> colon >> number && owner == "Owner" && colon == "Module:" && number == module)
                found = input;
        }
        // A volume as the value itself: pactl reads "--" there as the volume, and refuses it.
        if (found.empty() || !pactl("set-sink-input-volume " + found + " " + std::to_string(db) + "dB"))
            failure_ = "the external room loop's direct sound could not be set to the room's gain";
    }
    // The speakers' volume, behind the application's back: the speaker sink's, which its monitor
    // and so both paths carry.
    void setSpeakerGainDb(double db) {
        if (db == gainDb_) return;
        gainDb_ = db;
        if (!pactl("set-sink-volume " + speakerSink_ + " " + std::to_string(db) + "dB"))
            failure_ = "the speakers' volume could not be set";
    }
    // What went wrong setting the loop up as asked (empty: nothing): the session then is not
    // the one asked for.
    const std::string& failure() const { return failure_; }
    // How far behind its direct sound the tail plays now: the float samples at 16 kHz waiting
    // in its pipes (a starved process lets them pile up, and they stay).
    double tailBacklogMs() const {
        int total = 0;
        for (const int fd : pipes_) {
            int queued = 0;
            if (::ioctl(fd, FIONREAD, &queued) == 0) total += queued;
        }
        return total / double(sizeof(float)) / 16.0;
    }

private:
    void closePipes() {
        for (const int fd : pipes_) ::close(fd);
        pipes_.clear();
    }
    // The room's tail is sound in the air: starved of the processor by the code under test (a
    // sanitizer build on two cores), its pipes fell behind and played the tail hundreds of
    // milliseconds late, which no room does. So the tool runs pinned to one core where there is
    // more than one (the last this process may use), as its header asks, and ahead of the tests'
    // threads where it may (as root; nice goes on without that otherwise), as a desktop's sound
    // server runs ahead of its applications. Its processes inherit both.
    static std::string pinned() {
        std::string prefix = "nice -n -10 ";
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2) return prefix;
        int last = -1;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) last = cpu;
        return "taskset -c " + std::to_string(last) + " " + prefix;
    }
    bool run(const std::string& arguments) const {
        const std::string command = "PULSE_SERVER='" + server_ + "' " + pinned() + "'" + tool_.string() + "' " +
                                    arguments + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    bool pactl(const std::string& arguments) const {
        const std::string command = "PULSE_SERVER='" + server_ + "' pactl " + arguments + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    std::vector<std::string> lines(const std::string& arguments) const {
        std::vector<std::string> out;
        if (FILE* p = popen(("LC_ALL=C PULSE_SERVER='" + server_ + "' pactl " + arguments + " 2>/dev/null").c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof buf, p)) out.emplace_back(buf);
            pclose(p);
        }
        return out;
    }

    std::string server_, speakerSink_, roomSink_;
    std::filesystem::path tool_, state_;
    double gainDb_ = 0;
    std::string failure_;
    std::vector<int> pipes_;
};

// Measures the loop as the application's duplex stream sees it: an impulse rendered on the
// speaker, heard on the room's monitor. The delay runs from the render to the capture callback.
inline RoomMeasure measureLoop(const platform::audio::PulseServerOptions& server, const RealPathRow& row,
                               double seconds) {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::optional<Clock::time_point> renderedAt;
    std::vector<float> heard;
    std::vector<Clock::time_point> heardAt;
    int rendered = 0;
    platform::audio::DuplexStream duplex(server);
    platform::audio::DuplexOptions options;
    options.sourceName = row.roomSink + ".monitor";
    options.sinkName = row.speakerSink;
    duplex.start(
        options,
        [&](std::span<const float> block) {
            std::lock_guard lock(mutex);
            if (!renderedAt) return;
            heard.insert(heard.end(), block.begin(), block.end());
            heardAt.push_back(Clock::now());
        },
        [&](std::span<float> block) {
            std::lock_guard lock(mutex);
            // Past the streams' start-up, one impulse.
            if (++rendered == 30) {
                block[0] = 1.0f;
                renderedAt = Clock::now();
            }
        });
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds + 2);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(mutex);
        if (heard.size() >= static_cast<std::size_t>(seconds * RoomLoop::kRate) || Clock::now() > deadline) break;
    }
    duplex.stop();
    std::lock_guard lock(mutex);
    auto m = measureResponse(heard, RoomLoop::kRate);
    if (!heard.empty() && renderedAt) {
        std::size_t peak = 0;
        for (std::size_t n = 0; n < heard.size(); ++n)
            if (std::abs(heard[n]) > std::abs(heard[peak])) peak = n;
        const std::size_t block = peak / RoomLoop::kBlock;
        if (block < heardAt.size()) {
            const double endOfBlock = double(RoomLoop::kBlock - 1 - peak % RoomLoop::kBlock) / RoomLoop::kRate;
            m.delay = std::chrono::duration<double>(heardAt[block] - *renderedAt).count() - endOfBlock;
        }
    }
    return m;
}

// One session of the row; the report counts what a person would: replies cut while nobody spoke,
// turns opened while nobody spoke, and how soon the user was heard.
inline RealPathReport runRealPath(const RealPathRow& row, const platform::audio::PulseServerOptions& server) {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    RealPathReport report;
    constexpr int wireRate = 24000;
    constexpr float replyRMS = 0.1f;

    // The replies, and the user (a lower voice) at the level asked for against the echo.
    std::vector<std::vector<float>> replies;
    for (const auto& text : realPathReplyTexts())
        replies.push_back(real_path_detail::spoken(text, "en-us+f3", wireRate, replyRMS));
    std::vector<float> user;
    if (row.userDb) {
        const auto h = roomResponse(row.room, RoomLoop::kRate);
        double energy = 0;
        for (float s : h) energy += double(s) * s;
        const double echoRMS = replyRMS * std::sqrt(energy);
        user = real_path_detail::spoken("Wait, stop there. I have a question about that.", "en-us+m3", RoomLoop::kRate,
                                        static_cast<float>(echoRMS * std::pow(10.0, *row.userDb / 20)));
    }
    std::map<std::string, std::int64_t> replyMs;

    devserver::ReferenceServer reference;
    reference.start();
    auto setCookie = reference.signIn();
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    devserver::VoiceSessionServer::Script script;
    // A user who speaks over every reply cuts it, and often the server's answer to their turn
    // too as they speak on: the server's count of replies runs ahead of the user's turns. Counted
    // against it, a user missed after the server's last reply (that reply then heard whole, and
    // nothing said after it) ended the row, their turns left never taken. Such a row talks on
    // until the user has taken all their turns.
    const bool userOverEveryReply = row.userDb && row.userInReply == 0;
    script.talkOnUntil = userOverEveryReply ? std::numeric_limits<int>::max() : row.replies;
    script.reply = [&replies](int n) {
        const auto& voice = replies[static_cast<std::size_t>(n - 1) % replies.size()];
        return devserver::VoiceSessionServer::assistantReplyAudio(
            "", realPathReplyTexts()[static_cast<std::size_t>(n - 1) % replies.size()], pcm16(voice), n);
    };
    reference.voice().setScript(script);
    for (int n = 1; n <= row.replies; ++n)
        replyMs["item-" + std::to_string(n)] =
            static_cast<std::int64_t>(replies[static_cast<std::size_t>(n - 1) % replies.size()].size() * 1000 / wireRate);

    // The room, measured through the loop before the session (the changed one too).
    std::optional<RoomLoop> loop;
    std::optional<ExternalRoomLoop> external;
    // The room: RoomLoop's own, or the external one (RoomLoop then adds only the user and the hiss).
    auto setRoom = [&](const RoomSpec& room) {
        if (external)
            external->setRoom(room);
        else
            loop->setRoom(room);
    };
    auto setSpeakerGainDb = [&](double db) {
        if (external)
            external->setSpeakerGainDb(db);
        else
            loop->setSpeakerGainDb(db);
    };
    try {
        if (row.externalLoop) {
            const char* pulse = std::getenv("PULSE_SERVER");
            external.emplace(server.server.empty() && pulse ? pulse : server.server, row.speakerSink, row.roomSink);
            external->setRoom(row.room);
        }
        loop.emplace(server.server, row.speakerSink + ".monitor", row.roomSink,
                     row.externalLoop ? RoomSpec{.gain = 0} : row.room);
        std::this_thread::sleep_for(200ms);
        // Measured without the hiss, whose energy over a long tail would stand for reverberation.
        loop->setHiss(0);
        report.room = measureLoop(server, row, 1.2 * row.room.rt60 + row.room.extraDelay + 0.5);
        if (row.changeTo) {
            setRoom(*row.changeTo);
            report.changedRoom = measureLoop(server, row, 1.2 * row.changeTo->rt60 + row.changeTo->extraDelay + 0.5);
            setRoom(row.room);
        }
        loop->setHiss(0.001f);
        if (external && !external->failure().empty()) throw std::runtime_error(external->failure());
    } catch (const std::exception& e) {
        report.failure = e.what();
        return report;
    }

    // What the engine reported, as it happened.
    struct Logged {
        Clock::time_point at;
        RealtimeAudioEvent event;
    };
    std::mutex logMutex;
    std::vector<Logged> log;
    RealtimeAudioRoute route{.inputName = "Room", .inputSourceName = row.roomSink + ".monitor",
                             .outputName = "Speaker", .outputSinkName = row.speakerSink};
    auto audio = RealtimeAudioService::make(
        {.requestMicrophoneAccess = [] { return true; },
         .resolveRoute = [route] { return route; },
         .makeEngine = [&, server](const RealtimeAudioRoute& r, RealtimeAudioEventSink sink)
             -> std::unique_ptr<RealtimeAudioEngineControl> {
             return std::make_unique<RealtimeAudioEngine>(
                 r,
                 [&, sink](RealtimeAudioEvent event) {
                     if (!std::holds_alternative<RealtimeAudioEvent::outboundAudio>(event.value) &&
                         !std::holds_alternative<RealtimeAudioEvent::levels>(event.value)) {
                         std::lock_guard lock(logMutex);
                         log.push_back({Clock::now(), event});
                     }
                     sink(std::move(event));
                 },
                 RealtimeAudioEngineOptions{.server = server});
         },
         .clock = nullptr});
    auto service = RealtimeConversationService::make(
        {.audio = RealtimeAudioClient::over(audio),
         .cookieProvider = [cookie]() -> std::optional<std::string> { return cookie; },
         .deviceId = [] { return std::string("device-1"); },
         .apiBaseURL = [&reference] { return reference.url(); },
         .tls = {}});
    std::optional<rt::AsyncStream<RealtimeConversationEvent>> events;
    try {
        events.emplace(service->connect({}));
    } catch (const std::exception& e) {
        report.failure = std::string("connect: ") + e.what();
        return report;
    }
    std::thread drain([&events] {
        while (events->next()) {
        }
    });

    // The session, followed block by block of the engine's log.
    const auto start = Clock::now();
    const auto limit = start + std::chrono::seconds(25 * row.replies + 30);
    std::size_t seen = 0;
    std::optional<Clock::time_point> replyStartedAt, userSaidAt, lastSound = start, userOnset, userVoiceFrom;
    Clock::time_point userVoiceUntil = start;
    std::string playingItem;
    bool userHeard = true;
    int endedReplies = 0;
    int cutRun = 0;             // replies cut one after another, up to the last
    bool cutThisReply = false;  // the reply playing, or the last one, was cut
    bool changed = false;
    std::optional<Clock::time_point> userDoneAt;  // the user's last turn heard or missed
    const float userLevel = user.empty() ? 0.0f : static_cast<float>(activeRMS(user, RoomLoop::kBlock) * 0.316);
    double tailLateNow = std::numeric_limits<double>::max();
    auto tailLateSince = start;
    for (;;) {
        std::this_thread::sleep_for(10ms);
        const auto now = Clock::now();
        if (const auto failed = loop->failure(); !failed.empty()) {
            report.failure = "room: " + failed;
            break;
        }
        if (external) {
            // What stays in the pipes a whole second: a burst of one starved moment drains.
            tailLateNow = std::min(tailLateNow, external->tailBacklogMs());
            if (now - tailLateSince >= 1s) {
                report.tailLateMs = std::max(report.tailLateMs, tailLateNow);
                tailLateNow = std::numeric_limits<double>::max();
                tailLateSince = now;
            }
        }
        if (userSaidAt && !userOnset) userOnset = loop->userOnset(userLevel);
        if (loop->userSpeaking()) userVoiceUntil = now;
        std::vector<Logged> fresh;
        {
            std::lock_guard lock(logMutex);
            fresh.assign(log.begin() + static_cast<std::ptrdiff_t>(seen), log.end());
            seen = log.size();
        }
        for (const auto& [at, event] : fresh) {
            if (const auto* progress = std::get_if<RealtimeAudioEvent::playbackProgress>(&event.value)) {
                lastSound = at;
                if (progress->value.itemId != playingItem) {
                    playingItem = progress->value.itemId;
                    replyStartedAt = at;
                    ++report.replies;
                    if (!cutThisReply) cutRun = 0;
                    cutThisReply = false;
                    setSpeakerGainDb(0);
                    userSaidAt.reset();
                    userOnset.reset();
                    userHeard = true;
                }
            } else if (const auto* finished = std::get_if<RealtimeAudioEvent::playbackFinished>(&event.value)) {
                lastSound = at;
                const auto item = finished->value ? finished->value->itemId : playingItem;
                const auto found = replyMs.find(item);
                if (finished->value && found != replyMs.end() && finished->value->audioEndMs >= found->second - 20)
                    ++report.whole;
                playingItem.clear();
                loop->setMuted(false);
                if (++endedReplies == row.changeAfter && row.changeTo && !changed) {
                    setRoom(*row.changeTo);
                    changed = true;
                }
            } else if (const auto* opened = std::get_if<RealtimeAudioEvent::speechWindowOpened>(&event.value)) {
                // The user's: from when they began until a second after their voice ended.
                const bool userSpoke = userVoiceFrom && at >= *userVoiceFrom && at <= userVoiceUntil + 1s;
                if (userSpoke && !userHeard) {
                    userHeard = true;
                    const auto onset = userOnset ? *userOnset : loop->userOnset(userLevel).value_or(*userSaidAt);
                    const double delay = std::chrono::duration<double>(at - onset).count();
                    if (delay < 0) {
                        ++report.cuts;  // before the user made a sound that counts
                        if (replyStartedAt) report.cutAt.push_back(std::chrono::duration<double>(at - *replyStartedAt).count());
                    } else if (delay > 2) {
                        ++report.missed;
                    } else {
                        report.bargeIns.push_back(delay);
                    }
                } else if (!userSpoke && opened->interruptedAssistant) {
                    ++report.cuts;
                    if (!cutThisReply) report.longestCutRun = std::max(report.longestCutRun, ++cutRun);
                    cutThisReply = true;
                    if (replyStartedAt) report.cutAt.push_back(std::chrono::duration<double>(at - *replyStartedAt).count());
                } else if (!userSpoke) {
                    ++report.phantomTurns;
                }
            } else if (const auto* error = std::get_if<RealtimeAudioEvent::error>(&event.value)) {
                report.failure = "engine: " + error->value;
            }
        }
        if (!report.failure.empty()) break;
        if (!playingItem.empty() && replyStartedAt) {
            const double into = std::chrono::duration<double>(now - *replyStartedAt).count();
            if (row.stepInHalf && report.replies % 2 == 0 && into >= 5) setSpeakerGainDb(row.stepDb);
            if (row.muteAt) loop->setMuted(into >= *row.muteAt && into < *row.muteAt + row.muteFor);
            if (row.userDb && !userSaidAt && into >= row.userStart + 0.4 * (report.userTurns % 5) &&
                (row.userInReply == 0 || report.replies == row.userInReply) && report.userTurns < row.replies) {
                userSaidAt = now;
                userVoiceFrom = now;
                userVoiceUntil = now;
                userHeard = false;
                ++report.userTurns;
                loop->say(user);
            }
        }
        // A user never heard within 2 s of their onset is missed (once).
        if (userSaidAt && !userHeard && userOnset && now - *userOnset > 2s) {
            userHeard = true;
            ++report.missed;
        }
        const bool spokenAll = report.replies >= row.replies && playingItem.empty();
        if ((spokenAll && lastSound && now - *lastSound > 3s) || now > limit) break;
        // The user's turns all taken: what follows the last one is watched for as long as a reply
        // plays.
        if (userOverEveryReply && !userDoneAt && report.userTurns >= row.replies && userHeard) userDoneAt = now;
        if (userDoneAt && now - *userDoneAt > 15s) break;
    }
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    service->disconnect();
    drain.join();
    audio->stop();
    if (external && !external->failure().empty()) report.failure = external->failure();
    return report;
}

}  // namespace velto::test
