// A day of use without quitting, as repeated cycles of what a person does: dictations (streaming,
// batch, with the AI editing service), realtime assistant sessions, history and vocabulary/mode
// syncs, the settings window opened and closed, signing out and in, the network going away and
// coming back. The real shell (global store, HUD, live clients) runs signed in to the reference
// server in a process of its own (velto-reference-server), so what it records of every request
// is not counted here; the application reaches it through a loopback relay that can drop every
// connection and refuse new ones, as a lost network does. The microphone is a synthetic engine
// under the real recorder and the paste is recorded, not typed; the realtime assistant uses the
// sound server of the environment (scripts/test-env's private one).
//
// Each benchmark warms up with a few cycles, then counts what one cycle left behind: the heap in
// use and the resident memory (per cycle), and what is left after all of them: descriptors,
// threads, files in the temporary folder, sound server streams, X resources, SQLite WAL size and
// the log's lines.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <QApplication>
#include <array>
#include <map>
#include <sstream>

#include "Velto/App/AppShell.h"
#include "Velto/App/DesktopIntegration.h"
#include "Velto/App/QtMainExecutor.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/Audio/AudioClient.h"
#include "Velto/Audio/AudioRecorder.h"
#include "Velto/History/HistorySyncService.h"
#include "Velto/Services/Auth/AuthManager.h"
#include "Velto/Services/Modes/ModesServices.h"
#include "Velto/Services/Transcription/ModelManager.h"
#include "Velto/System/NetworkMonitor.h"
#include "bench/BenchApplication.h"
#include "devserver/ReferenceServer.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/Desktop.h"

// Handed to posix_spawn, so the server process inherits this one's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::AppFeature;
using velto::bench::pumpUntil;
using velto::core::RecordingPhase;

// Given to the server when it starts and used again by signIn, so the account signed up is the one
// that signs in.
constexpr const char* kEmail = "long-use@velto.test";
constexpr const char* kPassword = "reference-password";  // the reference server's for --sign-in
constexpr double kSpeechSeconds = 0.5;
// Cycles run before the first footprint is taken, so what is set up once and then kept is not
// counted as left behind by a cycle.
constexpr int kWarmUp = 5;

// ---- what is counted ----

std::size_t entries(const fs::path& folder, bool recursive) {
    // The recursive count takes regular files only. The flat one takes every entry, which the
    // links in /proc/self/fd and the folders in /proc/self/task need. A folder that cannot be
    // opened counts as 0.
    std::size_t n = 0;
    std::error_code ec;
    if (recursive) {
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec))
            n += it->is_regular_file(ec);
    } else {
        // For /proc/self/fd the count includes the descriptor this walk itself holds. It is there
        // in both footprints, so it drops out of their difference.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    }
    return n;
}

// Runs the command through the shell and returns its standard output. A tool that is not installed
// gives an empty text, and so a count of 0 rather than a failure.
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> chunk;
        while (auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
        ::pclose(pipe);
    }
    return out;
}

// Counts line ends, so a last line still being written is left out until it is complete.
std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// All doubles, as the benchmark's counters are. A field that is not measured in this environment
// keeps its 0 in both footprints and shows no difference.
struct Footprint {
    double heapKiB = 0, rssKiB = 0, walKiB = 0;
    double fds = 0, threads = 0, tempFiles = 0, recordings = 0, pulseStreams = 0, xResources = 0;
    double logLines = 0;
};

struct Counted {
    fs::path profile, temporary, recordings, log;

