// Cost of reads and writes of the user defaults, on a file and in memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/defaults/UserDefaults.h"

namespace fs = std::filesystem;
using velto::platform::UserDefaults;
using velto::rt::PreferenceStore;

namespace {

// A defaults file in a fresh temporary folder, removed afterwards.
class TempDefaults {
public:
    TempDefaults() {
        std::string tmpl = (fs::temp_directory_path() / "velto-defaults-bench.XXXXXX").string();
        // mkdtemp replaces the six X's in place, so on success tmpl holds the name of the folder
        // just created.
        if (::mkdtemp(tmpl.data())) folder_ = tmpl;
        store_ = UserDefaults::open(folder_ / "bench.sqlite3");
    }
    ~TempDefaults() {
        // This drops only the object's own reference; a caller still holding the pointer from
        // store() would keep the database open while its folder is deleted.
        store_.reset();
        // With an error code, remove_all reports a failure there instead of throwing, which inside
        // a destructor would end the program.
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    std::shared_ptr<UserDefaults> store() const { return store_; }

private:
    fs::path folder_;
    std::shared_ptr<UserDefaults> store_;
};

// Declare `temp` before the store so the store closes before the folder goes.
std::shared_ptr<UserDefaults> storeFor(int kind, std::unique_ptr<TempDefaults>& temp) {
    // Kind 0 leaves `temp` null, as there is no folder to clean up.
    if (kind == 0) return UserDefaults::inMemory();
    temp = std::make_unique<TempDefaults>();
    return temp->store();
}

void label(benchmark::State& state) {
    state.SetLabel(state.range(0) == 0 ? "memory" : "file");
}

void BM_DefaultsSetInteger(benchmark::State& state) {
    std::unique_ptr<TempDefaults> temp;
    // The library may call this function several times to settle the iteration count; with kind 1,
    // each call gets a new folder and file. Setup here stays outside the timed loop.
    auto store = storeFor(static_cast<int>(state.range(0)), temp);
    std::int64_t n = 0;
    // The counter makes each write differ from the one before it.
    for (auto _ : state) store->set("velto.app.heartbeat_at", n++);
    label(state);
}
BENCHMARK(BM_DefaultsSetInteger)->Arg(0)->Arg(1);

void BM_DefaultsGetInteger(benchmark::State& state) {
    std::unique_ptr<TempDefaults> temp;
    auto store = storeFor(static_cast<int>(state.range(0)), temp);
    // Stored before timing starts, so the loop measures reads of a key that exists.
    store->set("velto.app.heartbeat_at", std::int64_t{1700000000123});
    for (auto _ : state) benchmark::DoNotOptimize(store->integer("velto.app.heartbeat_at"));
    label(state);
}
BENCHMARK(BM_DefaultsGetInteger)->Arg(0)->Arg(1);

void BM_DefaultsSetStringArray(benchmark::State& state) {
    std::unique_ptr<TempDefaults> temp;
    auto store = storeFor(static_cast<int>(state.range(0)), temp);
    // Built once, so the loop times storing the 50 strings and not creating them; each pass writes
    // the same value.
    const velto::rt::StringArray lines(50,
                                       "event line of a typical length, about sixty characters");
    for (auto _ : state) store->set("velto.keyboard.debug.events", lines);
    label(state);
}
BENCHMARK(BM_DefaultsSetStringArray)->Arg(0)->Arg(1);

void BM_DefaultsTransactionIncrement(benchmark::State& state) {
    std::unique_ptr<TempDefaults> temp;
    auto store = storeFor(static_cast<int>(state.range(0)), temp);
    // Each pass times a read and a write together in one transaction, both made through the store
    // handed to the callback.
    for (auto _ : state)
        store->transaction([](PreferenceStore& s) { s.set("n", s.integer("n") + 1); });
    label(state);
}
BENCHMARK(BM_DefaultsTransactionIncrement)->Arg(0)->Arg(1);

}  // namespace
