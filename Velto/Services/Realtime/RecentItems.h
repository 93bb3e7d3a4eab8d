#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>

namespace velto {

// A value for each of the latest ids a voice server named, the most recent last, at most
// `capacity` of them: a server that names every item anew cannot make it grow.
template <typename Value>
class RecentItems {
public:
    explicit RecentItems(std::size_t capacity) : capacity_(capacity) {}

    const Value* find(const std::string& id) const {
        auto it = locate(items_, id);
        return it == items_.end() ? nullptr : &it->second;
    }
    bool contains(const std::string& id) const { return find(id) != nullptr; }
    // The id's value, made the most recent (a new one at `initial`, pushing out the oldest).
    Value& touch(const std::string& id, Value initial = {}) {
        auto it = locate(items_, id);
        if (it == items_.end()) {
            items_.emplace_back(id, std::move(initial));
            if (items_.size() > capacity_) items_.pop_front();
        } else {
            std::rotate(it, it + 1, items_.end());
        }
        return items_.back().second;
    }
    std::size_t size() const { return items_.size(); }
    void clear() { items_.clear(); }

private:
    template <typename Items>
    static auto locate(Items& items, const std::string& id) {
        return std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.first == id; });
    }
    std::size_t capacity_;
    std::deque<std::pair<std::string, Value>> items_;
};

}  // namespace velto