    Footprint now() const {
        // Objects given to deleteLater would still count as heap in use until the event loop
        // destroys them, so they are destroyed first. Only then does trimming give the freed pages
        // back, without which the resident size would show memory no longer used.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ::malloc_trim(0);
        Footprint f;
        // Blocks the allocator maps on their own are not part of uordblks, so hblkhd is added.
        // Without it a large buffer left behind would not show. Memory is read before the walks
        // and commands below allocate anything themselves.
        const auto info = ::mallinfo2();
        f.heapKiB = static_cast<double>(info.uordblks + info.hblkhd) / 1024;
        std::ifstream statm("/proc/self/statm");
        // statm counts in pages and its second number is the resident set: 1,000 pages of 4,096
        // bytes are 4,000 KiB.
        long pages = 0, resident = 0;
        statm >> pages >> resident;
        f.rssKiB = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024;
        f.fds = static_cast<double>(entries("/proc/self/fd", false));
        f.threads = static_cast<double>(entries("/proc/self/task", false));
        f.tempFiles = static_cast<double>(entries(temporary, true));
        f.recordings = static_cast<double>(entries(recordings, true));
        std::error_code ec;
        // Sums the write-ahead logs of every database below the profile, which SQLite names after
        // the database with "-wal" at the end.
        for (fs::recursive_directory_iterator it(profile, ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().string().ends_with("-wal"))
                f.walKiB += static_cast<double>(it->file_size(ec)) / 1024;
        // Source outputs are the recording streams and sink inputs the playing ones, one per line.
        // The list covers all clients of the sound server, so another program using it would be
        // counted too.
        if (std::getenv("PULSE_SERVER"))
            f.pulseStreams = static_cast<double>(
                lines(commandOutput("pactl list short source-outputs 2>/dev/null")) +
                lines(commandOutput("pactl list short sink-inputs 2>/dev/null")));
        if (std::getenv("DISPLAY")) f.xResources = xResources();
        f.logLines = static_cast<double>(lines(readFile(log)));
        return f;
    }

    // This process's X resources as xrestop counts them (windows, pixmaps, GCs, fonts, ...),
    // every client of it together.
    static double xResources() {
        const auto text = commandOutput("xrestop -b -m 1 2>/dev/null");
        const auto pid = std::to_string(::getpid());
        double total = 0;
        // Tells whether the lines being read belong to this application. Each client's heading
        // sets it anew, and the counts that follow are added or passed over until the next
        // heading.
        bool ours = false;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // A client's heading; Xvfb may not know the process, and the display is this
            // run's own, where the application is the only client named velto.
            if (line.find("PID:") != std::string::npos)
                ours = line.substr(line.find("PID:") + 4).find(" " + pid + " ") !=
                           std::string::npos ||
                       line.find(" velto (") != std::string::npos;
            if (!ours) continue;
            const auto colon = line.find(':');
            // Counts are lines that start with a tab and hold a colon. The test for an empty line
            // has to come before the first character is looked at.
            if (line.empty() || line[0] != '\t' || colon == std::string::npos) continue;
            // Takes the name between the tab and the colon and cuts the padding after it, so
            // "windows   : 12" gives "windows" and 12. Names not in the list below are left out of
            // the sum.
            auto name = line.substr(1, colon - 1);
            name.erase(name.find_last_not_of(' ') + 1);
            for (const char* counted : {"windows", "GCs", "fonts", "pixmaps", "pictures",
                                        "glyphsets", "colormaps", "passive grabs", "cursors",
                                        "unknowns"})
                if (name == counted) total += std::stod(line.substr(colon + 1));
        }
        return total;
    }
};

// ---- the network ----

