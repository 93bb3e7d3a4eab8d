// The persistence layer on a history-sized store file: inserting 10,000 records in one save,
// fetching the newest 50, fetching all of them, and searching their text.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/persistence/ModelContainer.h"
#include "platform/persistence/ModelContext.h"
#include "platform/persistence/PersistentModel.h"
#include "tests/platform/persistence/TestModels.h"

using namespace velto;
using namespace velto::platform::persistence;

namespace {

// The history record's shape, shared with the persistence tests.
using Record = testing::HistoryItem;

// Times writes and reads of one record type against real store files in a temporary folder of this
// process. insertRecords builds the same pattern of values for the insert benchmark, which
// recreates its own file in each iteration, and for the shared store behind the other benchmarks.
// Those open their own context on that store, and the fetches check row counts that follow from
// how insertRecords spreads its values. The single-change benchmark writes to the shared store
// too, but only to isFavorite, which no fetch here filters or sorts on, so the counts hold in
// whatever order the benchmarks run.
constexpr int kRecords = 10000;

std::filesystem::path storeFile(const std::string& name) {
    auto folder = std::filesystem::temp_directory_path() /
                  ("velto-persistence-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder / name;
}

void removeStore(const std::filesystem::path& file) {
    // The write-ahead log and shared-memory files go with the store, so nothing from an earlier
    // store sits beside a new one. Removing a file that does not exist is no error here, which
    // lets callers use this before the first creation.
    for (auto* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
}

// Only inserts into the context; the caller has to save, which is what keeps all the records in
// one save.
void insertRecords(ModelContext& context, int count) {
    const std::string words =
        "the quick brown fox jumps over the lazy dog while dictating a note about the meeting ";
    for (int i = 0; i < count; ++i) {
        auto r = std::make_shared<Record>();
        r->set(Record::Keys::id, rt::Uuid::random());
        // Every hundredth record (0, 100, up to 9900) carries the extra phrase, which gives the
        // search benchmark its 100 matches.
        r->set(Record::Keys::text, words + words + "record " + std::to_string(i) +
                                       (i % 100 == 0 ? " Quarterly Budget" : ""));
        // 7919 shares no factor with 10,000, so the offsets are a shuffle of 0 to 9999 without
        // repeats: record 1 gets 7919, record 2 gets 5838. Sorting by timestamp therefore differs
        // from insertion order and has no ties.
        r->set(Record::Keys::timestamp,
               rt::Date::fromTimeIntervalSince1970(1.7e9 + (i * 7919) % kRecords));
        r->set(Record::Keys::lastModified, rt::Date::fromTimeIntervalSince1970(1.7e9 + i));
        r->set(Record::Keys::modelName, "Parakeet V2");
        r->set(Record::Keys::duration, 3.5 + i % 60);
        // The other two thirds of the records leave this path unset.
        if (i % 3 == 0)
            r->set(Record::Keys::audioFilePath,
                   "/home/user/.local/share/velto/Velto/Audio/" + std::to_string(i) + ".wav");
        r->set(Record::Keys::isFavorite, i % 10 == 0);
        r->set(Record::Keys::tagsData, Data{'[', '"', 'w', 'o', 'r', 'k', '"', ']'});
        context.insert(r);
    }
}

// One store of kRecords records, shared by the read benchmarks.
struct Store {
    Store() : file(storeFile("read.store")) {
        removeStore(file);
        // The container is optional so that it can be created here, after any old file has been
        // removed.
        container.emplace(Schema::of<Record>("1.0.0"), ModelConfiguration::file("Velto", file));
        ModelContext context(*container);
        insertRecords(context, kRecords);
        context.save();
    }
    ~Store() { removeStore(file); }
    std::filesystem::path file;
    std::optional<ModelContainer> container;
};

// Built on the first call, so a run that selects only the insert benchmark does not pay for it.
// Callers ask for it before their timed loop, which keeps the filling out of the results.
Store& sharedStore() {
    static Store store;
    return store;
}

void BM_Insert10000RecordsInOneSave(benchmark::State& state) {
    auto file = storeFile("insert.store");
    for (auto _ : state) {
        state.PauseTiming();
        removeStore(file);
        ModelContainer container(Schema::of<Record>("1.0.0"),
                                 ModelConfiguration::file("Velto", file));
        ModelContext context(container);
        state.ResumeTiming();
        // Building the record objects is timed together with the save; deleting the old file and
        // opening the new container are not.
        insertRecords(context, kRecords);
        context.save();
    }
    removeStore(file);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Insert10000RecordsInOneSave)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FetchNewest50(benchmark::State& state) {
    ModelContext context(*sharedStore().container);
    FetchDescriptor<Record> newest{
        .sortBy = {SortDescriptor(Record::Keys::timestamp, SortOrder::reverse)}, .fetchLimit = 50};
    for (auto _ : state) {
        auto rows = context.fetch(newest);
        if (rows.size() != 50) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_FetchNewest50)->Unit(benchmark::kMicrosecond);

void BM_FetchAll10000ByTimestamp(benchmark::State& state) {
    ModelContext context(*sharedStore().container);
    FetchDescriptor<Record> all{
        .sortBy = {SortDescriptor(Record::Keys::timestamp, SortOrder::reverse)}};
    for (auto _ : state) {
        auto rows = context.fetch(all);
        if (rows.size() != kRecords) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_FetchAll10000ByTimestamp)->Unit(benchmark::kMillisecond);

void BM_SearchTextAcrossAll(benchmark::State& state) {
    ModelContext context(*sharedStore().container);
    // The query is in lower case while the stored phrase is capitalized, so the expected 100 rows
    // also depend on contains ignoring case.
    FetchDescriptor<Record> search{
        .predicate = Predicate::contains(Record::Keys::text, "quarterly budget"),
        .sortBy = {SortDescriptor(Record::Keys::timestamp, SortOrder::reverse)}};
    for (auto _ : state) {
        auto rows = context.fetch(search);
        if (rows.size() != kRecords / 100) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_SearchTextAcrossAll)->Unit(benchmark::kMillisecond);

void BM_SaveOneChange(benchmark::State& state) {
    ModelContext context(*sharedStore().container);
    auto row = context.fetch(FetchDescriptor<Record>{.fetchLimit = 1})[0];
    bool favorite = false;
    for (auto _ : state) {
        // Alternating the value makes each save after the first carry a real change.
        favorite = !favorite;
        row->set(Record::Keys::isFavorite, favorite);
        context.save();
    }
}
BENCHMARK(BM_SaveOneChange)->Unit(benchmark::kMicrosecond);

}  // namespace
