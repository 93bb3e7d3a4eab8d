// Two processes on one defaults file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "DefaultsTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/AppStorage.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace velto;
using namespace velto::platform;
using namespace velto::platform::test;

namespace {

// The helper executable running in its own process; its standard input is held until
// release(), its standard output collected by wait().
class Helper {
public:
    explicit Helper(std::vector<std::string> args) {
        int in[2], out[2];
        // Close-on-exec matters once two helpers run together: the second would otherwise inherit
        // the write end of the first one's input, and the first would not see its end. The copies
        // made by dup2 lack the flag, so the child keeps 0 and 1.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        args.insert(args.begin(), VELTO_DEFAULTS_HELPER);
        // These pointers lead into the strings of args, so they are taken only after the insert,
        // which moves the strings.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc =
            ::posix_spawn(&pid_, VELTO_DEFAULTS_HELPER, &actions, nullptr, argv.data(), environ);
        // The parent then drops the child's ends. Keeping out[1] open would leave the read loop in
        // wait() without an end of file.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start " VELTO_DEFAULTS_HELPER);
    }
    // Reaps a helper that a test left early; after an explicit wait() pid_ is -1 and nothing
    // happens.
    ~Helper() {
        if (pid_ > 0) wait();
    }

    void release() {
        // The exchange makes a second call harmless, which wait() relies on.
        if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
    }

    // Waits for the exit; returns its status code and keeps what it printed in output().
    int wait() {
        // A helper started with --wait blocks until its input ends, so it must be let go before
        // its output is read.
        release();
        char buf[256];
        ssize_t n;
        // Output is drained before waitpid(), because a child facing a full pipe could not exit.
        while ((n = ::read(stdout_, buf, sizeof buf)) > 0)
            output_.append(buf, static_cast<std::size_t>(n));
        ::close(stdout_);
        int status = 0;
        ::waitpid(std::exchange(pid_, -1), &status, 0);
        // Death by a signal becomes 128 plus its number, as in a shell: 9 gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    std::string output_;
};

std::string run(std::vector<std::string> args) {
    Helper h(std::move(args));
    EXPECT_EQ(h.wait(), 0);
    return h.output();
}

using DefaultsProcessTest = DefaultsTest;

TEST_F(DefaultsProcessTest, TwoProcessesSeeEachOthersCommittedWrites) {
    auto store = UserDefaults::suite("group.app.velto.Velto");
    const std::string file = (defaultsDir() / "group.app.velto.Velto.sqlite3").string();

    store->set("velto.run.id", "run-1"s);
    store->set("velto.app.heartbeat_at", std::int64_t{1700000000123});
    EXPECT_EQ(run({file, "get", "velto.run.id"}), "text run-1\n");
    EXPECT_EQ(run({file, "get", "velto.app.heartbeat_at"}), "int64 1700000000123\n");

    // Written by the other process while this one keeps its connection open.
    EXPECT_EQ(store->integer("velto.keyboard.heartbeat_at"), 0);
    run({file, "set-int", "velto.keyboard.heartbeat_at", "1700000000456"});
    auto v = store->object("velto.keyboard.heartbeat_at");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(std::get<std::int64_t>(*v), 1700000000456);
    run({file, "set-text", "velto.run.id", "run-2"});
    EXPECT_EQ(store->string("velto.run.id"), "run-2");
}

TEST_F(DefaultsProcessTest, CounterIncrementedByTwoProcessesAndThreadsLosesNoIncrement) {
    constexpr int kPerProcess = 300, kPerThread = 150, kThreads = 2;
    auto store = UserDefaults::suite("counter");
    const std::string file = (defaultsDir() / "counter.sqlite3").string();
    // The key exists before any helper or thread counts on it.
    store->set("n", std::int64_t{0});

    Helper first({"--wait", file, "increment", "n", std::to_string(kPerProcess)});
    Helper second({"--wait", file, "increment", "n", std::to_string(kPerProcess)});
    rt::AppStorage<std::int64_t> counter("n", 0, store);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) counter.withLock([](std::int64_t& n) { ++n; });
        });
    // Both helpers start counting only now, with the threads already created, so that processes
    // and threads compete for the same key.
    first.release();
    second.release();
    for (auto& t : threads) t.join();
    // A helper whose store throws exits with 1, so a failed increment shows here as well as in the
    // total.
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);

    // 2 * 300 + 2 * 150 = 900; two writers that read the same old value would leave less.
    EXPECT_EQ(counter.get(), 2 * kPerProcess + kThreads * kPerThread);
}

}  // namespace