// Relays loopback TCP connections to the server; down() closes every relayed connection and stops
// listening (a connection is refused), up() listens again on the same port. A relayed connection
// closes both its ends once either side has finished, so the relay keeps no descriptor of its own
// beyond the open connections.
class Relay {
public:
    // port_ is still 0 at the first listen(), so the system picks a free port. It is read back and
    // kept, and every later up() binds that same one, as the application was given its address
    // only once.
    explicit Relay(int targetPort) : target_(targetPort) {
        listen();
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // down() joins every thread, which must happen before the members they use are destroyed.
    ~Relay() { down(); }
    int port() const { return port_; }

    // Does nothing while the relay already listens. A second listen() would assign over a running
    // acceptor thread, which ends the process.
    void up() {
        if (listener_ >= 0) return;
        listen();
    }
    void down() {
        // Taking the descriptor out in one step means a second down() finds -1 and does not close
        // it again, when the number might already belong to something else.
        const int listener = listener_.exchange(-1);
        // The shutdown is what wakes the acceptor from its blocking accept4. Closing alone would
        // not, and the join below would wait for ever.
        if (listener >= 0) {
            ::shutdown(listener, SHUT_RDWR);
            ::close(listener);
        }
        // The acceptor ends before the connections are gathered, so none can be added after they
        // have been shut down.
        if (acceptor_.joinable()) acceptor_.join();
        std::map<int, std::thread> relays;
        {
            std::lock_guard lock(mutex_);
            // Shutting down both sockets wakes the relay thread from its endless poll with an end
            // of stream. They are not closed yet, because the thread may still be using them.
            for (auto& [client, pair] : relays_) {
                ::shutdown(client, SHUT_RDWR);
                ::shutdown(pair.server, SHUT_RDWR);
            }
            for (auto& [client, pair] : relays_) relays.emplace(client, std::move(pair.thread));
        }
        // Joined without the lock, because a relay thread takes mutex_ to mark itself finished
        // before it ends. Joining under the lock would deadlock.
        for (auto& [client, thread] : relays) thread.join();
        // All relay threads have ended and are marked finished, so this closes and erases every
        // connection that is left.
        reap();
    }

private:
    // The application's socket is the key in relays_, the server's is held here. The relay thread
    // only sets finished, under mutex_, as its last act. Closing both sockets is left to reap().
    struct Pair {
        int server;
        std::thread thread;
        bool finished = false;
    };

    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    // Joins and closes the finished connections.
    void reap() {
        // Joining under the lock cannot deadlock here: finished is set under the same lock, so a
        // thread seen as finished has already let go of it.
        std::lock_guard lock(mutex_);
        for (auto it = relays_.begin(); it != relays_.end();) {
            if (!it->second.finished) {
                ++it;
                continue;
            }
            // down() has moved the threads out and joined them itself, which leaves nothing to
            // join here.
            if (it->second.thread.joinable()) it->second.thread.join();
            ::close(it->first);
            ::close(it->second.server);
            // The sockets are closed only as the entry goes. Until then the system cannot give the
            // number to a new connection, so a key in relays_ never stands for two of them.
            it = relays_.erase(it);
        }
    }

    void listen() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets up() bind the same port at once, although connections just dropped may still hold
        // it in a waiting state.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        auto a = loopback(port_);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
            ::close(fd);
            throw std::runtime_error("relay: cannot listen");
        }
        // The thread gets its own copy of the descriptor, so down() can set listener_ to -1
        // without changing what accept4 is waiting on.
        listener_ = fd;
        acceptor_ = std::thread([this, fd] {
            for (;;) {
                // Closed on exec, so commands started to count streams or X resources do not
                // inherit a connection and keep it open after the relay has closed it.
                int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                // Any failed accept ends the thread. down() relies on this to stop it.
                if (client < 0) return;
                // Finished connections are cleared whenever a new one arrives, so their
                // descriptors do not pile up over a long run.
                reap();
                int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                auto t = loopback(target_);
                // With the server out of reach only this client is dropped, and the relay goes on
                // accepting.
                if (::connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
                    ::close(client);
                    ::close(server);
                    continue;
                }
                // Held until the thread is stored in its pair. A connection that ends at once
                // waits for the lock before it sets finished, so reap() never meets a finished
                // entry whose thread is not there yet.
                std::lock_guard lock(mutex_);
                auto& pair = relays_[client];
                pair.server = server;
                pair.thread = std::thread([this, client, server] {
                    relay(client, server);
                    std::lock_guard done(mutex_);
                    relays_[client].finished = true;
                });
            }
        });
    }

    // Copies both ways until either side ends.
    static void relay(int a, int b) {
        // One buffer serves both directions, because each piece read is sent in full before the
        // next is read.
        std::array<char, 16384> buffer;
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (;;) {
            // Waits without a limit: data, a closed end or the shutdown in down() wakes it.
            if (::poll(fds, 2, -1) < 0) return;
            for (int i = 0; i < 2; ++i) {
                // A hang-up or an error is read as well, so that recv reports the end and the loop
                // does not spin on it.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
                // 0 is an orderly end and a negative number an error. Either ends both directions,
                // so a half-closed connection is not kept.
                if (n <= 0) return;
                for (ssize_t sent = 0; sent < n;) {
                    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
                    // vanished receiver into an error to return on, where the default would be a
                    // signal that ends the process.
                    auto m = ::send(fds[1 - i].fd, buffer.data() + sent,
                                    static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                    if (m <= 0) return;
                    sent += m;
                }
            }
        }
    }

    int target_;
    int port_ = 0;
    // -1 means not listening, which is how up() and down() know the relay's state.
    std::atomic<int> listener_{-1};
    std::thread acceptor_;
    std::mutex mutex_;
    std::map<int, Pair> relays_;  // by the application's end
};

