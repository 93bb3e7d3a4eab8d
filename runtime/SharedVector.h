#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace velto::rt {

// A vector whose copies share one buffer until one of them writes, which then takes a copy of
// its own. For a long list in a store's state, which the store copies for its observers and
// compares after every action: a copy costs a reference, and comparing a list with a copy of
// itself is one look at the buffer, whatever its length. Copies are values: a write to one is
// never seen by another. Not for sharing between threads while one of them writes.
template <class T>
class SharedVector {
public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using const_reference = const T&;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator;

    SharedVector() = default;
    SharedVector(std::vector<T> values)  // NOLINT: a vector converts
        : values_(values.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(values))) {}
    SharedVector(std::initializer_list<T> values) : SharedVector(std::vector<T>(values)) {}

    std::size_t size() const { return values_ ? values_->size() : 0; }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return values_ ? values_->begin() : const_iterator(); }
    const_iterator end() const { return values_ ? values_->end() : const_iterator(); }
    const T& operator[](std::size_t i) const { return (*values_)[i]; }
    const T& front() const { return values_->front(); }
    const T& back() const { return values_->back(); }
    // The value at i, to change: a write, which copies the buffer while another copy shares it
    // (read through a const list to read without one).
    T& operator[](std::size_t i) { return edit()[i]; }

    // The values to change in place, the buffer copied first while another copy shares it.
    std::vector<T>& edit() {
        if (!values_)
            values_ = std::make_shared<std::vector<T>>();
        else if (values_.use_count() > 1)
            values_ = std::make_shared<std::vector<T>>(*values_);
        return *values_;
    }
    void clear() { values_.reset(); }

    // Equal values in the same order; a list shares its buffer with its unchanged copies, which
    // compare equal without a look at the values.
    friend bool operator==(const SharedVector& a, const SharedVector& b) {
        if (a.values_ == b.values_) return true;
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(const SharedVector& a, const std::vector<T>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    // Never written while shared; none while empty (until an edit).
    std::shared_ptr<std::vector<T>> values_;
};

}  // namespace velto::rt
