/*
 * Sums the stored history in batches and turns the totals into statistics, either in one go or one
 * batch per turn of the main executor. Both ways drive the same Count, whose scan carries the
 * position from batch to batch. In the stepwise way the returned handle is the lasting owner and
 * the posted steps hold weak references.
 */
#include "Velto/Windows/History/HistoryStatisticsQuery.h"

#include "Velto/History/HistoryManager.h"
#include "runtime/MainExecutor.h"

#include <algorithm>
#include <exception>

namespace velto::history_view {

namespace {

struct Count {
    HistoryTotals totals;
    platform::persistence::ValueScan scan;

    // Adds the next batch; false once the store has no more rows.
    bool add(HistoryManager& store, std::size_t batch) {
        return store.addToTotals(totals, scan, batch);
    }
    std::optional<HistoryStatistics> result() const {
        return statisticsOf(totals.count, totals.duration, totals.words, totals.favorites);
    }
};

// Holds the store and the executor by reference, so both must outlive the count.
struct Counting {
    HistoryManager& store;
    rt::MainExecutor& main;
    StatisticsReply reply;
    std::size_t batch;
    Count sum;

    static void step(const std::weak_ptr<Counting>& weak) {
        auto self = weak.lock();
        if (!self) return;
        std::optional<HistoryStatistics> result;
        try {
            if (self->sum.add(self->store, self->batch)) {
                // Posting the next step instead of looping lets other work on the thread run
                // between batches. The closure stays weak, so it cannot keep a dropped count
                // alive.
                self->main.post([weak] { step(weak); });
                return;
            }
            result = self->sum.result();
        } catch (const std::exception&) {
            // A store that cannot be read has no statistics to show.
        }
        // Reached at most once per count, after the last batch or a failed read; a failure replies
        // with no statistics. The one-go function lets the exception through instead.
        auto reply = std::move(self->reply);
        reply(result);
    }
};

}  // namespace

std::optional<HistoryStatistics> storedHistoryStatistics(HistoryManager& store, std::size_t batch) {
    // A batch of 0 is raised to 1, so each call asks for at least one row.
    batch = std::max<std::size_t>(batch, 1);
    Count sum;
    while (sum.add(store, batch)) {
    }
    return sum.result();
}

std::shared_ptr<void> countStoredHistoryStatistics(HistoryManager& store, rt::MainExecutor& main,
                                                   StatisticsReply reply, std::size_t batch) {
    auto counting = std::make_shared<Counting>(
        Counting{store, main, std::move(reply), std::max<std::size_t>(batch, 1), {}});
    main.post([weak = std::weak_ptr<Counting>(counting)] { Counting::step(weak); });
    return counting;
}

}  // namespace velto::history_view