// velto-reference-server with an account signed up; stopped with the object.
class ServerProcess {
public:
    // Returns once the server has printed its address and signed-in account, with an empty text on
    // success and a reason otherwise. The other members need a successful start.
    std::string start() {
        int out[2];
        // Both ends close on exec. The copy made on the child's standard output does not carry
        // that flag, so it is the only end the server keeps.
        if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string exe = VELTO_REFERENCE_SERVER;
        std::vector<std::string> args{exe, "--sign-in", kEmail};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must not change until the spawn is
        // over.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            pid_ = -1;
            return "cannot start " + exe;
        }
        FILE* in = ::fdopen(out[0], "r");
        char line[8192];
        // Ends at the set-cookie line, or at end of file if the server exits early. That end
        // arrives only because this process has closed its own writing end above.
        while (std::fgets(line, sizeof line, in)) {
            std::string text(line);
            if (text.rfind("url ", 0) == 0) url_ = text.substr(4, text.find_last_not_of("\r\n") - 3);
            if (text.rfind("set-cookie ", 0) == 0) break;
        }
        std::fclose(in);
        return url_.empty() ? "the reference server did not start" : "";
    }
    ~ServerProcess() {
        // pid_ is -1 when nothing was started, and a signal to -1 would go to every process this
        // user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Waiting for the child leaves no zombie and makes sure it has ended before the destructor
        // returns.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    int port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }

private:
    pid_t pid_ = -1;
    std::string url_;
};

// ---- the application ----

class CountingPasteboard final : public velto::platform::Pasteboard {
public:
    // The text does go to the real clipboard. Only the key press that would paste it is replaced
    // by a count.
    void setString(const std::string& text) override { clipboard_.setString(text); }
    bool postPasteShortcut() override {
        // Reports success, so the dictation goes on as after a real paste, and the cycles tell by
        // the count that it got this far.
        ++pastes;
        return true;
    }
    std::atomic<int> pastes{0};

private:
    velto::QtPasteboard clipboard_{nullptr, nullptr};
};

struct Application {
    fs::path profile;
    Counted counted;
    ServerProcess server;
    std::unique_ptr<Relay> relay;
    // A Qt application keeps a reference to argc and uses argv as long as it lives, so both are
    // members declared before app and outlive it.
    int argc = 1;
    char arg0[6] = "velto";
    char* argv[2] = {arg0, nullptr};
    std::unique_ptr<velto::VeltoApplication> app;
    std::shared_ptr<CountingPasteboard> pasteboard = std::make_shared<CountingPasteboard>();
    std::unique_ptr<velto::AudioRecorderActor> microphone;
    std::unique_ptr<velto::AppShell> shell;
    std::ostringstream launchLog;

    const AppFeature::State& state() const { return shell->store().state(); }

    // The order matters: the server gives the port for the relay, the relay the address for the
    // environment, and the application is made only after that.
    std::string prepare() {
        if (auto failure = server.start(); !failure.empty()) return failure;
        relay = std::make_unique<Relay>(server.port());
        const auto url = "http://127.0.0.1:" + std::to_string(relay->port());
        // The application is given the relay's address, not the server's, so that
        // networkAwayAndBack can cut it off.
        setenv("VELTO_API_URL", url.c_str(), 1);
        setenv("REGISTRY_URL", url.c_str(), 1);
        app = std::make_unique<velto::VeltoApplication>(argc, argv);
        velto::platform::DesktopServices::install({nullptr, nullptr, pasteboard});

        auto defaults = velto::platform::UserDefaults::standard();
        defaults->set("selectedModelID", velto::bench::streamingModel());
        defaults->set("selectedLanguage", std::string("en"));
        defaults->set("autoDetectLanguage", false);
        defaults->set("hasCompletedOnboarding", true);
        // Signed in before the shell exists, because the launch awaited at the end is one with a
        // session.
        if (auto failure = signIn(); !failure.empty()) return failure;

        microphone = velto::bench::makeMicrophone(*app, counted.recordings);

        auto* actor = microphone.get();
        velto::AppShell::Options options;
        // Shortcut presses come from the cycles as actions sent to the store, so no global key is
        // needed.
        options.globalInput = false;
        options.out = &launchLog;
        // Puts the recorder with the synthetic engine in place of the shell's audio client. The
        // client holds a plain pointer to it, so microphone must outlive the shell.
        options.prepare = [actor](velto::rt::DependencyValues& values) {
            values.set<velto::AudioClient>(velto::AudioRecorderActor::client(
                [actor]() -> velto::AudioRecorderActor& { return *actor; }));
        };
        shell = std::make_unique<velto::AppShell>(*app, std::move(options));
        shell->scheduleLaunch();
        return velto::bench::awaitSignedInLaunch(*shell);
    }

