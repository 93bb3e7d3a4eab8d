#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace velto {

// A list of values kept as the pages they arrived in, shared between copies: a copy costs one
// reference, appending a page costs the page (and a reference per page already held), and a
// write clones only the page it changes while another copy shares it. A state that is copied by
// every observer on every change, and grows by a page at a time, so costs what the page costs
// rather than what is loaded. Copies are values: a write to one is never seen by another.
// Not for sharing between threads while one of them writes.
template <class T>
class PagedList {
    using Page = std::vector<T>;
    struct Spine {
        std::vector<std::shared_ptr<Page>> pages;  // none empty
        std::vector<std::size_t> ends;             // ends[p]: the values in pages 0...p
    };

public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using const_reference = const T&;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;
        reference operator*() const { return (*spine_->pages[page_])[offset_]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++offset_ == spine_->pages[page_]->size()) {
                ++page_;
                offset_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            auto was = *this;
            ++*this;
            return was;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.page_ == b.page_ && a.offset_ == b.offset_;
        }

    private:
        friend class PagedList;
        const_iterator(const Spine* spine, std::size_t page) : spine_(spine), page_(page) {}
        const Spine* spine_ = nullptr;
        std::size_t page_ = 0, offset_ = 0;
    };
    using iterator = const_iterator;

    PagedList() = default;
    // The values as one page.
    PagedList(std::vector<T> values) { append(std::move(values)); }  // NOLINT: a list converts
    PagedList(std::initializer_list<T> values) : PagedList(std::vector<T>(values)) {}

    std::size_t size() const { return spine_ ? spine_->ends.back() : 0; }
    bool empty() const { return !spine_; }
    const_iterator begin() const { return {spine_.get(), 0}; }
    const_iterator end() const { return {spine_.get(), spine_ ? spine_->pages.size() : 0}; }
    const T& operator[](std::size_t i) const {
        const auto [page, offset] = locate(i);
        return (*spine_->pages[page])[offset];
    }
    const T& front() const { return spine_->pages.front()->front(); }
    const T& back() const { return spine_->pages.back()->back(); }

    // Adds the values after the last as a page of their own.
    void append(std::vector<T> page) {
        if (page.empty()) return;
        const std::size_t end = size() + page.size();
        auto& spine = ownSpine();
        spine.pages.push_back(std::make_shared<Page>(std::move(page)));
        spine.ends.push_back(end);
    }
    void push_back(T value) {
        if (spine_ && spine_.use_count() == 1 && spine_->pages.back().use_count() == 1) {
            spine_->pages.back()->push_back(std::move(value));
            ++spine_->ends.back();
            return;
        }
        append(Page{std::move(value)});
    }
    // The value at i, to change in place: its page is cloned first while another copy shares it.
    T& edit(std::size_t i) {
        const auto [page, offset] = locate(i);
        auto& spine = ownSpine();
        auto& shared = spine.pages[page];
        if (shared.use_count() > 1) shared = std::make_shared<Page>(*shared);
        return (*shared)[offset];
    }
    void set(std::size_t i, T value) { edit(i) = std::move(value); }
    void clear() { spine_.reset(); }
    // Removes the values the predicate names; pages without one stay shared. Returns how many.
    template <class Pred>
    std::size_t eraseIf(Pred pred) {
        if (!spine_) return 0;
        Spine kept;
        std::size_t removed = 0, end = 0;
        for (const auto& page : spine_->pages) {
            const auto first = std::find_if(page->begin(), page->end(), pred);
            if (first == page->end()) {
                kept.pages.push_back(page);
            } else {
                Page rest(page->begin(), first);
                for (auto it = std::next(first); it != page->end(); ++it)
                    if (!pred(*it)) rest.push_back(*it);
                removed += page->size() - rest.size();
                if (rest.empty()) continue;
                kept.pages.push_back(std::make_shared<Page>(std::move(rest)));
            }
            end += kept.pages.back()->size();
            kept.ends.push_back(end);
        }
        if (removed == 0) return 0;
        if (kept.pages.empty())
            spine_.reset();
        else
            spine_ = std::make_shared<Spine>(std::move(kept));
        return removed;
    }

    // Equal values in the same order. Pages that both share are not compared value by value, so
    // comparing a list with an earlier copy of itself costs a look at each page.
    friend bool operator==(const PagedList& a, const PagedList& b) {
        if (a.spine_ == b.spine_) return true;
        if (a.size() != b.size()) return false;
        const auto& pa = a.spine_->pages;
        const auto& pb = b.spine_->pages;
        std::size_t i = 0, j = 0, oa = 0, ob = 0;
        while (i < pa.size()) {
            if (oa == 0 && ob == 0 && pa[i] == pb[j]) {
                ++i, ++j;
                continue;
            }
            if (!((*pa[i])[oa] == (*pb[j])[ob])) return false;
            if (++oa == pa[i]->size()) ++i, oa = 0;
            if (++ob == pb[j]->size()) ++j, ob = 0;
        }
        return true;
    }
    friend bool operator==(const PagedList& a, const std::vector<T>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    std::pair<std::size_t, std::size_t> locate(std::size_t i) const {
        const auto& ends = spine_->ends;
        const auto page = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), i) - ends.begin());
        return {page, i - (page ? ends[page - 1] : 0)};
    }
    Spine& ownSpine() {
        if (!spine_)
            spine_ = std::make_shared<Spine>();
        else if (spine_.use_count() > 1)
            spine_ = std::make_shared<Spine>(*spine_);
        return *spine_;
    }

    std::shared_ptr<Spine> spine_;  // none while empty
};

}  // namespace velto
