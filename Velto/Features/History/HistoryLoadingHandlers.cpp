#include <algorithm>
#include <optional>
#include <set>

#include "Velto/Features/History/HistoryHandlers.h"
#include "runtime/Cancellation.h"
#include "runtime/MainActor.h"
#include "runtime/Task.h"

namespace velto::history {

PageQuery PageQuery::of(const State& s) {
    PageQuery q{.searchQuery = s.searchQuery,
                .showFavoritesOnly = s.showFavoritesOnly,
                .selectedTag = s.selectedTag,
                .filter = s.filter,
                .sortOrder = s.sortOrder};
    // The period is fixed when the load starts, on the injected clock and calendar.
    if (s.filter.dateRange) {
        q.since = core::startDate(*s.filter.dateRange);
        q.until = core::endDate(*s.filter.dateRange);
    }
    return q;
}

HistoryQuery PageQuery::storeQuery() const {
    // The same precedence as the unfiltered loads, narrowed by every member of the filter.
    HistoryQuery out;
    if (!searchQuery.empty())
        out.searchText = searchQuery;
    else if (showFavoritesOnly)
        out.favoritesOnly = true;
    else
        out.tag = selectedTag;
    // A custom range carries no dates of its own: it does not narrow.
    if (filter.dateRange && *filter.dateRange != core::HistoryFilter::DateRange::custom) {
        out.since = since;
        out.until = until;
    }
    out.providers.assign(filter.providers.begin(), filter.providers.end());
    out.languages.assign(filter.languages.begin(), filter.languages.end());
    out.minDuration = filter.minDuration;
    out.maxDuration = filter.maxDuration;
    out.onlyWithAudio = filter.onlyWithAudio;
    out.onlyEdited = filter.onlyEdited;
    return out;
}

std::vector<HistoryClient::Item> fetchRows(const HistoryClient& client, const PageQuery& q,
                                           std::int64_t page, std::int64_t pageSize) {
    if (q.filter.isActive())
        return client.fetchFullItemsMatchingPaged(q.storeQuery(), page, pageSize, q.sortOrder);
    // A search ignores the favourites switch and the tag; the favourites switch ignores the tag.
    if (!q.searchQuery.empty())
        return client.searchFullItemsPaged(q.searchQuery, page, pageSize, q.sortOrder);
    if (q.showFavoritesOnly) return client.fetchFullFavoritesPaged(page, pageSize, q.sortOrder);
    if (q.selectedTag)
        return client.fetchFullItemsWithTagPaged(*q.selectedTag, page, pageSize, q.sortOrder);
    return client.fetchFullItemsPaged(page, pageSize, q.sortOrder);
}

std::vector<Item> fetchPage(const HistoryClient& client, const PageQuery& q, std::int64_t page,
                            std::int64_t pageSize) {
    return entries(fetchRows(client, q, page, pageSize));
}

namespace {

void storeTags(State& s, std::set<std::string> tags, const std::vector<Item>& items) {
    for (const auto& item : items) tags.insert(item.tags.begin(), item.tags.end());
    s.availableTags.assign(tags.begin(), tags.end());  // byte order: upper case first
}

E load(const std::shared_ptr<const Clients>& c, PageQuery query, std::int64_t page,
       std::int64_t pageSize, std::uint64_t generation) {
    auto turn = PageOrder::next(c->pageOrder);
    return E::run([c, query = std::move(query), page, pageSize, generation, turn](Send send) {
        // However the load ends (a cancellation too), the next one's page may go.
        struct Ending {
            PageOrder::Turn& turn;
            ~Ending() { turn.end(); }
        } ending{*turn};
        // The store's records belong to the main thread: one of its turns runs the query and
        // copies the rows. Their JSON columns (a long recording's words) are decoded here.
        std::vector<Item> items;
        std::optional<std::string> failure;
        try {
            items = decoded(rt::onMainActor(
                [&] { return storedEntries(fetchRows(c->history, query, page, pageSize)); }));
        } catch (const rt::CancellationError&) {
            throw;
        } catch (...) {
            failure = describe(std::current_exception());
        }
        turn->await();
        if (failure)
            send(Feature::historyLoadFailed{*failure, page == 0, generation});
        else if (page == 0)
            send(Feature::historyLoaded{std::move(items), generation});
        else
            send(Feature::moreItemsLoaded{std::move(items), generation});
    });
}

}  // namespace

void PageOrder::Turn::await() const {
    auto& o = *order_;
    std::unique_lock lock(o.mutex_);
    auto earlierOpen = [&] { return !o.open_.empty() && *o.open_.begin() < number_; };
    if (!earlierOpen()) return;
    auto cancel = rt::Task::currentCancelState();
    lock.unlock();
    // A cancelled load delivers nothing, so it need not wait for its turn.
    std::optional<rt::CancellationHandler> wake;
    if (cancel)
        wake.emplace(cancel, [&o] {
            std::lock_guard held(o.mutex_);
            o.changed_.notify_all();
        });
    lock.lock();
    o.changed_.wait(lock, [&] { return !earlierOpen() || (cancel && cancel->isCancelled()); });
    lock.unlock();
}

void PageOrder::Turn::end() {
    if (ended_) return;
    ended_ = true;
    std::lock_guard lock(order_->mutex_);
    order_->open_.erase(number_);
    order_->changed_.notify_all();
}

std::shared_ptr<PageOrder::Turn> PageOrder::next(const std::shared_ptr<PageOrder>& order) {
    std::lock_guard lock(order->mutex_);
    const auto number = ++order->issued_;
    order->open_.insert(number);
    return std::make_shared<Turn>(order, number);
}

E onLoadHistory(State& s, const std::shared_ptr<const Clients>& c) {
    s.isLoading = true;
    s.currentPage = 0;
    s.hasMoreItems = true;
    // A further page still on its way belongs to the previous query: it is dropped on arrival,
    // so paging may start again for this one.
    ++s.queryGeneration;
    s.isLoadingMore = false;
    return load(c, PageQuery::of(s), 0, s.pageSize, s.queryGeneration)
        .cancellable(Feature::loadHistoryId, true);
}

E onLoadMoreItems(State& s, const std::shared_ptr<const Clients>& c) {
    if (s.isLoadingMore || !s.hasMoreItems) return E::none();
    s.isLoadingMore = true;
    return load(c, PageQuery::of(s), s.currentPage + 1, s.pageSize, s.queryGeneration);
}

E apply(State& s, Feature::historyLoaded&& a) {
    if (a.generation != s.queryGeneration) return E::none();
    s.isLoading = false;
    s.hasMoreItems = static_cast<std::int64_t>(a.items.size()) >= s.pageSize;
    storeTags(s, {}, a.items);
    s.items = std::move(a.items);
    return E::none();
}

E apply(State& s, Feature::moreItemsLoaded&& a) {
    if (a.generation != s.queryGeneration) return E::none();
    s.isLoadingMore = false;
    ++s.currentPage;
    s.hasMoreItems = static_cast<std::int64_t>(a.items.size()) >= s.pageSize;
    storeTags(s, {s.availableTags.begin(), s.availableTags.end()}, a.items);
    s.items.append(std::move(a.items));
    return E::none();
}

// A parent that reduces a borrowed action: its page is copied.
E apply(State& s, const Feature::historyLoaded& a) { return apply(s, Feature::historyLoaded(a)); }
E apply(State& s, const Feature::moreItemsLoaded& a) {
    return apply(s, Feature::moreItemsLoaded(a));
}

E apply(State& s, const Feature::historyLoadFailed& a) {
    if (a.generation != s.queryGeneration) return E::none();
    (a.firstPage ? s.isLoading : s.isLoadingMore) = false;
    s.error = a.message;
    return E::none();
}

E apply(State& s, const Feature::searchQueryChanged& a) {
    s.searchQuery = a.query;
    return E::send(Feature::loadHistory{});
}

E apply(State& s, const Feature::filterChanged& a) {
    s.filter = a.filter;
    return E::send(Feature::loadHistory{});
}

E apply(State& s, const Feature::sortOrderChanged& a) {
    s.sortOrder = a.order;
    return E::send(Feature::loadHistory{});
}

E apply(State& s, const Feature::selectTag& a) {
    s.selectedTag = a.tag;
    return E::send(Feature::loadHistory{});
}

E apply(State& s, const Feature::toggleFavoritesOnly&) {
    s.showFavoritesOnly = !s.showFavoritesOnly;
    return E::send(Feature::loadHistory{});
}

}  // namespace velto::history