    // Turns an exception into text, so prepare() and the cycles pass on failures in one form.
    std::string signIn() {
        try {
            velto::AuthManager::shared().authClient().signIn().email({kEmail, kPassword});
        } catch (const std::exception& e) {
            return std::string("sign-in failed: ") + e.what();
        }
        return {};
    }

    // The shell goes first, as it uses the application, the recorder and launchLog. The relay goes
    // last, so its connections stay up while the rest shuts down. The server stops later, with
    // this object.
    void quit() {
        shell.reset();
        microphone.reset();
        app.reset();
        relay.reset();
    }

    // ---- the cycles: each returns what went wrong, empty when it went as a person expects ----

    std::string dictate() {
        // Taken before the first press, so the end of this dictation shows as a rise in the count
        // and earlier pastes do not matter.
        const int pastes = pasteboard->pastes;
        shell->store().send(AppFeature::shortcutKeyDown{});
        shell->store().send(AppFeature::shortcutKeyUp{});
        // The second press waits until the start is complete and half a second has been recorded.
        // A press during the start would not be the end of a normal dictation.
        if (!pumpUntil(
                [&] {
                    const auto& r = state().recording;
                    return r.phase.is(RecordingPhase::Case::recording) && !r.isStartingRecording &&
                           r.duration >= kSpeechSeconds;
                },
                20s))
            return "the first press did not start a recording";
        shell->store().send(AppFeature::shortcutKeyDown{});
        shell->store().send(AppFeature::shortcutKeyUp{});
        // All three must hold: the text pasted, the audio kept and the phase idle again. Waiting
        // for the paste alone would let the next cycle begin while this one is still finishing.
        if (!pumpUntil(
                [&] {
                    const auto& r = state().recording;
                    return pasteboard->pastes > pastes && r.persistedAudioPath.has_value() &&
                           r.phase.is(RecordingPhase::Case::idle);
                },
                20s, true))
            return "the dictation did not end in a paste saved to the history";
        return {};
    }

    std::string settingsWindow() {
        using W = AppFeature::ActiveWindow;
        shell->store().send(AppFeature::openWindow{W::settings});
        if (!pumpUntil([&] { return state().activeWindow == W::settings; }, 10s, true))
            return "the settings window did not open";
        // The condition is never true, so this simply runs the event loop for 100 ms with the
        // window open before it is closed.
        pumpUntil([] { return false; }, 100ms, true);
        shell->store().send(AppFeature::closeWindow{W::settings});
        if (!pumpUntil([&] { return state().activeWindow != W::settings; }, 10s, true))
            return "the settings window did not close";
        return {};
    }

