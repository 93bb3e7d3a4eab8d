/*
 * Keeps the transcription history in a persistent store and does the searching, saving, deleting,
 * pruning, cloud merging and repairing of its entries. Work on the long-lived context_ ends in an
 * explicit save, while the bulk reads open a short-lived context of their own and leave context_
 * alone. Several stored rows may share one id, so lookups by id return groups, which
 * isPreferredRow orders and collapse reduces to one row. A deletion leaves a record of its id
 * behind, which mergeFromCloud consults so that the server's copy does not bring the entry back.
 * Store errors are mostly logged and rethrown as HistoryError with a kind that fits the operation.
 */
#include "Velto/History/HistoryManager.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "Velto/Audio/AudioStorageService.h"
#include "Velto/Audio/AudioSupport.h"
#include "Velto/Models/DeletedHistoryItem.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "platform/persistence/PersistenceError.h"
#include "runtime/EpochMilliseconds.h"
#include "runtime/MainActor.h"
#include "runtime/MainExecutor.h"
#include "runtime/Text.h"

namespace velto {

namespace fs = std::filesystem;
namespace pst = platform::persistence;
using Item = TranscriptionHistoryItem;
using K = TranscriptionHistoryItem::Keys;
using core::HistorySortOrder;
using core::TranscriptionModelID;

namespace {

// The most ids one query looks up: a statement takes a bounded number of parameters.
constexpr std::size_t kIdsPerQuery = 1024;

// The most entries one prune step takes (fewer when the write batch is smaller): their rows lie
// all over the file, and each costs the step's save a few pages.
constexpr std::size_t kPrunedPerStep = 50;
// A step looks up the ids of its older entries and of its tied ones together, each list holding at
// most kPrunedPerStep. That makes 2 * 50 = 100 ids, which must fit into one query because
// rowsThatGo does not split them.
static_assert(2 * kPrunedPerStep <= kIdsPerQuery, "a prune step looks its ids up in one query");

// Calls `each` with the consecutive runs of at most `size` elements of `all`, in order.
template <class T, class F>
void forEachRun(std::span<const T> all, std::size_t size, F&& each) {
    // With 2,500 elements and a size of 1,024 the runs are 1,024, 1,024 and 452 long; an empty
    // span gives no run. The size must not be 0, or begin would never advance; writeBatchSize
    // keeps its result at 1 or more for this reason.
    for (std::size_t begin = 0; begin < all.size(); begin += size)
        each(all.subspan(begin, std::min(size, all.size() - begin)));
}

// Strips ASCII white space from both ends. For "  ab " the first kept position is 2 and the last
// is 3, so 3 - 2 + 1 = 2 characters are copied. Text of white space alone has no first position
// and gives an empty string, which the callers treat like a missing value.
std::string trimmed(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// Folds only the haystack, so the caller must pass a needle that is already lower-cased. This lets
// a search fold its query once instead of once for each row and tag.
bool contains(const std::string& haystack, const std::string& lowerNeedle) {
    return rt::text::lowercased(haystack).find(lowerNeedle) != std::string::npos;
}

// The exact search rule: the lower-cased text, model name or a tag contains the query.
bool matchesQuery(const Item& item, const std::string& lowerQuery) {
    // An empty query accepts each row. fetchMatchingPage relies on this when it filters by tag or
    // date without any search text.
    if (lowerQuery.empty()) return true;
    if (contains(item.text(), lowerQuery) || contains(item.modelName(), lowerQuery)) return true;
    // The tags are decoded from the row's stored data, so they are looked at last, after the
    // cheaper text and model name have failed to match.
    for (auto& tag : item.tags())
        if (contains(tag, lowerQuery)) return true;
    return false;
}

// Without a shared main executor there is no main thread to tell apart, and the caller counts as
// being on it.
bool onMainThread() {
    return !rt::MainExecutor::shared() || rt::MainExecutor::onSharedMainThread();
}

pst::Predicate idIs(const rt::Uuid& id) {
    return pst::Predicate::equal(K::id, id);
}

}  // namespace

pst::SortDescriptor sortDescriptor(HistorySortOrder order) {
    switch (order) {
        case HistorySortOrder::dateNewest:
            return {K::timestamp, pst::SortOrder::reverse};
        case HistorySortOrder::dateOldest:
            return {K::timestamp, pst::SortOrder::forward};
        case HistorySortOrder::durationLongest:
            return {K::duration, pst::SortOrder::reverse};
        case HistorySortOrder::durationShortest:
            return {K::duration, pst::SortOrder::forward};
        case HistorySortOrder::textLength:
            return {K::text, pst::TextComparator::localizedStandard, pst::SortOrder::reverse};
    }
    // Reached only by a value outside the enumerators; it then sorts like dateNewest.
    return {K::timestamp, pst::SortOrder::reverse};
}

// Whole seconds and whole minutes are cut off, not rounded. 3,725.9 seconds become 3,725, which is
// 1 hour and (3,725 % 3,600) / 60 = 2 minutes, so "1h 2m"; 59 seconds give "0m". Hours are not
// split into days.
std::string formattedTotalDuration(double totalSeconds) {
    auto seconds = static_cast<long long>(totalSeconds);
    auto minutes = (seconds % 3600) / 60;
    if (seconds < 3600) return std::to_string(minutes) + "m";
    return std::to_string(seconds / 3600) + "h " + std::to_string(minutes) + "m";
}

// The id and the name are the same string here, and the last field is the display name.
// resolveCanonicalModelID compares an entry's stored model name with both the name and the display
// name.
std::vector<HistoryCatalogueModel> defaultHistoryLocalModels() {
    return {{std::string(TranscriptionModelID::defaultLocalModelName),
             std::string(TranscriptionModelID::defaultLocalModelName), "Parakeet V2"}};
}

// context_ is built from container_, and members are initialised in the order the class declares
// them, so container_ has to stay declared before context_.
HistoryManager::HistoryManager(pst::ModelContainer container, std::optional<fs::path> storeURL,
                               Options options)
    : container_(std::move(container)),
      context_(container_),
      storeURL_(std::move(storeURL)),
      options_(std::move(options)),
      logger_(applicationLogSubsystem(), "HistoryManager") {
    // The timing code calls the clock without testing it, so a missing one is replaced before the
    // first save can happen.
    if (!options_.clock) options_.clock = rt::ContinuousClock::shared();
    // Every operation saves explicitly; autosave would only add saves from the main loop.
    context_.setAutosaveEnabled(false);
}

// Gives nothing when no private data folder can be determined. shared() turns that into a
// containerCreationFailed error, as it has no other place to put the store.
std::optional<fs::path> HistoryManager::defaultStoreURL() {
    auto folder = AudioStorageService::privateDataDirectory(applicationLogSubsystem());
    if (!folder) return std::nullopt;
    return *folder / "default.store";
}

// Opens the store at the given path, creating the manager around it. Only an existing file that
// the persistence layer reports as unreadable is moved aside and replaced by an empty store; any
// other failure to open is thrown and leaves the file where it is. After a replacement openNotice_
// holds the message that tells the user where the old file went.
std::unique_ptr<HistoryManager> HistoryManager::make(const fs::path& url, Options options) {
    auto schema = pst::Schema::of<TranscriptionHistoryItem, DeletedHistoryItem>("1.0.0");
    auto configuration = pst::ModelConfiguration::file("Velto", url);
    // A search sorts its matches by date, reading rows spread over the whole file.
    configuration.pageCacheKiB = 8 * 1024;
    try {
        // The container is opened before options is moved from. When opening throws, options is
        // therefore still intact for the second attempt in the handler below.
        pst::ModelContainer container(schema, configuration);
        return std::make_unique<HistoryManager>(std::move(container), url, std::move(options));
    } catch (const pst::PersistenceError& first) {
        std::error_code ec;
        // The overload of exists that takes an error code gives false when the path cannot be
        // examined, so such a failure is also thrown rather than answered by moving files.
        if (!fs::exists(url, ec) || !pst::isUnreadableStore(first))
            throw HistoryError(HistoryError::Kind::containerCreationFailed, first.description());
        // Keep the unreadable file (and its journal) for the user rather than losing or
        // overwriting it, and start an empty history beside it.
        auto stamp =
            std::to_string(static_cast<long long>(rt::Date::systemNow().timeIntervalSince1970()));
        // The stamp in whole seconds keeps files set aside at different times apart, as in
        // "default.store.unreadable-1700000000".
        auto aside = fs::path(url.string() + ".unreadable-" + stamp);
        // The main file goes first. If it cannot be moved, nothing else has been touched yet, and
        // the error thrown is the one from opening, not the one from renaming.
        fs::rename(url, aside, ec);
        if (ec)
            throw HistoryError(HistoryError::Kind::containerCreationFailed, first.description());
        // The companion files follow under the same new base name, so that they still belong to
        // the file set aside. Left behind, they would sit next to the new store under the names it
        // uses for its own journal. A failure here is ignored, since the main file has already
        // been moved.
        for (auto* suffix : {"-wal", "-shm"}) {
            std::error_code ignored;
            if (fs::exists(url.string() + suffix, ignored))
                fs::rename(url.string() + suffix, aside.string() + suffix, ignored);
        }
        try {
            pst::ModelContainer container(schema, configuration);
            auto manager =
                std::make_unique<HistoryManager>(std::move(container), url, std::move(options));
            manager->openNotice_ = "Your transcription history could not be opened (" +
                                   first.description() + "). It was kept at " + aside.string() +
                                   " and a new, empty history was started.";
            manager->logger_.error(*manager->openNotice_);
            return manager;
        } catch (const pst::PersistenceError& e) {
            throw HistoryError(HistoryError::Kind::containerCreationFailed, e.description());
        }
    }
}

// The local static is initialised once, even when several threads call at the same time. If the
// initialiser throws, the static stays uninitialised and the next call tries to open the store
// again.
HistoryManager& HistoryManager::shared() {
    static std::unique_ptr<HistoryManager> instance = [] {
        auto url = defaultStoreURL();
        if (!url)
            throw HistoryError(
                HistoryError::Kind::containerCreationFailed,
                "there is no application data folder (neither XDG_DATA_HOME nor HOME is set)");
        return make(*url);
    }();
    return *instance;
}

// The wall-clock time written into entries, which Options can replace. Elapsed times are measured
// with options_.clock instead, so that setting the system time does not distort them.
rt::Date HistoryManager::now() const {
    return options_.now ? options_.now() : rt::Date::systemNow();
}

// Reports one finished store operation. A failure is logged however short it was; a success is
// logged only from slowPersistenceThresholdMs upwards, and only then is a breadcrumb added, if a
// hook for it is set. The start must come from options_.clock, because the elapsed time is the
// difference to that clock's present value.
void HistoryManager::logPersistenceTiming(const std::string& operation, std::size_t affectedCount,
                                          rt::Instant start,
                                          const std::optional<std::string>& error) {
    double elapsedMs = rt::toSeconds(options_.clock->now() - start) * 1000.0;
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", elapsedMs);
    auto fields = "operation=" + operation + " affectedCount=" + std::to_string(affectedCount) +
                  " elapsed=" + rt::text::durationText(elapsedMs / 1000) +
                  " mainThread=" + (onMainThread() ? "1" : "0");
    if (error) {
        logger_.error("History persistence failed " + fields + " error=" + *error);
        return;
    }
    if (elapsedMs < slowPersistenceThresholdMs) return;
    logger_.error("Slow history persistence " + fields);
    if (options_.addBreadcrumb)
        options_.addBreadcrumb({"persistence",
                                "slow_history_persistence",
                                {{"operation", operation},
                                 {"affectedCount", std::to_string(affectedCount)},
                                 {"elapsedMs", ms},
                                 {"mainThread", onMainThread() ? "true" : "false"}}});
}

// Saves context_ and gives back the error's text instead of throwing, or nothing on success. The
// timing is thus logged in both cases, and each caller can wrap the text in the HistoryError kind
// that fits its own operation.
std::optional<std::string> HistoryManager::timedSave(const std::string& operation,
                                                     std::size_t affectedCount) {
    auto start = options_.clock->now();
    std::optional<std::string> error;
    try {
        context_.save();
    } catch (const std::exception& e) {
        error = rt::describe(e);
    }
    logPersistenceTiming(operation, affectedCount, start, error);
    return error;
}

// The hook in Options takes the place of the shared audio storage altogether. Clearing or
// replacing the path stored in the entry is left to the caller.
void HistoryManager::deleteAudioFile(const std::string& path) {
    if (options_.deleteAudio)
        options_.deleteAudio(path);
    else
        AudioStorageService::shared().deleteAudio(path);
    logger_.info("Deleted audio file: " + path);
}

// MARK: - Queries

std::vector<HistoryItemPtr> HistoryManager::fetchOrdered(std::optional<pst::Predicate> predicate,
                                                         HistorySortOrder order, std::size_t offset,
                                                         std::optional<std::size_t> limit) {
    // Filter, order, offset and limit are all handed to the store, so only the wanted rows are
    // loaded; an absent limit means no bound. The rows come from context_, so changes made to them
    // are written by its next save. Errors pass through as they are, and the callers wrap them.
    pst::FetchDescriptor<Item> d;
    d.predicate = std::move(predicate);
    d.sortBy = {sortDescriptor(order)};
    d.fetchOffset = offset;
    d.fetchLimit = limit;
    return context_.fetch(d);
}

std::vector<HistoryItemPtr> HistoryManager::fetchAllItems(HistorySortOrder order) {
    logger_.info("Fetching all history items");
    try {
        auto items = fetchOrdered(std::nullopt, order, 0, std::nullopt);
        logger_.info("Fetched " + std::to_string(items.size()) + " history items");
        return items;
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch history items: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
    }
}

// Does the same as fetchAllItems but through a context created for this one call. It never touches
// context_, which is what allows it to run on the calling task instead of the main thread.
std::vector<HistoryItemPtr> HistoryManager::readAllItems(HistorySortOrder order) const {
    logger_.info("Fetching all history items");
    try {
        pst::ModelContext own(container_);
        pst::FetchDescriptor<Item> d;
        d.sortBy = {sortDescriptor(order)};
        auto items = own.fetch(d);
        logger_.info("Fetched " + std::to_string(items.size()) + " history items");
        return items;
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch history items: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
    }
}

std::vector<HistoryItemPtr> HistoryManager::fetchItemsPage(HistorySortOrder order,
                                                           std::size_t offset, std::size_t limit) {
    // A limit of 0 is how HistoryPage expresses an invalid page, so it is answered without asking
    // the store.
    if (limit == 0) return {};
    try {
        return fetchOrdered(std::nullopt, order, offset, limit);
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch history items: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
    }
}

// Adds the next stretch of rows, at most `limit`, to the running totals. The caller passes the
// same scan and totals again until the result is false: the scan remembers the position, and the
// totals are added to, never reset here. Only three columns are read, so no full entries are
// built.
bool HistoryManager::addToTotals(HistoryTotals& totals, pst::ValueScan& scan, std::size_t limit) {
    try {
        return context_.scanValues<Item>(
            scan, {K::text, K::duration, K::isFavorite}, limit, [&](std::span<const pst::Value> v) {
                // The values arrive in the order of the attribute list above: v[0] is the text,
                // v[1] the duration and v[2] the favourite flag. A change to that list must be
                // made here too, or std::get meets the wrong type and throws.
                ++totals.count;
                totals.words +=
                    static_cast<std::int64_t>(rt::text::wordCount(std::get<std::string>(v[0])));
                totals.duration += std::get<double>(v[1]);
                if (std::get<bool>(v[2])) ++totals.favorites;
            });
    } catch (const std::exception& e) {
        logger_.error("Failed to count history items: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
    }
}

std::vector<HistoryItemPtr> HistoryManager::searchItems(const std::string& query,
                                                        HistorySortOrder order) {
    logger_.info("Searching history with query: " + query);
    // The largest size_t stands for "no limit"; searchItemsPage recognises this value and then
    // fetches without a bound.
    auto items = searchItemsPage(query, order, 0, std::numeric_limits<std::size_t>::max());
    logger_.info("Found " + std::to_string(items.size()) + " matching items");
    return items;
}

std::vector<HistoryItemPtr> HistoryManager::searchItemsPage(const std::string& query,
                                                            HistorySortOrder order,
                                                            std::size_t offset, std::size_t limit) {
    if (limit == 0) return {};
    // Without a query there is nothing to check row by row, so the store can apply the offset and
    // the limit itself. The special limit value is turned back into an absent one for it.
    if (query.empty()) {
        try {
            return fetchOrdered(std::nullopt, order, offset,
                                limit == std::numeric_limits<std::size_t>::max()
                                    ? std::nullopt
                                    : std::optional(limit));
        } catch (const std::exception& e) {
            logger_.error("Failed to fetch history items: " + rt::describe(e));
            throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
        }
    }
    // The store narrows the rows down to candidates (text, model name or the tags' JSON
    // contains the query in its case fold, a superset of the lower-case rule); the exact rule
    // then runs on them, in batches, so neither the whole table nor every match is read for one
    // page. A query few rows hold is looked up in the full-text index, which hands over just
    // those rows; a common one is found sooner by reading rows in the page's order, where
    // matches are dense, than by sorting every match.
    auto lowerQuery = rt::text::lowercased(query);
    // The candidates for reading in the page's order. Tagged rows are let in whatever their tags
    // say, because the tags are decoded and compared only by matchesQuery.
    auto scanned = pst::Predicate::contains(K::text, query) ||
                   pst::Predicate::contains(K::modelName, query) ||
                   pst::Predicate::isNotNil(K::tagsData);
    auto indexed = pst::Predicate::textSearch(query);
    // A character that JSON escapes cannot be found in the tags' JSON: every row with tags is
    // then a candidate as well.
    if (std::any_of(query.begin(), query.end(), [](char c) {
            return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
        }))
        indexed = indexed || pst::Predicate::isNotNil(K::tagsData);
    constexpr auto unbounded = std::numeric_limits<std::size_t>::max();
    // How many matches must be found to fill the page, held at the maximum instead of wrapping
    // round. An offset of 20 and a limit of 20 need 40; an offset of 10 with the unbounded limit
    // would overflow and stays unbounded.
    std::size_t needed = offset > unbounded - limit ? unbounded : offset + limit;
    std::optional<pst::Predicate> chosen;
    try {
        // When all matches are wanted, reading in order could not stop early, so the index is used
        // without counting first.
        if (needed == unbounded) {
            chosen = indexed;
        } else {
            // Reading in order costs about the rows read (needed / share of matching rows);
            // sorting costs about the matches: the index wins below some forty matches a row
            // wanted.
            auto threshold = needed > unbounded / 64 ? unbounded - 1 : needed * 40;
            // For 40 needed matches the threshold is 1,600, and counting stops at 1,601, which is
            // enough to know that the query is common. The threshold is capped at one below the
            // maximum so that adding 1 cannot wrap. When no count is available, `chosen` stays
            // empty and the rows are read in the page's order.
            auto common = context_.textSearchCount<Item>(query, threshold + 1);
            if (common && *common <= threshold) chosen = indexed;
        }
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch history items: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
    }
    return exactPage(chosen.value_or(scanned),
                     [&](const Item& row) { return matchesQuery(row, lowerQuery); }, order, offset,
                     limit);
}

// Walks the candidates in the requested order and returns the page of those that pass `matches`.
// The offset counts accepted rows, not candidates, so the walk starts at the first candidate for
// each page. The limit must be at least 1: it is tested just after a row is added, so 0 would
// never be reached; the callers return early for it.
std::vector<HistoryItemPtr> HistoryManager::exactPage(
    const std::optional<pst::Predicate>& candidates, const std::function<bool(const Item&)>& matches,
    HistorySortOrder order, std::size_t offset, std::size_t limit) {
    // `position` counts the candidates read and is the store offset of the next batch; `skipped`
    // counts the matches passed over for earlier pages. They differ as soon as one candidate fails
    // the exact rule, so neither can stand in for the other.
    std::vector<HistoryItemPtr> out;
    std::size_t skipped = 0, position = 0;
    // Candidates are nearly always matches: the first batch is the page itself, later ones grow.
    std::size_t batch = std::clamp<std::size_t>(
        offset > std::numeric_limits<std::size_t>::max() - limit ? limit : offset + limit, 32,
        4096);
    try {
        // The batch doubles up to 4,096. A page at offset 20 with limit 20 starts with 40 rows,
        // then reads 80, then 160. The position moves by the rows actually read, so a changing
        // batch size leaves no gap and repeats nothing.
        for (;; batch = std::min<std::size_t>(batch * 2, 4096)) {
            auto rows = fetchOrdered(candidates, order, position, batch);
            position += rows.size();
            for (auto& row : rows) {
                if (!matches(*row)) continue;
                // With an offset of 2 and a limit of 2, the first two matches are only counted,
                // and the third and fourth form the page.
                if (skipped < offset) {
                    ++skipped;
                    continue;
                }
                out.push_back(row);
                if (out.size() == limit) return out;
            }
            // Fewer rows than asked for means that the candidates are used up, so the page may be
            // short or empty. This test comes after the loop because the last rows still have to
            // be checked.
            if (rows.size() < batch) return out;
        }
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch history items: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
    }
}

std::vector<HistoryItemPtr> HistoryManager::fetchFavorites(HistorySortOrder order) {
    logger_.info("Fetching favorite history items");
    try {
        auto items =
            fetchOrdered(pst::Predicate::equal(K::isFavorite, true), order, 0, std::nullopt);
        logger_.info("Fetched " + std::to_string(items.size()) + " favorite items");
        return items;
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch favorites: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
    }
}

std::vector<HistoryItemPtr> HistoryManager::fetchFavoritesPage(HistorySortOrder order,
                                                               std::size_t offset,
                                                               std::size_t limit) {
    if (limit == 0) return {};
    try {
        return fetchOrdered(pst::Predicate::equal(K::isFavorite, true), order, offset, limit);
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch favorites: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
    }
}

std::vector<HistoryItemPtr> HistoryManager::fetchItemsWithTag(const std::string& tag,
                                                              HistorySortOrder order) {
    logger_.info("Fetching items with tag: " + tag);
    std::vector<HistoryItemPtr> out;
    try {
        // The tags are stored as one encoded value, so the store can only leave out rows that have
        // none. Each remaining row is decoded, and the tag is compared whole and with its case:
        // "work" finds neither "Work" nor "homework".
        for (auto& row :
             fetchOrdered(pst::Predicate::isNotNil(K::tagsData), order, 0, std::nullopt)) {
            auto tags = row->tags();
            if (std::find(tags.begin(), tags.end(), tag) != tags.end()) out.push_back(row);
        }
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch history items: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
    }
    logger_.info("Found " + std::to_string(out.size()) + " items with tag");
    return out;
}

std::vector<HistoryItemPtr> HistoryManager::fetchMatchingPage(const HistoryQuery& q,
                                                              HistorySortOrder order,
                                                              std::size_t offset,
                                                              std::size_t limit) {
    if (limit == 0) return {};
    // The store narrows the rows by every condition it can test itself (all bound as
    // parameters); the search and the tag, which it can only approximate, are then checked
    // exactly on the candidates, read in batches in the page's order.
    std::optional<pst::Predicate> where;
    // Joins the conditions with "and". With no condition at all `where` stays empty, and exactPage
    // then walks the whole history.
    auto require = [&](pst::Predicate p) { where = where ? (*where && p) : std::move(p); };
    // The three alternatives are passed as one predicate, so the conditions added later apply to
    // the group as a whole and not just to its last member.
    if (!q.searchText.empty())
        require(pst::Predicate::contains(K::text, q.searchText) ||
                pst::Predicate::contains(K::modelName, q.searchText) ||
                pst::Predicate::isNotNil(K::tagsData));
    if (q.favoritesOnly) require(pst::Predicate::equal(K::isFavorite, true));
    if (q.tag) require(pst::Predicate::isNotNil(K::tagsData));
    if (q.since) require(pst::Predicate::greaterOrEqual(K::timestamp, *q.since));
    // Both ends of the time range are inclusive, and so are those of the duration range below.
    if (q.until) require(pst::Predicate::lessOrEqual(K::timestamp, *q.until));
    // An empty list of providers or languages means no restriction; it must not reach oneOf, where
    // no row could be equal to one of zero values.
    if (!q.providers.empty()) require(pst::Predicate::oneOf(K::modelProvider, q.providers));
    if (!q.languages.empty()) require(pst::Predicate::oneOf(K::language, q.languages));
    if (q.minDuration) require(pst::Predicate::greaterOrEqual(K::duration, *q.minDuration));
    if (q.maxDuration) require(pst::Predicate::lessOrEqual(K::duration, *q.maxDuration));
    // An empty path is ruled out as well as a missing one, which is stricter than hasAudio in
    // HistoryClientItem, where an empty path counts as a recording.
    if (q.onlyWithAudio)
        require(pst::Predicate::isNotNil(K::audioFilePath) &&
                pst::Predicate::notEqual(K::audioFilePath, std::optional<std::string>("")));
    if (q.onlyEdited) require(pst::Predicate::equal(K::wasEdited, true));
    auto lowerQuery = rt::text::lowercased(q.searchText);
    // Repeats only the two conditions the store approximates. The others have already been decided
    // exactly by the predicate and are not tested again.
    auto exact = [&](const Item& row) {
        if (!matchesQuery(row, lowerQuery)) return false;
        if (!q.tag) return true;
        auto tags = row.tags();
        return std::find(tags.begin(), tags.end(), *q.tag) != tags.end();
    };
    return exactPage(where, exact, order, offset, limit);
}

// Returns a list because an id is not guaranteed to be stored only once. The last modified row
// comes first, which is not necessarily the preferred one; callers that need that sort with
// isPreferredRow.
std::vector<HistoryItemPtr> HistoryManager::fetchItemsMatchingID(const rt::Uuid& id) {
    pst::FetchDescriptor<Item> d;
    d.predicate = idIs(id);
    d.sortBy = {pst::SortDescriptor(K::lastModified, pst::SortOrder::reverse)};
    return context_.fetch(d);
}

std::unordered_map<rt::Uuid, std::vector<HistoryItemPtr>> HistoryManager::fetchItemsMatchingIDs(
    const std::vector<rt::Uuid>& ids) {
    // The ids become parameters of a single query, so the caller must keep their number within
    // kIdsPerQuery. An id without rows has no key in the result. Within each group the rows keep
    // the fetch order, last modified first.
    pst::FetchDescriptor<Item> d;
    d.predicate = pst::Predicate::oneOf(K::id, ids);
    d.sortBy = {pst::SortDescriptor(K::lastModified, pst::SortOrder::reverse)};
    std::unordered_map<rt::Uuid, std::vector<HistoryItemPtr>> out;
    for (auto& row : context_.fetch(d)) out[row->id()].push_back(row);
    return out;
}

HistoryItemPtr HistoryManager::fetchItem(const rt::Uuid& id) {
    auto rows = fetchItemsMatchingID(id);
    // The row to show for an id is picked by the same rule that collapse depends on, so a reader
    // sees the row that would survive a merge. Nothing is merged here, and an unknown id gives
    // null.
    std::stable_sort(rows.begin(), rows.end(),
                     [](auto& a, auto& b) { return isPreferredRow(*a, *b); });
    return rows.empty() ? nullptr : rows.front();
}

std::vector<HistoryItemPtr> HistoryManager::fetchUnsyncedItems() {
    logger_.info("Fetching unsynced items");
    try {
        // Oldest first, so the entries that have waited longest come first in the list.
        auto items = fetchOrdered(pst::Predicate::equal(K::isSynced, false),
                                  HistorySortOrder::dateOldest, 0, std::nullopt);
        logger_.info("Found " + std::to_string(items.size()) + " unsynced items");
        return items;
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch unsynced items: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
    }
}

// The counterpart of fetchUnsyncedItems for use away from context_. Its rows come from a context
// of its own, so a change to them is not saved by the operations of this class.
std::vector<HistoryItemPtr> HistoryManager::readUnsyncedItems() const {
    try {
        pst::ModelContext own(container_);
        pst::FetchDescriptor<Item> d;
        d.predicate = pst::Predicate::equal(K::isSynced, false);
        d.sortBy = {sortDescriptor(HistorySortOrder::dateOldest)};
        return own.fetch(d);
    } catch (const std::exception& e) {
        logger_.error("Failed to read unsynced items: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
    }
}

// Counts rows, not ids, and loads none of them. A store error passes through without being wrapped
// in a HistoryError.
std::size_t HistoryManager::unsyncedCount() {
    pst::FetchDescriptor<Item> d;
    d.predicate = pst::Predicate::equal(K::isSynced, false);
    return context_.fetchCount(d);
}

// MARK: - Writes

void HistoryManager::rememberDeletions(const std::vector<rt::Uuid>& ids) {
    // The known records are looked up a chunk per query, before any new one is inserted: a
    // lookup per id would also scan every record inserted before it and not yet saved, which
    // made deleting tens of thousands of entries take minutes.
    std::unordered_set<rt::Uuid> known;
    // Runs of at most kIdsPerQuery keep each lookup within the parameter bound, however many ids
    // are deleted at once.
    forEachRun<rt::Uuid>(ids, kIdsPerQuery, [&](auto run) {
        known.merge(deletedAmong({run.begin(), run.end()}));
    });
    const auto time = now();
    for (const auto& id : ids) {
        // The set also takes in each id as it is handled, so repeats get one record. For the ids
        // A, B, A with B already recorded, only the first A inserts something. Nothing is saved
        // here: the records go into the caller's save, together with the deletion itself.
        if (!known.insert(id).second) continue;
        auto tombstone = std::make_shared<DeletedHistoryItem>();
        tombstone->set(DeletedHistoryItem::Keys::id, id);
        tombstone->set(DeletedHistoryItem::Keys::deletedAt, time);
        context_.insert(tombstone);
    }
}

// Returns those of the given ids that have a deletion record. They are all bound in one query, so
// callers pass at most kIdsPerQuery of them.
std::unordered_set<rt::Uuid> HistoryManager::deletedAmong(const std::vector<rt::Uuid>& ids) {
    pst::FetchDescriptor<DeletedHistoryItem> d;
    d.predicate = pst::Predicate::oneOf(DeletedHistoryItem::Keys::id, ids);
    std::unordered_set<rt::Uuid> out;
    for (auto& t : context_.fetch(d)) out.insert(t->get(DeletedHistoryItem::Keys::id));
    return out;
}

void HistoryManager::forgetDeletion(const rt::Uuid& id) {
    pst::FetchDescriptor<DeletedHistoryItem> d;
    d.predicate = pst::Predicate::equal(DeletedHistoryItem::Keys::id, id);
    // Removes each record found for the id, in case there is more than one. The removal takes
    // effect with the caller's save.
    for (auto& t : context_.fetch(d)) context_.deleteModel(t);
}

// Merges all rows of one id into the first and deletes the others from the context. The rows must
// already be sorted with isPreferredRow, since the front one survives. The vector keeps its length
// and still holds the deleted rows, so callers count with size() - 1 or cut it down themselves.
// Saving is also left to them.
void HistoryManager::collapse(std::vector<HistoryItemPtr>& rows) {
    if (rows.empty()) return;
    auto& survivor = rows.front();
    for (std::size_t i = 1; i < rows.size(); ++i) {
        auto& other = rows[i];
        // Folding has to come before the comparison of paths. A survivor without a recording takes
        // over the other row's path here, and the file must then stay. If it already has a
        // different one, the other row's file has no entry left and is deleted.
        foldDuplicateRow(*other, *survivor);
        auto path = other->audioFilePath();
        if (path && survivor->audioFilePath() != path) deleteAudioFile(*path);
        context_.deleteModel(other);
    }
}

HistoryManager::EncodedRequest HistoryManager::encode(const SaveTranscriptionRequest& r) {
    // Each field has two levels: the outer one is empty when the request carries no such data, the
    // inner one when encoding it gave no result. Only the request is read, so this costly part
    // does not depend on the store.
    EncodedRequest e;
    if (r.segments) e.segments.emplace(Item::encodeSegments(*r.segments));
    if (r.diarizedUtterances) e.utterances.emplace(Item::encodeUtterances(*r.diarizedUtterances));
    return e;
}

HistoryItemPtr HistoryManager::saveTranscription(const SaveTranscriptionRequest& r) {
    return saveTranscription(r, encode(r));
}

// Creates the entry, or overwrites it when the id is already stored. Both branches clear isSynced,
// so the entry counts as waiting for upload, and one save at the end covers the entry, the merged
// duplicates and the removed deletion record.
HistoryItemPtr HistoryManager::saveTranscription(const SaveTranscriptionRequest& r,
                                                 const EncodedRequest& encoded) {
    logger_.info(std::string("Saving transcription to history") +
                 (r.id ? " with id: " + r.id->uuidString() : ""));
    auto modelId = TranscriptionModelID::canonical(r.modelId.value_or(""));
    // A request without an id gets a random one and so always makes a new entry, unless that id
    // should happen to be stored already.
    auto id = r.id.value_or(rt::Uuid::random());
    auto rows = fetchItemsMatchingID(id);
    std::stable_sort(rows.begin(), rows.end(),
                     [](auto& a, auto& b) { return isPreferredRow(*a, *b); });
    // Saving an entry again undoes an earlier deletion of its id.
    forgetDeletion(id);
    auto time = now();
    HistoryItemPtr item;
    if (rows.empty()) {
        item = std::make_shared<Item>();
        item->set(K::id, id);
        // A new entry takes the time of saving as its timestamp. The branch for an existing entry
        // leaves the timestamp alone, so an entry saved again keeps its place in the order by
        // date.
        item->set(K::text, r.text);
        item->set(K::timestamp, time);
        item->set(K::modelName, r.model);
        item->set(K::modelId, modelId);
        item->set(K::modelProvider,
                  r.provider == core::ModelProvider::parakeet ? "parakeet" : "cloud");
        item->set(K::duration, r.duration);
        item->set(K::audioFilePath, r.audioFilePath);
        item->set(K::language, std::optional(r.language));
        // Written only when both levels hold something; otherwise the new row keeps the
        // attribute's initial state.
        if (encoded.segments && *encoded.segments) item->set(K::segmentsData, **encoded.segments);
        item->setDiarizationState(r.diarizationStatus);
        if (encoded.utterances) item->setEncodedDiarizedUtterances(encoded.utterances, time);
        item->set(K::diarizationErrorMessage, r.diarizationErrorMessage);
        item->set(K::diarizationJobId, r.diarizationJobId);
        if (r.diagnostics)
            if (auto data = Item::encodeJson(r.diagnostics->toJson()))
                item->set(K::diagnosticsData, *data);
        item->set(K::originalText, r.originalText);
        item->set(K::wasEdited, r.wasEdited);
        item->set(K::isSynced, false);
        item->set(K::lastModified, time);
        context_.insert(item);
    } else {
        // Duplicates are merged before the new values are written. In the other order, folding
        // could mix older data into fields the request has just set.
        collapse(rows);
        item = rows.front();
        item->set(K::text, r.text);
        item->set(K::modelName, r.model);
        item->set(K::modelId, modelId);
        item->set(K::modelProvider,
                  r.provider == core::ModelProvider::parakeet ? "parakeet" : "cloud");
        item->set(K::duration, r.duration);
        // A request without a recording keeps the one the entry has, whereas most other fields are
        // overwritten even with an absent value.
        if (r.audioFilePath) item->set(K::audioFilePath, r.audioFilePath);
        item->set(K::language, std::optional(r.language));
        // The request brings no confidence here, and the stored value belonged to the text that
        // has just been replaced.
        item->set(K::confidence, std::nullopt);
        // Passed on even when the request has no segments, unlike in the branch above, because an
        // existing row may hold segments of the former text. The same goes for the utterances and
        // the diagnostics below.
        item->setEncodedSegments(encoded.segments, time);
        item->setDiarizationState(r.diarizationStatus);
        item->setEncodedDiarizedUtterances(encoded.utterances, time);
        item->set(K::diarizationErrorMessage, r.diarizationErrorMessage);
        item->set(K::diarizationJobId, r.diarizationJobId);
        item->setDiagnostics(r.diagnostics ? std::optional(r.diagnostics->toJson()) : std::nullopt,
                             time);
        item->set(K::originalText, r.originalText);
        item->set(K::wasEdited, r.wasEdited);
        item->set(K::isSynced, false);
        item->set(K::lastModified, time);
    }
    if (auto error = timedSave("saveTranscription", 1)) {
        logger_.error("Failed to save transcription: " + *error);
        throw HistoryError(HistoryError::Kind::saveFailed, *error);
    }
    logger_.info("Transcription saved successfully: " + item->id().uuidString());
    return item;
}

// The caller has already changed the fields; this stamps the time and saves. The item has to
// belong to context_ for the save to reach it. isSynced is not touched, so a caller whose change
// should be uploaded must clear it first.
void HistoryManager::updateItem(const HistoryItemPtr& item) {
    logger_.info("Updating history item: " + item->id().uuidString());
    item->set(K::lastModified, now());
    if (auto error = timedSave("updateItem", 1)) {
        logger_.error("Failed to update history item: " + *error);
        throw HistoryError(HistoryError::Kind::updateFailed, *error);
    }
    logger_.info("History item updated successfully");
}

void HistoryManager::deleteItem(const HistoryItemPtr& item) {
    logger_.info("Deleting history item: " + item->id().uuidString());
    if (auto path = item->audioFilePath()) deleteAudioFile(*path);
    // The deletion record and the removal of the row go into the same save, so a later merge from
    // the server finds the one whenever the other has happened.
    rememberDeletions({item->id()});
    context_.deleteModel(item);
    if (auto error = timedSave("deleteItem", 1)) {
        logger_.error("Failed to delete history item: " + *error);
        throw HistoryError(HistoryError::Kind::deleteFailed, *error);
    }
    logger_.info("History item deleted successfully");
}

// Deletes many entries with a single save. Path and id are read before the row is handed to
// deleteModel, and the ids are collected so that rememberDeletions can look them up in large runs
// instead of one by one.
void HistoryManager::deleteItems(const std::vector<HistoryItemPtr>& items) {
    logger_.info("Deleting " + std::to_string(items.size()) + " history items");
    std::vector<rt::Uuid> ids;
    ids.reserve(items.size());
    for (auto& item : items) {
        if (auto path = item->audioFilePath()) deleteAudioFile(*path);
        ids.push_back(item->id());
        context_.deleteModel(item);
    }
    rememberDeletions(ids);
    if (auto error = timedSave("deleteItems", items.size())) {
        logger_.error("Failed to delete history items: " + *error);
        throw HistoryError(HistoryError::Kind::deleteFailed, *error);
    }
    logger_.info("History items deleted successfully");
}

// Favourites are deleted as well, and each entry gets a deletion record through deleteItems. The
// result counts rows, so an id stored twice counts as two.
std::size_t HistoryManager::deleteAllItems() {
    std::vector<HistoryItemPtr> items;
    try {
        items = fetchOrdered(std::nullopt, HistorySortOrder::dateNewest, 0, std::nullopt);
    } catch (const std::exception& e) {
        logger_.error("Failed to delete all items: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::deleteFailed, rt::describe(e));
    }
    try {
        deleteItems(items);
    } catch (const HistoryError& e) {
        logger_.error("Failed to delete all items: " + e.underlying);
        throw;
    }
    logger_.info("Deleted " + std::to_string(items.size()) + " items");
    return items.size();
}

// Deletes the recordings of all but the newest `limit` entries that have one; the entries
// themselves and their texts stay. Entries without a recording do not use up a place.
void HistoryManager::trimAudioToMostRecent(std::size_t limit) {
    logger_.info("Trimming audio to most recent " + std::to_string(limit) + " items");
    try {
        pst::FetchDescriptor<Item> d;
        d.predicate = pst::Predicate::isNotNil(K::audioFilePath);
        d.sortBy = {pst::SortDescriptor(K::timestamp, pst::SortOrder::reverse)};
        auto total = context_.fetchCount(d);
        if (total <= limit) {
            logger_.info("No audio trimming needed (" + std::to_string(total) + " items, limit " +
                         std::to_string(limit) + ")");
            return;
        }
        // Newest first, the offset passes over the ones to keep. With 5 recordings and a limit of
        // 2, the fetch returns the 3 oldest.
        d.fetchOffset = limit;
        auto older = context_.fetch(d);
        auto time = now();
        for (auto& row : older) {
            // The path can be dereferenced because the predicate lets through only rows that have
            // one.
            deleteAudioFile(*row->audioFilePath());
            row->set(K::audioFilePath, std::nullopt);
            row->set(K::lastModified, time);
        }
        if (auto error = timedSave("trimAudioToMostRecent", older.size()))
            throw HistoryError(HistoryError::Kind::cleanupFailed, *error);
        logger_.info("Trimmed audio from " + std::to_string(older.size()) + " items, kept " +
                     std::to_string(limit) + " most recent");
    } catch (const HistoryError& e) {
        logger_.error("Failed to trim audio: " + e.underlying);
        throw;
    } catch (const std::exception& e) {
        logger_.error("Failed to trim audio: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::cleanupFailed, rt::describe(e));
    }
}

// Performs one step of pruning and tells whether another is needed. The caller repeats it with the
// same RetentionPrune, whose `kept` and `pruned` carry over from step to step, until it returns
// false. With neither limit set there is nothing to do.
bool HistoryManager::pruneToRetention(RetentionPrune& prune) {
    if (prune.days <= 0 && prune.maxItems <= 0) return false;
    // Worked out afresh each step from what the store holds now, so an entry saved between
    // steps counts and a prune cut short by the application quitting is finished by the next.
    const auto batch = std::min(writeBatchSize(), kPrunedPerStep);
    DueForPrune due;
    std::vector<HistoryItemPtr> going;
    try {
        due = dueForPrune(prune, batch);
        going = rowsThatGo(due);
    } catch (const std::exception& e) {
        logger_.error("Failed to prune history: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::cleanupFailed, rt::describe(e));
    }
    // Rows are compared by pointer although they come from different fetches. This relies on the
    // context giving out the same object for the same stored row.
    const std::unordered_set<HistoryItemPtr> gone(going.begin(), going.end());
    auto stays = [&](const HistoryItemPtr& row) { return !gone.contains(row); };
    // An older entry stays when another row of its id is a favourite. Such rows would be found
    // again each time, so they are counted and become the offset of the next fetch. If 3 of 50
    // stay, the next step starts after those 3; even a batch that stays whole moves the offset on.
    prune.kept += static_cast<std::size_t>(std::ranges::count_if(due.older, stays));
    if (!going.empty()) {
        // In a transaction of its own the full-text index follows in one pass, not row by row.
        context_.performTransaction([&] { deleteItems(going); });
        prune.pruned += going.size();
        logger_.info("Pruned " + std::to_string(going.size()) + " history items to " +
                     std::to_string(prune.days) + " days, " + std::to_string(prune.maxItems) +
                     " items");
    }
    // More may be due behind a full batch of older entries, and behind entries of the last
    // kept one's time that went.
    return due.older.size() == batch || !std::ranges::all_of(due.tied, stays);
}

HistoryManager::DueForPrune HistoryManager::dueForPrune(const RetentionPrune& prune,
                                                        std::size_t batch) {
    // Finds the candidates for one step without changing anything. `older` holds entries before
    // the cutoff time, `tied` those that share the exact time of the last entry within the item
    // limit. Favourites are in neither list, though they do count towards the item limit.
    DueForPrune due;
    // Entries before `below` go; beyond "Maximum items" that is the time of the last one kept,
    // with the entries of that very time taken in the order the limit takes them.
    std::optional<rt::Date> below;
    // A day is taken as 86,400 seconds, so 30 days reach back 2,592,000 seconds from now, without
    // regard to calendar days.
    if (prune.days > 0) below = now() - static_cast<double>(prune.days) * 86'400.0;
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(prune.maxItems, 0));
    // Counted first: after most saves nothing is beyond the limit, and a count is cheap.
    if (limit > 0 && context_.fetchCount(pst::FetchDescriptor<Item>{}) > limit) {
        pst::FetchDescriptor<Item> last;
        last.sortBy = {pst::SortDescriptor(K::timestamp, pst::SortOrder::reverse)};
        // Newest first, offset limit - 1 is the last entry within the limit. The count above was
        // greater than the limit, so this row exists and front() is valid.
        last.fetchOffset = limit - 1;
        last.fetchLimit = 1;
        const auto edge = context_.fetch(last).front()->timestamp();
        // Of the two limits the stricter one sets the cutoff. If the last entry within the item
        // limit is already older than the age limit, everything beyond it is older too and goes by
        // age, so the tie handling is not needed.
        if (!below || edge >= *below) {
            below = edge;
            pst::FetchDescriptor<Item> newer;
            newer.predicate = pst::Predicate::greater(K::timestamp, edge);
            pst::FetchDescriptor<Item> same;
            same.predicate = pst::Predicate::equal(K::timestamp, edge);
            same.sortBy = {pst::SortDescriptor(K::timestamp)};
            // The places left for entries of the edge time. With a limit of 10, 8 newer entries
            // and 4 at the edge, 10 - 8 = 2 of them are kept and 2 are due. The edge entry itself
            // is within the limit, so fewer than `limit` entries are newer and the difference
            // cannot go below zero.
            same.fetchOffset = limit - context_.fetchCount(newer);
            same.fetchLimit = batch;
            for (auto& row : context_.fetch(same))
                if (!row->isFavorite()) due.tied.push_back(row);
        }
    }
    if (!below) return due;
    // Oldest first: the entries a step keeps stay ahead of the rest and are skipped, and those
    // that time or new entries add come after them.
    pst::FetchDescriptor<Item> d;
    // Strictly earlier than the cutoff: entries of the edge time must not be caught here, since
    // some of them are within the limit.
    d.predicate = pst::Predicate::equal(K::isFavorite, false) &&
                  pst::Predicate::less(K::timestamp, *below);
    d.sortBy = {pst::SortDescriptor(K::timestamp)};
    d.fetchOffset = prune.kept;
    d.fetchLimit = batch;
    due.older = context_.fetch(d);
    return due;
}

std::vector<HistoryItemPtr> HistoryManager::rowsThatGo(const DueForPrune& due) {
    // Reduces both lists to distinct ids, as two rows of one id may have been found separately and
    // must be judged once.
    std::vector<rt::Uuid> ids;
    std::unordered_set<rt::Uuid> seen;
    for (auto* found : {&due.older, &due.tied})
        for (auto& row : *found)
            if (seen.insert(row->id()).second) ids.push_back(row->id());
    if (ids.empty()) return {};
    // An id goes whole, and not at all while any of its rows is a favourite.
    std::vector<HistoryItemPtr> going;
    // Fetching by id brings in rows that were not due themselves. If an id has one row past the
    // age limit and a newer one, both go, because leaving the newer one would contradict the
    // deletion record written for that id.
    for (auto& [id, rows] : fetchItemsMatchingIDs(ids)) {
        if (std::ranges::any_of(rows, [](auto& r) { return r->isFavorite(); })) continue;
        going.insert(going.end(), rows.begin(), rows.end());
    }
    return going;
}

// MARK: - Sync

std::size_t HistoryManager::writeBatchSize() const {
    // The lookups take every id as a statement parameter, hence the upper bound.
    return std::clamp<std::size_t>(options_.writeBatchSize, 1, kIdsPerQuery);
}

void HistoryManager::markItemsSynced(const std::vector<rt::Uuid>& ids) {
    // An empty function stands for "no check", so each row found for the ids is marked.
    markItemsSynced(ids, {});
}

// Marks the rows of the given ids as uploaded, apart from those `unchanged` rejects, which stay
// unsynced and remain due for upload. Ids that are no longer stored are passed over.
void HistoryManager::markItemsSynced(
    const std::vector<rt::Uuid>& ids,
    const std::function<bool(const TranscriptionHistoryItem&)>& unchanged) {
    logger_.info("Marking " + std::to_string(ids.size()) + " items as synced");
    auto start = options_.clock->now();
    std::optional<std::string> error;
    // A fetch weighs every unsaved change of the context: looked up one by one before a single
    // save, the marking grew with the square of the count (4,000 ids took seconds). A batch's
    // rows are found with one query and saved before the next batch is looked up.
    const auto batch = writeBatchSize();
    auto mark = [&] {
        forEachRun<rt::Uuid>(ids, batch, [&](auto run) {
            // All rows of an id are marked, not just the preferred one; an unmarked duplicate
            // would keep turning up among the unsynced entries.
            for (auto& [id, rows] : fetchItemsMatchingIDs({run.begin(), run.end()}))
                for (auto& row : rows)
                    if (!unchanged || unchanged(*row)) row->set(K::isSynced, true);
            context_.save();
        });
    };
    try {
        // The batches save one after another inside a single transaction. An error is kept as text
        // first, so that the timing is logged before it is thrown on.
        context_.performTransaction(mark);
    } catch (const std::exception& e) {
        error = rt::describe(e);
    }
    logPersistenceTiming("markItemsSynced", ids.size(), start, error);
    if (error) {
        logger_.error("Failed to mark items as synced: " + *error);
        throw HistoryError(HistoryError::Kind::updateFailed, *error);
    }
    logger_.info("Marked items as synced successfully");
}

// Brings the server's list into the store. A known entry takes over the server's metadata when
// that is newer, an unknown one becomes a placeholder without its real text, and one deleted here
// is passed over. Items with an unusable model id, id or time are logged and skipped, and the rest
// still go in.
void HistoryManager::mergeFromCloud(
    const std::vector<client::Components::Schemas::HistoryItem>& items) {
    logger_.info("Merging " + std::to_string(items.size()) + " cloud items");
    auto start = options_.clock->now();
    std::optional<std::string> error;
    // Server items go in chunks: each chunk's ids are looked up with one query for their rows
    // and one for their deletions, and its writes are saved together, so memory stays bounded.
    const auto chunk = writeBatchSize();
    // One transaction: the merge lands whole (or, when a chunk fails, up to it) and the
    // full-text index is brought up to date once at the end.
    auto merge = [&] {
        std::vector<std::optional<rt::Uuid>> ids;
        std::vector<rt::Uuid> valid;
        forEachRun<client::Components::Schemas::HistoryItem>(items, chunk, [&](auto run) {
            // A failed save ends the merge at the chunks saved before it.
            if (error) return;
            // `ids` gets one slot for each server item, empty when its id does not parse, so that
            // ids[i] belongs to run[i]. `valid` holds just the usable ones for the queries.
            ids.clear();
            valid.clear();
            for (auto& server : run) {
                ids.push_back(rt::Uuid::parse(server.id));
                if (ids.back()) valid.push_back(*ids.back());
            }
            std::unordered_set<rt::Uuid> deleted;
            std::unordered_map<rt::Uuid, std::vector<HistoryItemPtr>> known;
            try {
                deleted = deletedAmong(valid);
                known = fetchItemsMatchingIDs(valid);
            } catch (const std::exception&) {
            }
            for (std::size_t i = 0; i < run.size(); ++i) {
                auto& server = run[i];
                auto modelId = TranscriptionModelID::normalize(server.modelId);
                if (!TranscriptionModelID::isNamespaced(modelId)) {
                    logger_.error(
                        "Skipping cloud history item with non-canonical model ID after "
                        "migration: " +
                        server.modelId);
                    continue;
                }
                const auto& id = ids[i];
                if (!id) {
                    logger_.error("Invalid UUID in cloud item: " + server.id);
                    continue;
                }
                // The server has no deletion: an entry deleted here stays deleted.
                if (deleted.contains(*id)) continue;
                // Kept up to date below, for an id the list holds twice.
                auto& rows = known[*id];
                // Puts the preferred row first for the update below and for collapse, which keeps
                // the front row.
                std::stable_sort(rows.begin(), rows.end(),
                                 [](auto& a, auto& b) { return isPreferredRow(*a, *b); });
                auto serverTime = rt::dateFromMillisecondsSince1970(server.timestamp);
                if (!serverTime) {
                    logger_.error("Skipping cloud history item with a time out of range: " +
                                  server.id);
                    continue;
                }
                auto serverDate = *serverTime;
                auto tags = server.tags.value_or(std::vector<std::string>{});
                if (!rows.empty()) {
                    auto& row = rows.front();
                    // Only a server time strictly later than the local change wins; on equal times
                    // the local values stay. The text, the recording and the duration are not
                    // taken over in either case.
                    if (serverDate.timeIntervalSince1970() >
                        row->lastModified().timeIntervalSince1970()) {
                        row->set(K::modelId, modelId);
                        // A missing or empty name from the server must not wipe out the local one;
                        // the provider below follows the same rule.
                        if (server.modelName && !server.modelName->empty())
                            row->set(K::modelName, *server.modelName);
                        if (server.provider && !server.provider->empty())
                            row->set(K::modelProvider, *server.provider);
                        row->set(K::isFavorite, server.isFavorite.value_or(false));
                        row->setTags(tags, now());
                        // Comes after setTags, which is handed the present time, so that the entry
                        // ends up with the server's time.
                        row->set(K::lastModified, serverDate);
                        // The values have just come from the server, so there is nothing to send
                        // back.
                        row->set(K::isSynced, true);
                        logger_.debug("Updated local item " + id->uuidString() +
                                      " with cloud metadata");
                    }
                    // Duplicates are merged whether or not the server's copy was newer. Cutting
                    // the list to one row drops the deleted ones, which a second item with the
                    // same id would otherwise pick up from `known`.
                    collapse(rows);
                    rows.resize(1);
                } else {
                    auto row = std::make_shared<Item>();
                    row->set(K::id, *id);
                    // Stands in for the text, which the server's item does not supply here.
                    // historyRowScore and foldDuplicateRow recognise it, so a real text takes
                    // precedence over it.
                    row->set(K::text, std::string(Item::placeholderText));
                    row->set(K::timestamp, serverDate);
                    row->set(K::modelName, server.modelName.value_or(server.modelId));
                    row->set(K::modelId, modelId);
                    row->set(K::modelProvider, server.provider.value_or("unknown"));
                    row->set(K::duration, server.duration);
                    row->set(K::language, server.language);
                    row->set(K::confidence, server.confidence);
                    row->set(K::isFavorite, server.isFavorite.value_or(false));
                    // Without tags the attribute stays unset, which keeps the row out of the
                    // searches that treat each row with stored tags as a candidate.
                    if (!tags.empty())
                        if (auto data = Item::encodeJson(rt::Json(tags)))
                            row->set(K::tagsData, *data);
                    row->set(K::isSynced, true);
                    row->set(K::lastModified, now());
                    context_.insert(row);
                    // Makes the new row visible to a later item of the same id in this chunk.
                    // Without it that item would insert a second row.
                    rows.push_back(row);
                    logger_.debug("Created placeholder for cloud-only item " + id->uuidString());
                }
            }
            try {
                context_.save();
            } catch (const std::exception& e) {
                // Recorded rather than thrown, so that the transaction's function still returns
                // normally and the chunks saved earlier are kept. The remaining runs see the error
                // and do nothing.
                error = rt::describe(e);
            }
        });
    };
    try {
        context_.performTransaction(merge);
    } catch (const std::exception& e) {
        error = rt::describe(e);
    }
    logPersistenceTiming("mergeFromCloud", items.size(), start, error);
    if (error) {
        logger_.error("Failed to save merged items: " + *error);
        throw HistoryError(HistoryError::Kind::updateFailed, *error);
    }
    logger_.info("Cloud merge completed successfully");
}

// MARK: - Rows that share an id

int HistoryManager::historyRowScore(const Item& item) {
    // Each weight exceeds the sum of all smaller ones, so the traits are compared strictly in this
    // order. A real text alone scores 64 and beats a placeholder that has everything else, 32 + 16
    // + 8 + 4 + 2 + 1 = 63. A new trait has to keep this property.
    int score = 0;
    if (item.text() != Item::placeholderText) score += 64;
    if (item.audioFilePath()) score += 32;
    if (item.get(K::segmentsData)) score += 16;
    if (item.get(K::diagnosticsData)) score += 8;
    if (item.diarizationState() == DiarizationStatus::ready && item.get(K::diarizedUtterancesData))
        score += 4;
    // An unsynced row may hold changes the server does not know yet, so it wins over an otherwise
    // equal synced one.
    if (!item.isSynced()) score += 2;
    if (item.isFavorite()) score += 1;
    return score;
}

// Orders rows of one id from best to worst: by score, then by later modification, then by later
// timestamp. Rows equal in all three give false both ways, as the sort requires, and stable_sort
// then leaves them in their fetched order.
bool HistoryManager::isPreferredRow(const Item& a, const Item& b) {
    auto sa = historyRowScore(a), sb = historyRowScore(b);
    if (sa != sb) return sa > sb;
    auto la = a.lastModified().timeIntervalSince1970(),
         lb = b.lastModified().timeIntervalSince1970();
    if (la != lb) return la > lb;
    return a.timestamp().timeIntervalSince1970() > b.timestamp().timeIntervalSince1970();
}

// Fills the gaps of the surviving row from a duplicate that is about to be deleted. What the
// target already has mostly stays, since it is the preferred row; flags, tags, duration and times
// are combined from both. The source is only read.
void HistoryManager::foldDuplicateRow(const Item& source, Item& target) {
    auto time = now();
    if (target.text() == Item::placeholderText && source.text() != Item::placeholderText)
        target.set(K::text, source.text());
    if (!target.audioFilePath() && source.audioFilePath())
        target.set(K::audioFilePath, source.audioFilePath());
    // The target's model id is replaced only if it is not namespaced and the source has one that
    // is not blank. The source's id is normalised on the way.
    if (!TranscriptionModelID::isNamespaced(target.modelId().value_or("")) && source.modelId() &&
        !trimmed(*source.modelId()).empty())
        target.set(K::modelId, TranscriptionModelID::normalize(*source.modelId()));
    if (target.modelName().empty() && !source.modelName().empty())
        target.set(K::modelName, source.modelName());
    if (target.modelProvider().empty() && !source.modelProvider().empty())
        target.set(K::modelProvider, source.modelProvider());
    target.set(K::duration, std::max(target.duration(), source.duration()));
    if (!target.get(K::language) && source.get(K::language))
        target.set(K::language, source.get(K::language));
    if (!target.get(K::confidence) && source.get(K::confidence))
        target.set(K::confidence, source.get(K::confidence));
    if (!target.get(K::speed) && source.get(K::speed)) target.set(K::speed, source.get(K::speed));
    if (!target.get(K::accuracy) && source.get(K::accuracy))
        target.set(K::accuracy, source.get(K::accuracy));
    if (!target.get(K::segmentsData))
        if (auto segments = source.segments()) target.setSegments(segments, time);
    if (!target.get(K::diagnosticsData))
        if (auto report = source.diagnostics()) target.setDiagnostics(report, time);
    if (!target.get(K::originalText) && source.get(K::originalText))
        target.set(K::originalText, source.get(K::originalText));
    // One edited row makes the result edited, and one favourite makes it a favourite, so merging
    // loses neither mark.
    target.set(K::wasEdited, target.get(K::wasEdited) || source.get(K::wasEdited));
    target.set(K::isFavorite, target.isFavorite() || source.isFavorite());
    // Joins both lists without repeats, which also sorts them: "b", "a" and "a", "c" become "a",
    // "b", "c".
    std::set<std::string> tags;
    for (auto& t : target.tags()) tags.insert(t);
    for (auto& t : source.tags()) tags.insert(t);
    target.setTags({tags.begin(), tags.end()}, time);
    // The merged row counts as synced only if both rows were; otherwise a change not yet uploaded
    // would be forgotten.
    target.set(K::isSynced, target.isSynced() && source.isSynced());
    if (source.lastModified().timeIntervalSince1970() >
        target.lastModified().timeIntervalSince1970())
        target.set(K::lastModified, source.lastModified());
    mergeDiarizationState(source, target);
}

void HistoryManager::mergeDiarizationState(const Item& source, Item& target) {
    // Ready outranks failed, failed outranks pending, and pending outranks any other state. The
    // target changes only when the source ranks higher, so a failed target stays failed beside a
    // pending source.
    auto t = target.diarizationState(), s = source.diarizationState();
    if (t == DiarizationStatus::ready) return;
    if (s == DiarizationStatus::ready) {
        target.setDiarizationState(DiarizationStatus::ready);
        target.setDiarizedUtterances(source.diarizedUtterances());
        // A finished result has no use for an error message or for the id of a running job, so
        // neither is left behind from the target's former state.
        target.set(K::diarizationErrorMessage, std::nullopt);
        target.set(K::diarizationJobId, std::nullopt);
        return;
    }
    if (t == DiarizationStatus::failed) return;
    if (s == DiarizationStatus::failed) {
        target.setDiarizationState(DiarizationStatus::failed);
        target.set(K::diarizationErrorMessage, source.get(K::diarizationErrorMessage));
        target.set(K::diarizationJobId, std::nullopt);
        return;
    }
    if (t == DiarizationStatus::pending) return;
    if (s == DiarizationStatus::pending) {
        target.setDiarizationState(DiarizationStatus::pending);
        // The job id moves along with the pending state, so the merged row still names the job it
        // is waiting for.
        target.set(K::diarizationJobId, source.get(K::diarizationJobId));
    }
}

// MARK: - Maintenance

std::string HistoryManager::resolveCanonicalModelID(const Item& item) const {
    // Tries the sources in order of reliability: the stored id, then the id in the diagnostics
    // report, then the model's name looked up in a catalogue. Blank values count as missing, so
    // the search goes on to the next source.
    if (auto id = item.modelId(); id && !trimmed(*id).empty())
        return TranscriptionModelID::normalize(trimmed(*id));
    if (auto report = item.diagnostics()) {
        auto m = report->find("modelId");
        // The type is tested before the value is read, because the report is free-form JSON and
        // the member could hold something other than a string.
        if (m != report->end() && m->is_string() && !trimmed(m->get<std::string>()).empty())
            return TranscriptionModelID::normalize(trimmed(m->get<std::string>()));
    }
    auto name = item.modelName();
    // The provider decides which catalogue applies. For the cloud one, the stored name may be an
    // id, a name or a display name; when nothing fits, or no catalogue is set, the name itself is
    // normalised into an id.
    if (item.modelProvider() != "parakeet") {
        if (options_.cloudModels) {
            auto catalogue = options_.cloudModels();
            for (auto& m : catalogue)
                if (m.id == name || m.name == name || m.displayName == name)
                    return TranscriptionModelID::cloud(m.id);
        }
        return TranscriptionModelID::normalize(name);
    }
    for (auto& m : options_.localModels)
        if (m.name == name || m.displayName == name) return TranscriptionModelID::local(m.name);
    // A local entry whose name is in no catalogue still needs a valid id, so it gets the default
    // local model's.
    return std::string(TranscriptionModelID::defaultLocalID);
}

std::string HistoryManager::canonicalProvider(const std::string& modelId,
                                              const std::string& provider) {
    // A local model id decides the provider whatever was stored, so "cloud" beside a "local/" id
    // becomes "parakeet". For other ids the stored provider is kept, and only an empty one becomes
    // "cloud".
    if (TranscriptionModelID::canonical(modelId).starts_with("local/")) return "parakeet";
    return provider.empty() ? "cloud" : provider;
}

void HistoryManager::scanStoredRows(
    const std::vector<pst::AttributeKey>& attributes,
    const std::function<void(std::span<const pst::Value>)>& visit) const {
    // Reads just the named columns of all rows through a context of its own, so that long scans
    // need not hold up the main thread. `visit` gets the values in the order of `attributes`. What
    // it throws is reported as fetchFailed too.
    try {
        pst::ModelContext own(container_);
        pst::ValueScan scan;
        // The work happens in the condition: each call visits up to 4,096 rows, moves the scan on
        // and tells whether there is more.
        while (own.scanValues<Item>(scan, attributes, 4096, visit)) {
        }
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch history items: " + rt::describe(e));
        throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
    }
}

// Hands the ids to `apply` in slices, each in a main-thread turn of its own, so other work can run
// in between. It is meant to be called off the main thread. Between two turns the store may
// change, so `apply` has to look its rows up afresh. The result is the sum of what the calls
// return.
std::size_t HistoryManager::inMainThreadBatches(
    const std::vector<rt::Uuid>& ids,
    const std::function<std::size_t(const std::vector<rt::Uuid>&)>& apply) {
    const auto batch = rt::onMainActor([&] { return writeBatchSize(); });
    std::size_t total = 0;
    std::vector<rt::Uuid> slice;
    // With 700 ids and a batch of 300 the slices cover 0 to 299, 300 to 599 and 600 to 699. An
    // error in a later one leaves the saves of the earlier ones in place.
    for (std::size_t begin = 0; begin < ids.size(); begin += batch) {
        const auto end = std::min(ids.size(), begin + batch);
        slice.assign(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                     ids.begin() + static_cast<std::ptrdiff_t>(end));
        total += rt::onMainActor([&] { return apply(slice); });
    }
    return total;
}

// Gives old entries a canonical model id and a matching provider, and returns the number of rows
// changed. A cheap scan first collects the ids that may need it; only those are loaded in full.
// Running it again finds nothing to do for rows already in canonical form.
std::size_t HistoryManager::migrateLegacyModelIDs() {
    // Only a row whose stored model id is missing or not in its canonical form, or whose
    // provider does not go with it, can change; the catalogues are consulted on the main thread.
    std::vector<rt::Uuid> candidates;
    std::unordered_set<rt::Uuid> seen;
    scanStoredRows({K::id, K::modelId, K::modelProvider}, [&](std::span<const pst::Value> v) {
        // Null when the column holds no value, so a missing model id makes the row a candidate
        // just as a blank one does.
        const auto* stored = std::get_if<std::string>(&v[1]);
        const auto& provider = std::get<std::string>(v[2]);
        if (stored && !trimmed(*stored).empty()) {
            auto id = TranscriptionModelID::normalize(trimmed(*stored));
            if (*stored == id && provider == canonicalProvider(id, provider)) return;
        }
        const auto& id = std::get<rt::Uuid>(v[0]);
        // Rows that share an id list it once, since the second phase fetches all rows of an id
        // together.
        if (seen.insert(id).second) candidates.push_back(id);
    });
    auto changed = inMainThreadBatches(candidates, [&](const std::vector<rt::Uuid>& ids) {
        std::size_t count = 0;
        auto time = now();
        for (auto& [id, rows] : fetchItemsMatchingIDs(ids))
            for (auto& row : rows) {
                auto canonical = resolveCanonicalModelID(*row);
                auto provider = canonicalProvider(canonical, row->modelProvider());
                // Being a candidate does not mean that the row changes. Skipping it here keeps its
                // synced mark and its modification time, so it is not uploaded for nothing.
                if (row->modelId() == canonical && row->modelProvider() == provider) continue;
                row->set(K::modelId, canonical);
                row->set(K::modelProvider, provider);
                row->set(K::isSynced, false);
                row->set(K::lastModified, time);
                ++count;
            }
        // Nothing was changed in this slice, so the save and its timing entry are left out.
        if (count == 0) return count;
        if (auto error = timedSave("migrateLegacyModelIDs", count)) {
            logger_.error("Failed to save model ID migration: " + *error);
            throw HistoryError(HistoryError::Kind::updateFailed, *error);
        }
        return count;
    });
    if (changed == 0) {
        logger_.info("No history model ID migration needed");
        return 0;
    }
    logger_.info("Migrated " + std::to_string(changed) + " history items to canonical model IDs");
    return changed;
}

// Merges rows that share an id into one and returns how many were removed. Finding the ids and
// merging them are separate phases: the first reads off the main thread, the second writes on it
// in slices.
std::size_t HistoryManager::deduplicateHistoryItems() {
    // The ids stored more than once, found from the id column alone.
    std::vector<rt::Uuid> shared;
    {
        std::unordered_map<rt::Uuid, int> rowsPerID;
        scanStoredRows({K::id}, [&](std::span<const pst::Value> v) {
            const auto& id = std::get<rt::Uuid>(v[0]);
            // Adds the id exactly when its second row is met. For three rows the count runs 1, 2,
            // 3, and the id is listed once. The map lives only in this block, so its memory is
            // freed before the merging begins.
            if (++rowsPerID[id] == 2) shared.push_back(id);
        });
    }
    auto removed = inMainThreadBatches(shared, [&](const std::vector<rt::Uuid>& ids) {
        std::size_t count = 0;
        for (auto& [id, group] : fetchItemsMatchingIDs(ids)) {
            // The scan ran earlier, and the duplicates may have been merged or deleted since, for
            // instance by a save of the same id.
            if (group.size() < 2) continue;
            std::stable_sort(group.begin(), group.end(),
                             [](auto& a, auto& b) { return isPreferredRow(*a, *b); });
            // Time and synced state are taken from all rows before collapse, because folding
            // writes to the survivor and may change both.
            double latest = 0;
            bool allSynced = true;
            for (auto& row : group) {
                latest = std::max(latest, row->lastModified().timeIntervalSince1970());
                allSynced = allSynced && row->isSynced();
            }
            collapse(group);
            // collapse leaves the vector at its full length, so a group of 3 counts as 2 removed
            // rows.
            count += group.size() - 1;
            auto& survivor = *group.front();
            // Resolved after the merge, since the survivor may have taken a model id, a name or a
            // diagnostics report from one of the deleted rows.
            auto canonical = resolveCanonicalModelID(survivor);
            survivor.set(K::modelId, canonical);
            survivor.set(K::modelProvider, canonicalProvider(canonical, survivor.modelProvider()));
            survivor.set(K::isSynced, allSynced && survivor.isSynced());
            // Set last, so that the merge itself does not make the entry look newly modified; it
            // keeps the latest time any of its rows had.
            survivor.set(K::lastModified, rt::Date::fromTimeIntervalSince1970(latest));
        }
        if (count == 0) return count;
        if (auto error = timedSave("deduplicateHistoryItems", count)) {
            logger_.error("Failed to save history deduplication: " + *error);
            throw HistoryError(HistoryError::Kind::updateFailed, *error);
        }
        return count;
    });
    if (removed == 0) {
        logger_.info("No duplicate history items found");
        return 0;
    }
    logger_.info("Deduplicated " + std::to_string(removed) + " duplicate history rows");
    return removed;
}

}  // namespace velto