    // Runs `work` off the main thread while the event loop turns.
    static std::string offMain(const std::function<void()>& work, const char* what) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            done = true;
        });
        const bool finished = pumpUntil([&] { return done.load(); }, 30s, true);
        // Joined even when the time is up, because the worker refers to work and done, which are
        // gone once this returns.
        worker.join();
        return finished ? "" : std::string(what) + " did not finish";
    }

    std::string historySync() {
        return offMain([] { velto::HistorySyncService::shared().performFullSync(); },
                       "the history sync");
    }

    std::string modesSync() {
        // This pointer keeps the services alive during the sync. The lambda may refer to it, as
        // offMain returns only after the worker has ended.
        auto services = velto::ModesServices::shared();
        return offMain(
            [&] {
                services->vocabularySync().processPendingOperations();
                services->customModeSync().processPendingOperations();
            },
            "the vocabulary and modes sync");
    }

    std::string signOutAndIn() {
        velto::AuthManager::shared().signOut();
        // The end of the old session is awaited first. Otherwise the check after signing in could
        // be met by the session that was to end.
        if (!pumpUntil([] { return !velto::AuthManager::shared().isAuthenticated(); }, 10s, true))
            return "signing out did not end the session";
        if (auto failure = signIn(); !failure.empty()) return failure;
        if (!pumpUntil([] { return velto::AuthManager::shared().isAuthenticated(); }, 10s, true))
            return "signing in did not start a session";
        return {};
    }

    std::string realtimeSession() {
        using F = velto::RealtimeConversationFeature;
        using P = velto::RealtimeConversationPhase;
        shell->store().send(AppFeature::realtimeConversation{
            F::startRequested{velto::RealtimeConversationEntryPoint::menuBar}});
        // An error also ends the wait, so a failed session is reported at once with its own
        // message and not as a timeout after 20 s.
        if (!pumpUntil(
                [&] {
                    const auto p = state().realtimeConversation.phase;
                    return p == P::listening || p == P::error;
                },
                20s, true))
            return "the realtime session did not start listening";
        if (state().realtimeConversation.phase == P::error)
            return "the realtime session failed: " +
                   state().realtimeConversation.failureMessage.value_or("");
        shell->store().send(AppFeature::realtimeConversation{F::stopRequested{}});
        if (!pumpUntil([&] { return state().realtimeConversation.phase == P::idle; }, 20s, true))
            return "the realtime session did not end";
        return {};
    }

    // The network goes away (every connection dropped, new ones refused, the path unsatisfied)
    // while a dictation is attempted, then comes back.
    std::string networkAwayAndBack() {
        auto& monitor = velto::NetworkMonitor::shared();
        // Closing the relay does not change the machine's own network, so the monitor is told by
        // hand as well.
        relay->down();
        monitor.apply({false, false, false, false});
        const int pastes = pasteboard->pastes;
        shell->store().send(AppFeature::shortcutKeyDown{});
        shell->store().send(AppFeature::shortcutKeyUp{});
        // The result is not looked at: without a network the recording may stop early, and the
        // phase reached below decides whether the cycle went well.
        pumpUntil([&] { return state().recording.duration >= kSpeechSeconds; }, 10s, true);
        shell->store().send(AppFeature::shortcutKeyDown{});
        shell->store().send(AppFeature::shortcutKeyUp{});
        // Falling back to idle and stopping with an error both count as an end. Staying in any
        // other phase for 30 s does not.
        const bool ended = pumpUntil(
            [&] {
                const auto& phase = state().recording.phase;
                return phase.is(RecordingPhase::Case::idle) || phase.is(RecordingPhase::Case::error);
            },
            30s, true);
        // The failure stays on the HUD until the person dismisses it.
        if (state().recording.phase.is(RecordingPhase::Case::error))
            shell->store().send(AppFeature::recording{velto::RecordingFeature::dismissError{}});
        // The network is restored before the outcome is judged, so a failed cycle does not leave
        // the next benchmark without one. The relay listens again before the monitor says so, and
        // a reconnection then finds it open.
        relay->up();
        monitor.apply({true, false, false, true});
        pumpUntil([] { return false; }, 200ms, true);
        // After an error the dismissal above must have brought the phase back to idle, which the
        // next cycle starts from.
        if (!ended || !state().recording.phase.is(RecordingPhase::Case::idle))
            return "the dictation without a network did not end";
        if (pasteboard->pastes != pastes) return "a dictation without a network pasted";
        return {};
    }
};

// The registered benchmarks reach the application through this. It is set in main before they run
// and cleared after quit().
Application* application = nullptr;

// before may be empty and runs once per benchmark call, ahead of the warm-up. run returns a reason
// for failure, or an empty text.
struct Cycle {
    const char* name;
    int iterations;
    std::function<void()> before;
    std::string (Application::*run)();
};

void runCycles(benchmark::State& bench, const Cycle& cycle) {
    auto& a = *application;
    if (cycle.before) cycle.before();
    for (int i = 0; i < kWarmUp; ++i)
        if (auto failure = (a.*cycle.run)(); !failure.empty()) {
            bench.SkipWithError(failure.c_str());
            return;
        }
    // Taken after the warm-up, so the difference to the second footprint covers the timed cycles
    // only.
    const auto before = a.counted.now();
    for (auto _ : bench) {
        if (auto failure = (a.*cycle.run)(); !failure.empty()) {
            bench.SkipWithError(failure.c_str());
            return;
        }
    }
    const auto after = a.counted.now();
    const double n = static_cast<double>(bench.iterations());
    // Memory and log lines are spread over the cycles: 300 KiB more after 100 of them shows as 3.
    // The counters named "left" are whole differences and may be negative, and the WAL size is the
    // final one, not a difference.
    bench.counters["heap_KiB_per_cycle"] = (after.heapKiB - before.heapKiB) / n;
    bench.counters["rss_KiB_per_cycle"] = (after.rssKiB - before.rssKiB) / n;
    bench.counters["log_lines_per_cycle"] = (after.logLines - before.logLines) / n;
    bench.counters["fds_left"] = after.fds - before.fds;
    bench.counters["threads_left"] = after.threads - before.threads;
    bench.counters["temp_files_left"] = after.tempFiles - before.tempFiles;
    bench.counters["recordings_left"] = after.recordings - before.recordings;
    bench.counters["pulse_streams_left"] = after.pulseStreams - before.pulseStreams;
    bench.counters["x_resources_left"] = after.xResources - before.xResources;
    bench.counters["wal_KiB"] = after.walKiB;
}

void setDefault(const char* key, const velto::rt::PreferenceValue& value) {
    velto::platform::UserDefaults::standard()->set(key, value);
}

const std::vector<Cycle>& cycles() {
    // The registered benchmarks hold references to these entries, so the list must live until they
    // have run and must not be changed. Each dictation cycle sets both preferences it depends on,
    // because they persist from one benchmark to the next.
    static const std::vector<Cycle> all{
        {"StreamingDictation", 100,
         [] {
             setDefault("realtimePreviewEnabled", true);
             setDefault("selectedMode", std::string("off"));
         },
         &Application::dictate},
        {"BatchDictation", 100,
         [] {
             setDefault("realtimePreviewEnabled", false);
             setDefault("selectedMode", std::string("off"));
         },
         &Application::dictate},
        {"DictationWithAIEditing", 100,
         [] {
             setDefault("realtimePreviewEnabled", true);
             setDefault("selectedMode", std::string("notes"));
         },
         &Application::dictate},
        {"RealtimeSession", 50, nullptr, &Application::realtimeSession},
        {"HistorySync", 100, nullptr, &Application::historySync},
        {"VocabularyAndModesSync", 100, nullptr, &Application::modesSync},
        {"SettingsWindow", 100, nullptr, &Application::settingsWindow},
        {"SignOutAndIn", 30, nullptr, &Application::signOutAndIn},
        {"NetworkAwayAndBack", 30,
         [] {
             setDefault("realtimePreviewEnabled", true);
             setDefault("selectedMode", std::string("off"));
         },
         &Application::networkAwayAndBack},
    };
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    // Removes the library's own flags from argv, so whatever remains is unknown and ends the
    // program before a profile is made.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const auto profile = velto::bench::makeProfile("velto-long-use-bench");
    if (profile.empty()) {
        std::perror("long_use_bench: no temporary profile");
        return 1;
    }
    // The temporary folder is the profile's, so what the application leaves in it is counted.
    const auto temporary = profile / "tmp";
    fs::create_directories(temporary);
    // Set before the application starts, so it and the processes it starts take their temporary
    // folder from here.
    setenv("TMPDIR", temporary.c_str(), 1);
    // The log goes to the output file, where its lines are counted.
    setenv("VELTO_LOG_STDERR", "1", 1);
    // Real X resources where there is a display (scripts/test-env's Xvfb).
    if (std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The iterations are fixed, so the library does not repeat a benchmark with growing counts,
    // and each warm-up and pair of footprints belongs to one known number of cycles.
    for (const auto& cycle : cycles())
        benchmark::RegisterBenchmark(cycle.name,
                                     [&cycle](benchmark::State& s) { runCycles(s, cycle); })
            ->Iterations(cycle.iterations)
            ->Unit(benchmark::kMillisecond);
    int status = 0;
    {
        // This scope ends before the profile is deleted, so the log and databases are no longer in
        // use by then. quiet is declared first and so outlives the application.
        velto::bench::QuietApplication quiet(profile / "velto.log");
        Application app;
        app.profile = profile;
        app.counted = {profile, temporary, profile / "recordings", profile / "velto.log"};
        fs::create_directories(app.counted.recordings);
        application = &app;
        // A failed start is reported with the end of the log and skips the benchmarks, but still
        // goes through quit() and the removal of the profile.
        if (auto failure = app.prepare(); !failure.empty()) {
            quiet.report("long_use_bench: " + failure + "\n" + quiet.tail());
            status = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
        app.quit();
        application = nullptr;
    }
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(profile, ec);
    return status;
}
